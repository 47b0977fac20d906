// Guarded memory core: the purge and the fatal exit.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace orvane::core {

// The message of a failed allocation inside a library operation; such a failure ends the process
// through `Panic`.
inline constexpr std::string_view kOutOfMemory = "<orvane::core> out of memory";

// `Purge` renews the key coffer's key, then destroys every registered buffer except the coffer's
// own three, holding the coffer's lock and each visited buffer's lock until it has visited them
// all. A buffer whose destroy fails is wiped all the same (a frozen one is made writable first;
// if that fails, "!WARNING: failed to wipe immutable data at address %p" goes to standard error,
// without a line break). Returns normally when every destroy succeeded; otherwise, once its locks
// are released, it ends the process with the failures' messages joined by "; ". It allocates
// nothing: the snapshot and the marks of the locks it holds live in the registry's own entries,
// and so do the failures' messages, which go to standard error piece by piece.
void Purge();

// `Panic` gives up the library locks its own thread holds, claims the end of the process (or
// waits for it, when another thread has claimed it), purges, and ends the process with status 2
// and `v`'s message on standard error. When a destroy failed, the purge's message is the report's
// first line instead, and a second line names `v`:
//   "orvane: the failure that started the purge: MESSAGE".
[[noreturn]] void Panic(const base::Error& v) noexcept;
[[noreturn]] void Panic(std::string_view text) noexcept;

}  // namespace orvane::core
