#include "floor.hpp"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench: floor: %s failed: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

std::size_t pageBytes() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void rawRandom(void* p, std::size_t n) {
  auto* at = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t got = getrandom(at, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      die("getrandom");
    }
    at += got;
    n -= static_cast<std::size_t>(got);
  }
}

RawBuffer rawCreate(std::size_t size) {
  const std::size_t page = pageBytes();
  RawBuffer b;
  b.inner = (size + page - 1) & ~(page - 1);
  b.total = b.inner + 2 * page;
  b.canary = b.inner - size;
  void* p = mmap(nullptr, b.total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("mmap");
  b.base = static_cast<std::uint8_t*>(p);
  // The library commits every page of a new mapping; one store per page is the least that does.
  for (std::size_t off = 0; off < b.total; off += page) {
    *static_cast<volatile std::uint8_t*>(b.base + off) = 0;
  }
  (void)madvise(b.base + page, b.inner, MADV_DONTDUMP);
  if (mlock(b.base + page, b.inner) != 0) die("mlock");
  if (b.canary != 0) rawRandom(b.base + page, b.canary);
  if (mprotect(b.base, page, PROT_NONE) != 0) die("mprotect");
  if (mprotect(b.base + page + b.inner, page, PROT_NONE) != 0) die("mprotect");
  return b;
}

void rawFreeze(const RawBuffer& b) {
  if (mprotect(b.base + pageBytes(), b.inner, PROT_READ) != 0) die("mprotect");
}

void rawDestroy(const RawBuffer& b) {
  if (mprotect(b.base, b.total, PROT_READ | PROT_WRITE) != 0) die("mprotect");
  if (munlock(b.base + pageBytes(), b.inner) != 0) die("munlock");
  if (mprotect(b.base, b.total, PROT_READ | PROT_WRITE) != 0) die("mprotect");
  if (munmap(b.base, b.total) != 0) die("munmap");
}

}  // namespace bench
