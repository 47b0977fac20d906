// The few system services that the library, the stress program's runtime and the stress program
// share: named threads, sleeping, writing to a descriptor and reading random bytes. One copy of
// each, built into liborvane.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace orvane::base {

// What a new thread's signal mask is.
enum class ThreadSignals {
  // The starter's mask, unchanged: for threads that wait for signals themselves.
  kInherit,
  // The starter's mask plus every signal that is meant for the process rather than for the thread:
  // interrupt, termination, hang-up, user, child, timer and pipe signals, ... A thread that never
  // handles them then never takes one that the program blocks and waits for elsewhere. Left as
  // the starter has them: the synchronous faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
  // SIGSYS), which the kernel raises in the faulting thread and which the fatal exit catches, and
  // the real-time signals, which the stack dump sends to each thread by its id.
  kBlockProcessSignals,
};

// `StartThread` runs `fn` on a new detached thread named `name` (the first 15 characters are kept)
// and returns at once; the thread's first act is to clear the vector registers that it inherited
// from its creator (scrub.hpp); nobody waits for the thread. The name is in place when this
// returns, however late the new thread first runs. Returns 0, or the error number of the failed
// thread creation (then `fn` does not run).
[[nodiscard]] int StartThread(const char* name, std::function<void()> fn, ThreadSignals signals);

// `AsyncSignalsBlocked` blocks, for its lifetime, every signal on the calling thread but the
// synchronous faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), which the kernel raises in
// the faulting thread and which the fatal exit catches; the thread's mask is restored after. A
// library thread holds one around a computation on key material, so that no signal frame saves
// the registers of that moment (scrub.hpp).
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept;
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t saved_;  // the thread's mask before
};

// `SleepFor` sleeps for `d` against an absolute deadline on the monotonic clock, resuming after
// signal handlers, so that it never returns early. Returns at once for `d <= 0`.
void SleepFor(std::chrono::nanoseconds d) noexcept;

// `WriteAll` writes `text` to descriptor `fd` with write(2), resuming after interruptions and
// partial writes. Returns false when a write failed (the rest is then not written). Allocates
// nothing and takes no lock: usable on the fatal path.
bool WriteAll(int fd, std::string_view text) noexcept;

// `ReadRandom` fills `buf` from the kernel's random source: the vDSO getrandom where the kernel
// has one (random.hpp), the getrandom system call otherwise, resuming after interruptions (EINTR)
// and short reads either way. Returns 0, or the error number of the failed read, the same on both
// paths (what was read until then stays in `buf`). An empty `buf` draws nothing.
[[nodiscard]] int ReadRandom(std::span<std::uint8_t> buf) noexcept;

// `ReadKernelRandom` is `ReadRandom` through the getrandom system call alone, never the vDSO: the
// kernel copies its output straight into `buf`, so that no generator state or unused output in
// this process's ordinary memory (the vDSO's states, random.hpp) tells anything of what it drew.
// For key material; canaries and nonces may take the faster `ReadRandom`.
[[nodiscard]] int ReadKernelRandom(std::span<std::uint8_t> buf) noexcept;

}  // namespace orvane::base
