// The guarded buffer's system-call sequence, one change at a time: each change's sequence before
// and after, made raw (as in floor.hpp), in blocks of 30 operations of each alternated
// round-robin; the median of the per-round ratios after/before. Below 1 the change pays.
//   build/release/bench/orvane_bench_steps
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "base/system.hpp"
using Clock = std::chrono::steady_clock;
static const size_t P = 4096;
// The mapping starts at `m` and holds one guard page, `inner` bytes, then another guard page. A
// 32-byte request gives inner 4096, canary 4064 and total 12288; a 4096-byte one gives canary 0.
struct B {
  uint8_t* m;
  size_t total, inner, canary;
};
// One store per page is enough to fault it in; `volatile` keeps the compiler from dropping the
// stores.
static void touch(uint8_t* p, size_t n) {
  for (size_t o = 0; o < n; o += P) ((volatile uint8_t*)p)[o] = 0;
}
static void rnd(uint8_t* p, size_t n) { (void)orvane::base::ReadRandom({p, n}); }
// `touchAll` also writes the guard pages, so it must not be combined with a `noneFirst` that takes
// effect: the first store would fault.
static B mk(size_t size, bool touchAll, bool noneFirst) {
  B b;
  b.inner = (size + P - 1) & ~(P - 1);
  b.total = b.inner + 2 * P;
  b.canary = b.inner - size;
  // With a canary the guards must start writable, because copies of it go into them below;
  // `noneFirst` is then ignored.
  bool none = noneFirst && b.canary == 0;
  b.m = (uint8_t*)mmap(nullptr, b.total, none ? PROT_NONE : PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (none) mprotect(b.m + P, b.inner, PROT_READ | PROT_WRITE);
  if (touchAll) touch(b.m, b.total);
  madvise(b.m + P, b.inner, MADV_DONTDUMP);
  mlock(b.m + P, b.inner);
  // The canary fills the slack at the front of the inner pages, and each guard page begins with a
  // copy of it.
  if (b.canary) {
    rnd(b.m + P, b.canary);
    memcpy(b.m, b.m + P, b.canary);
    memcpy(b.m + P + b.inner, b.m + P, b.canary);
  }
  if (!none) {
    mprotect(b.m, P, PROT_NONE);
    mprotect(b.m + P + b.inner, P, PROT_NONE);
  }
  return b;
}
static void rm(const B& b, bool munlockFirst, bool freeProtect, bool wipeGuards) {
  // The guards are inaccessible until here, and the reads and wipes below touch them.
  mprotect(b.m, b.total, PROT_READ | PROT_WRITE);
  volatile uint8_t x = b.m[0] + b.m[b.total - 1];
  (void)x;
  // The first wipe runs through the front guard into the canary behind it, the second covers the
  // rear guard.
  if (b.canary || wipeGuards) {
    explicit_bzero(b.m, P + b.canary);
    explicit_bzero(b.m + P + b.inner, P);
  }
  if (munlockFirst) munlock(b.m + P, b.inner);
  if (freeProtect) {
    mprotect(b.m, b.total, PROT_READ | PROT_WRITE);
    explicit_bzero(b.m, b.total);
  }
  munmap(b.m, b.total);
}
static double pair(const char* name, std::function<void()> a, std::function<void()> b,
                   int rounds = 60) {
  std::vector<double> ratios;
  double ta = 0, tb = 0;
  for (int r = 0; r < rounds; ++r) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      // The order flips each round (a, b, then b, a), so drift or a warm cache does not favour one
      // side. `t[0]` is always `a`, the sequence before the change.
      int v = (r + k) % 2;
      auto t0 = Clock::now();
      for (int i = 0; i < 30; ++i) (v ? b : a)();
      // Microseconds per operation: a block of 0.003 s gives 0.003 / 30 * 1e6 = 100.
      t[v] = std::chrono::duration<double>(Clock::now() - t0).count() / 30 * 1e6;
    }
    ratios.push_back(t[1] / t[0]);
    ta += t[0];
    tb += t[1];
  }
  // Only the middle element has to be in place: index 30 of 60, the upper of the two middle
  // ratios. `rounds` must be positive.
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  // The two times are means over the rounds while the ratio is a median, so it need not equal
  // their quotient.
  std::printf("%-62s before %7.2f us  after %7.2f us  after/before %.2f\n", name, ta / rounds,
              tb / rounds, ratios[ratios.size() / 2]);
  return ratios[ratios.size() / 2];
}
int main() {
  for (size_t size : {32ul, 4096ul, 65536ul}) {
    char n[128];
    snprintf(n, sizeof n, "%zu B: touch every page -> mlock populates", size);
    pair(
        n, [=] { rm(mk(size, true, false), false, false, false); },
        [=] { rm(mk(size, false, false), false, false, false); });
    snprintf(n, sizeof n, "%zu B: munlock before munmap -> munmap drops the lock", size);
    pair(
        n, [=] { rm(mk(size, false, false), true, false, false); },
        [=] { rm(mk(size, false, false), false, false, false); });
    snprintf(n, sizeof n, "%zu B: Free's mprotect + wipe -> straight to munmap", size);
    pair(
        n, [=] { rm(mk(size, false, false), false, true, false); },
        [=] { rm(mk(size, false, false), false, false, false); });
    // For 32 bytes both pairs would compare identical sequences: the canary disables `noneFirst`
    // and makes `rm` wipe the guards anyway.
    if (size % P == 0) {
      snprintf(n, sizeof n, "%zu B: RW map + 2 guard mprotects -> no-access map + 1", size);
      pair(
          n, [=] { rm(mk(size, false, false), false, false, false); },
          [=] { rm(mk(size, false, true), false, false, false); });
      snprintf(n, sizeof n, "%zu B: wipe never-written guards -> leave them", size);
      pair(
          n, [=] { rm(mk(size, false, true), false, false, true); },
          [=] { rm(mk(size, false, true), false, false, false); });
    }
  }
  // 4064 is the canary length of a 32-byte buffer, 4096 - 32.
  std::vector<uint8_t> c(4064), d(24);
  pair(
      "4064 B canary: getrandom system call -> vDSO",
      [&] { (void)getrandom(c.data(), c.size(), 0); }, [&] { rnd(c.data(), c.size()); });
  pair(
      "24 B nonce: getrandom system call -> vDSO", [&] { (void)getrandom(d.data(), d.size(), 0); },
      [&] { rnd(d.data(), d.size()); });
  std::printf("all of them together:\n");
  // `wipeGuards` stays false on the old side because the canary already forces that wipe.
  pair(
      "  32 B: old sequence -> new sequence", [] { rm(mk(32, true, false), true, true, false); },
      [] { rm(mk(32, false, true), false, false, false); });
  pair(
      "  4096 B: old sequence -> new sequence", [] { rm(mk(4096, true, false), true, true, true); },
      [] { rm(mk(4096, false, true), false, false, false); });
  pair(
      "  65536 B: old sequence -> new sequence",
      [] { rm(mk(65536, true, false), true, true, true); },
      [] { rm(mk(65536, false, true), false, false, false); });
}
