// The page layer against the kernel's own account of the process's memory (/proc/self/smaps).
#include "pagelet/pagelet.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/auxiliary.hpp"
#include "support/proc.hpp"

namespace {

using orvane::base::Error;
using orvane::base::Region;
using orvane::test::Mapping;
using orvane::test::MapRange;

// core::pageSize is a signed 64-bit value; converting it once here keeps the sums, divisions and
// remainders below unsigned.
std::size_t page() { return static_cast<std::size_t>(orvane::core::pageSize); }

// The address as the page layer's messages print it: 0x and lower-case hex.
std::string hex(const void* p) {
  // "0x", at most 16 digits and the terminator take 19 bytes, so 32 cannot truncate a 64-bit
  // address.
  char buf[32];
  // A null pointer comes out as 0x0, where glibc's %p would print (nil); the empty-region cases
  // below expect that form.
  std::snprintf(buf, sizeof buf, "0x%lx",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

// True when the kernel has any page of [p, p + n) mapped.
bool anyMapped(const void* p, std::size_t n) {
  // mincore fills one byte per page, so the count rounds up: with 4096-byte pages, n = 4097 gives
  // (4097 + 4095) / 4096 = 2 entries. The start must be page-aligned, or the call fails.
  std::vector<unsigned char> vec((n + page() - 1) / page());
  return mincore(const_cast<void*>(p), n, vec.data()) == 0 || errno != ENOMEM;
}

// True when every page of [p, p + n) is resident: it has been written.
bool allResident(const void* p, std::size_t n) {
  std::vector<unsigned char> vec((n + page() - 1) / page());
  // A failed query yields false here and in noneResident alike, so an unmapped range satisfies
  // neither of them.
  if (mincore(const_cast<void*>(p), n, vec.data()) != 0) return false;
  for (unsigned char v : vec) {
    // Only the lowest bit of each entry tells residency; the others carry no defined meaning and
    // are masked off.
    if (!(v & 1)) return false;
  }
  return true;
}

// True when no page of [p, p + n) is resident: none has been written or locked.
bool noneResident(const void* p, std::size_t n) {
  std::vector<unsigned char> vec((n + page() - 1) / page());
  if (mincore(const_cast<void*>(p), n, vec.data()) != 0) return false;
  for (unsigned char v : vec) {
    if (v & 1) return false;
  }
  return true;
}

// Holds for an empty region as well. It reads the memory itself, so the region must be readable,
// and reading faults in pages that were not resident.
bool allBytes(Region r, std::uint8_t v) {
  for (std::uint8_t b : r) {
    if (b != v) return false;
  }
  return true;
}

// The check is EXPECT because an ASSERT cannot stand in a function that returns a value. After a
// failure the caller therefore carries on, and those that ASSERT_NE on data() stop there.
Region mustAlloc(std::size_t n) {
  auto [r, err] = pagelet::Alloc(static_cast<std::int64_t>(n));
  EXPECT_FALSE(err) << err.message();
  return r;
}

// The predicate keeps the pointer and not a copy of the text, so the argument must outlive it; the
// callers pass string literals or fields that point to literals.
auto perms(const char* p) {
  return [p](const Mapping& m) { return m.perms == p; };
}

TEST(PageletAlloc, RefusesSizesBelowOne) {
  // Read as unsigned, -1 would be 2^64 - 1 and the minimum 2^63. The message tells this refusal
  // from the kernel's out-of-memory error, which the next test expects for a size that is too
  // large.
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(n);
    auto [r, err] = pagelet::Alloc(n);
    EXPECT_EQ(err.message(), "<pagelet> could not allocate [Err: invalid argument]");
    EXPECT_EQ(r.data(), nullptr);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.capacity(), 0u);
  }
}

TEST(PageletAlloc, UnmappableSizeFailsWithTheSystemsError) {
  // 2^63 - 1 is positive, so it is not refused as an invalid argument, but it exceeds any user
  // address space and mmap answers ENOMEM.
  auto [r, err] = pagelet::Alloc(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(err.message(), "<pagelet> could not allocate [Err: cannot allocate memory]");
  EXPECT_EQ(r.data(), nullptr);
  EXPECT_EQ(r.size(), 0u);
}

TEST(PageletAlloc, ReturnsZeroedReadWriteMappingAndFreeReleasesIt) {
  const std::size_t p = page();
  // The sizes sit around a page boundary: with 4096-byte pages, 1, 4095 and 4096 bytes need one
  // page, 4097 needs two and 12288 needs three. Length and capacity must still report n itself,
  // not the rounded size.
  for (std::size_t n : {std::size_t{1}, p - 1, p, p + 1, 3 * p}) {
    SCOPED_TRACE(n);
    auto [r, err] = pagelet::Alloc(static_cast<std::int64_t>(n));
    // An Error tests true when it carries a failure, so ASSERT_FALSE passes on success here and
    // throughout.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.size(), n);
    EXPECT_EQ(r.capacity(), n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.data()) % p, 0u);
    // Zeroed by writing, which commits every page before the caller sees any.
    EXPECT_TRUE(allResident(r.data(), n));
    EXPECT_TRUE(pagelet::mapped(r));
    EXPECT_TRUE(allBytes(r, 0));
    auto map = MapRange(r);
    EXPECT_TRUE(map.all(perms("rw-p"))) << map.describe();
    std::memset(r.data(), 0xa5, n);
    EXPECT_TRUE(allBytes(r, 0xa5));

    // Free takes the region without clearing the caller's copy. From here on r serves only as an
    // address and a length to look up and must not be dereferenced.
    ASSERT_FALSE(pagelet::Free(r));
    EXPECT_FALSE(pagelet::mapped(r));
    EXPECT_FALSE(anyMapped(r.data(), n));
  }
}

// The guarded buffer's mapping: recorded like Alloc's, with the asked protection, no page
// committed until it is locked or written; unmapWiped releases it, lock and all, in one call.
TEST(PageletAllocFresh, MapsUncommittedWithTheFlagsProtectionAndUnmapWipedReleasesIt) {
  const std::size_t p = page();
  const struct {
    const char* name;
    pagelet::MemoryProtectionFlag flag;
    const char* perms;
  } kCases[] = {{"none", pagelet::ProtectNone, "---p"},
                {"read-write", pagelet::ProtectReadWrite, "rw-p"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [r, err] = pagelet::allocFresh(static_cast<std::int64_t>(3 * p), c.flag);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.size(), 3 * p);
    EXPECT_EQ(r.capacity(), 3 * p);
    EXPECT_TRUE(pagelet::mapped(r));
    auto map = MapRange(r);
    EXPECT_TRUE(map.all(perms(c.perms))) << map.describe();
    // This has to come before anything reads the region, since a mere read of an anonymous page
    // would fault it in and make it resident.
    EXPECT_TRUE(noneResident(r.data(), r.size()));

    // Locking the middle page commits it, zeroed, without a write (where mlock is the kernel's:
    // the sanitizers' does nothing).
    const Region mid = r.sub(p, p);
    // Locking must fault the page in, which fails with no access allowed, so the "none" case needs
    // the page opened first. For the read-write case this changes nothing.
    ASSERT_FALSE(pagelet::Protect(mid, pagelet::ProtectReadWrite));
    ASSERT_FALSE(pagelet::Lock(mid));
    if (orvane::test::kMlockWorks) {
      EXPECT_TRUE(allResident(mid.data(), p));
      // A missing VmLck line counts as 0 and fails the check instead of passing unnoticed.
      EXPECT_GT(orvane::test::StatusKb("VmLck").value_or(0), 0u);
    }
    // This holds without a working mlock too: the read then faults in a zeroed page.
    EXPECT_TRUE(allBytes(mid, 0));

    const auto lockedBefore = orvane::test::StatusKb("VmLck");
    // In the "none" case the outer two pages still allow no access, so success also shows that the
    // release does not depend on their protection.
    ASSERT_FALSE(pagelet::unmapWiped(r));
    EXPECT_FALSE(pagelet::mapped(r));
    EXPECT_FALSE(anyMapped(r.data(), r.size()));
    if (orvane::test::kMlockWorks && lockedBefore) {
      // VmLck is in kB and one page was locked: with 4096-byte pages, 16 before the release must
      // become 12, and 12 + 4 == 16. Adding the page back avoids an unsigned subtraction that
      // could wrap.
      EXPECT_EQ(orvane::test::StatusKb("VmLck").value_or(0) + p / 1024, *lockedBefore);
    }
  }
}

// The canary path's mapping: recorded, read-write, every page resident before anything is
// written (so that the first store to a page takes no fault), zeroed; unmapWiped releases it.
TEST(PageletAllocPopulated, MapsEveryPageResidentAndZeroedAndUnmapWipedReleasesIt) {
  const std::size_t p = page();
  for (std::size_t n : {p, 3 * p, 18 * p}) {
    SCOPED_TRACE(n);
    auto [r, err] = pagelet::allocPopulated(static_cast<std::int64_t>(n));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.size(), n);
    EXPECT_EQ(r.capacity(), n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.data()) % p, 0u);
    EXPECT_TRUE(pagelet::mapped(r));
    // Asked before allBytes reads the pages, as that read would itself make them resident and hide
    // an unpopulated mapping.
    EXPECT_TRUE(allResident(r.data(), n));
    auto map = MapRange(r);
    EXPECT_TRUE(map.all(perms("rw-p"))) << map.describe();
    EXPECT_TRUE(allBytes(r, 0));

