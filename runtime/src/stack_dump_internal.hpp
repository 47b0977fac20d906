// The all-thread dump with its knobs exposed, for the dump's own tests (platform layer of the
// stress program). The stress program calls `DumpAllStacks` instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

#include "base/sanitizer.hpp"

namespace orvane::runtime::stack_dump {

// `kUnderThreadSanitizer` is true in a ThreadSanitizer build, where signals to a thread blocked in
// a mutex, a raw futex or read() are held back until it wakes.
inline constexpr bool kUnderThreadSanitizer = base::kThreadSanitizer;

// `kDefaultDeadline` is how long the dump waits for one thread's answer. Short under
// ThreadSanitizer, whose held-back signals would otherwise make every dump slow.
inline constexpr std::chrono::milliseconds kDefaultDeadline{kUnderThreadSanitizer ? 100 : 500};

// `DumpOptions` adjusts one dump.
struct DumpOptions {
  // How long to wait for each thread's answer before its request is withdrawn.
  std::chrono::milliseconds deadline = kDefaultDeadline;
  // Runs after every thread's name, state and signal mask were read and before any thread is
  // signalled (tests use it to make a thread exit or block the signal at that moment). Called
  // with the dump lock held: it must not dump.
  std::function<void()> beforeSignals;
};

// `DumpAllStacksWith` is `DumpAllStacks` with `options`.
std::size_t DumpAllStacksWith(std::span<char> out, const DumpOptions& options);

}  // namespace orvane::runtime::stack_dump
