// The page layer's system calls (Linux).
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/no_destructor.hpp"
#include "base/text.hpp"
#include "pagelet/pagelet.hpp"

namespace pagelet {
namespace {

using orvane::base::Message;

// One live mapping: its length, for one made by `AllocSecret` the length of each anonymous end
// (0 for any other mapping), and whether its anonymous pages have MADV_WIPEONFORK.
struct Live {
  std::size_t len;
  std::size_t guard;
  bool wipesOnFork;
};

// The record of live mappings: first byte -> what it is, looked up by exact address only, so in
// constant time however many buffers are live. Innermost lock of the library: nothing is
// locked or called while it is held except munmap in `Free`. Never destroyed, so that threads
// still freeing memory while the process exits find it intact.
struct MappingRecord {
  orvane::base::Mutex mu;
  std::unordered_map<std::uintptr_t, Live> live ORVANE_GUARDED_BY(mu);
};

MappingRecord& mappings() {
  static orvane::base::NoDestructor<MappingRecord> record;
  return *record;
}

// The fork lock: `AllocSecret` holds its shared side from the fixed mapping of secret memory
// until that mapping has MADV_DONTFORK, and `PrepareFork` takes it exclusively, so that no fork
// copies a shared secret mapping into a child. Innermost: nothing else is taken while it is held,
// and the prepare handler takes it after the record's lock. Never destroyed.
orvane::base::SharedMutex& forkLock() {
  static orvane::base::NoDestructor<orvane::base::SharedMutex> lock;
  return *lock;
}

std::uintptr_t addressOf(Region b) { return reinterpret_cast<std::uintptr_t>(b.data()); }

// Failure messages are made without the heap: they are also made inside the purge, and when the
// process has run out of memory. "<pagelet> WHAT %p[ AFTER] [Err: %s]".
Error failure(const char* what, Region b, int err, const char* after = nullptr) {
  Message m;
  m << "<pagelet> " << what << " ";
  m.Hex(b.data());
  if (after != nullptr) m << " " << after;
  m << " [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

// "<pagelet> WHAT [Err: %s]", for the calls that concern no address yet.
Error plainFailure(const char* what, int err) {
  Message m;
  m << "<pagelet> " << what << " [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

Error lockFailure(const void* first, int err) {
  Message m;
  m << "<pagelet> could not acquire lock on ";
  m.Hex(first) << ", limit reached? [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

// memfd_secret has no C library wrapper.
int memfdSecret() { return static_cast<int>(syscall(SYS_memfd_secret, O_CLOEXEC)); }

// Zero-fills a fresh mapping by committing each of its pages. A new private anonymous mapping
// already reads as zeros, and the fault taken by one store gives the page a zeroed frame of its
// own: one zero byte per page leaves exactly the memory that writing every byte would, without a
// second pass over pages the kernel has just cleared.
void commit(Region fresh) noexcept {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  volatile std::uint8_t* first = fresh.data();
  for (std::size_t off = 0; off < fresh.size(); off += page) first[off] = 0;
}

// The kernel's protection for a flag, or -1 for an unknown flag.
int kernelProtection(MemoryProtectionFlag mpf) {
  switch (mpf.flag) {
    case ProtectNone.flag:
      return PROT_NONE;
    case ProtectRead.flag:
      return PROT_READ;
    case ProtectReadWrite.flag:
      return PROT_READ | PROT_WRITE;
    default:
      return -1;
  }
}

// Records `region` as a live mapping. Unrecorded, a mapping could never be freed: when the record
// cannot grow, the mapping is given back and the shortage reported.
Error record(Region region, std::size_t guard) {
  MappingRecord& rec = mappings();
  orvane::base::MutexLock hold(rec.mu);
  try {
    // A secret mapping's anonymous ends got their fork advice before its middle was replaced.
    rec.live.emplace(addressOf(region), Live{region.size(), guard, guard != 0});
  } catch (const std::bad_alloc&) {
    (void)munmap(region.data(), region.size());
    return plainFailure("could not allocate", ENOMEM);
  }
  return {};
}

// Maps and records `n` bytes, touching none of them.
Result<Region> mapRecorded(std::int64_t n, int prot) {
  if (n < 1) return {{}, plainFailure("could not allocate", EINVAL)};
  void* p = mmap(nullptr, static_cast<std::size_t>(n), prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {{}, plainFailure("could not allocate", errno)};
  Region region(static_cast<std::uint8_t*>(p), static_cast<std::size_t>(n));
  if (Error err = record(region, 0)) return {{}, std::move(err)};
  return {region, {}};
}

}  // namespace

Result<Region> Alloc(std::int64_t n) {
  auto result = mapRecorded(n, PROT_READ | PROT_WRITE);
  if (!result.err) commit(result.value);
  return result;
}

Result<Region> allocFresh(std::int64_t n, MemoryProtectionFlag mpf) {
  const int prot = kernelProtection(mpf);
  if (prot < 0) return {{}, Error::New("<pagelet> memory protection flag is undefined")};
  return mapRecorded(n, prot);
}

Result<Region> AllocSecret(std::int64_t n, std::int64_t guard) {
  if (n < 1 || guard < 0 || n - guard < guard + 1)
    return {{}, plainFailure("could not allocate", EINVAL)};
  const auto len = static_cast<std::size_t>(n);
  const auto ends = static_cast<std::size_t>(guard);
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

Error ProbeSecretMemory() {
  const int fd = memfdSecret();
  if (fd < 0) return plainFailure("could not create secret memory", errno);
  (void)close(fd);
  return {};
}

Result<Region> allocRandomStates(std::int64_t n, int prot, int flags) {
  if (n < 1) return {{}, plainFailure("could not allocate", EINVAL)};
  void* p = mmap(nullptr, static_cast<std::size_t>(n), prot, flags, -1, 0);
  if (p == MAP_FAILED) return {{}, plainFailure("could not allocate", errno)};
  return {Region(static_cast<std::uint8_t*>(p), static_cast<std::size_t>(n)), {}};
}

Error Free(Region b) {
  if (Error err = Protect(b, ProtectReadWrite)) return err;
  wipe(b);
  return unmapWiped(b);
}

Error unmapWiped(Region b) {
  MappingRecord& rec = mappings();
  orvane::base::MutexLock hold(rec.mu);
  int err = EINVAL;
  if (!b.empty() && b.size() == b.capacity()) {
    auto it = rec.live.find(addressOf(b));
    if (it != rec.live.end() && it->second.len == b.size()) {
      if (munmap(b.data(), b.size()) == 0) {
        rec.live.erase(it);
        return {};
      }
      err = errno;
    }
  }
  return failure("could not deallocate", b, err);
}

Error Lock(Region b) {
  if (b.empty()) return {};
  (void)madvise(b.data(), b.size(), MADV_DONTDUMP);
  if (mlock(b.data(), b.size()) != 0) return lockFailure(b.data(), errno);
  return {};
}

Error Unlock(Region b) {
  if (b.empty()) return {};
  if (munlock(b.data(), b.size()) != 0) return failure("could not free lock on", b, errno);
  return {};
}

Error Protect(Region b, MemoryProtectionFlag mpf) {
  const int prot = kernelProtection(mpf);
  if (prot < 0) return Error::New("<pagelet> memory protection flag is undefined");
  if (b.empty()) return {};
  if (mprotect(b.data(), b.size(), prot) != 0) {
    const int err = errno;
    Message m;
    m << "<pagelet> could not set ";
    m.Decimal(prot) << " on ";
    m.Hex(b.data()) << " [Err: ";
    m.Errno(err) << "]";
    return m.error();
  }
  return {};
}

Error DisableCoreDumps() {
  const struct rlimit zero = {0, 0};
  if (setrlimit(RLIMIT_CORE, &zero) != 0) {
    return plainFailure("could not set rlimit", errno);
  }
  return {};
}

// The prepare handler's locks are taken here and released by the other two handlers: a shape
// beyond the static analysis.
Error PrepareFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  MappingRecord& rec = mappings();
  rec.mu.Lock();
  forkLock().Lock();
  // Every mapping that can hold a secret is recorded before its creator writes to it, and is
  // dropped from the record only once unmapped, both under the record's lock: advising each
  // recorded mapping here covers every buffer, however far its making or destroying has come.
  // Each mapping gets the advice once, at the first fork that finds it.
  for (auto& [first, live] : rec.live) {
    if (live.wipesOnFork) continue;
    if (madvise(reinterpret_cast<void*>(first), live.len, MADV_WIPEONFORK) != 0) {
      const int err = errno;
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
  forkLock().Unlock();
  mappings().mu.Unlock();
}

Error ChildAfterFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  MappingRecord& rec = mappings();
  Error first;
  // MADV_DONTFORK left each secret middle unmapped here: zero pages take its place, so that the
  // buffer's layout holds and a destroy in the child finds what it expects.
  for (const auto& [begin, live] : rec.live) {
    if (live.guard == 0) continue;
    auto* middle = reinterpret_cast<std::uint8_t*>(begin) + live.guard;
    const std::size_t middleLen = live.len - 2 * live.guard;
    if (mmap(middle, middleLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) == MAP_FAILED &&
        !first) {
      first = failure("could not replace secret memory on", Region(middle, middleLen), errno,
                      "in the child");
    }
  }
  forkLock().RemakeInChild();
  rec.mu.Unlock();
  return first;
}

bool mapped(Region b) {
  MappingRecord& rec = mappings();
  orvane::base::MutexLock hold(rec.mu);
  auto it = rec.live.find(addressOf(b));
  return it != rec.live.end() && it->second.len == b.size() && b.size() == b.capacity();
}

}  // namespace pagelet