    // The pages are the mapping's own frames, not the shared zero page: writing them takes no
    // fault of any kind.
    rusage before{}, after{};
    // RUSAGE_THREAD leaves out the faults of other threads, which would otherwise disturb the
    // exact comparison.
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    // Faults are taken per page, so one store in each is enough: for n = 3 * p the offsets are 0,
    // p and 2 * p.
    for (std::size_t off = 0; off < n; off += p) r[off] = 0x5a;
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_EQ(after.ru_minflt, before.ru_minflt);
    EXPECT_EQ(after.ru_majflt, before.ru_majflt);

    // unmapWiped writes nothing, so the 0x5a bytes have to be cleared by its caller first.
    pagelet::wipe(r);
    ASSERT_FALSE(pagelet::unmapWiped(r));
    EXPECT_FALSE(pagelet::mapped(r));
    EXPECT_FALSE(anyMapped(r.data(), n));
  }
  auto [none, noneErr] = pagelet::allocPopulated(0);
  EXPECT_EQ(noneErr.message(), "<pagelet> could not allocate [Err: invalid argument]");
  EXPECT_EQ(none.data(), nullptr);
  auto [big, bigErr] = pagelet::allocPopulated(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(bigErr.message(), "<pagelet> could not allocate [Err: cannot allocate memory]");
  EXPECT_EQ(big.data(), nullptr);
}

