// Detached tasks, below every layer.
#pragma once

#include <functional>

#include "base/error.hpp"

namespace orvane::base {

// `StartTask` runs `fn` on a new detached thread named `name` (at most 15 characters shown) and
// returns at once. Nobody waits for the thread. Returns an error when no thread could be made.
// The thread starts with the process's signals blocked (interrupt, termination, ...): library
// tasks never handle them, so a program that blocks a signal and waits for it gets it.
[[nodiscard]] Error StartTask(const char* name, std::function<void()> fn);

}  // namespace orvane::base
