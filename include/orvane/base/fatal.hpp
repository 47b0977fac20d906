// The unrecoverable-failure report, below every layer.
//
// `Fatal` writes "orvane: fatal error [thread TID "NAME"]: MESSAGE" and a line feed to standard
// error with plain write(2) calls and ends the process with status 2 through _exit: no static
// destructor and no atexit handler runs. It may be called from any thread; when several threads
// fail at once, the first one's report is the only one and the others wait for the end.
// It allocates nothing and takes no lock.
#pragma once

#include <string_view>

namespace orvane::base {

inline constexpr int kFatalExitStatus = 2;

[[noreturn]] void Fatal(std::string_view message) noexcept;

}  // namespace orvane::base
