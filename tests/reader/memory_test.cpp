// The Try constructors' returned limits (as an unprivileged user with a small lock limit), the
// usage report, and Equal and Wipe of the caller's own memory.
#include "orvane/memory.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/auxiliary.hpp"
#include "core/buffer.hpp"
#include "core/registry.hpp"
#include "orvane/reader.hpp"
#include "orvane/stream.hpp"
#include "support/sanitizer.hpp"
#include "support/wait.hpp"

namespace orvane {
namespace {

constexpr std::int64_t kTiB = std::int64_t{1} << 40;

using Maker = std::function<Result<std::shared_ptr<LockedBuffer>>(std::int64_t)>;

// Every non-fatal constructor, each reading from `fd` where it reads.
std::vector<std::pair<const char*, Maker>> tryMakers(int fd) {
  // The lambdas hold `fd` by value, so the makers stay usable after this call returns. The first
  // two constructors take only a size and leave the descriptor alone.
  return {
      {"TryNewLockedBuffer", TryNewLockedBuffer},
      {"TryNewLockedBufferFromRandom", TryNewLockedBufferFromRandom},
      {"TryNewLockedBufferFromReader",
       [fd](std::int64_t n) { return TryNewLockedBufferFromReader(fd, n); }},
      {"NewLockedBufferFromReaderUpTo",
       [fd](std::int64_t n) { return NewLockedBufferFromReaderUpTo(fd, n); }},
  };
}

// Asks the kernel how many bytes wait unread in `fd`, without consuming them. A failed ioctl gives
// -1, which matches no expected count, so it fails the caller's comparison.
int pending(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(TryTest, ASizeLargerThanTheMachineIsReturned) {
  ASSERT_GT(sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE), 0);
  // Compares page counts, not bytes: with 4096-byte pages the bound is 2^40 / 4096 = 268435456
  // pages. On a larger machine 1 TiB might not be refused as too large, so the test stops here.
  ASSERT_LT(sysconf(_SC_PHYS_PAGES), kTiB / sysconf(_SC_PAGESIZE)) << "a machine of 1 TiB";
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // These three bytes stay in the pipe through every attempt. A constructor that read before
  // checking its size would leave fewer for the count at the end.
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  const std::size_t before = core::buffers->size();
  for (const auto& [name, make] : tryMakers(p[0])) {
    // The two largest sizes probe the arithmetic. With 4096-byte pages, INT64_MAX cannot be
    // rounded up to a page without overflowing, and INT64_MAX - 4096 rounds to 2^63 - 4096, where
    // one more page would overflow.
    for (const std::int64_t size : {kTiB, INT64_MAX - 4096, INT64_MAX}) {
      SCOPED_TRACE(std::string(name) + " of " + std::to_string(size));
      auto [h, err] = make(size);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(err, ErrSizeTooLarge) << err.message();
      EXPECT_EQ(core::buffers->size(), before);
    }
  }
  EXPECT_EQ(pending(p[0]), 3) << "a refused size read from the descriptor";
  close(p[0]);
  close(p[1]);
}

// The fatal forms end the process, with a message that says what was wrong.
TEST(TryDeathTest, AFatalConstructorSaysTheSizeWasTooLarge) {
  const std::function<void()> calls[] = {
      [] { (void)NewLockedBuffer(kTiB); },
      [] { (void)NewLockedBufferFromRandom(kTiB); },
      [] { (void)NewLockedBufferFromReader(STDIN_FILENO, kTiB); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    // The call runs in a child process, so each form can end its process and the loop still
    // reaches the next one.
    EXPECT_EXIT(calls[i](), testing::ExitedWithCode(2),
                "<orvane::ErrSizeTooLarge> buffer size is larger than the machine's memory");
  }
}

// As root the lock limit does not apply: the child lowers it and becomes `nobody`, and then the
// kernel refuses to lock more than the limit. Each refusal comes back as `ErrLockLimit`, leaves
// nothing behind and reads nothing, and the process goes on making buffers that fit.
void lockLimitChild() {
  // The limit is 1 MiB and the refused requests are 4 MiB: past the limit, yet small enough not to
  // be refused as larger than the machine.
  constexpr std::int64_t kLimit = 1 << 20;
  // A sealed stream made before the limit is lowered: its ciphertext is ordinary memory, and a
  // read of it needs a result as large as the range.
  std::shared_ptr<SealedStream> stream;
  {
    auto [plain, plainErr] = NewLockedBufferFromRandom(4 * kLimit);
    // Setup failures leave with codes of their own, 10 to 14, so the status the parent reports
    // tells which step failed.
    if (plainErr) _exit(13);
    auto [s, streamErr] = NewSealedStream(*plain);
    if (streamErr) _exit(14);
    stream = s;
  }
  // Lowering the hard limit as well keeps the process from raising the soft one again once it is
  // unprivileged.
  const struct rlimit lim = {kLimit, kLimit};
  if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0) _exit(10);
  if (getuid() == 0) {
    const struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) _exit(11);
    // The user id goes last: after setuid the process no longer has the privilege to change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
      _exit(12);
    }
  }
  // A gtest expectation that failed in this child would not reach the parent, so a failure is
  // printed and turned into exit code 1, which the parent does not accept.
  const auto check = [](bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  };
  // The baseline for every later comparison, taken once the limit is lowered and the stream
  // exists.
  const MemoryUsage start = Usage();
  check(start.lockLimit == kLimit, "lockLimit " + std::to_string(start.lockLimit));
  // Also shows that the 4 MiB plaintext is no longer locked, since it alone would exceed the
  // limit.
  check(start.lockedBytes > 0 && start.lockedBytes < kLimit, "lockedBytes");