TEST(PageletAllocFresh, RefusesWhatAllocRefusesAndUnknownFlags) {
  auto [r, err] = pagelet::allocFresh(0, pagelet::ProtectNone);
  EXPECT_EQ(err.message(), "<pagelet> could not allocate [Err: invalid argument]");
  EXPECT_EQ(r.data(), nullptr);
  auto [big, bigErr] =
      pagelet::allocFresh(std::numeric_limits<std::int64_t>::max(), pagelet::ProtectReadWrite);
  EXPECT_EQ(bigErr.message(), "<pagelet> could not allocate [Err: cannot allocate memory]");
  EXPECT_EQ(big.data(), nullptr);
  // 3 is the kernel's number for read-write, not the value of a flag. Its refusal shows that flags
  // are translated and not handed through to the kernel.
  auto [odd, oddErr] = pagelet::allocFresh(static_cast<std::int64_t>(page()), {3});
  EXPECT_EQ(oddErr.message(), "<pagelet> memory protection flag is undefined");
  EXPECT_EQ(odd.data(), nullptr);
}

// unmapWiped refuses what Free's unmapping refuses, and writes nothing: its caller has wiped.
TEST(PageletUnmapWiped, RefusesAnythingButOneWholeMappingAndWritesNothing) {
  const std::size_t p = page();
  Region m = mustAlloc(2 * p);
  ASSERT_NE(m.data(), nullptr);
  // A non-zero fill, so that a stray wipe by a refused call would show.
  std::memset(m.data(), 0x77, m.size());
  // An empty region, one whose length p falls short of its capacity 2 * p, and each half of the
  // mapping. The second starts at the right address and is refused all the same.
  for (Region b : {Region(), Region(m.data(), p, 2 * p), m.sub(0, p), m.sub(p, p)}) {
    SCOPED_TRACE(b.size());
    EXPECT_EQ(pagelet::unmapWiped(b).message(),
              "<pagelet> could not deallocate " + hex(b.data()) + " [Err: invalid argument]");
    EXPECT_TRUE(pagelet::mapped(m));
    EXPECT_TRUE(allBytes(m, 0x77));
  }
  // Releasing the whole mapping still works, so the refusals left its record intact.
  ASSERT_FALSE(pagelet::Free(m));
}

