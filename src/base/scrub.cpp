// Clearing vector registers and the stack after a computation on key material (scrub.hpp).
#include "base/scrub.hpp"

#include <cpuid.h>

#include <cstdint>

// The set that the routines clear, read by them on every call. Written once, at start-up, before
// any thread but the first exists.
extern "C" {
__attribute__((visibility("hidden"))) unsigned char orvane_vector_set = 0;
}

static_assert(static_cast<int>(orvane::base::VectorRegisters::kSse) == 0 &&
                  static_cast<int>(orvane::base::VectorRegisters::kAvx) == 1 &&
                  static_cast<int>(orvane::base::VectorRegisters::kAvx512) == 2,
              "the assembly below tests these values");
static_assert(orvane::base::kScrubDepth == 4096, "the assembly below clears this many bytes");

// Every register a callee may clobber in the x86-64 System V ABI: all vector registers, the mask
// registers and the general-purpose ones that carry no argument or result here (rax, rcx, rdx,
// rsi, rdi, r8-r11; a hash leaves its last digest words in them, and the loader's lazy-binding
// trampoline saves them on the stack at a function's first call just as it saves the vector
// registers). vzeroall zeroes all bits of registers 0-15, the upper halves of zmm0-15 included,
// but not zmm16-31; an EVEX-encoded xor of a register with itself zeroes the whole of it, and kxorw
// zeroes a mask register's upper bits. The scrub moves the stack pointer down over the area it
// clears, so that a signal arriving meanwhile lands below it, and clears forward with rep stosb
// (the ABI guarantees a clear direction flag at a call).
__asm__(R"(
  .macro ORVANE_CLEAR_VECTORS
    movzbl orvane_vector_set(%rip), %eax
    cmpl $2, %eax
    je 2f
    cmpl $1, %eax
    je 1f
    pxor %xmm0, %xmm0
    pxor %xmm1, %xmm1
    pxor %xmm2, %xmm2
    pxor %xmm3, %xmm3
    pxor %xmm4, %xmm4
    pxor %xmm5, %xmm5
    pxor %xmm6, %xmm6
    pxor %xmm7, %xmm7
    pxor %xmm8, %xmm8
    pxor %xmm9, %xmm9
    pxor %xmm10, %xmm10
    pxor %xmm11, %xmm11
    pxor %xmm12, %xmm12
    pxor %xmm13, %xmm13
    pxor %xmm14, %xmm14
    pxor %xmm15, %xmm15
    jmp 3f
  1:
    vzeroall
    jmp 3f
  2:
    vzeroall
    vpxord %zmm16, %zmm16, %zmm16
    vpxord %zmm17, %zmm17, %zmm17
    vpxord %zmm18, %zmm18, %zmm18
    vpxord %zmm19, %zmm19, %zmm19
    vpxord %zmm20, %zmm20, %zmm20
    vpxord %zmm21, %zmm21, %zmm21
    vpxord %zmm22, %zmm22, %zmm22
    vpxord %zmm23, %zmm23, %zmm23
    vpxord %zmm24, %zmm24, %zmm24
    vpxord %zmm25, %zmm25, %zmm25
    vpxord %zmm26, %zmm26, %zmm26
    vpxord %zmm27, %zmm27, %zmm27
    vpxord %zmm28, %zmm28, %zmm28
    vpxord %zmm29, %zmm29, %zmm29
    vpxord %zmm30, %zmm30, %zmm30
    vpxord %zmm31, %zmm31, %zmm31
    kxorw %k0, %k0, %k0
    kxorw %k1, %k1, %k1
    kxorw %k2, %k2, %k2
    kxorw %k3, %k3, %k3
    kxorw %k4, %k4, %k4
    kxorw %k5, %k5, %k5
    kxorw %k6, %k6, %k6
    kxorw %k7, %k7, %k7
  3:
    xorl %eax, %eax
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
  .endm

  .text
  .p2align 4
  .globl orvane_clear_vector_registers
  .hidden orvane_clear_vector_registers
  .type orvane_clear_vector_registers, @function
orvane_clear_vector_registers:
  .cfi_startproc
  ORVANE_CLEAR_VECTORS
  ret
  .cfi_endproc
  .size orvane_clear_vector_registers, .-orvane_clear_vector_registers

  .p2align 4
  .globl orvane_scrub_stack
  .hidden orvane_scrub_stack
  .type orvane_scrub_stack, @function
orvane_scrub_stack:
  .cfi_startproc
  ORVANE_CLEAR_VECTORS
  subq $4096, %rsp
  .cfi_adjust_cfa_offset 4096
  movq %rsp, %rdi
  movl $4096, %ecx
  xorl %eax, %eax
  rep stosb
  xorl %edi, %edi
  addq $4096, %rsp
  .cfi_adjust_cfa_offset -4096
  ret
  .cfi_endproc
  .size orvane_scrub_stack, .-orvane_scrub_stack

  .purgem ORVANE_CLEAR_VECTORS
)");

namespace orvane::base {
namespace {

std::uint64_t enabledState() noexcept {
  std::uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

}  // namespace

VectorRegisters SelectVectorRegisters() noexcept {
  constexpr unsigned kOsXsave = 1u << 27;  // CPUID.1:ECX
  constexpr unsigned kAvx = 1u << 28;      // CPUID.1:ECX
  constexpr unsigned kAvx512F = 1u << 16;  // CPUID.(7,0):EBX
  // XCR0: SSE and AVX state; the opmask, ZMM_Hi256 and Hi16_ZMM components.
  constexpr std::uint64_t kAvxState = 0x6;
  constexpr std::uint64_t kAvx512State = 0xe0;
  VectorRegisters set = VectorRegisters::kSse;
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) && (c & kOsXsave) != 0 && (c & kAvx) != 0) {
    const std::uint64_t xcr0 = enabledState();
    if ((xcr0 & kAvxState) == kAvxState) {
      set = VectorRegisters::kAvx;
      if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & kAvx512F) != 0 &&
          (xcr0 & kAvx512State) == kAvx512State) {
        set = VectorRegisters::kAvx512;
      }
    }
  }
  orvane_vector_set = static_cast<unsigned char>(set);
  return set;
}

VectorRegisters SelectedVectorRegisters() noexcept {
  return static_cast<VectorRegisters>(orvane_vector_set);
}

}  // namespace orvane::base
