// Ready events and their waiters: the common ground of `Context`, `Queue` and `FirstOf`.
// Platform facilities of the stress program; below the stress run, beside the library.
//
// An `Event` is something a thread can wait for: a value on a queue, the end of a context. A
// thread that waits for several events at once subscribes one `Waiter` to each of them; whoever
// makes an event ready wakes every subscribed waiter, which then looks again.
//
// Lock order: a `WaiterList`'s lock before a `Waiter`'s lock. A queue never holds its own lock
// while it wakes its waiters, so a queue's lock and a `WaiterList`'s lock are never held together.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "base/mutex.hpp"

namespace orvane::runtime {

// `Clock` is the monotonic clock of every deadline in this layer.
using Clock = std::chrono::steady_clock;

// `Waiter` is one blocked wait. `Wake` may be called any number of times from any thread.
class Waiter {
 public:
  // `Reset` forgets earlier wakes; call it before looking at the events, so that a wake that
  // comes between the look and `WaitUntil` is not lost.
  void Reset();

  // `Wake` ends the current or next `WaitUntil`.
  void Wake();

  // `WaitUntil` returns once woken since the last `Reset`, or at `deadline` when one is given.
  void WaitUntil(std::optional<Clock::time_point> deadline);

 private:
  friend class WaiterList;  // names `mu_` in its lock order
  base::Mutex mu_;
  base::CondVar cv_;
  bool woken_ ORVANE_GUARDED_BY(mu_) = false;
};

// `WaiterList` is the set of waiters subscribed to one event source. Once `Remove` has returned,
// the list never touches that waiter again.
class WaiterList {
 public:
  void Add(Waiter* w);
  void Remove(Waiter* w);
  void WakeAll();

 private:
  base::Mutex mu_ ORVANE_ACQUIRED_BEFORE(Waiter::mu_);
  std::vector<Waiter*> waiters_ ORVANE_GUARDED_BY(mu_);
};

// `Event` is one thing to wait for. `TryClaim` takes it when it is ready and says whether it did:
// taking a queue's event removes the value, taking a context's end only observes it.
class Event {
 public:
  virtual ~Event() = default;
  [[nodiscard]] virtual bool TryClaim() const = 0;
  virtual void Subscribe(Waiter* w) const = 0;
  virtual void Unsubscribe(Waiter* w) const = 0;
  // `Deadline` is when the event becomes ready by itself, if ever.
  [[nodiscard]] virtual std::optional<Clock::time_point> Deadline() const { return std::nullopt; }
};

}  // namespace orvane::runtime
