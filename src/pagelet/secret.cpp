// The page layer's secret memory (memfd_secret): buffers whose inner pages leave the kernel's
// direct map.
//
// A page of secret memory leaves the direct map when it is first touched and returns to it when
// its file is closed, and each return flushes every CPU's translation caches: making a file per
// buffer costs tens of times an anonymous mapping on a busy machine. Buffers whose middle is 1 to
// 16 whole pages therefore take a slot of a pool instead: chunks, each a secret file cut into
// slots of one size (a secret file's size can be set only once), whose pages stay mapped between
// buffers. A chunk lays its slots out as windows, each the whole mapping of a buffer: an
// anonymous guard page (MADV_WIPEONFORK), the slot's secret pages (MADV_DONTFORK), another
// anonymous guard page. A free window has no access; a buffer opens it, and its destroy closes it
// again (wiped), so that a slot used before is used again without a page fault and with two
// system calls fewer than a mapping of its own. The chunk's file is mapped once, given its fork
// advice and closed at once; its slots are then moved into their windows (mremap): no
// descriptor of the pool stays open for a child to map, every secret page is mapped exactly once,
// and no fork ever copies one. A window whose closing fails is unmapped instead, and its slot lost
// to the chunk.
//
// The kernel charges a secret page to the locked-memory limit while it is mapped: a chunk's whole
// file while the chunk exists, whatever its slots hold. The pool therefore keeps its chunks to a
// quarter of RLIMIT_MEMLOCK (at most 64 MiB); past that, when the kernel refuses a new chunk, and
// for any other middle, a buffer gets a file of its own. A chunk whose slots are all free is given
// back (unmapped, which frees its pages) unless it is the only such chunk of its class and the
// pool is within its cap. Each class's chunk holds 64 pages of slots at most (4 slots of 16
// pages, 21 of 3, 64 of 1), so the free chunks kept hold at most 16 × 64 pages, and never more
// than the cap.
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

constexpr std::size_t kClasses = 16;     // slots of 1 to 16 pages
constexpr std::size_t kChunkPages = 64;  // the most secret pages in one chunk
constexpr std::size_t kCapCeiling = std::size_t{64} << 20;

