// Guarded memory core: fork safety (src/core/fork.cpp says what the handlers do).
#pragma once

#include "base/error.hpp"

namespace orvane::core {

// `ForkHooks` lets a layer above the core keep state of its own consistent across fork: `prepare`
// runs after the library's own locks are taken (it takes the layer's innermost locks, which must
// not wait on any library lock), `parent` in the parent and `child` in the child run before the
// library's locks are released (`child` resets what only the parent's threads had). Each may be
// null.
struct ForkHooks {
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};

// `OnFork` adds `hooks` to the library's fork handlers; at most eight sets, never removed. Safe
// from any thread; a fork that overlaps the call may or may not run them.
void OnFork(ForkHooks hooks);

// `installForkHandlers` registers the library's pthread_atfork handlers (start-up, once, after
// the coffer exists).
[[nodiscard]] base::Error installForkHandlers();

}  // namespace orvane::core
