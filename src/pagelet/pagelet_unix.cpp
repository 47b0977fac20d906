// The page layer's plain system calls (Linux): mapping, locking, protection, unmapping.
#include <errno.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/no_destructor.hpp"
#include "base/text.hpp"
#include "pagelet/pagelet.hpp"
#include "pagelet/record.hpp"

namespace pagelet {
namespace internal {

using orvane::base::Message;

// Built at the first call, which C++ runs once even when threads race to it.
MappingRecord& mappings() {
  static orvane::base::NoDestructor<MappingRecord> record;
  return *record;
}

orvane::base::SharedMutex& forkLock() {
  static orvane::base::NoDestructor<orvane::base::SharedMutex> lock;
  return *lock;
}

std::uintptr_t addressOf(Region b) { return reinterpret_cast<std::uintptr_t>(b.data()); }

// `err` is passed in, not read from errno here: callers often run close or munmap before the
// message is made, and those may change errno.
Error failure(const char* what, Region b, int err, const char* after) {
  Message m;
  m << "<pagelet> " << what << " ";
  m.Hex(b.data());
  if (after != nullptr) m << " " << after;
  m << " [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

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

void commit(Region fresh) noexcept {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Volatile, so that the compiler can't drop stores of zero into memory that already reads as
  // zero.
  volatile std::uint8_t* first = fresh.data();
  // With 4096-byte pages, 10000 bytes take stores at 0, 4096 and 8192, so a partial last page is
  // covered; an empty region takes none.
  for (std::size_t off = 0; off < fresh.size(); off += page) first[off] = 0;
}

Error record(Region region, std::size_t guard, Slot slot) {
  {
    MappingRecord& rec = mappings();
    orvane::base::MutexLock hold(rec.mu);
    try {
      // A secret mapping's anonymous ends got their fork advice before its middle was replaced.
      rec.live.emplace(addressOf(region), Live{region.size(), guard, guard != 0, slot});
      return {};
    } catch (const std::bad_alloc&) {
      (void)munmap(region.data(), region.size());
    }
  }
  // Nothing has been written to the slot since it was wiped for this mapping.
  if (slot.chunk != nullptr) returnSlot(slot);
  // Reached only when the record could not grow; `region` is already unmapped, so callers must not
  // unmap it again.
  return plainFailure("could not allocate", ENOMEM);
}

}  // namespace internal

namespace {

using namespace internal;

// The kernel's protection for a flag, or -1 for an unknown flag.
int kernelProtection(MemoryProtectionFlag mpf) {
  // Callers test for -1 before making any system call, so an unknown flag changes nothing.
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

// Maps and records `n` bytes, touching none of them from user space.
Result<Region> mapRecorded(std::int64_t n, int prot, int extra = 0) {
  // Checked before the cast, which would turn a negative `n` into a huge size.
  if (n < 1) return {{}, plainFailure("could not allocate", EINVAL)};
  void* p =
      mmap(nullptr, static_cast<std::size_t>(n), prot, MAP_PRIVATE | MAP_ANONYMOUS | extra, -1, 0);
  if (p == MAP_FAILED) return {{}, plainFailure("could not allocate", errno)};
  Region region(static_cast<std::uint8_t*>(p), static_cast<std::size_t>(n));
  if (Error err = record(region, 0)) return {{}, std::move(err)};
  return {region, {}};
}

}  // namespace

using namespace internal;

Result<Region> Alloc(std::int64_t n) {
  auto result = mapRecorded(n, PROT_READ | PROT_WRITE);
  if (!result.err) commit(result.value);
  return result;
}

// The pages are left uncommitted: under ProtectNone or ProtectRead the stores in `commit` would
// fault.
Result<Region> allocFresh(std::int64_t n, MemoryProtectionFlag mpf) {
  const int prot = kernelProtection(mpf);
  if (prot < 0) return {{}, Error::New("<pagelet> memory protection flag is undefined")};
  return mapRecorded(n, prot);
}

// MAP_POPULATE has the kernel fault the pages in during mmap, so `commit` is not needed.
Result<Region> allocPopulated(std::int64_t n) {
  return mapRecorded(n, PROT_READ | PROT_WRITE, MAP_POPULATE);
}

// Left out of the record, so `mapped` is false for this region and `unmapWiped` refuses it with
// EINVAL.
Result<Region> allocRandomStates(std::int64_t n, int prot, int flags) {
  if (n < 1) return {{}, plainFailure("could not allocate", EINVAL)};
  void* p = mmap(nullptr, static_cast<std::size_t>(n), prot, flags, -1, 0);
  if (p == MAP_FAILED) return {{}, plainFailure("could not allocate", errno)};
  return {Region(static_cast<std::uint8_t*>(p), static_cast<std::size_t>(n)), {}};
}

Error Free(Region b) {
  // Wiping writes to every byte, so a read-only or inaccessible buffer must be made writable
  // first. On failure it stays mapped and recorded.
  if (Error err = Protect(b, ProtectReadWrite)) return err;
  wipe(b);
  return unmapWiped(b);
}

Error unmapWiped(Region b) {
  MappingRecord& rec = mappings();
  // Stands unless the record matches: an empty region, an unknown address or a second free all end
  // as EINVAL.
  int err = EINVAL;
  Slot slot;
  {
    // Held across both munmap and erase. Once unmapped, the address can be given to another
    // thread's mmap, and its `record` must wait until the old entry is gone, or its emplace would
    // insert nothing.
    orvane::base::MutexLock hold(rec.mu);
    if (!b.empty() && b.size() == b.capacity()) {
      auto it = rec.live.find(addressOf(b));
      if (it != rec.live.end() && it->second.len == b.size()) {
        if (munmap(b.data(), b.size()) == 0) {
          // Copied out before erase invalidates the iterator; the slot is returned after the lock
          // is released.
          slot = it->second.slot;
          rec.live.erase(it);
          err = 0;
        } else {
          err = errno;
        }
      }
    }
  }
  if (err != 0) return failure("could not deallocate", b, err);
  // The slot's pages stay in its chunk, wiped: another buffer may have them from now on.
  if (slot.chunk != nullptr) returnSlot(slot);
  return {};
}

Error Lock(Region b) {
  if (b.empty()) return {};
  (void)madvise(b.data(), b.size(), MADV_DONTDUMP);
  // The result of the core dump advice is ignored; only mlock decides success. If it fails, that
  // advice stays in place.
  if (mlock(b.data(), b.size()) != 0) return lockFailure(b.data(), errno);
  return {};
}

Error Unlock(Region b) {
  if (b.empty()) return {};
  // Undoes only the mlock: the MADV_DONTDUMP advice given by `Lock` remains.
  if (munlock(b.data(), b.size()) != 0) return failure("could not free lock on", b, errno);
  return {};
}

Error Protect(Region b, MemoryProtectionFlag mpf) {
  const int prot = kernelProtection(mpf);
  if (prot < 0) return Error::New("<pagelet> memory protection flag is undefined");
  if (b.empty()) return {};
  if (mprotect(b.data(), b.size(), prot) != 0) {
    // Saved first, since building the message could overwrite errno.
    const int err = errno;
    Message m;
    m << "<pagelet> could not set ";
    // Prints the kernel's protection bits, not the caller's flag: ProtectReadWrite shows as 3 (1 |
    // 2).
    m.Decimal(prot) << " on ";
    m.Hex(b.data()) << " [Err: ";
    m.Errno(err) << "]";
    return m.error();
  }
  return {};
}

Error DisableCoreDumps() {
  // The hard limit is zeroed too, so an unprivileged process cannot raise it again.
  const struct rlimit zero = {0, 0};
  if (setrlimit(RLIMIT_CORE, &zero) != 0) {
    return plainFailure("could not set rlimit", errno);
  }
  return {};
}

// Returns the soft limit in bytes, or -1 for no limit, which is also the answer when getrlimit
// fails.
std::int64_t LockLimit() {
  struct rlimit lim = {};
  if (getrlimit(RLIMIT_MEMLOCK, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  // The kernel lets a process with CAP_IPC_LOCK lock past its limit.
  struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  // CAP_IPC_LOCK is 14, so this tests bit 14 of word 0. If capget fails, the soft limit is
  // reported.
  if (syscall(SYS_capget, &head, caps) == 0 &&
      (caps[CAP_IPC_LOCK / 32].effective & (1U << (CAP_IPC_LOCK % 32))) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(lim.rlim_cur);
}

std::int64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it can't tell; callers see 0 for an unknown size.
  if (pages <= 0 || page <= 0) return 0;
  // Widened before multiplying: 4194304 pages of 4096 bytes give 17179869184, or 16 GiB.
  return static_cast<std::int64_t>(pages) * page;
}

bool mapped(Region b) {
  MappingRecord& rec = mappings();
  orvane::base::MutexLock hold(rec.mu);
  auto it = rec.live.find(addressOf(b));
  // Applies the same match as `unmapWiped`. The answer may be out of date once the lock is
  // released, if another thread frees the buffer.
  return it != rec.live.end() && it->second.len == b.size() && b.size() == b.capacity();
}

}  // namespace pagelet
