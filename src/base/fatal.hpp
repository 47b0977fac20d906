// The unrecoverable-failure report, below every layer.
//
// `Fatal` writes "orvane: fatal error [thread TID "NAME"]: MESSAGE" and a line feed to standard
// error with plain write(2) calls and ends the process with status 2 through _exit: no static
// destructor and no atexit handler runs. It may be called from any thread; when several threads
// fail at once, the first one's report is the only one and the others wait for the end.
// It allocates nothing and takes no lock. SIGPIPE is blocked in the reporting thread before the
// first write, so a standard error whose reader has gone makes the writes fail instead of ending
// the process with another status.
#pragma once

#include <string_view>

namespace orvane::base {

inline constexpr int kFatalExitStatus = 2;

[[noreturn]] void Fatal(std::string_view message) noexcept;

// `FatalReport` is `Fatal` with a message given piece by piece, for a message too long to be
// put together first: the constructor claims the end of the process and writes the report's
// head, `Add` writes the next piece of the message, `End` the line feed, and ends the process.
class FatalReport {
 public:
  FatalReport() noexcept;
  FatalReport(const FatalReport&) = delete;
  FatalReport& operator=(const FatalReport&) = delete;

  void Add(std::string_view piece) noexcept;
  [[noreturn]] void End() noexcept;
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

// `FatalExitClaimed` tells whether some thread has claimed the end of the process: from then on
// the process only purges and ends, and nothing new is set up for it (no state for the random
// source, for instance).
bool FatalExitClaimed() noexcept;

// `ForgetFatalExitClaim` is for a fork child: a claim made by a thread of the parent, which does
// not exist in the child, must not make the child's own failures wait for ever.
void ForgetFatalExitClaim() noexcept;

}  // namespace orvane::base
