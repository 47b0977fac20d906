// Cancellation with a deadline and a done notice. Platform facilities of the stress program.
//
// A `Context` ends once, either when its deadline passes or when its cancel operation is called,
// whichever comes first; the other then has no effect. Its end can be looked at without waiting
// (`Done`), waited for (`Wait`), or raced against other events (`DoneNotice` with `FirstOf`).
// The deadline needs no thread of its own: whoever looks compares it with the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "orvane_runtime/event.hpp"

namespace orvane::runtime {

class Context {
 public:
  // A context that ends at `deadline` or when `Cancel` is called. Prefer `WithTimeout`.
  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // `Done` is the look without waiting: true once the context has ended. Any thread, any time.
  [[nodiscard]] bool Done() const;

  // `Wait` blocks until the context has ended.
  void Wait() const;

  // `Cancel` ends the context now; later calls, and calls after the deadline, do nothing.
  void Cancel();

  [[nodiscard]] Clock::time_point deadline() const { return deadline_; }

  // For `DoneNotice`.
  void subscribe(Waiter* w) const { waiters_.Add(w); }
  void unsubscribe(Waiter* w) const { waiters_.Remove(w); }

 private:
  const Clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
  mutable WaiterList waiters_;
};

// `CancelFunc` ends its context at once. It keeps the context alive and may be called from any
// thread, any number of times.
using CancelFunc = std::function<void()>;

struct WithCancel {
  std::shared_ptr<Context> ctx;
  CancelFunc cancel;
};

// `WithTimeout` makes a context that ends `timeout` from now, and its cancel operation.
[[nodiscard]] WithCancel WithTimeout(std::chrono::nanoseconds timeout);

// `DoneNotice` is the end of `ctx` as an `Event`; `ctx` must outlive it.
class DoneNotice final : public Event {
 public:
  explicit DoneNotice(const Context& ctx) : ctx_(ctx) {}
  bool TryClaim() const override { return ctx_.Done(); }
  void Subscribe(Waiter* w) const override { ctx_.subscribe(w); }
  void Unsubscribe(Waiter* w) const override { ctx_.unsubscribe(w); }
  std::optional<Clock::time_point> Deadline() const override { return ctx_.deadline(); }

 private:
  const Context& ctx_;
};

}  // namespace orvane::runtime