std::size_t slotPages(std::size_t cls) { return cls + 1; }
std::size_t slotsPerChunk(std::size_t cls) { return kChunkPages / slotPages(cls); }
std::size_t windowBytes(std::size_t cls) { return (slotPages(cls) + 2) * pageBytes(); }
std::size_t fileBytes(std::size_t cls) { return slotsPerChunk(cls) * slotPages(cls) * pageBytes(); }
std::uint64_t allFree(std::size_t cls) {
  const std::size_t n = slotsPerChunk(cls);
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// The most the pool's chunks may take of the locked-memory limit.
std::size_t capNow() {
  struct rlimit r;
  if (getrlimit(RLIMIT_MEMLOCK, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kCapCeiling;
  return std::min(static_cast<std::size_t>(r.rlim_cur / 4), kCapCeiling);
}

struct Chunk {
  std::uint8_t* windows;  // the first window; the chunk spans slotsPerChunk windows
  std::size_t cls;
  std::uint64_t free;  // bit i set: window i is free, closed
  std::uint64_t lost;  // bit i set: window i could not be closed and is unmapped
};

std::uint8_t* windowOf(const Chunk& ch, std::size_t index) {
  return ch.windows + index * windowBytes(ch.cls);
}

// Never destroyed: threads still destroying buffers while the process exits find it intact.
// Innermost: nothing else is locked while it is held, and it is taken last by the fork handlers.
struct Pool {
  orvane::base::Mutex mu;
  std::vector<Chunk*> chunks[kClasses] ORVANE_GUARDED_BY(mu);
  std::size_t mapped ORVANE_GUARDED_BY(mu) = 0;  // the chunks' secret bytes, charged to the limit
  std::size_t cap ORVANE_GUARDED_BY(mu) = 0;     // as last read, when a chunk was made
};

Pool& pool() {
  static orvane::base::NoDestructor<Pool> p;
  return *p;
}

struct Taken {
  Slot slot;  // no chunk: no slot, and the buffer gets a file of its own
  Region window;
  Error err;
};

Taken fromChunk(Chunk* ch) {
  const int index = __builtin_ctzll(ch->free);
  ch->free &= ~(std::uint64_t{1} << index);
  return {Slot{ch, static_cast<std::uint32_t>(index)},
          Region(windowOf(*ch, static_cast<std::size_t>(index)), windowBytes(ch->cls)),
          {}};
}

// Makes a chunk of class `cls` and takes its first window. A chunk beyond the cap or beyond the
// kernel's lock limit is no failure: the buffer then gets a file of its own, and the limit speaks
// there. The other failures leave nothing mapped or open; those that concern the secret pages
// name the first middle of the chunk.
Taken newChunk(Pool& p, std::size_t cls) ORVANE_REQUIRES(p.mu) {
  const std::size_t page = pageBytes();
  const std::size_t slots = slotsPerChunk(cls);
  const std::size_t slotLen = slotPages(cls) * page;
  const std::size_t file = fileBytes(cls);
  const std::size_t span = slots * windowBytes(cls);
  p.cap = capNow();
  if (p.mapped + file > p.cap) return {};
  Chunk* ch = new (std::nothrow) Chunk{nullptr, cls, allFree(cls), 0};
  if (ch == nullptr) return {{}, {}, plainFailure("could not allocate", ENOMEM)};
  try {
    p.chunks[cls].reserve(p.chunks[cls].size() + 1);
  } catch (const std::bad_alloc&) {
    delete ch;
    return {{}, {}, plainFailure("could not allocate", ENOMEM)};
  }
  void* w = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (w == MAP_FAILED) {
    const int err = errno;
    delete ch;
    return {{}, {}, plainFailure("could not allocate", err)};
  }
  auto* windows = static_cast<std::uint8_t*>(w);
  const Region first(windows + page, slotLen);
  void* staging = MAP_FAILED;
  auto fail = [&](Error err) -> Taken {
    if (staging != MAP_FAILED) (void)munmap(staging, file);
    (void)munmap(windows, span);
    delete ch;
    return {{}, {}, std::move(err)};
  };
  // The guard pages' advice; the slots that replace the rest have their own.
  if (madvise(windows, span, MADV_WIPEONFORK) != 0) {
    const int err = errno;
    return fail(failure("could not wipe", Region(windows, span), err, "on fork"));
  }
  // The descriptor is open only until the file is mapped, and the mapping is kept from forks
  // before any slot holds a byte. The fork handlers hold the pool's lock across a fork, so no
  // handled fork finds the descriptor open or the mapping without its advice.
  const int fd = memfdSecret();
  if (fd < 0) return fail(plainFailure("could not create secret memory", errno));
  if (ftruncate(fd, static_cast<off_t>(file)) != 0) {
    const int err = errno;
    (void)close(fd);
    return fail(plainFailure("could not size secret memory", err));
  }
  staging = mmap(nullptr, file, PROT_NONE, MAP_SHARED, fd, 0);
  const int mapErr = errno;
  (void)close(fd);
  if (staging == MAP_FAILED) {
    if (mapErr == EAGAIN) {
      (void)fail({});
      return {};
    }
    return fail(failure("could not map secret memory on", first, mapErr));
  }
  if (madvise(staging, file, MADV_DONTFORK) != 0) {
    const int err = errno;
    return fail(failure("could not keep", first, err, "from forks"));
  }
  for (std::size_t i = 0; i < slots; ++i) {
    auto* from = static_cast<std::uint8_t*>(staging) + i * slotLen;
    std::uint8_t* to = windows + i * windowBytes(cls) + page;
    if (mremap(from, slotLen, slotLen, MREMAP_MAYMOVE | MREMAP_FIXED, to) == MAP_FAILED) {
      const int err = errno;
      return fail(failure("could not map secret memory on", Region(to, slotLen), err));
    }
  }
  ch->windows = windows;
  p.chunks[cls].push_back(ch);
  p.mapped += file;
  return fromChunk(ch);
}

// A free window of class `cls`, from the newest chunk that has one or from a new chunk.
Taken takeSlot(std::size_t cls) {
  Pool& p = pool();
  orvane::base::MutexLock hold(p.mu);
  auto& list = p.chunks[cls];
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->free != 0) return fromChunk(*it);
  }
  return newChunk(p, cls);
}

// The pooled form of `AllocSecret`: the window opened read-write, its slot wiped (its last user
// wiped it too) and its guard pages committed, and the whole recorded. A failure gives the window
// back, closed.
Result<Region> openSlot(const Taken& t, std::size_t ends) {
  const Region window = t.window;
  if (Error err = Protect(window, ProtectReadWrite)) {
    returnSlot(t.slot, true);
    return {{}, std::move(err)};
  }
  wipe(Region(window.data() + ends, window.size() - 2 * ends));
  commit(Region(window.data(), ends));
  commit(Region(window.data() + window.size() - ends, ends));
  if (Error err = record(window, ends, t.slot)) return {{}, std::move(err)};
  return {window, {}};
}

}  // namespace

