#include "orvane_runtime/signal.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <new>

#include "base/mutex.hpp"

namespace orvane::runtime {
namespace {

// The registrations the handler reads. An entry's mask is written before its queue is published,
// and neither changes afterwards.
constexpr int kMaxQueues = 8;
struct Registration {
  std::atomic<SignalQueue*> queue{nullptr};
  std::atomic<std::uint64_t> mask{0};
};
Registration registrations[kMaxQueues];
base::Mutex registering;  // serialises NotifySignals; the handler never takes it

std::uint64_t bit(int sig) { return std::uint64_t{1} << sig; }

// Held across a fork and remade in the child, where the thread that was registering at the fork
// does not exist.
void lockForFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS { registering.Lock(); }
void unlockAfterFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS { registering.Unlock(); }
void remakeInChild() { new (&registering) base::Mutex(); }
__attribute__((constructor)) void installForkHandlers() {
  (void)pthread_atfork(lockForFork, unlockAfterFork, remakeInChild);
}

// Async-signal-safe: atomics and sem_post only; errno is kept for the interrupted code.
void onSignal(int sig) {
  const int saved = errno;
  for (Registration& r : registrations) {
    SignalQueue* q = r.queue.load(std::memory_order_acquire);
    if (q == nullptr) break;  // entries are filled in order
    if (r.mask.load(std::memory_order_relaxed) & bit(sig)) (void)q->Post(sig);
  }
  errno = saved;
}

}  // namespace

// A semaphore that is not shared between processes cannot fail to initialise with value 0.
SignalQueue::SignalQueue() noexcept { (void)sem_init(&posted_, 0, 0); }

SignalQueue::~SignalQueue() { (void)sem_destroy(&posted_); }

bool SignalQueue::Post(int sig) noexcept {
  std::uint32_t empty = 0;
  if (!slot_.compare_exchange_strong(empty, static_cast<std::uint32_t>(sig),
                                     std::memory_order_release, std::memory_order_relaxed)) {
    return false;  // full: the signal is dropped
  }
  (void)sem_post(&posted_);
  return true;
}

int SignalQueue::TryTake() noexcept {
  return static_cast<int>(slot_.exchange(0, std::memory_order_acquire));
}

int SignalQueue::Take() noexcept {
  for (;;) {
    if (int sig = TryTake(); sig != 0) return sig;
    // EINTR just means "look again", as does a count left by a signal that `TryTake` took.
    (void)sem_wait(&posted_);
  }
}

int NotifySignals(SignalQueue* q, std::initializer_list<int> sigs) {
  std::uint64_t mask = 0;
  for (int sig : sigs) {
    if (sig <= 0 || sig >= 64 || sig == SIGKILL || sig == SIGSTOP) return EINVAL;
    mask |= bit(sig);
  }

  base::MutexLock l(registering);
  Registration* slot = nullptr;
  for (Registration& r : registrations) {
    if (r.queue.load(std::memory_order_relaxed) == nullptr) {
      slot = &r;
      break;
    }
  }
  if (slot == nullptr) return ENOSPC;
  slot->mask.store(mask, std::memory_order_relaxed);
  slot->queue.store(q, std::memory_order_release);

  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : sigs) {
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  }
  return 0;
}

}  // namespace orvane::runtime