// Three pages: guard, inner, guard, as the guarded buffer lays them out.
TEST(PageletFree, SubRegionIsZeroedAndRefusedAndTheMappingStays) {
  const std::size_t p = page();
  Region whole = mustAlloc(3 * p);
  ASSERT_NE(whole.data(), nullptr);
  // The second argument of sub is a length and not an end, so these are three adjacent regions of
  // one page each.
  Region front = whole.sub(0, p), inner = whole.sub(p, p), back = whole.sub(2 * p, p);
  std::memset(inner.data(), 0x5a, p);
  ASSERT_FALSE(pagelet::Protect(front, pagelet::ProtectNone));
  ASSERT_FALSE(pagelet::Protect(back, pagelet::ProtectNone));
  // With the page read-only, the zeros found after Free can only be there if Free opened it before
  // wiping.
  ASSERT_FALSE(pagelet::Protect(inner, pagelet::ProtectRead));

  // The inner page lies within a recorded mapping but is not one itself, so Free wipes it and then
  // refuses to unmap it.
  Error err = pagelet::Free(inner);
  EXPECT_EQ(err.message(),
            "<pagelet> could not deallocate " + hex(inner.data()) + " [Err: invalid argument]");
  // Made writable and zeroed before the unmapping was refused.
  auto innerMap = MapRange(inner);
  EXPECT_TRUE(innerMap.all(perms("rw-p"))) << innerMap.describe();
  EXPECT_TRUE(allBytes(inner, 0));
  EXPECT_TRUE(pagelet::mapped(whole));
  // The wipe must open only the region it was given; a guard that became accessible here would
  // mean the protection change had spread to its neighbours.
  auto guards = MapRange(front);
  EXPECT_TRUE(guards.all(perms("---p"))) << guards.describe();
  guards = MapRange(back);
  EXPECT_TRUE(guards.all(perms("---p"))) << guards.describe();

  // Both guards still allow no access, so Free has to open the full range before it can zero it.
  ASSERT_FALSE(pagelet::Free(whole));
  EXPECT_FALSE(pagelet::mapped(whole));
  EXPECT_FALSE(anyMapped(whole.data(), whole.size()));
}

