#include "base/fatal.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/system.hpp"
#include "base/text.hpp"

namespace orvane::base {
namespace {

// The outcome of writes to standard error is ignored.
void writeAll(std::string_view text) noexcept { (void)WriteAll(STDERR_FILENO, text); }

// The thread that ends the process; 0 until one has claimed it.
std::atomic<long> owner{0};

// Once the end is claimed, the purge unmaps buffers that other threads may still be using (an
// open decrypting into its buffer, a caller reading a handle's bytes). Their fault is a
// consequence of the end, not a failure of their own: they wait for the end like every other
// thread that fails meanwhile. A fault of the ending thread itself takes the default action when
// the faulting instruction runs again.
void waitOnFault(int sig) {
  if (syscall(SYS_gettid) == owner.load()) {
    (void)signal(sig, SIG_DFL);
    return;
  }
  for (;;) pause();
}

void waitOnFaults() noexcept {
  struct sigaction sa = {};
  sa.sa_handler = waitOnFault;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGSEGV, &sa, nullptr);
  (void)sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace

void ClaimFatalExit() noexcept {
  const long self = static_cast<long>(syscall(SYS_gettid));
  long expected = 0;
  if (owner.compare_exchange_strong(expected, self)) {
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
  if (expected == self) return;
  for (;;) pause();  // signals (the stack dump's among them) only interrupt the wait
}

bool FatalExitClaimed() noexcept { return owner.load() != 0; }

void ForgetFatalExitClaim() noexcept { owner.store(0); }

FatalReport::FatalReport() noexcept {
  ClaimFatalExit();

  char name[17] = {};
  (void)prctl(PR_GET_NAME, name, 0, 0, 0);
  char tid[24];
  const std::size_t tidLen = FormatDecimal(static_cast<long>(syscall(SYS_gettid)), tid);

  static constexpr char kPrefix[] = "orvane: fatal error [thread ";
  writeAll(std::string_view(kPrefix, sizeof kPrefix - 1));
  writeAll(std::string_view(tid, tidLen));
  writeAll(" \"");
  writeAll(name);
  writeAll("\"]: ");
}

void FatalReport::Add(std::string_view piece) noexcept { writeAll(piece); }

void FatalReport::End() noexcept {
  writeAll("\n");
  _exit(kFatalExitStatus);
}

void Fatal(std::string_view message) noexcept {
  FatalReport report;
  report.Add(message);
  report.End();
}

}  // namespace orvane::base
