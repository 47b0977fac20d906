// All-thread stack dump for the stress program (platform layer; not part of the library).
#pragma once

#include <cstddef>
#include <span>

namespace orvane::runtime {

// `DumpAllStacks` writes the stacks of every thread of the process into `out`, the calling
// thread first, and returns the number of bytes written: at most `out.size()`, the text being
// cut exactly where the region ends (nothing past it is touched). Each entry names the thread
// (id and name) and its kernel state, read before the thread is disturbed, then its frames with
// demangled function names and file:line where known:
//
//   thread 21426 "worker-3" [S sleeping: futex wait]:
//     #0  0x00007f651f8a4129 in __GI___lll_lock_wait at ./nptl/lowlevellock.c:49
//     #1  0x000056036f815ee0 in std::mutex::lock() at /usr/include/c++/12/bits/std_mutex.h:100
//   thread 31571 "open" [R running]:
//     <thread exited before its stack could be taken>
//
// Other threads are stopped for a moment each by a real-time signal (the highest one nobody else
// handles); a thread that exits, blocks that signal or does not answer within its deadline is
// labelled in place of its frames ("<thread ...>") and never stalls the dump for longer.
// Interrupted threads go on as before, except that raw nanosleep, poll, epoll_wait and select
// return EINTR and must be retried. May be called repeatedly and from any thread (dumps run one
// at a time); not from a signal handler. Allocates, so a thread stuck inside malloc can stall it.
std::size_t DumpAllStacks(std::span<char> out);

}  // namespace orvane::runtime
