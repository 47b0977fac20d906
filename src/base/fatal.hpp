// The unrecoverable-failure report, below every layer.
//
// `Fatal` writes "orvane: fatal error [thread TID "NAME"]: MESSAGE" and a line feed to standard
// error with `FatalWrite` and ends the process with status 2 through _exit: no static destructor
// and no atexit handler runs. It may be called from any thread; when several threads fail at
// once, the first one's report is the only one and the others wait for the end.
// It allocates nothing and takes no lock. SIGPIPE is blocked in the reporting thread before the
// first write, so a standard error whose reader has gone makes the writes fail instead of ending
// the process with another status.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace orvane::base {

inline constexpr int kFatalExitStatus = 2;

// `kFatalWriteWait` is how long, in all, the fatal output (the purge's warnings and the report)
// may wait for standard error to take it. A reader that is alive takes a line within
// milliseconds even on a loaded machine; one that has taken nothing for a second has stopped
// (suspended, or waiting for this very process), and the process ends without the rest.
inline constexpr std::chrono::milliseconds kFatalWriteWait{1000};

// `FatalWrite` writes `text` to standard error for the fatal path, bounded by what is left of
// `kFatalWriteWait`: a pipe, terminal or other character device is polled for room before each
// write of at most PIPE_BUF bytes (which then fits without blocking, unless another process
// fills the room first), a socket is written with send(MSG_DONTWAIT) and polled when full. The
// descriptor's own flags are never changed: it is shared with the rest of the program. A
// regular file or block device is written plainly: poll cannot tell whether its write will
// stall. Once the wait is used up, this and every later call write nothing and return false.
// Allocates nothing and takes no lock.
bool FatalWrite(std::string_view text) noexcept;

[[noreturn]] void Fatal(std::string_view message) noexcept;

// `FatalReport` is `Fatal` with a message given piece by piece, for a message too long to be
// put together first: the constructor claims the end of the process and starts the report with
// its head, `Add` adds the next piece, `End` the line feed, and ends the process. The pieces are
// gathered on the stack and written PIPE_BUF bytes at a time, so that a report of up to PIPE_BUF
// bytes reaches a pipe in one write, never interleaved with another process's output.
class FatalReport {
 public:
  FatalReport() noexcept;
  FatalReport(const FatalReport&) = delete;
  FatalReport& operator=(const FatalReport&) = delete;

  void Add(std::string_view piece) noexcept;
  [[noreturn]] void End() noexcept;

 private:
  void flush() noexcept;

  char pending_[4096];  // PIPE_BUF on Linux
  std::size_t used_ = 0;
};

// `ClaimFatalExit` makes the calling thread the one that ends the process. The first caller
// returns, and so does every later call from that same thread; any other thread waits here until
// the process has ended. `Fatal` claims first, so when several threads fail at once only the
// first failure is reported. A thread that is about to purge before its report claims before the
// purge, so that failures the purge causes in other threads (a buffer destroyed under them) can
// neither overtake nor replace its report. From the claim on, another thread that faults
// (SIGSEGV or SIGBUS, for instance on a buffer that the purge has unmapped under it) waits for the
// end as well.
void ClaimFatalExit() noexcept;

// `ParkIfEnding` returns at once unless another thread has claimed the end of the process; then
// the calling thread waits here until the process has ended, so that nothing computed after the
// claim (a key the purge renewed, a buffer it destroyed) reaches the caller as an answer. Signals
// (the stack dump's among them) only interrupt the wait. Call it holding no lock that the purge
// takes.
void ParkIfEnding() noexcept;

// `FatalExitClaimed` tells whether some thread has claimed the end of the process: from then on
// the process only purges and ends, and nothing new is set up for it (no state for the random
// source, for instance).
bool FatalExitClaimed() noexcept;

// `ForgetFatalExitClaim` is for a fork child: a claim made by a thread of the parent, which does
// not exist in the child, must not make the child's own failures wait for ever.
void ForgetFatalExitClaim() noexcept;

}  // namespace orvane::base
