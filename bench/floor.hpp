// The floor: the fewest system calls and first-touch page faults that this design of guarded
// buffer needs, made raw, with none of the library's user-space work (wipes, compares, copies,
// registry, records, locks). Timed beside the library, it shows how far the library's own part
// is from zero, and beside libsodium what the design itself costs.
//
// A buffer with a canary (a size that is not a multiple of the page size):
//   create   mmap read-write; madvise(MADV_DONTDUMP) and mlock of the inner pages (mlock
//            populates them: no fault per page); the canary's random draw; one write to each
//            guard page (its copy of the canary: two faults); mprotect of each guard page to none
//   destroy  mprotect of the whole mapping to read-write; munmap (which drops the lock)
// A buffer without a canary (a multiple of the page size):
//   create   mmap with no access; mprotect of the inner pages to read-write; madvise; mlock
//   destroy  mprotect of the whole mapping to read-write; one read of each guard page (the
//            comparison's: two faults that map the kernel's zero page); munmap
// The random draw uses the library's random source (the kernel's vDSO getrandom where there is
// one), the cheapest way to the kernel's generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// One raw guarded mapping: preguard | inner (canary + data) | postguard.
struct RawBuffer {
  std::uint8_t* base = nullptr;
  std::size_t total = 0;
  std::size_t inner = 0;
  std::size_t canary = 0;
};

// `rawCreate` makes what `NewBuffer(size)` must make (see above). Ends the program on failure.
RawBuffer rawCreate(std::size_t size);

// `rawFreeze` makes the inner pages read-only.
void rawFreeze(const RawBuffer& b);

// `rawDestroy` releases what `rawCreate` made, as `Destroy` must (see above).
void rawDestroy(const RawBuffer& b);

// `rawRandom` fills `n` bytes from the library's random source.
void rawRandom(void* p, std::size_t n);

// `pageBytes` is the page size.
std::size_t pageBytes();

}  // namespace bench
