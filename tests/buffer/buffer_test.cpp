// Guarded buffers: the layout of the mapping, what the kernel reports about its pages, the
// lifecycle, and the faults and fatal exits that guard the caller's bytes.
#include "core/buffer.hpp"

#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/registry.hpp"
#include "pagelet/pagelet.hpp"
#include "support/proc.hpp"

// Guard-page faults must reach the death tests as SIGSEGV, not as a sanitizer's report.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:allow_user_segv_handler=1";
}
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }

namespace {

using orvane::core::Buffer;
using orvane::core::buffers;
using orvane::core::Error;
using orvane::core::NewBuffer;
using orvane::core::Region;
using orvane::test::Mapping;
using orvane::test::MapRange;

const std::string kFatal = "orvane: fatal error \\[thread [0-9]+ \"[^\"]*\"\\]: ";
const std::string kCanaryMessage =
    "<orvane::core::buffer> canary verification failed; buffer overflow detected";
const std::string kExpiredMessage =
    "<orvane::core::ErrBufferExpired> buffer has been purged from memory and can no longer be used";

std::int64_t page() { return orvane::core::pageSize; }
std::size_t upage() { return static_cast<std::size_t>(orvane::core::pageSize); }

std::shared_ptr<Buffer> mustNew(std::int64_t size) {
  auto [b, err] = NewBuffer(size);
  EXPECT_FALSE(err) << err.message();
  EXPECT_NE(b, nullptr);
  return b;
}

bool allBytes(const std::uint8_t* p, std::size_t n, std::uint8_t v) {
  return std::all_of(p, p + n, [v](std::uint8_t b) { return b == v; });
}

// It allocates nothing: a heap that maps memory of its own (the sanitizers' does) could otherwise
// be handed the very pages just unmapped, between the unmapping and the look.
bool anyMapped(Region r) {
  unsigned char vec[64];
  if (r.size() / upage() + 1 > sizeof vec) return true;  // too large to tell: fail the check
  return mincore(r.data(), r.size(), vec) == 0 || errno != ENOMEM;
}

// Written to stderr by a death test's child, for the parent to match.
void report(const std::string& text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

bool isEmpty(Region r) { return r.data() == nullptr && r.size() == 0 && r.capacity() == 0; }

bool registered(const Buffer* b) {
  for (const auto& e : buffers->entries()) {
    if (e.get() == b) return true;
  }
  return false;
}

// What the kernel must report for the inner pages and for a guard page of a live buffer. `perms`
// is spelt for private anonymous pages ("rw-p"); secret memory is a shared mapping ("rw-s") that
// the kernel locks itself, also where a sanitizer's mlock does nothing.
auto innerPages(const Buffer& b, const char* perms) {
  std::string want = perms;
  if (b.secret()) want.back() = 's';
  const bool locked = b.secret() || orvane::test::kMlockWorks;
  return [want, locked](const Mapping& m) {
    return m.perms == want && m.locked() == locked && m.dontDump();
  };
}
bool guardPage(const Mapping& m) { return m.noAccess() && !m.locked() && !m.dontDump(); }

std::vector<std::uint8_t> peek(Region r) {
  auto bytes = orvane::test::PeekMemory(r);
  EXPECT_TRUE(bytes.has_value()) << "cannot read /proc/self/mem";
  return bytes.value_or(std::vector<std::uint8_t>(r.size()));
}

// The request sizes of the layout checks: around a page of 4096 bytes and around the actual page
// size, which may differ.
std::set<std::int64_t> layoutSizes() {
  const std::int64_t p = page();
  return {1, 31, 4095, 4096, 4097, p - 1, p, p + 1, 2 * p, 2 * p + 7};
}

// With P the page size and innerLen the size rounded up to a multiple of P, the mapping has
// innerLen + 2P bytes: preguard at 0, inner at P, the canary at P over innerLen - size bytes,
// data at P + innerLen - size over size bytes, postguard at P + innerLen. For P = 4096, size 1
// puts its byte at 8191 of a 12288-byte mapping, and size 4097 starts at 8191 of 16384.
TEST(BufferLayout, RegionsSitWhereTheLayoutPutsThem) {
  const std::int64_t p = page();
  for (std::int64_t size : layoutSizes()) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    const auto innerLen = static_cast<std::size_t>((size + p - 1) / p * p);
    const auto n = static_cast<std::size_t>(size);
    auto b = mustNew(size);
    ASSERT_NE(b, nullptr);
    const Region mem = b->memory();
    ASSERT_EQ(mem.size(), innerLen + 2 * upage());
    EXPECT_EQ(mem.capacity(), mem.size());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mem.data()) % upage(), 0u);
    EXPECT_TRUE(pagelet::mapped(mem));

