// Test-only fault interposer for the system calls of the page layer and the random source.
//
// What it catches. Every test executable that links the `orvane_fault` target is linked with
// `-Wl,--wrap=SYM` for mmap, munmap, mprotect, mlock, munlock, getrandom, ftruncate, madvise,
// mremap and syscall (of which only memfd_secret is counted and failed; every other number goes
// through), and for the random source's two calls into the kernel's vDSO getrandom
// (base/random.hpp). The linker then sends every call to SYM made from an object of that link (the
// objects of liborvane.a, the test's own objects, and static test libraries such as gtest) to
// `__wrap_SYM` in fault.cpp, which counts the call, fails it when a plan says so, and otherwise
// makes the real call. Calls made inside shared libraries (glibc's own mmaps for malloc and thread
// stacks, libsodium, the sanitizer runtimes) are not seen: they never pass through the executable's
// symbol references.
//
// Why --wrap and not an LD_PRELOAD shim. The library is a static archive linked into each test
// executable, so a link-time wrap reaches exactly the library's calls with no seam in product
// code, needs no environment set up around each process (gtest's "threadsafe" death tests
// re-execute the binary, and every such child is interposed as well), and cannot fight with the
// sanitizer runtimes, which insist on coming first in the preload list. A preload shim would
// also catch every other shared object's calls, which only blurs the counters.
//
// Real calls. mmap, munmap, mprotect and getrandom go to `__real_SYM` (through the sanitizer
// interceptors when there are any). mlock and munlock go straight to the kernel with
// syscall(2): ASan and TSan replace mlock with a no-op that always succeeds, and the tests of
// locked-memory limits need the kernel's answer in every build.
//
// Plans. A plan makes calls of one kind fail with an errno; the call returns -1 (MAP_FAILED for
// mmap) and touches nothing. Calls are numbered from 1, counted from the moment the plan is
// armed:
//   FailNth(c, n, err)   the n-th call of `c` from now, on any thread, fails once.
//   FailFrom(c, n, err)  the n-th call and every later one fail, until `Clear` or `Reset`.
// The `...Here` twins count and fail only the calling thread's calls, so that a test can aim at
// its own call while library threads (the rekey task) go on undisturbed. A thread's plan and a
// process-wide plan may both be armed; the thread's plan is asked first. Arming a plan replaces
// the previous plan of the same kind and scope. Everything is lock-free (atomics and
// thread_local state), so plans may be armed and calls counted from any thread at any time;
// a plan armed while another thread is inside a call of that kind may or may not count that
// call.
//
// Plans from the environment. Start-up runs before `main`, so a plan for it comes from the
// variable ORVANE_FAULT, read at the first interposed call or API call of the process:
//   ORVANE_FAULT="getrandom:1:EIO,mlock:2+:ENOMEM"
// is a comma-separated list of NAME:N:ERR, NAME being one of the names below, N a call number
// (with a trailing '+' for "from the n-th on") and ERR a number or one of EPERM, ENOENT, EINTR,
// EIO, EAGAIN, ENOMEM, EACCES, EFAULT, EBUSY, EINVAL, ENOSYS. Entries that do not parse are
// ignored. They arm process-wide plans.
//
// Reuse. In CMake, `orvane_fault_test(name SOURCES ... [LIBS ...] [TIMEOUT s])` is
// `orvane_add_test` with the interposer linked in; any other executable gets it with
// `target_link_libraries(exe PRIVATE orvane_fault)` after `include(.../tests/fault/fault.cmake)`.
// A fault matrix under a stress-like workload (threads opening and destroying enclaves) arms one
// process-wide plan per cell, in a child process per cell (the process ends with status 2 by
// design), for example:
//   for each Call c, for n in 1..Calls(c) of a clean run:  child { FailNth(c, n, ENOMEM); run; }
// and asserts that each child ends with status 2 and the failure's message within a deadline.
// `Calls` of a clean run tells how many cells a call has; `SetHook` lets a cell watch the calls
// (for example to learn that the purge reached a given mapping) without changing them.
//
// The vDSO getrandom. The random source calls it through `orvane_vgetrandom`, which is wrapped:
// its draws count as getrandom calls, plans fail them in the same way (the wrapper returns the
// negative errno that the kernel's code would) and `VdsoDraws` counts them apart. A process with
// ORVANE_FAULT_NO_VDSO in its environment finds no vDSO getrandom (`orvane_vgetrandom_find` is
// wrapped too) and draws with the system call alone.
//
// Caveats. Arm plans only in the process whose calls they are meant for: a process-wide plan
// armed in a gtest parent also fails gtest's own mmap of a death-test child's stack. `Reset` in
// a test fixture's TearDown keeps tests of one process apart.
#pragma once

#include <cstddef>

namespace fault {

// `Call` names an interposed function.
enum class Call : int {
  Mmap,
  Munmap,
  Mprotect,
  Mlock,
  Munlock,
  Getrandom,
  MemfdSecret,  // syscall(SYS_memfd_secret, ...): the call has no C library wrapper
  Ftruncate,
  Madvise,
  Mremap,
};
inline constexpr int kCallKinds = 10;

// `Name` is the call's name as ORVANE_FAULT spells it ("mmap", ..., "madvise", "mremap").
const char* Name(Call call) noexcept;

// `FailNth` arms a process-wide plan: the n-th call of `call` from now (n >= 1) fails once with
// errno `err`. n < 1 disarms.
void FailNth(Call call, long n, int err) noexcept;

// `FailFrom` arms a process-wide plan: the n-th call from now and every later one fail with
// `err`, until `Clear` or `Reset`. n < 1 disarms.
void FailFrom(Call call, long n, int err) noexcept;

// `FailNthHere` and `FailFromHere` are the same plans for the calling thread's calls only.
void FailNthHere(Call call, long n, int err) noexcept;
void FailFromHere(Call call, long n, int err) noexcept;

// `Clear` disarms the process-wide plan and the calling thread's plan for `call`.
void Clear(Call call) noexcept;

// `Calls` is the number of calls of `call` seen on all threads since start or `Reset`, the
// failed ones included; `Failures` is the number of those that a plan failed.
long Calls(Call call) noexcept;
long Failures(Call call) noexcept;

// `VdsoDraws` is the number of the random source's draws since start or `Reset` that took the
// kernel's vDSO getrandom (they count as getrandom calls as well, and plans fail them alike).
long VdsoDraws() noexcept;

// `LimitDraws` makes every getrandom from now on, on either path and on every thread, deliver at
// most `most` bytes, as the kernel does above 33 554 431 bytes or when a signal cuts a large draw
// short; 0 lifts the limit. `Reset` lifts it too.
void LimitDraws(std::size_t most) noexcept;

// `DrawIsVdso` is true inside a hook called for a draw through the vDSO getrandom, false for the
// getrandom system call (and for every other call).
bool DrawIsVdso() noexcept;

// `Hook` is called on the calling thread at every interposed call, before the plan is asked,
// with the call's address argument (the hint for mmap, the buffer for getrandom) and length.
// It must not call interposed functions itself.
using Hook = void (*)(Call call, const void* addr, std::size_t len, void* context);

// `SetHook` installs `hook` (null removes it); `context` is passed to it unchanged.
void SetHook(Hook hook, void* context) noexcept;

// `Reset` disarms every process-wide plan and the calling thread's plans, removes the hook and
// zeroes the counters. Other threads' own plans stay armed.
void Reset() noexcept;

}  // namespace fault
