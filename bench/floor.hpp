// The floor: the system calls (and first-touch page faults) that the guarded-buffer sequence
// cannot do without, made raw, with none of the library's user-space work (wipes, compares,
// copies, registry, records, locks). Timed beside the library, it shows how far the library's
// own part is from zero.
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

// `rawCreate` makes what `NewBuffer(size)` makes: one mapping with every page committed, the inner
// pages advised out of dumps and locked, the canary drawn from getrandom, both guard pages made
// no-access. Ends the program on failure.
RawBuffer rawCreate(std::size_t size);

// `rawFreeze` makes the inner pages read-only.
void rawFreeze(const RawBuffer& b);

// `rawDestroy` makes what `Destroy` makes: read-write over the mapping, munlock, read-write again
// (the page layer's own protection before unmapping), munmap.
void rawDestroy(const RawBuffer& b);

// `rawRandom` fills `n` bytes from getrandom.
void rawRandom(void* p, std::size_t n);

// `pageBytes` is the page size.
std::size_t pageBytes();

}  // namespace bench
