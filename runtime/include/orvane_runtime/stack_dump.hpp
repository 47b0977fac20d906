// All-thread stack dump for the stress program.
#pragma once

#include <cstddef>
#include <span>

namespace orvane::runtime {

// `DumpAllStacks` writes the stacks of every thread of the process into `out`, the calling
// thread first, and returns the number of bytes written (at most `out.size()`; the text is cut
// where the region ends). Each entry names the thread (id and name) and its kernel state, then
// its frames with demangled function names and file:line where known.
std::size_t DumpAllStacks(std::span<char> out);

}  // namespace orvane::runtime
