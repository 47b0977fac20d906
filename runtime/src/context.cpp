/*
 * Ends a context by flag or by clock: a cancel wakes the subscribed waiters, while a passed
 * deadline ends their own timed sleeps.
 */
#include "orvane_runtime/context.hpp"

namespace orvane::runtime {

bool Context::Done() const {
  return cancelled_.load(std::memory_order_acquire) || Clock::now() >= deadline_;
}

void Context::Wait() const {
  if (Done()) return;
  Waiter w;
  waiters_.Add(&w);
  for (;;) {
    w.Reset();
    if (Done()) break;
    w.WaitUntil(deadline_);
  }
  waiters_.Remove(&w);
}

void Context::Cancel() {
  // Setting the flag before the waking matters: a woken waiter must find `Done` true.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  waiters_.WakeAll();
}

WithCancel WithTimeout(std::chrono::nanoseconds timeout) {
  auto ctx = std::make_shared<Context>(Clock::now() + timeout);
  return {ctx, [ctx] { ctx->Cancel(); }};
}

}  // namespace orvane::runtime
