// Bounded queue. Platform facilities of the stress program.
//
// `Queue<T>` holds at most `capacity` values in arrival order. Any number of threads may put and
// take at once. Its "value ready" event (`Receive`) can be raced against others with `FirstOf`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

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
      std::lock_guard<std::mutex> l(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    receivers_.WakeAll();
    return true;
  }

  // `Put` adds `v`, waiting for room.
  void Put(T v) {
    {
      std::unique_lock<std::mutex> l(mu_);
      notFull_.wait(l, [&] { return items_.size() < capacity_; });
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    receivers_.WakeAll();
  }

  // `TryTake` moves the oldest value into `*out` unless the queue is empty, and says whether it
  // did.
  [[nodiscard]] bool TryTake(T* out) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (items_.empty()) return false;
      *out = std::move(items_.front());
      items_.pop_front();
    }
    notFull_.notify_one();
    return true;
  }

  // `Take` returns the oldest value, waiting for one.
  T Take() {
    T v;
    {
      std::unique_lock<std::mutex> l(mu_);
      notEmpty_.wait(l, [&] { return !items_.empty(); });
      v = std::move(items_.front());
      items_.pop_front();
    }
    notFull_.notify_one();
    return v;
  }

  // `Size` is the number of values held right now.
  std::size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }

  // For `Receive`.
  void subscribe(Waiter* w) { receivers_.Add(w); }
  void unsubscribe(Waiter* w) { receivers_.Remove(w); }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;  // guarded by mu_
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
