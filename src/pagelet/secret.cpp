// The page layer's secret memory (memfd_secret): buffers whose inner pages leave the kernel's
// direct map.
//
// A page of secret memory leaves the direct map when it is first touched and returns to it when
// its file is closed, and each return flushes every CPU's translation caches: making a file per
// buffer costs tens of times an anonymous mapping on a busy machine. Buffers of up to sixteen
// pages therefore take their middle from a pool of chunks, secret files of 64 pages that stay
// open (mapped) between buffers. A chunk holds slots of one size class (1, 2, 4, 8 or 16 pages;
// a secret file's size can be set only once). Each chunk is mapped once, without access and
// kept from forks (MADV_DONTFORK), and its descriptor is closed at once: no descriptor of the
// pool stays open for a child to map. A buffer's middle is a second mapping of its slot, made
// from the chunk's mapping by mremap (old length 0 duplicates a shared mapping) over the middle of
// the buffer's reservation; it inherits the chunk's fork advice, so no fork ever copies it.
//
// The kernel charges a secret page to the locked-memory limit for every mapping of it: a chunk's
// whole length while it exists, and a buffer's middle once more while the buffer lives. The pool
// therefore keeps its chunks to a quarter of RLIMIT_MEMLOCK (at most 64 MiB); past that, and when
// the kernel refuses a new chunk, a buffer gets a file of its own as one larger than the largest
// class always does. A chunk whose slots are all free is given back (unmapped, which frees its
// pages) unless it is the only such chunk of its class and the pool is within its cap: at most
// one free chunk per class is kept, five chunks of 64 pages (1.25 MiB with 4 KiB pages).
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "base/mutex.hpp"
#include "base/no_destructor.hpp"
#include "pagelet/pagelet.hpp"
#include "pagelet/record.hpp"

