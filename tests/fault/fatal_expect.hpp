// Helpers for tests whose child process ends through the library's fatal exit.
//
// The fatal report is "orvane: fatal error [thread TID \"NAME\"]: MESSAGE\n". Its MESSAGE often
// holds addresses that only the child knows, so the child announces the exact text it expects
// to be the rest of its standard error (`Announce`), and the parent's matcher
// (`RestIsAnnounced`) requires that everything written after the announcement is exactly that
// text: the right message, and nothing after it. Children are bounded with `Bound`, so a hang
// ends as a kill by SIGALRM (which fails any ExitedWithCode(2) expectation) instead of stalling
// the suite.
#pragma once

#include <gmock/gmock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fault {

// `kChildSeconds` bounds every child; generous for a loaded two-core machine under TSan.
inline constexpr unsigned kChildSeconds = 30;

// `Bound` makes the calling process die of SIGALRM after `seconds`.
inline void Bound(unsigned seconds = kChildSeconds) { alarm(seconds); }

// `WriteErr` writes `text` to standard error with write(2): it survives _exit.
inline void WriteErr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `ChildCheck` ends a child that found a fault with status 1 and says why on standard error.
#define ORVANE_CHILD_CHECK(cond)                                                 \
  do {                                                                           \
    if (!(cond)) {                                                               \
      ::fault::WriteErr(std::string("child check failed at ") + __FILE__ + ":" + \
                        std::to_string(__LINE__) + ": " #cond "\n");             \
      ::_exit(1);                                                                \
    }                                                                            \
  } while (0)

// `Hex` spells an address as the library does: "0x" and lowercase hexadecimal digits.
inline std::string Hex(const void* p) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return buf;
}

// `FatalLine` is the fatal report that the calling thread would write for `message`.
inline std::string FatalLine(std::string_view message) {
  char name[17] = {};
  (void)prctl(PR_GET_NAME, name, 0, 0, 0);
  return "orvane: fatal error [thread " + std::to_string(syscall(SYS_gettid)) + " \"" + name +
         "\"]: " + std::string(message) + "\n";
}

inline constexpr std::string_view kAnnounce = "@expect-rest:";

// `Announce` tells the parent that the rest of standard error must be exactly `rest`.
inline void Announce(std::string_view rest) {
  WriteErr(std::string(kAnnounce) + std::to_string(rest.size()) + ":" + std::string(rest));
}

// `RestIsAnnounced` matches a child's standard error that holds an announcement followed by
// exactly the announced text.
MATCHER(RestIsAnnounced, "holds an announcement followed by exactly the announced text") {
  const std::string& err = arg;
  const std::size_t at = err.rfind(kAnnounce);
  if (at == std::string::npos) {
    *result_listener << "with no announcement";
    return false;
  }
  std::size_t pos = at + kAnnounce.size();
  const std::size_t colon = err.find(':', pos);
  if (colon == std::string::npos) return false;
  const std::size_t len = std::strtoul(err.substr(pos, colon - pos).c_str(), nullptr, 10);
  if (err.size() < colon + 1 + 2 * len) {
    *result_listener << "whose rest is shorter than announced";
    return false;
  }
  const std::string expected = err.substr(colon + 1, len);
  const std::string rest = err.substr(colon + 1 + len);
  if (rest != expected) {
    *result_listener << "whose rest differs from the announced text";
    return false;
  }
  return true;
}

}  // namespace fault