namespace internal {

int closeSlot(Slot slot, Region window) noexcept {
  (void)slot;
  if (mprotect(window.data(), window.size(), PROT_NONE) == 0) return 1;
  if (munmap(window.data(), window.size()) == 0) return 0;
  return -errno;
}

void returnSlot(Slot slot, bool closed) noexcept {
  auto* ch = static_cast<Chunk*>(slot.chunk);
  Pool& p = pool();
  orvane::base::MutexLock hold(p.mu);
  (closed ? ch->free : ch->lost) |= std::uint64_t{1} << slot.index;
  if ((ch->free | ch->lost) != allFree(ch->cls)) return;
  auto& list = p.chunks[ch->cls];
  const bool another = std::any_of(list.begin(), list.end(), [&](const Chunk* other) {
    return other != ch && other->free == allFree(other->cls);
  });
  if (ch->lost == 0 && !another && p.mapped <= p.cap) return;
  // Unmapping the chunk's windows unmaps its file's last mapping: the pages are freed. A lost
  // window is unmapped already.
  if (munmap(ch->windows, slotsPerChunk(ch->cls) * windowBytes(ch->cls)) != 0) return;
  list.erase(std::find(list.begin(), list.end(), ch));
  p.mapped -= fileBytes(ch->cls);
  delete ch;
}

void lockPool() ORVANE_NO_THREAD_SAFETY_ANALYSIS { pool().mu.Lock(); }

void unlockPool() ORVANE_NO_THREAD_SAFETY_ANALYSIS { pool().mu.Unlock(); }

// The child has none of the chunks' secret pages (MADV_DONTFORK), only their anonymous guard
// pages: the free windows are unmapped, and the windows of inherited buffers are the records'
// to unmap, like any other mapping.
void forgetPool() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  Pool& p = pool();
  for (auto& list : p.chunks) {
    for (Chunk* ch : list) {
      for (std::size_t i = 0; i < slotsPerChunk(ch->cls); ++i) {
        if (ch->free & (std::uint64_t{1} << i))
          (void)munmap(windowOf(*ch, i), windowBytes(ch->cls));
      }
      delete ch;
    }
    list.clear();
  }
  p.mapped = 0;
}

}  // namespace internal

Result<Region> AllocSecret(std::int64_t n, std::int64_t guard) {
  if (n < 1 || guard < 0 || n - guard < guard + 1)
    return {{}, plainFailure("could not allocate", EINVAL)};
  const auto len = static_cast<std::size_t>(n);
  const auto ends = static_cast<std::size_t>(guard);
  const std::size_t page = pageBytes();
  if (ends == page && len % page == 0 && len / page >= 3 && len / page - 2 <= kClasses) {
    Taken t = takeSlot(len / page - 3);
    if (t.err) return {{}, std::move(t.err)};
    if (t.slot.chunk != nullptr) return openSlot(t, ends);
  }

  // A mapping of its own: a reservation, and a file of its own over its middle.
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {{}, plainFailure("could not allocate", errno)};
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
      if (mapErr == EAGAIN) return fail(lockFailure(middle, mapErr));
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
