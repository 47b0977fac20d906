// Delivery of signals to a queue. Platform facilities of the stress program.
//
// Threads exist before main (the library's own), so a signal sent to the process may land on any
// of them. Instead of masks, `NotifySignals` installs one process-wide handler (SA_RESTART) that
// does only async-signal-safe work: a non-blocking post to each registered queue, dropped when
// that queue is full. From registration on, the registered signals no longer end the process.
//
// `Take` sleeps in `sem_wait`, not in a raw futex: a runtime that defers a handler until its thread
// returns from a call it knows (ThreadSanitizer runs handlers at once only inside the blocking
// calls it intercepts) would otherwise leave a signal that lands on the waiting thread unhandled
// for ever, the restarted wait never returning.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace orvane::runtime {

// `SignalQueue` holds at most one undelivered signal number. `Post` is async-signal-safe.
class SignalQueue {
 public:
  SignalQueue() noexcept;
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // `Post` stores `sig` (> 0) unless a signal is already held, and says whether it did. It never
  // blocks, allocates or takes a lock.
  bool Post(int sig) noexcept;

  // `TryTake` removes and returns the held signal, or 0 when none is held.
  int TryTake() noexcept;

  // `Take` removes and returns the held signal, waiting for one.
  int Take() noexcept;

 private:
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  std::atomic<std::uint32_t> slot_{0};  // 0, or the held signal
  sem_t posted_;                        // raised by every successful `Post`; `Take` waits on it
};

// `NotifySignals` makes every later arrival of one of `sigs` a `Post` to `q`, for the life of the
// process (the registration is never undone; `q` must never be destroyed). Up to 8 queues may be
// registered; a signal registered for several queues is posted to each. Returns 0, or an error
// number: EINVAL for a signal that cannot be caught, ENOSPC when 8 queues are registered already.
[[nodiscard]] int NotifySignals(SignalQueue* q, std::initializer_list<int> sigs);

}  // namespace orvane::runtime