// Regions that are not exactly one mapping of `Alloc` are refused without unmapping anything.
// Each case sees a fresh two-page mapping filled with 0x77; `wiped` is the part Free zeroes.
TEST(PageletFree, RefusesEverythingButOneWholeMapping) {
  const std::size_t p = page();
  struct Case {
    const char* name;
    // Derives the region handed to Free from the fresh mapping, whose address is known only at run
    // time.
    std::function<Region(Region)> region;
    // Built from that same region for the same reason: the expected text contains its address.
    std::function<std::string(Region)> message;
    bool wiped;
  };
  auto dealloc = [](Region b) {
    return "<pagelet> could not deallocate " + hex(b.data()) + " [Err: invalid argument]";
  };
  const Case cases[] = {
      {"empty", [](Region) { return Region(); }, dealloc, true},
      {"length below capacity", [p](Region m) { return Region(m.data(), p, 2 * p); }, dealloc,
       true},
      {"leading page", [p](Region m) { return m.sub(0, p); }, dealloc, true},
      {"trailing page", [p](Region m) { return m.sub(p, p); }, dealloc, true},
      // mprotect refuses an unaligned start: the protection error comes back, nothing is written.
      {"unaligned", [p](Region m) { return m.sub(1, p); },
       [](Region b) {
         // 3 is read-write as the kernel numbers it: Free's first step is to open the region, and
         // here that step already fails.
         return "<pagelet> could not set 3 on " + hex(b.data()) + " [Err: invalid argument]";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mapping for each case, because Free wipes part of it even when it refuses.
    Region m = mustAlloc(2 * p);
    ASSERT_NE(m.data(), nullptr);
    std::memset(m.data(), 0x77, m.size());
    const Region b = c.region(m);

    EXPECT_EQ(pagelet::Free(b).message(), c.message(b));
    EXPECT_TRUE(pagelet::mapped(m));
    for (std::size_t i = 0; i < m.size(); ++i) {
      // With 4096-byte pages, the trailing-page case expects 0x77 up to byte 4095 and 0 from 4096
      // to 8191. For the empty region no byte satisfies the second comparison, so all are expected
      // to keep 0x77 although `wiped` is true.
      const bool inB = m.data() + i >= b.data() && m.data() + i < b.data() + b.size();
      const std::uint8_t want = c.wiped && inB ? 0 : 0x77;
      if (m[i] != want) {
        ADD_FAILURE() << "byte " << i << " is " << int(m[i]) << ", want " << int(want);
        // One report is enough; going on could add a failure for each of thousands of bytes.
        break;
      }
    }
    ASSERT_FALSE(pagelet::Free(m));
  }
}

TEST(PageletFree, RefusesForeignMappingAndLeavesItMapped) {
  const std::size_t p = page();
  // Mapped directly, so the page layer has no record of it although it is a whole, page-aligned
  // mapping.
  void* raw = mmap(nullptr, p, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  Region foreign(static_cast<std::uint8_t*>(raw), p);
  std::memset(raw, 0x33, p);
  EXPECT_FALSE(pagelet::mapped(foreign));
  EXPECT_EQ(pagelet::Free(foreign).message(),
            "<pagelet> could not deallocate " + hex(raw) + " [Err: invalid argument]");
  EXPECT_TRUE(anyMapped(raw, p));
  // The wipe comes before the refusal: the 0x33 bytes are gone while the mapping stays.
  EXPECT_TRUE(allBytes(foreign, 0));
  // Free refused the mapping, so the test has to release it itself.
  ASSERT_EQ(munmap(raw, p), 0);
}

TEST(PageletProtect, UndefinedFlagsAreRefusedAndChangeNothing) {
  const std::size_t p = page();
  Region m = mustAlloc(p);
  std::memset(m.data(), 0x42, p);
  // 0 and 3 are the kernel's own numbers for no access and read-write, as kFlags lists them, and
  // are refused like the rest; 255 is the largest value the flag's byte can hold.
  for (int v : {0, 3, 4, 5, 7, 255}) {
    SCOPED_TRACE(v);
    const pagelet::MemoryProtectionFlag flag{static_cast<std::uint8_t>(v)};
    EXPECT_EQ(pagelet::Protect(m, flag).message(), "<pagelet> memory protection flag is undefined");
    // The flag is checked before the region's length: with a defined flag an empty region
    // succeeds, as PageletEmptyRegion shows.
    EXPECT_EQ(pagelet::Protect(Region(), flag).message(),
              "<pagelet> memory protection flag is undefined");
    auto map = MapRange(m);
    EXPECT_TRUE(map.all(perms("rw-p"))) << map.describe();
  }
  m[p - 1] = 0x43;  // still writable
  EXPECT_EQ(m[0], 0x42);
  ASSERT_FALSE(pagelet::Free(m));
}

// One defined flag with what the tests expect of it, shared by the mapping, failure and
// empty-region tests below.
struct FlagCase {
  const char* name;
  pagelet::MemoryProtectionFlag flag;
  // The permission column of smaps after a successful call; the final p marks a private mapping.
  const char* perms;
  // The protection number given to mprotect, which the error message quotes; read-write is 1 | 2 =
  // 3.
  int linux;
};
const FlagCase kFlags[] = {
    {"ProtectNone", pagelet::ProtectNone, "---p", 0},
    {"ProtectRead", pagelet::ProtectRead, "r--p", 1},
    {"ProtectReadWrite", pagelet::ProtectReadWrite, "rw-p", 3},
};

TEST(PageletProtect, FlagsMapToTheKernelProtectionOfExactlyTheRegion) {
  const std::size_t p = page();
  for (const FlagCase& c : kFlags) {
    SCOPED_TRACE(c.name);
    Region m = mustAlloc(3 * p);
    // Written while the page is still read-write, since two of the three flags forbid it
    // afterwards.
    m[p] = 0x19;
    ASSERT_FALSE(pagelet::Protect(m.sub(p, p), c.flag));
    auto mid = MapRange(m.sub(p, p));
    EXPECT_TRUE(mid.all(perms(c.perms))) << mid.describe();
    // mprotect splits the mapping at the region's edges, so the pages on both sides must keep
    // their read-write protection.
    auto front = MapRange(m.sub(0, p)), back = MapRange(m.sub(2 * p, p));
    EXPECT_TRUE(front.all(perms("rw-p"))) << front.describe();
    EXPECT_TRUE(back.all(perms("rw-p"))) << back.describe();
    // After ProtectNone, reading m[p] would end the process with a signal, so the page is made
    // readable first.
    ASSERT_FALSE(pagelet::Protect(m.sub(p, p), pagelet::ProtectRead));
    EXPECT_EQ(m[p], 0x19);  // protection changes keep the contents
    ASSERT_FALSE(pagelet::Free(m));
  }
}

// A refused mprotect reports the kernel's protection value, not the flag's.
TEST(PageletProtect, FailedCallReportsTheKernelValue) {
  const std::size_t p = page();
  Region m = mustAlloc(2 * p);
  // The region lies wholly inside the mapping; only its start, one byte past a page boundary,
  // makes mprotect answer EINVAL.
  const Region unaligned = m.sub(1, p);
  for (const FlagCase& c : kFlags) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pagelet::Protect(unaligned, c.flag).message(),
              "<pagelet> could not set " + std::to_string(c.linux) + " on " +
                  hex(unaligned.data()) + " [Err: invalid argument]");
  }
  // Checked once after the three refusals: none of them may have changed either page.
  auto map = MapRange(m);
  EXPECT_TRUE(map.all(perms("rw-p"))) << map.describe();
  ASSERT_FALSE(pagelet::Free(m));
}

TEST(PageletLock, LocksAndAdvisesOutOfDumpsExactlyTheRegion) {
  const std::size_t p = page();
  Region m = mustAlloc(3 * p);
  const Region mid = m.sub(p, p);
  ASSERT_FALSE(pagelet::Lock(mid));
  auto map = MapRange(mid);
  // Compared with kMlockWorks and not simply required: under the sanitizers the page must show as
  // unlocked, while the dump advice has to arrive in both builds.
  EXPECT_TRUE(map.all([](const Mapping& a) {
    return a.locked() == orvane::test::kMlockWorks && a.dontDump();
  })) << map.describe();
  // The pages before and after must have neither property, which shows that the calls were limited
  // to the middle one.
  for (Region side : {m.sub(0, p), m.sub(2 * p, p)}) {
    auto s = MapRange(side);
    EXPECT_TRUE(s.all([](const Mapping& a) { return !a.locked() && !a.dontDump(); }))
        << s.describe();
  }

  ASSERT_FALSE(pagelet::Unlock(mid));
  map = MapRange(mid);
  // The dump advice is not taken back.
  EXPECT_TRUE(map.all([](const Mapping& a) { return !a.locked() && a.dontDump(); }))
      << map.describe();
  ASSERT_FALSE(pagelet::Free(m));
}

TEST(PageletEmptyRegion, LockUnlockProtectSucceedWithoutTouchingAnything) {
  for (const FlagCase& c : kFlags) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pagelet::Protect(Region(), c.flag));
  }
  EXPECT_FALSE(pagelet::Lock(Region()));
  EXPECT_FALSE(pagelet::Unlock(Region()));
  // wipe reports nothing, so the check here is that it returns without touching the null address.
  pagelet::wipe(Region());
}

