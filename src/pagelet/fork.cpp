// The page layer's fork handlers: every recorded mapping wiped on fork, secret memory kept from
// the child; in the child, every mapping but the kept ones removed, and the kept ones' secret
// middles replaced by zero pages.
#include <errno.h>
#include <sys/mman.h>

#include "base/mutex.hpp"
#include "pagelet/pagelet.hpp"
#include "pagelet/record.hpp"

namespace pagelet {

using namespace internal;

// The prepare handler's locks are taken here and released by the other two handlers: a shape
// beyond the static analysis.
Error PrepareFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  MappingRecord& rec = mappings();
  rec.mu.Lock();
  forkLock().Lock();
  lockPool();
  // Every mapping that can hold a secret is recorded before its creator writes to it, and is
  // dropped from the record only once unmapped, both under the record's lock: advising each
  // recorded mapping here covers every buffer, however far its making or destroying has come.
  // Each mapping gets the advice once, at the first fork that finds it.
  for (auto& [first, live] : rec.live) {
    if (live.wipesOnFork) continue;
    if (madvise(reinterpret_cast<void*>(first), live.len, MADV_WIPEONFORK) != 0) {
      const int err = errno;
      unlockPool();
      forkLock().Unlock();
      rec.mu.Unlock();
      return failure("could not wipe", Region(reinterpret_cast<std::uint8_t*>(first), live.len),
                     err, "on fork");
    }
    live.wipesOnFork = true;
  }
  return {};
}

void ParentAfterFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  unlockPool();
  forkLock().Unlock();
  mappings().mu.Unlock();
}

Error ChildAfterFork(std::span<const Region> keep) ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  MappingRecord& rec = mappings();
  Error first;
  const auto kept = [keep](std::uintptr_t begin) {
    for (const Region& k : keep) {
      if (addressOf(k) == begin) return true;
    }
    return false;
  };
  for (auto it = rec.live.begin(); it != rec.live.end();) {
    const auto [begin, live] = *it;
    if (kept(begin)) {
      ++it;
      continue;
    }
    if (munmap(reinterpret_cast<void*>(begin), live.len) == 0) {
      it = rec.live.erase(it);
      continue;
    }
    if (!first) {
      first = failure("could not deallocate",
                      Region(reinterpret_cast<std::uint8_t*>(begin), live.len), errno);
    }
    ++it;
  }
  // MADV_DONTFORK left each secret middle unmapped here: zero pages take its place in a kept
  // mapping, so that the buffer's layout holds and a destroy in the child finds what it expects.
  for (auto& [begin, live] : rec.live) {
    if (live.guard == 0) continue;
    live.slot = {};  // the parent's chunks are not here
    auto* middle = reinterpret_cast<std::uint8_t*>(begin) + live.guard;
    const std::size_t middleLen = live.len - 2 * live.guard;
    if (mmap(middle, middleLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) == MAP_FAILED &&
        !first) {
      first = failure("could not replace secret memory on", Region(middle, middleLen), errno,
                      "in the child");
    }
  }
  forgetPool();
  unlockPool();
  forkLock().RemakeInChild();
  rec.mu.Unlock();
  return first;
}

}  // namespace pagelet
