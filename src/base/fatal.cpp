#include "base/fatal.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace orvane::base {

static_assert(PIPE_BUF == 4096, "FatalReport gathers one PIPE_BUF of the report");

namespace {

// The thread that ends the process; 0 until one has claimed it.
std::atomic<long> owner{0};

long self() noexcept { return static_cast<long>(syscall(SYS_gettid)); }

[[noreturn]] void awaitEnd() noexcept {
  for (;;) pause();  // signals (the stack dump's among them) only interrupt the wait
}

// Once the end is claimed, the purge unmaps buffers that other threads may still be using (an
// open decrypting into its buffer, a caller reading a handle's bytes). Their fault is a
// consequence of the end, not a failure of their own: they wait for the end like every other
// thread that fails meanwhile. A fault of the ending thread itself takes the default action when
// the faulting instruction runs again.
void waitOnFault(int sig) {
  if (self() == owner.load()) {
    (void)signal(sig, SIG_DFL);
    return;
  }
  awaitEnd();
}

void waitOnFaults() noexcept {
  struct sigaction sa = {};
  sa.sa_handler = waitOnFault;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGSEGV, &sa, nullptr);
  (void)sigaction(SIGBUS, &sa, nullptr);
}

// What is left of kFatalWriteWait, in nanoseconds. Only the ending thread writes fatal output;
// atomic so that a purge run outside a fatal exit (tests) is no data race either.
std::atomic<std::int64_t> waitLeft{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kFatalWriteWait).count()};

std::int64_t nowNs() noexcept {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Waits, out of what is left of the budget, until `fd` has room. False once the budget is used
// up; a descriptor that reports an error or a hang-up counts as ready, so that its write fails.
bool awaitRoom(int fd) noexcept {
  for (;;) {
    const std::int64_t left = waitLeft.load(std::memory_order_relaxed);
    if (left <= 0) return false;
    pollfd p = {fd, POLLOUT, 0};
    const std::int64_t start = nowNs();
    const int ms = static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, INT_MAX));
    const int n = poll(&p, 1, ms);
    const int err = errno;
    waitLeft.fetch_sub(nowNs() - start, std::memory_order_relaxed);
    if (n > 0) return true;
    if (n == 0) {
      waitLeft.store(0, std::memory_order_relaxed);
      return false;
    }
    if (err != EINTR) return false;
  }
}

enum class Sink { kPlain, kPolled, kSocket };

Sink sinkOf(int fd) noexcept {
  struct stat st;
  if (fstat(fd, &st) != 0) return Sink::kPlain;  // the write reports what is wrong
  if (S_ISSOCK(st.st_mode)) return Sink::kSocket;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Sink::kPlain;
  return Sink::kPolled;  // pipes, FIFOs, terminals and other character devices
}

bool writeBounded(int fd, std::string_view text) noexcept {
  if (waitLeft.load(std::memory_order_relaxed) <= 0) return false;
  const Sink sink = sinkOf(fd);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t w;
    if (sink == Sink::kSocket) {
      w = ::send(fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (sink == Sink::kPolled && !awaitRoom(fd)) return false;
      w = ::write(fd, p, sink == Sink::kPolled ? std::min<std::size_t>(left, PIPE_BUF) : left);
    }
    if (w < 0 && errno == EINTR) continue;
    // A socket that is full, or a descriptor someone made non-blocking: wait for room.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!awaitRoom(fd)) return false;
      continue;
    }
    if (w <= 0) return false;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool FatalWrite(std::string_view text) noexcept { return writeBounded(STDERR_FILENO, text); }

void ClaimFatalExit() noexcept {
  const long me = self();
  long expected = 0;
  if (owner.compare_exchange_strong(expected, me)) {
    waitOnFaults();
    // This thread writes the purge's warnings and the report. With SIGPIPE blocked, a write to a
    // pipe whose reader has gone fails with EPIPE, and the process still ends with the fatal
    // status.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    return;
  }
  if (expected == me) return;
  awaitEnd();
}

void ParkIfEnding() noexcept {
  const long claimer = owner.load();
  if (claimer == 0 || claimer == self()) return;
  awaitEnd();
}

bool FatalExitClaimed() noexcept { return owner.load() != 0; }

void ForgetFatalExitClaim() noexcept { owner.store(0); }

FatalReport::FatalReport() noexcept {
  ClaimFatalExit();

  char name[17] = {};
  (void)prctl(PR_GET_NAME, name, 0, 0, 0);
  char tid[24];
  const std::size_t tidLen = FormatDecimal(self(), tid);

  static constexpr char kPrefix[] = "orvane: fatal error [thread ";
  Add(std::string_view(kPrefix, sizeof kPrefix - 1));
  Add(std::string_view(tid, tidLen));
  Add(" \"");
  Add(name);
  Add("\"]: ");
}

void FatalReport::Add(std::string_view piece) noexcept {
  while (!piece.empty()) {
    if (used_ == sizeof pending_) flush();
    const std::size_t n = std::min(piece.size(), sizeof pending_ - used_);
    std::memcpy(pending_ + used_, piece.data(), n);
    used_ += n;
    piece.remove_prefix(n);
  }
}

void FatalReport::flush() noexcept {
  (void)FatalWrite(std::string_view(pending_, used_));
  used_ = 0;
}

void FatalReport::End() noexcept {
  Add("\n");
  flush();
  _exit(kFatalExitStatus);
}

void Fatal(std::string_view message) noexcept {
  FatalReport report;
  report.Add(message);
  report.End();
}

}  // namespace orvane::base
