// What a computation on key material leaves behind in the CPU and on the stack, below every layer.
//
// libsodium's BLAKE2b and secret box, like the library's own XOR loops once the compiler widens
// them, keep their working state in vector registers and on the calling thread's stack, and leave
// it there when they return. Registers spill wherever the thread goes next: the loader's
// lazy-binding trampoline saves them on the stack at a function's first call, a signal handler's
// frame saves them, a new thread starts with a copy of them, a core file's notes hold them. So
// right after each such computation, before any further call, the caller clears every vector
// register that a callee may clobber (and the caller-saved general-purpose registers, where a
// hash leaves its last digest words), and then the stack that the computation worked in.
//
// Both routines are written in assembly: they call nothing, so no lazy-binding save of their own
// lands below what they clear, and the compiler keeps nothing of its own in the registers across
// them (to the caller they are ordinary calls, which clobber every caller-saved register).
//
// What stays open: a signal delivered during the computation itself saves the registers of that
// moment in its frame. The library's own threads block asynchronous signals around their
// computations (`AsyncSignalsBlocked`, system.hpp); on a caller's thread, which seals and opens,
// that window is the caller's (see the README).
#pragma once

#include <cstddef>

namespace orvane::base {

// Which registers `ClearVectorRegisters` clears.
enum class VectorRegisters : unsigned char {
  kSse = 0,     // xmm0-15
  kAvx = 1,     // ymm0-15 (vzeroall)
  kAvx512 = 2,  // zmm0-31 and the mask registers k0-7
};

// `SelectVectorRegisters` picks the set from CPUID and from what the kernel enabled in XCR0:
// AVX-512 where its three state components are enabled, AVX where its state is, SSE otherwise.
// Start-up calls it once, before the first computation on key material; until then, and if it is
// never called, the SSE set is cleared. Returns the set chosen.
VectorRegisters SelectVectorRegisters() noexcept;

// `SelectedVectorRegisters` is the set chosen (kSse before `SelectVectorRegisters`).
VectorRegisters SelectedVectorRegisters() noexcept;

// `kScrubDepth` is how much stack `ScrubStack` clears below its caller's frame: more than a
// BLAKE2b-256 (1.2 KiB measured), a secret box or its opening (1.5 to 1.9 KiB) and the loader's
// binding of a function's first call (3.1 KiB with AVX-512 state) leave there.
inline constexpr std::size_t kScrubDepth = 4096;

}  // namespace orvane::base

extern "C" {
// `orvane_clear_vector_registers` zeroes the chosen set of vector registers and the caller-saved
// general-purpose registers. Hidden: no consumer
// of the library can reach or replace it, and the library's calls to it never go through the
// PLT.
void orvane_clear_vector_registers() noexcept;
// `orvane_scrub_stack` clears the vector registers, then zeroes the `kScrubDepth` bytes of stack
// below its caller's frame, which is where the caller's last call worked. Hidden, as above.
void orvane_scrub_stack() noexcept;
}

namespace orvane::base {

// `ClearVectorRegisters` is the call to make right after a computation on key material. Always
// inlined, so that the call is the routine's own, in every build.
__attribute__((always_inline)) inline void ClearVectorRegisters() noexcept {
  orvane_clear_vector_registers();
}

// `ScrubStack` is the call to make right after a library call that computed on key material.
__attribute__((always_inline)) inline void ScrubStack() noexcept { orvane_scrub_stack(); }

}  // namespace orvane::base
