// Test-only allocation failures: every executable that links `orvane_fault` gets a replacement of
// the global operator new and delete (alloc.cpp), served by malloc and free, which can be made to
// fail as an exhausted heap does (operator new throws std::bad_alloc, its nothrow forms return
// null). malloc itself is never failed; use RLIMIT_AS for that.
//
//   FailAllocations()        every allocation from now on fails, on every thread.
//   AllocationScope          marks the calling thread's allocations as made inside a library
//                            call, for the plans and counters below (a test puts it around its
//                            calls into the library, so that its own allocations stay apart).
//   FailNthScoped(n)         the n-th scoped allocation from now, on any thread, fails once.
//   SetAllocationHook(h, c)  `h` is called at each scoped allocation, with its number and size;
//                            when it returns true, that allocation fails. The hook may allocate:
//                            its own allocations are neither counted nor failed.
// Everything here is lock-free and allocation-free.
#pragma once

#include <cstddef>

namespace fault {

void FailAllocations() noexcept;

class AllocationScope {
 public:
  AllocationScope() noexcept;
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;
};

void FailNthScoped(long n) noexcept;

// `ScopedAllocations` is the number of scoped allocations so far, failed ones included.
long ScopedAllocations() noexcept;

using AllocationHook = bool (*)(long number, std::size_t size, void* context);
void SetAllocationHook(AllocationHook hook, void* context) noexcept;

}  // namespace fault
