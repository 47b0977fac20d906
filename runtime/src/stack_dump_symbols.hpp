// Symbols for the all-thread dump (platform layer of the stress program): turns program
// counters into demangled function names and file:line with GCC's libbacktrace, outside any
// signal handler, once per distinct counter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::runtime::stack_dump {

// `RefreshSymbols` prepares symbolisation for one dump: on first use, or when a module was
// loaded or unloaded since the last call, it starts a fresh libbacktrace state and empties the
// cache. The caller holds the dump lock.
void RefreshSymbols();

// `Describe` returns the text of the frames at `pc`, one line per inline level, innermost
// first, each without its "#n 0x..." prefix: "NAME at FILE:LINE [inlined]",
// "NAME at FILE:LINE", "NAME+0xOFF (MODULE+0xREL)" or "?? (MODULE+0xREL)". `exact` says that
// `pc` is the interrupted instruction rather than a return address. Results are cached until
// `RefreshSymbols` sees the modules change. The caller holds the dump lock; the returned reference
// stays valid until the next `RefreshSymbols`.
const std::vector<std::string>& Describe(std::uintptr_t pc, bool exact);

}  // namespace orvane::runtime::stack_dump