    struct Expect {
      const char* name;
      Region r;
      std::size_t offset, length;
    };
    const Expect regions[] = {
        {"preguard", b->preguard(), 0, upage()},
        {"inner", b->inner(), upage(), innerLen},
        {"canary", b->canary(), upage(), innerLen - n},
        {"data", b->Data(), upage() + innerLen - n, n},
        {"postguard", b->postguard(), upage() + innerLen, upage()},
    };
    for (const Expect& e : regions) {
      EXPECT_EQ(e.r.data() - mem.data(), static_cast<std::ptrdiff_t>(e.offset)) << e.name;
      EXPECT_EQ(e.r.size(), e.length) << e.name;
      EXPECT_EQ(e.r.capacity(), e.length) << e.name;
    }
    EXPECT_TRUE(b->Alive());
    EXPECT_TRUE(b->Mutable());
    EXPECT_TRUE(allBytes(b->Data().data(), n, 0));
    EXPECT_EQ(buffers->entries().back(), b) << "not the newest registry entry";

    b->Destroy();
  }
}

// Both guard pages begin with the canary and are zero after it; a size that is a multiple of the
// page has no canary and all-zero guards.
TEST(BufferLayout, GuardPagesCarryTheCanary) {
  for (std::int64_t size : layoutSizes()) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    auto b = mustNew(size);
    ASSERT_NE(b, nullptr);
    const Region canary = b->canary();
    const std::vector<std::uint8_t> pre = peek(b->preguard()), post = peek(b->postguard());
    EXPECT_EQ(pre, post);
    ASSERT_GE(pre.size(), canary.size());
    EXPECT_TRUE(std::equal(canary.begin(), canary.end(), pre.begin()));
    EXPECT_TRUE(allBytes(pre.data() + canary.size(), pre.size() - canary.size(), 0));
    if (canary.size() >= 16) {  // shorter canaries may be all zero by chance
      EXPECT_FALSE(allBytes(canary.data(), canary.size(), 0));
    }
    b->Destroy();
  }
}

TEST(BufferLayout, EachBufferDrawsItsOwnCanary) {
  auto a = mustNew(32), b = mustNew(32);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(std::equal(a->canary().begin(), a->canary().end(), b->canary().begin()));
  a->Destroy();
  b->Destroy();
}

// The kernel's view: only the inner pages are locked and excluded from core dumps, and both
// guard pages are no-access. Freezing makes the inner pages read-only and changes nothing else.
TEST(BufferPages, InnerLockedAndNotDumpedGuardsNoAccess) {
  for (std::int64_t size : {std::int64_t{1}, page(), page() + 1}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    auto b = mustNew(size);
    ASSERT_NE(b, nullptr);
    for (const char* perms : {"rw-p", "r--p"}) {
      SCOPED_TRACE(perms);
      auto in = MapRange(b->inner());
      EXPECT_TRUE(in.all(innerPages(*b, perms))) << in.describe();
      auto pre = MapRange(b->preguard()), post = MapRange(b->postguard());
      EXPECT_TRUE(pre.all(guardPage)) << pre.describe();
      EXPECT_TRUE(post.all(guardPage)) << post.describe();
      EXPECT_FALSE(b->Freeze());
    }
    b->Destroy();
  }
}