TEST(PageletWipe, ZeroesTheLengthAndNotTheRestOfTheCapacity) {
  std::uint8_t bytes[16];
  std::memset(bytes, 0xee, sizeof bytes);
  // Length 9 and capacity 14 from index 1: bytes 1 to 9 become zero, 10 to 14 belong only to the
  // capacity and stay, and 0 and 15 lie outside the region.
  pagelet::wipe(Region(bytes + 1, 9, 14));
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    EXPECT_EQ(bytes[i], (i >= 1 && i < 10) ? 0 : 0xee) << "byte " << i;
  }
}

TEST(PageletDisableCoreDumps, SucceedsTwiceAndLeavesBothLimitsZero) {
  // This acts on the test process itself. An unprivileged process cannot raise a lowered hard
  // limit again, so tests that run later in it keep the zero limits too.
  EXPECT_FALSE(pagelet::DisableCoreDumps());
  EXPECT_FALSE(pagelet::DisableCoreDumps());
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, 0u);
  EXPECT_EQ(lim.rlim_max, 0u);
}

// Reported on stderr by a child, which then ends with status 0.
void report(const std::string& text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

// The locked pages of the key coffer already exceed a one-page limit, so any further mlock fails.
TEST(PageletLockDeathTest, ExhaustedLimitFailsWithTheLockMessageAfterTheDumpAdvice) {
  // Where mlock does nothing, no limit can make it fail. Elsewhere the limit is lowered in the
  // child that EXPECT_EXIT starts, so the other tests keep theirs.
  if (!orvane::test::kMlockWorks) GTEST_SKIP() << "the sanitizer's mlock does nothing";
  EXPECT_EXIT(
      {
        Region m = mustAlloc(page());
        if (std::string why = orvane::test::DenyMemoryLocking(page()); !why.empty()) {
          // Status 1 does not match the expected 0, so a limit that could not be lowered fails the
          // test, with the reason in the child's output.
          report(why);
          _exit(1);
        }
        Error err = pagelet::Lock(m);
        auto map = MapRange(m);
        report(std::string(err.message()) + "\n");
        report(std::string("at region: ") +
               (err.message().find(hex(m.data()) + ",") != std::string::npos ? "yes" : "no") +
               "\n");
        report(std::string("dontdump: ") +
               (map.all([](const Mapping& a) { return a.dontDump(); }) ? "yes" : "no") + "\n");
        report(std::string("locked: ") +
               (map.all([](const Mapping& a) { return a.locked(); }) ? "yes" : "no") + "\n");
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "^<pagelet> could not acquire lock on 0x[0-9a-f]+, limit reached\\? \\[Err: cannot allocate "
      "memory\\]\nat region: yes\ndontdump: yes\nlocked: no\n$");
}

}  // namespace
