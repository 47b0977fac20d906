// What the stack-dump tests share: dumps taken and split, the calling thread's own entry, and
// three threads parked for the life of the process in a mutex, a condition variable and a sleep.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "stack_dump_internal.hpp"
#include "support/dump.hpp"

namespace orvane::runtime::stack_test {

using test::Dump;
using test::DumpEntry;

// Room for one whole dump of a test process.
inline constexpr std::size_t kRegion = 1 << 20;

pid_t Tid();

// `OwnName` is the calling thread's name, from /proc.
std::string OwnName();

// `TakeDump` dumps into a fresh region and splits the text, failing on anything out of format.
Dump TakeDump();
Dump TakeDumpWith(const stack_dump::DumpOptions& options);

// `DumpFromHere` is `TakeDump` from a frame of its own, which the caller's entry must show.
Dump DumpFromHere();

// `ExpectCallerFirst` checks that the first entry is the calling thread's, running, with
// `DumpAllStacks` as its first frame and `DumpFromHere` below it.
void ExpectCallerFirst(const Dump& dump);

// `Parked` is the three parked threads' ids.
struct Parked {
  pid_t mutexTid = 0;
  pid_t condTid = 0;
  pid_t sleepTid = 0;
};

// `ParkedThreads` starts the parked threads on first use and returns them once each of them is
// blocked: a dump that has just taken a thread's stack leaves it running for a moment on its way
// back into the kernel.
const Parked& ParkedThreads();

// How a parked thread's state is checked: exactly when nothing else disturbed it just before the
// dump; when another dump ran just before (concurrent dumps), it may still be on its way back.
enum class State { kExact, kMayBeRunning };

// `ExpectParked` checks the parked threads' entries in `dump`: name, state, the C library's
// blocking function and the test's own parking function with its source line.
void ExpectParked(const Dump& dump, State check = State::kExact);

}  // namespace orvane::runtime::stack_test
