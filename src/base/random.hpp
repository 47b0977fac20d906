// The random source's fast path, below every layer: the kernel's vDSO getrandom.
//
// `ReadRandom` (system.hpp) draws from the kernel's generator. Where the kernel offers the vDSO
// getrandom (Linux 6.11 and later), it generates in user space, from a per-thread state that the
// kernel invalidates when it reseeds and on fork; elsewhere it makes the getrandom system call.
// Both give the same kernel random source and report a failure by the same error number.
// A state holds, by the vDSO generator's design, its not yet used output and the key its next
// output comes from, in ordinary memory that whoever can read this process's memory can read
// (secret memory does not cover it): key material is drawn with `ReadKernelRandom` instead.
//
// The states live in memory mapped with exactly the protection and flags the kernel asks for.
// The base lies below the page layer and maps nothing itself: the page layer hands it that memory
// through `SetRandomStateMapper`, which the core's start-up calls before the first draw it makes.
// Until then, and where there is no vDSO getrandom, every draw is a system call.
//
// Each thread takes a state at its first draw and gives it back to the pool when it exits; states
// are reused, and their pages stay mapped for the life of the process. A thread that first draws
// once the fatal exit has been claimed, or while it exits, uses the system call: the fatal path
// never maps or allocates for a state.
#pragma once

#include <cstddef>

namespace orvane::base {

// `StateMapper` maps `bytes` (whole pages) with the kernel's protection `prot` and mapping flags
// `flags`, and returns the first byte, or null when it could not.
using StateMapper = void* (*)(std::size_t bytes, int prot, int flags) noexcept;

// `SetRandomStateMapper` looks up the vDSO getrandom and, when there is one, maps the first page
// of states with `mapper` and keeps `mapper` for more. Later calls change nothing.
void SetRandomStateMapper(StateMapper mapper) noexcept;

// `RandomStates` is what the pool holds, for inspection: states carved from mapped pages, and
// those of them that threads are using now. Both are 0 without the vDSO path.
struct RandomStates {
  std::size_t carved = 0;
  std::size_t inUse = 0;
};
RandomStates CountRandomStates() noexcept;

// Fork handling (the core's handlers): `LockRandomStatesForFork` takes the pool's lock, so that no
// thread is inside it at the fork; `UnlockRandomStatesAfterFork` releases it in the parent;
// `ResetRandomStatesInChild` releases it in the child and forgets the states that the parent's
// other threads held (they do not exist there), keeping this thread's own.
void LockRandomStatesForFork() noexcept;
void UnlockRandomStatesAfterFork() noexcept;
void ResetRandomStatesInChild() noexcept;

}  // namespace orvane::base

// The vDSO calls, each in an object of its own so that the tests' link-time interposer can stand
// between the random source and the kernel (they are not for any other use):
extern "C" {
// `orvane_vgetrandom_find` is the vDSO's getrandom, or null where the kernel has none; it fills
// `params` with the kernel's parameters for the states (struct vgetrandom_opaque_params).
void* orvane_vgetrandom_find(void* params, std::size_t size) noexcept;
// `orvane_vgetrandom` calls the vDSO getrandom `fn`: fills `len` bytes of `buf` from `state`.
// Returns the count of bytes written or a negative error number, as the raw system call does.
long orvane_vgetrandom(void* fn, void* buf, std::size_t len, unsigned flags, void* state,
                       std::size_t stateLen) noexcept;
}