  int p[2];
  check(pipe2(p, O_CLOEXEC) == 0, "pipe");
  check(write(p[1], "abcd", 4) == 4, "write");
  for (const auto& [name, make] : tryMakers(p[0])) {
    const std::string n(name);
    auto [h, err] = make(4 * kLimit);
    check(h == nullptr, n + " made a buffer past the limit");
    check(err == ErrLockLimit, n + ": " + std::string(err.message()));
    const MemoryUsage after = Usage();
    check(after.buffers == start.buffers && after.lockedBytes == start.lockedBytes,
          n + " left a buffer behind");
    check(pending(p[0]) == 4, n + " read from the descriptor");
  }
  {
    auto [part, err] = stream->Read(0, 4 * kLimit);
    check(part == nullptr, "a stream read made a result past the limit");
    check(err == ErrLockLimit, "stream read: " + std::string(err.message()));
    check(Usage().buffers == start.buffers, "a stream read left a buffer behind");
    // A page taken from 1 MiB into the same stream: the refused read must not have spoiled the
    // stream for smaller ranges.
    auto [fits, fitsErr] = stream->Read(kLimit, 4096);
    check(!fitsErr && fits != nullptr && fits->Size() == 4096, "a stream read within the limit");
    // Released before the next step, because the count after `small` expects exactly one page
    // above the baseline.
    fits->Destroy();
  }
  // The process goes on: what fits is made as ever.
  auto [small, err] = TryNewLockedBuffer(4096);
  check(!err && small != nullptr && small->Size() == 4096, "a buffer within the limit");
  check(Usage().lockedBytes == start.lockedBytes + 4096, "lockedBytes of one more page");
  small->Destroy();
  auto [fatal, fatalErr] = NewLockedBuffer(64);
  check(!fatalErr, "a fatal-form buffer within the limit");
  fatal->Destroy();
  // The parent wants both this text and exit code 0.
  std::fprintf(stderr, "went on\n");
  std::exit(0);
}

TEST(TryDeathTest, TheLockLimitIsReturnedAsAnUnprivilegedUser) {
  // Without a working mlock or secret memory nothing would refuse the large request, and the child
  // would fail for that reason alone.
  if (!test::kMlockWorks && !core::SecretMemoryActive()) {
    GTEST_SKIP() << "the sanitizer's mlock does nothing";
  }
  EXPECT_EXIT(lockLimitChild(), testing::ExitedWithCode(0), "went on");
}