namespace pagelet {
namespace {

using namespace internal;

// memfd_secret has no C library wrapper.
int memfdSecret() { return static_cast<int>(syscall(SYS_memfd_secret, O_CLOEXEC)); }

std::size_t pageBytes() {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

constexpr int kClasses = 5;              // slots of 1, 2, 4, 8 and 16 pages
constexpr std::size_t kChunkPages = 64;  // 64 slots of one page, ..., 4 of sixteen
constexpr std::size_t kCapCeiling = std::size_t{64} << 20;

std::size_t chunkBytes() { return kChunkPages * pageBytes(); }
std::size_t slotBytes(int cls) { return pageBytes() << cls; }
std::uint64_t allFree(int cls) {
  const std::size_t n = kChunkPages >> cls;
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// The class whose slots hold a middle of `len` bytes, or -1 when none does.
int classFor(std::size_t len) {
  for (int c = 0; c < kClasses; ++c) {
    if (len <= slotBytes(c)) return c;
  }
  return -1;
}

// The most the pool's chunks may take of the locked-memory limit.
std::size_t capNow() {
  struct rlimit r;
  if (getrlimit(RLIMIT_MEMLOCK, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kCapCeiling;
  return std::min(static_cast<std::size_t>(r.rlim_cur / 4), kCapCeiling);
}

struct Chunk {
  std::uint8_t* base;  // the chunk's own mapping: no access, kept from forks
  int cls;
  std::uint64_t free;  // bit i set: slot i is free
};

// Never destroyed: threads still destroying buffers while the process exits find it intact.
// Innermost: nothing else is locked while it is held, and it is taken last by the fork handlers.
struct Pool {
  orvane::base::Mutex mu;
  std::vector<Chunk*> chunks[kClasses] ORVANE_GUARDED_BY(mu);
  std::size_t mapped ORVANE_GUARDED_BY(mu) = 0;  // the chunks' bytes, all charged to the limit
  std::size_t cap ORVANE_GUARDED_BY(mu) = 0;     // as last read, when a chunk was made
};

Pool& pool() {
  static orvane::base::NoDestructor<Pool> p;
  return *p;
}

struct Taken {
  Slot slot;                      // no chunk: no slot, and the buffer gets a file of its own
  std::uint8_t* first = nullptr;  // the slot's first byte in its chunk's mapping
  Error err;
};

Taken fromChunk(Chunk* ch) {
  const int index = __builtin_ctzll(ch->free);
  ch->free &= ~(std::uint64_t{1} << index);
  return {Slot{ch, static_cast<std::uint32_t>(index)},
          ch->base + static_cast<std::size_t>(index) * slotBytes(ch->cls),
          {}};
}

// Makes a chunk of class `cls` and takes its first slot. The failures name `middle`, the
// buffer's middle that the chunk is made for. A chunk beyond the cap or beyond the kernel's
// lock limit is no failure: the buffer then gets a file of its own, and the limit speaks there.
Taken newChunk(Pool& p, int cls, std::uint8_t* middle) ORVANE_REQUIRES(p.mu) {
  const Region at(middle, slotBytes(cls));
  const std::size_t bytes = chunkBytes();
  p.cap = capNow();
  if (p.mapped + bytes > p.cap) return {};
  Chunk* ch = new (std::nothrow) Chunk{nullptr, cls, allFree(cls)};
  if (ch == nullptr) return {{}, nullptr, plainFailure("could not allocate", ENOMEM)};
  try {
    p.chunks[cls].reserve(p.chunks[cls].size() + 1);
  } catch (const std::bad_alloc&) {
    delete ch;
    return {{}, nullptr, plainFailure("could not allocate", ENOMEM)};
  }
  auto fail = [&](Error err) -> Taken {
    delete ch;
    return {{}, nullptr, std::move(err)};
  };
  // The descriptor is open only until the chunk is mapped. The fork handlers hold the pool's lock
  // across a fork, so no handled fork finds it open or the mapping without its advice.
  const int fd = memfdSecret();
  if (fd < 0) return fail(plainFailure("could not create secret memory", errno));
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    const int err = errno;
    (void)close(fd);
    return fail(plainFailure("could not size secret memory", err));
  }
  void* q = mmap(nullptr, bytes, PROT_NONE, MAP_SHARED, fd, 0);
  const int mapErr = errno;
  (void)close(fd);
  if (q == MAP_FAILED) {
    if (mapErr == EAGAIN) {
      delete ch;
      return {};
    }
    return fail(failure("could not map secret memory on", at, mapErr));
  }
  if (madvise(q, bytes, MADV_DONTFORK) != 0) {
    const int err = errno;
    (void)munmap(q, bytes);
    return fail(failure("could not keep", at, err, "from forks"));
  }
  ch->base = static_cast<std::uint8_t*>(q);
  p.chunks[cls].push_back(ch);
  p.mapped += bytes;
  return fromChunk(ch);
}

// A free slot of class `cls`, from the newest chunk that has one or from a new chunk.
Taken takeSlot(int cls, std::uint8_t* middle) {
  Pool& p = pool();
  orvane::base::MutexLock hold(p.mu);
  auto& list = p.chunks[cls];
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->free != 0) return fromChunk(*it);
  }
  return newChunk(p, cls, middle);
}

// The pooled form of `AllocSecret`: the slot's second mapping over the middle of `region`, made
// accessible and wiped (the slot's last user wiped it too), then the ends committed and the
// whole recorded. Failures give the reservation and the slot back; with `why`, a refusal for want
// of room is named there as in `AllocSecret`.
Result<Region> placeSlot(Region region, std::size_t ends, const Taken& t, Shortage* why) {
  std::uint8_t* middle = region.data() + ends;
  const std::size_t middleLen = region.size() - 2 * ends;
  auto fail = [&](Error err) -> Result<Region> {
    (void)munmap(region.data(), region.size());
    returnSlot(t.slot);
    return {{}, std::move(err)};
  };
  void* q = mremap(t.first, 0, middleLen, MREMAP_MAYMOVE | MREMAP_FIXED, middle);
  if (q == MAP_FAILED) {
    const int err = errno;
    // The kernel charges the second mapping to the locked-memory limit.
    if (err == EAGAIN) {
      if (why != nullptr) *why = Shortage::kLockedMemory;
      return fail(lockFailure(middle, err));
    }
    if (err == ENOMEM && why != nullptr) *why = Shortage::kAddressSpace;
    return fail(failure("could not map secret memory on", Region(middle, middleLen), err));
  }
  const Region mid(middle, middleLen);
  if (Error err = Protect(mid, ProtectReadWrite)) return fail(std::move(err));
  wipe(mid);
  commit(Region(region.data(), ends));
  commit(Region(middle + middleLen, ends));
  if (Error err = record(region, ends, t.slot)) return {{}, std::move(err)};
  return {region, {}};
}

}  // namespace

namespace internal {

void returnSlot(Slot slot) noexcept {
  auto* ch = static_cast<Chunk*>(slot.chunk);
  Pool& p = pool();
  orvane::base::MutexLock hold(p.mu);
  ch->free |= std::uint64_t{1} << slot.index;
  if (ch->free != allFree(ch->cls)) return;
  auto& list = p.chunks[ch->cls];
  const bool another = std::any_of(list.begin(), list.end(), [&](const Chunk* other) {
    return other != ch && other->free == allFree(other->cls);
  });
  if (!another && p.mapped <= p.cap) return;
  // Unmapping the chunk's only mapping closes its file: the pages are freed.
  if (munmap(ch->base, chunkBytes()) != 0) return;  // kept, and used again
  list.erase(std::find(list.begin(), list.end(), ch));
  p.mapped -= chunkBytes();
  delete ch;
}

void lockPool() ORVANE_NO_THREAD_SAFETY_ANALYSIS { pool().mu.Lock(); }

void unlockPool() ORVANE_NO_THREAD_SAFETY_ANALYSIS { pool().mu.Unlock(); }

// The child has none of the chunks (MADV_DONTFORK): nothing to unmap, only the records to drop.
void forgetPool() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  Pool& p = pool();
  for (auto& list : p.chunks) {
    for (Chunk* ch : list) delete ch;
    list.clear();
  }
  p.mapped = 0;
}

}  // namespace internal

Result<Region> AllocSecret(std::int64_t n, std::int64_t guard, Shortage* why) {
  const auto lacking = [why](Shortage s) {
    if (why != nullptr) *why = s;
  };
  if (n < 1 || guard < 0 || n - guard < guard + 1)
    return {{}, plainFailure("could not allocate", EINVAL)};
  const auto len = static_cast<std::size_t>(n);
  const auto ends = static_cast<std::size_t>(guard);
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    if (err == ENOMEM) lacking(Shortage::kAddressSpace);
    return {{}, plainFailure("could not allocate", err)};
  }
  Region region(static_cast<std::uint8_t*>(p), len);
  std::uint8_t* middle = region.data() + ends;
  const std::size_t middleLen = len - 2 * ends;

