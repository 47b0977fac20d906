#include "base/system.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/scrub.hpp"

namespace orvane::base {
namespace {

struct Start {
  std::function<void()> fn;
  // Set by the starter once it has named and detached the thread; shared, because the starter
  // still touches it after the thread may have gone on.
  std::shared_ptr<std::atomic<int>> released;
};

void* run(void* arg) {
  // A new thread starts with a copy of its creator's registers: none of them is this thread's.
  ClearVectorRegisters();
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Until the starter lets go, this thread must not finish: its handle is still in use.
  start->released->wait(0);
  std::function<void()> fn = std::move(start->fn);
  start.reset();
  fn();
  return nullptr;
}

bool synchronous(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

// The starter's mask with the process signals added (see ThreadSignals::kBlockProcessSignals).
sigset_t withProcessSignals(const sigset_t& starter) {
  sigset_t mask = starter;
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (!synchronous(sig)) (void)sigaddset(&mask, sig);
  }
  return mask;
}

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
  sigset_t all;
  (void)sigfillset(&all);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (synchronous(sig)) (void)sigdelset(&all, sig);
  }
  (void)pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int StartThread(const char* name, std::function<void()> fn, ThreadSignals signals) {
  // Thread names hold 15 characters and a terminating zero.
  char shortName[16];
  std::snprintf(shortName, sizeof shortName, "%s", name);
  auto released = std::make_shared<std::atomic<int>>(0);
  auto start = std::unique_ptr<Start>(new Start{std::move(fn), released});

  // A new thread starts with its creator's mask: set the wanted one around the creation.
  sigset_t starter;
  const bool masked = signals == ThreadSignals::kBlockProcessSignals;
  if (masked) {
    (void)pthread_sigmask(SIG_BLOCK, nullptr, &starter);
    const sigset_t mask = withProcessSignals(starter);
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, run, start.get());
  if (masked) (void)pthread_sigmask(SIG_SETMASK, &starter, nullptr);
  if (rc != 0) return rc;

  start.release();  // the thread owns it now
  // The thread is named here, so that the name is in place when this returns, however late the
  // new thread first runs; it waits until then, so its handle stays valid until it is detached.
  (void)pthread_setname_np(thread, shortName);
  (void)pthread_detach(thread);
  released->store(1);
  released->notify_one();
  return 0;
}

void SleepFor(std::chrono::nanoseconds d) noexcept {
  if (d <= std::chrono::nanoseconds::zero()) return;
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  // Normalised: tv_nsec stays below one second, else clock_nanosleep refuses the deadline.
  const auto total = std::chrono::nanoseconds(until.tv_nsec) + d;
  until.tv_sec += static_cast<time_t>(total.count() / 1'000'000'000);
  until.tv_nsec = static_cast<long>(total.count() % 1'000'000'000);
  // An absolute deadline, so that interruptions (the stack dump signals sleepers) cost nothing.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

bool WriteAll(int fd, std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace orvane::base
