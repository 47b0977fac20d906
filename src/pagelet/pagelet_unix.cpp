// The page layer's system calls (Linux).
#include <errno.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>

#include "base/no_destructor.hpp"
#include "base/text.hpp"
#include "orvane/base/mutex.hpp"
#include "orvane/pagelet/pagelet.hpp"

namespace pagelet {
namespace {

using orvane::base::Message;

// The record of live mappings: first byte -> length, looked up by exact address only, so in
// constant time however many buffers are live. Innermost lock of the library: nothing is
// locked or called while it is held except munmap in `Free`. Never destroyed, so that threads
// still freeing memory while the process exits find it intact.
struct MappingRecord {
  orvane::base::Mutex mu;
  std::unordered_map<std::uintptr_t, std::size_t> live ORVANE_GUARDED_BY(mu);
};

MappingRecord& mappings() {
  static orvane::base::NoDestructor<MappingRecord> record;
  return *record;
}

std::uintptr_t addressOf(Region b) { return reinterpret_cast<std::uintptr_t>(b.data()); }

// Failure messages are made without the heap: they are also made inside the purge, and when the
// process has run out of memory.
Error failure(const char* what, Region b, int err) {
  Message m;
  m << "<pagelet> " << what << " ";
  m.Hex(b.data()) << " [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

Error allocFailure(int err) {
  Message m;
  m << "<pagelet> could not allocate [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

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

// Maps and records `n` bytes, touching none of them.
Result<Region> mapRecorded(std::int64_t n, int prot) {
  if (n < 1) return {{}, allocFailure(EINVAL)};
  void* p = mmap(nullptr, static_cast<std::size_t>(n), prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {{}, allocFailure(errno)};
  Region region(static_cast<std::uint8_t*>(p), static_cast<std::size_t>(n));
  MappingRecord& rec = mappings();
  orvane::base::MutexLock hold(rec.mu);
  try {
    rec.live.emplace(addressOf(region), region.size());
  } catch (const std::bad_alloc&) {
    // Unrecorded, the mapping could never be freed: give it back and report the shortage.
    (void)munmap(region.data(), region.size());
    return {{}, allocFailure(ENOMEM)};
  }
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

Result<Region> allocRandomStates(std::int64_t n, int prot, int flags) {
  if (n < 1) return {{}, allocFailure(EINVAL)};
  void* p = mmap(nullptr, static_cast<std::size_t>(n), prot, flags, -1, 0);
  if (p == MAP_FAILED) return {{}, allocFailure(errno)};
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
    if (it != rec.live.end() && it->second == b.size()) {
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
  if (mlock(b.data(), b.size()) != 0) {
    const int err = errno;
    Message m;
    m << "<pagelet> could not acquire lock on ";
    m.Hex(b.data()) << ", limit reached? [Err: ";
    m.Errno(err) << "]";
    return m.error();
  }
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
    const int err = errno;
    Message m;
    m << "<pagelet> could not set rlimit [Err: ";
    m.Errno(err) << "]";
    return m.error();
  }
  return {};
}

bool mapped(Region b) {
  MappingRecord& rec = mappings();
  orvane::base::MutexLock hold(rec.mu);
  auto it = rec.live.find(addressOf(b));
  return it != rec.live.end() && it->second == b.size() && b.size() == b.capacity();
}

}  // namespace pagelet