// Counts the page faults that this thread's own instructions take. The rusage counters would
// also count the pages that the kernel populates for a mapping call, which are no fault.
class FaultCounter {
 public:
  FaultCounter() {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_PAGE_FAULTS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~FaultCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool works() const { return fd_ >= 0; }
  std::uint64_t count() const {
    std::uint64_t n = 0;
    return read(fd_, &n, sizeof n) == sizeof n ? n : ~std::uint64_t{0};
  }

 private:
  int fd_;
};

// Ordinary memory: a buffer with a canary takes no page fault from its making to its destroy:
// its mapping comes populated, so neither the canary's copies nor the caller's first write
// fault. Secret memory faults its pages in: skipped there.
TEST(BufferPages, WithACanaryCreateAndDestroyTakeNoPageFault) {
  if (orvane::core::SecretMemoryActive()) GTEST_SKIP() << "secret memory faults its pages in";
  if (orvane::test::kSanitized) GTEST_SKIP() << "the sanitizer's shadow memory takes faults";
  FaultCounter faults;
  if (!faults.works()) GTEST_SKIP() << "no page-fault counter here: " << std::strerror(errno);
  const std::int64_t p = page();
  for (std::int64_t size : {std::int64_t{1}, std::int64_t{32}, p - 1, p + 1, 16 * p - 5}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    mustNew(size)->Destroy();  // the heap and the random source warmed up
    const std::uint64_t before = faults.count();
    {
      auto b = mustNew(size);
      std::memset(b->Data().data(), 0x5a, b->Data().size());
      b->Destroy();
    }
    EXPECT_EQ(faults.count() - before, 0u);
  }
}

TEST(BufferNew, SizesBelowOneAreRefusedWithNothingMappedOrRegistered) {
  const std::size_t before = buffers->size();
  const std::int64_t sizes[] = {0, -1, std::numeric_limits<std::int64_t>::min()};
  // Were each call to map a buffer anyway, a round of 3 x 64 calls would add at least 384 pages
  // to the process. Other threads may map memory meanwhile (a new malloc arena, once), so a round
  // that grew is tried again; a real leak grows every round.
  bool unchanged = false;
  std::uint64_t grown = 0;
  for (int round = 0; round < 4 && !unchanged; ++round) {
    const auto vmBefore = orvane::test::StatusKb("VmSize");
    ASSERT_TRUE(vmBefore.has_value());
    for (int i = 0; i < 64; ++i) {
      for (std::int64_t size : sizes) {
        auto [b, err] = NewBuffer(size);
        ASSERT_EQ(b, nullptr) << "size " << size;
        ASSERT_TRUE(err == orvane::core::ErrNullBuffer) << "size " << size << ": " << err.message();
      }
    }
    const auto vmAfter = orvane::test::StatusKb("VmSize");
    ASSERT_TRUE(vmAfter.has_value());
    grown = *vmAfter > *vmBefore ? *vmAfter - *vmBefore : 0;
    unchanged = grown < 64 * upage() / 1024;
  }
  EXPECT_TRUE(unchanged) << grown << " kB mapped during each round";
  EXPECT_EQ(buffers->size(), before);
  EXPECT_EQ(orvane::core::ErrNullBuffer.message(),
            "<orvane::core::ErrNullBuffer> buffer size must be greater than zero");
}

TEST(BufferFreeze, KeepsTheBytesAndASecondFreezeMakesNoProtectionCall) {
  auto b = mustNew(64);
  ASSERT_NE(b, nullptr);
  std::memset(b->Data().data(), 0x5c, 64);
  EXPECT_FALSE(b->Freeze());
  EXPECT_FALSE(b->Mutable());
  EXPECT_TRUE(b->Alive());
  EXPECT_TRUE(allBytes(b->Data().data(), 64, 0x5c));

  // Were the second Freeze to call mprotect, these pages would be read-only again.
  ASSERT_FALSE(pagelet::Protect(b->inner(), pagelet::ProtectReadWrite));
  EXPECT_FALSE(b->Freeze());
  {
    orvane::core::TaskLock hold(b->lock());
    EXPECT_FALSE(b->freeze());
  }
  EXPECT_FALSE(b->Mutable());
  auto in = MapRange(b->inner());
  EXPECT_TRUE(in.all(innerPages(*b, "rw-p"))) << in.describe();
  b->Destroy();
  EXPECT_FALSE(b->Alive());
}

TEST(BufferDestroy, ReleasesEverythingAndASecondDestroyDoesNothing) {
  auto b = mustNew(33);
  ASSERT_NE(b, nullptr);
  const Region mem = b->memory();
  ASSERT_TRUE(registered(b.get()));
  b->Destroy();

  EXPECT_FALSE(b->Alive());
  EXPECT_FALSE(b->Mutable());
  for (Region r :
       {b->Data(), b->memory(), b->preguard(), b->inner(), b->postguard(), b->canary()}) {
    EXPECT_TRUE(isEmpty(r));
  }
  EXPECT_FALSE(registered(b.get()));
  EXPECT_FALSE(pagelet::mapped(mem));
  EXPECT_FALSE(anyMapped(mem));

  const std::size_t listed = buffers->size();
  b->Destroy();
  {
    orvane::core::TaskLock hold(b->lock());
    EXPECT_FALSE(b->destroy());
    EXPECT_TRUE(b->freeze() == orvane::core::ErrBufferExpired);
  }
  EXPECT_FALSE(b->Alive());
  EXPECT_EQ(buffers->size(), listed);
  EXPECT_EQ(orvane::core::ErrBufferExpired.message(), kExpiredMessage);
}

// A damaged canary found by `destroy` leaves the buffer alive: data zeroed, the whole mapping
// read-write, still registered. Once repaired, it destroys normally.
TEST(BufferDestroy, DamagedCanaryLeavesTheBufferAliveWithItsDataWiped) {
  auto b = mustNew(100);
  ASSERT_NE(b, nullptr);
  const Region data = b->Data(), canary = b->canary();
  std::memset(data.data(), 0x6d, data.size());
  const std::size_t last = canary.size() - 1;
  canary[last] ^= 0xff;  // the byte just before the data

  Error err;
  {
    orvane::core::TaskLock hold(b->lock());
    err = b->destroy();
  }
  EXPECT_EQ(err.message(), kCanaryMessage);
  EXPECT_TRUE(b->Alive());
  EXPECT_TRUE(b->Mutable());
  EXPECT_TRUE(registered(b.get()));
  EXPECT_TRUE(allBytes(data.data(), data.size(), 0));
  auto whole = MapRange(b->memory());
  EXPECT_TRUE(whole.all([](const Mapping& m) { return m.perms.substr(0, 3) == "rw-"; }))
      << whole.describe();

  canary[last] = b->preguard()[last];  // readable now, as is everything else
  b->Destroy();
  EXPECT_FALSE(b->Alive());
  EXPECT_FALSE(registered(b.get()));
}

// Several threads create, fill, freeze and destroy their own buffers while all of them destroy
// one shared set: each mapping is released once and the registry ends as it began.
TEST(BufferConcurrency, ParallelLifecyclesAndRacingDestroys) {
  const std::size_t before = buffers->size();
  std::vector<std::shared_ptr<Buffer>> shared;
  for (int i = 0; i < 16; ++i) shared.push_back(mustNew(1 + i * 300));
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 30; ++i) {
        auto [b, err] = NewBuffer(1 + (t * 977 + i * 131) % (2 * page()));
        if (err || !b) {
          bad++;
          continue;
        }
        std::memset(b->Data().data(), t, b->Data().size());
        (void)b->Freeze();
        if (!allBytes(b->Data().data(), b->Data().size(), static_cast<std::uint8_t>(t))) bad++;
        b->Destroy();
        if (b->Alive()) bad++;
      }
      for (auto& b : shared) b->Destroy();
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  for (auto& b : shared) EXPECT_FALSE(b->Alive());
  EXPECT_EQ(buffers->size(), before);
}