  // Every failure from here on gives the reservation back; nothing else refers to it yet.
  auto fail = [&](Error err) -> Result<Region> {
    (void)munmap(region.data(), region.size());
    return {{}, std::move(err)};
  };

  // The whole reservation is private anonymous memory still: its ends keep this advice when the
  // middle is replaced, and a child sees them zero-filled.
  if (madvise(region.data(), region.size(), MADV_WIPEONFORK) != 0) {
    const int err = errno;
    return fail(failure("could not wipe", region, err, "on fork"));
  }
  if (const int cls = classFor(middleLen); cls >= 0 && middleLen % pageBytes() == 0) {
    Taken t = takeSlot(cls, middle);
    if (t.err) return fail(std::move(t.err));
    if (t.slot.chunk != nullptr) return placeSlot(region, ends, t, why);
  }

  // A file of its own.
  const int fd = memfdSecret();
  if (fd < 0) return fail(plainFailure("could not create secret memory", errno));
  if (ftruncate(fd, static_cast<off_t>(middleLen)) != 0) {
    const int err = errno;
    (void)close(fd);
    return fail(plainFailure("could not size secret memory", err));
  }
  {
    // From the fixed mapping until MADV_DONTFORK, a fork would share these pages with the child.
    orvane::base::SharedLock window(forkLock());
    void* q = mmap(middle, middleLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    const int mapErr = errno;
    (void)close(fd);  // the mapping holds the file from now on
    if (q == MAP_FAILED) {
      // The kernel charges secret memory to the locked-memory limit when it is mapped.
      if (mapErr == EAGAIN) {
        lacking(Shortage::kLockedMemory);
        return fail(lockFailure(middle, mapErr));
      }
      if (mapErr == ENOMEM) lacking(Shortage::kAddressSpace);
      return fail(failure("could not map secret memory on", Region(middle, middleLen), mapErr));
    }
    if (madvise(middle, middleLen, MADV_DONTDUMP) != 0) {
      const int err = errno;
      return fail(failure("could not advise", Region(middle, middleLen), err, "out of core dumps"));
    }
    if (madvise(middle, middleLen, MADV_DONTFORK) != 0) {
      const int err = errno;
      return fail(failure("could not keep", Region(middle, middleLen), err, "from forks"));
    }
  }

  if (Error err = record(region, ends)) return {{}, std::move(err)};
  commit(region);
  return {region, {}};
}

int ProbeSecretMemory() {
  const int fd = memfdSecret();
  if (fd < 0) return errno;
  (void)close(fd);
  return 0;
}

}  // namespace pagelet
