// Bounded queue. Platform facilities of the stress program.
//
// `Queue<T>` holds at most `capacity` values in arrival order. Any number of threads may put and
// take at once. Its "value ready" event (`Receive`) can be raced against others with `FirstOf`.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "base/mutex.hpp"
#include "orvane_runtime/event.hpp"

namespace orvane::runtime {

template <class T>
class Queue {
 public:
  // A queue for `capacity` values; a capacity below 1 is taken as 1.
  explicit Queue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // `TryPut` adds `v` unless the queue is full, and says whether it did.
  [[nodiscard]] bool TryPut(T v) {
    {
      base::MutexLock l(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.NotifyOne();
    receivers_.WakeAll();
    return true;
  }

  // `Put` adds `v`, waiting for room.
  void Put(T v) {
    {
      base::MutexLock l(mu_);
      while (items_.size() >= capacity_) notFull_.Wait(mu_);
      items_.push_back(std::move(v));
    }
    notEmpty_.NotifyOne();
    receivers_.WakeAll();
  }

  // `TryTake` moves the oldest value into `*out` unless the queue is empty, and says whether it
  // did.
  [[nodiscard]] bool TryTake(T* out) {
    {
      base::MutexLock l(mu_);
      if (items_.empty()) return false;
      *out = std::move(items_.front());
      items_.pop_front();
    }
    notFull_.NotifyOne();
    return true;
  }

  // `Take` returns the oldest value, waiting for one.
  T Take() {
    T v;
    {
      base::MutexLock l(mu_);
      while (items_.empty()) notEmpty_.Wait(mu_);
      v = std::move(items_.front());
      items_.pop_front();
    }
    notFull_.NotifyOne();
    return v;
  }

  // `Size` is the number of values held right now.
  std::size_t Size() const {
    base::MutexLock l(mu_);
    return items_.size();
  }

  // For `Receive`.
  void subscribe(Waiter* w) { receivers_.Add(w); }
  void unsubscribe(Waiter* w) { receivers_.Remove(w); }

 private:
  const std::size_t capacity_;
  // Never held together with the receivers' lock: waiters are woken after it is given up.
  mutable base::Mutex mu_;
  base::CondVar notEmpty_;
  base::CondVar notFull_;
  std::deque<T> items_ ORVANE_GUARDED_BY(mu_);
  WaiterList receivers_;
};

// `Receive` is "a value is on `q`" as an `Event`; claiming it moves the value into `*out`. `q` and
// `out` must outlive it.
template <class T>
class Receive final : public Event {
 public:
  Receive(Queue<T>& q, T* out) : q_(q), out_(out) {}
  bool TryClaim() const override { return q_.TryTake(out_); }
  void Subscribe(Waiter* w) const override { q_.subscribe(w); }
  void Unsubscribe(Waiter* w) const override { q_.unsubscribe(w); }

 private:
  Queue<T>& q_;
  T* out_;
};

}  // namespace orvane::runtime