// The first byte past the data is the rear guard page, and the byte in front of the inner pages
// the front one: both fault at once. So does writing to frozen data.
TEST(BufferFaultDeathTest, GuardPagesAndFrozenDataFault) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::function<void(Buffer&)> access;
  };
  auto readAt = [](volatile std::uint8_t* p) { (void)*p; };
  const Case cases[] = {
      {"read after data", 1, [&](Buffer& b) { readAt(b.Data().end()); }},
      {"write after data", 1,
       [](Buffer& b) { *static_cast<volatile std::uint8_t*>(b.Data().end()) = 1; }},
      {"read after data, whole page", page(), [&](Buffer& b) { readAt(b.Data().end()); }},
      {"write after data, two pages", 2 * page(),
       [](Buffer& b) { *static_cast<volatile std::uint8_t*>(b.Data().end()) = 1; }},
      {"read before inner", page(), [&](Buffer& b) { readAt(b.Data().data() - 1); }},
      {"write before inner", 100,
       [](Buffer& b) { *static_cast<volatile std::uint8_t*>(b.inner().data() - 1) = 1; }},
      {"write frozen data", 100,
       [](Buffer& b) {
         (void)b.Freeze();
         *static_cast<volatile std::uint8_t*>(b.Data().data()) = 1;
       }},
      {"write frozen last byte", page(),
       [](Buffer& b) {
         (void)b.Freeze();
         *static_cast<volatile std::uint8_t*>(b.Data().end() - 1) = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          auto b = mustNew(c.size);
          c.access(*b);
          report("no fault\n");
          _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
  }
}

// A changed byte anywhere the canary lives ends the process at Destroy. The guard pages are
// changed through /proc/self/mem, which leaves their protection as it is.
TEST(BufferCanaryDeathTest, DamageEndsTheProcessAtDestroy) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::function<std::uint8_t*(Buffer&)> at;
  };
  const Case cases[] = {
      {"canary byte before data", 32, [](Buffer& b) { return b.Data().data() - 1; }},
      {"first canary byte", 32, [](Buffer& b) { return b.canary().data(); }},
      {"front guard's copy", 32, [](Buffer& b) { return b.preguard().data() + 5; }},
      {"rear guard's copy", 32,
       [](Buffer& b) { return b.postguard().data() + b.canary().size() - 1; }},
      {"rear guard's zero tail", 32, [](Buffer& b) { return b.postguard().end() - 1; }},
      {"front guard, no canary", page(), [](Buffer& b) { return b.preguard().data(); }},
      {"rear guard, no canary", page() * 2, [](Buffer& b) { return b.postguard().end() - 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          auto b = mustNew(c.size);
          std::uint8_t* p = c.at(*b);
          // Secret memory cannot be read through /proc; its inner pages are read-write here.
          const bool inner = p >= b->inner().data() && p < b->inner().end();
          if (b->secret() && inner) {
            *p = static_cast<std::uint8_t>(~*p);
          } else {
            const auto old = orvane::test::PeekMemory(p, 1);
            const std::vector<std::uint8_t> changed = {
                static_cast<std::uint8_t>(old ? ~old->at(0) : 0)};
            if (!old || !orvane::test::PokeMemory(p, changed)) {
              report("cannot write /proc/self/mem\n");
              _exit(1);
            }
          }
          b->Destroy();
          report("destroyed\n");
          _exit(0);
        },
        testing::ExitedWithCode(2), kFatal + kCanaryMessage + "\n$");
  }
}

