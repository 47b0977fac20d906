// Guarded memory core: the purge and the fatal exit.
#pragma once

#include <string_view>

#include "orvane/base/error.hpp"

namespace orvane::core {

// `Purge` renews the key coffer's key, then destroys every registered buffer except the coffer's
// own three, holding the coffer's lock and each visited buffer's lock until it has visited them
// all. A buffer whose destroy fails is wiped all the same (a frozen one is made writable first;
// if that fails, "!WARNING: failed to wipe immutable data at address %p" goes to standard error,
// without a line break). Returns normally when every destroy succeeded; otherwise, once its locks
// are released, it ends the process with the failures' messages joined by "; ".
void Purge();

// `Panic` gives up the library locks its own thread holds, purges, and ends the process with
// status 2 and `v`'s message on standard error (or the purge's message, when a destroy failed).
[[noreturn]] void Panic(const base::Error& v) noexcept;
[[noreturn]] void Panic(std::string_view text) noexcept;

}  // namespace orvane::core
