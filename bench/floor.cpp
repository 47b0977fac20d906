/*
 * Makes guarded mappings directly from system calls and releases them again. A RawBuffer only
 * describes a mapping: it goes from rawCreate through an optional rawFreeze to one rawDestroy, and
 * copies of it refer to the same pages. Failures abort, except that of madvise, which is ignored.
 */
#include "floor.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/system.hpp"

namespace bench {
namespace {

// The default argument reads errno at the call, before fprintf can change it.
[[noreturn]] void die(const char* what, int err = errno) {
  std::fprintf(stderr, "bench: floor: %s failed: %s\n", what, std::strerror(err));
  std::abort();
}

}  // namespace

std::size_t pageBytes() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void rawRandom(void* p, std::size_t n) {
  if (const int err = orvane::base::ReadRandom({static_cast<std::uint8_t*>(p), n})) {
    die("the random source", err);
  }
}

RawBuffer rawCreate(std::size_t size) {
  const std::size_t page = pageBytes();
  RawBuffer b;
  // The mask needs a power-of-two page size. With 4096-byte pages, size 32 gives inner 4096, total
  // 12288 and canary 4064; size 4096 gives canary 0.
  b.inner = (size + page - 1) & ~(page - 1);
  b.total = b.inner + 2 * page;
  b.canary = b.inner - size;
  const int prot = b.canary != 0 ? PROT_READ | PROT_WRITE : PROT_NONE;
  void* p = mmap(nullptr, b.total, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("mmap");
  b.base = static_cast<std::uint8_t*>(p);
  std::uint8_t* inner = b.base + page;
  if (b.canary == 0 && mprotect(inner, b.inner, PROT_READ | PROT_WRITE) != 0) die("mprotect");
  (void)madvise(inner, b.inner, MADV_DONTDUMP);
  if (mlock(inner, b.inner) != 0) die("mlock");
  if (b.canary != 0) {
    rawRandom(inner, b.canary);
    *static_cast<volatile std::uint8_t*>(b.base) = inner[0];
    *static_cast<volatile std::uint8_t*>(inner + b.inner) = inner[0];
    // The guards close only now, since the writes above would fault on a PROT_NONE page.
    if (mprotect(b.base, page, PROT_NONE) != 0) die("mprotect");
    if (mprotect(inner + b.inner, page, PROT_NONE) != 0) die("mprotect");
  }
  return b;
}

void rawFreeze(const RawBuffer& b) {
  if (mprotect(b.base + pageBytes(), b.inner, PROT_READ) != 0) die("mprotect");
}

void rawDestroy(const RawBuffer& b) {
  // The guard reads below need this access first; volatile keeps the compiler from dropping them.
  if (mprotect(b.base, b.total, PROT_READ | PROT_WRITE) != 0) die("mprotect");
  if (b.canary == 0) {
    (void)*static_cast<volatile std::uint8_t*>(b.base);
    (void)*static_cast<volatile std::uint8_t*>(b.base + b.total - pageBytes());
  }
  if (munmap(b.base, b.total) != 0) die("munmap");
}

}  // namespace bench