// Beyond the limit the fatal form still ends the process, with the page layer's message.
TEST(TryDeathTest, TheFatalFormStillEndsTheProcessAtTheLockLimit) {
  if (!test::kMlockWorks && !core::SecretMemoryActive()) {
    GTEST_SKIP() << "the sanitizer's mlock does nothing";
  }
  const auto child = [] {
    const struct rlimit lim = {1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0) _exit(10);
    if (getuid() == 0) {
      const struct passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
          setuid(nobody->pw_uid) != 0) {
        _exit(12);
      }
    }
    (void)NewLockedBuffer(4 << 20);
    // Reached only if the constructor returned. Code 0, like the setup codes 10 and 12, differs
    // from the expected 2.
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(2), "<pagelet> could not acquire lock on");
}

TEST(UsageTest, CountsBuffersAndTheirLockedPages) {
  const MemoryUsage start = Usage();
  EXPECT_GE(start.buffers, 3) << "the key's three buffers";
  EXPECT_GE(start.lockedBytes, 3 * core::pageSize);
  if (geteuid() == 0) {
    EXPECT_EQ(start.lockLimit, -1) << "root locks past any limit";
  }

  auto [a, errA] = NewLockedBuffer(32);
  // One byte past two pages takes a third. With the single page of `a` that makes four, and three
  // remain once `a` is destroyed.
  auto [b, errB] = TryNewLockedBuffer(2 * core::pageSize + 1);
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  const MemoryUsage two = Usage();
  EXPECT_EQ(two.buffers, start.buffers + 2);
  EXPECT_EQ(two.lockedBytes, start.lockedBytes + 4 * core::pageSize);
  // An explicit Destroy must show in the counts at once, so nothing waits here, unlike after the
  // dropped reference below.
  a->Destroy();
  const MemoryUsage one = Usage();
  EXPECT_EQ(one.buffers, start.buffers + 1);
  EXPECT_EQ(one.lockedBytes, start.lockedBytes + 3 * core::pageSize);
  b.reset();  // dropped: counted until a release thread has destroyed it
  EXPECT_TRUE(test::Eventually([&] { return Usage().buffers == start.buffers; }));
  EXPECT_EQ(Usage().lockedBytes, start.lockedBytes);
}

TEST(CallerMemoryTest, EqualComparesLengthsAndEveryByte) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> x, y;
    bool equal;
  };
  // 4099 is not a multiple of 8 or 16, so a comparison by words has a tail of three bytes, and
  // index 4098 is the last of them.
  std::vector<std::uint8_t> long1(4099, 0x5a);
  std::vector<std::uint8_t> long2 = long1;
  long2[4098] ^= 0x01;
  std::vector<std::uint8_t> long3 = long1;
  long3[0] ^= 0x80;
  // The lone zero byte against an empty vector catches a comparison that takes missing bytes for
  // zeros.
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"one empty", {}, {0}, false},
      {"same", {1, 2, 3}, {1, 2, 3}, true},
      {"a prefix", {1, 2, 3}, {1, 2}, false},
      {"last byte", {1, 2, 3}, {1, 2, 4}, false},
      {"long, same", long1, long1, true},
      {"long, last bit", long1, long2, false},
      {"long, first byte", long1, long3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Equal(c.x, c.y), c.equal);
    // The swapped order catches a comparison that goes by the first length only: {1, 2} against
    // {1, 2, 3} would then pass as equal.
    EXPECT_EQ(Equal(c.y, c.x), c.equal);
  }
}

TEST(CallerMemoryTest, WipeZeroesExactlyWhatItIsGiven) {
  std::array<std::uint8_t, 40> bytes;
  bytes.fill(0xa5);
  // Clears indexes 4 to 35. The four bytes on either side keep 0xa5 and would show a write outside
  // the span.
  Wipe(std::span<std::uint8_t>(bytes).subspan(4, 32));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], i < 4 || i >= 36 ? 0xa5 : 0) << i;
  }
  struct State {
    std::uint64_t a;
    std::uint32_t b[3];
  } state = {~0ULL, {1, 2, 3}};
  // The pointer form takes a size in bytes, so `sizeof state` covers both fields and any padding.
  Wipe(&state, sizeof state);
  EXPECT_EQ(state.a, 0u);
  EXPECT_EQ(state.b[0] | state.b[1] | state.b[2], 0u);
  // Empty input has no result to check: the test passes if both calls return without touching
  // memory.
  Wipe(nullptr, 0);
  Wipe(std::span<std::uint8_t>());
}

}  // namespace
}  // namespace orvane