TEST(BufferFreezeDeathTest, FreezeAfterDestroyEndsTheProcessWithExpired) {
  EXPECT_EXIT(
      {
        auto b = mustNew(16);
        b->Destroy();
        (void)b->Freeze();
        report("returned\n");
        _exit(0);
      },
      testing::ExitedWithCode(2), kFatal + kExpiredMessage + "\n$");
}

// Sizes too large to map end the process with the page layer's allocation failure, however the
// page rounding and the guard pages overflow the size's range on the way.
TEST(BufferNewDeathTest, UnmappableSizesEndTheProcessWithTheAllocMessage) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t size : {max, max - page(), max - 3 * page(), std::int64_t{1} << 62}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    EXPECT_EXIT(
        {
          auto made = NewBuffer(size);
          (void)made;
          report("returned\n");
          _exit(0);
        },
        testing::ExitedWithCode(2),
        kFatal +
            "<pagelet> could not allocate \\[Err: (invalid argument|cannot allocate memory)\\]\n$");
  }
}

// With the locked-memory limit below what the key coffer already holds, making a buffer fails
// at its RAM lock and ends the process. Secret memory is charged to the limit when it is mapped,
// which fails with EAGAIN instead, also under the sanitizers.
TEST(BufferNewDeathTest, ExhaustedLockLimitEndsTheProcessWithTheLockMessage) {
  const bool secret = orvane::core::SecretMemoryActive();
  if (!orvane::test::kMlockWorks && !secret) GTEST_SKIP() << "the sanitizer's mlock does nothing";
  EXPECT_EXIT(
      {
        if (std::string why = orvane::test::DenyMemoryLocking(upage()); !why.empty()) {
          report(why + "\n");
          _exit(1);
        }
        auto made = NewBuffer(1);
        (void)made;
        report("returned\n");
        _exit(0);
      },
      testing::ExitedWithCode(2),
      kFatal + "<pagelet> could not acquire lock on 0x[0-9a-f]+, limit reached\\? \\[Err: " +
          (secret ? "resource temporarily unavailable" : "cannot allocate memory") + "\\]\n$");
}

}  // namespace
