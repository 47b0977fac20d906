// The random source on both of its paths: the kernel's vDSO getrandom with per-thread states, and
// the getrandom system call, which a process takes when it finds no vDSO getrandom (forced here
// with ORVANE_FAULT_NO_VDSO, in a child). The fault interposer counts the draws of each path and
// fails them.
#include "base/random.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "base/system.hpp"
#include "core/crypto.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fault::Call;
using orvane::base::CountRandomStates;
using orvane::base::ReadRandom;
using testing::ExitedWithCode;

// Whether this kernel has the vDSO getrandom, asked without the library.
bool kernelHasVdsoGetrandom() {
  void* vdso = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_NOLOAD);
  return vdso != nullptr && dlvsym(vdso, "__vdso_getrandom", "LINUX_2.6") != nullptr;
}

// A draw of `n` bytes; fails the test when the source does.
Bytes draw(std::size_t n) {
  Bytes b(n);
  const int err = ReadRandom(b);
  EXPECT_EQ(err, 0) << "drawing " << n << " bytes";
  return b;
}

// Two draws of each size are filled, and differ (sizes of 16 bytes and more: a chance of 2^-128
// that they would not).
void expectFilled() {
  for (std::size_t n : {1u, 16u, 32u, 4064u, 65536u, 1u << 20}) {
    SCOPED_TRACE(n);
    const Bytes a = draw(n), b = draw(n);
    if (n >= 16) {
      EXPECT_NE(a, b);
      EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](std::uint8_t x) { return x == 0; }));
    }
  }
}

// Runs `body` in a child whose process finds no vDSO getrandom.
class NoVdso {
 public:
  NoVdso() { setenv("ORVANE_FAULT_NO_VDSO", "1", 1); }
  ~NoVdso() { unsetenv("ORVANE_FAULT_NO_VDSO"); }
};

TEST(RandomSource, VdsoPathFillsBuffersWithoutASystemCall) {
  if (!kernelHasVdsoGetrandom()) GTEST_SKIP() << "this kernel has no vDSO getrandom";
  ASSERT_GT(CountRandomStates().carved, 0u) << "the kernel has it, the random source took it not";
  fault::Reset();
  expectFilled();
  EXPECT_GT(fault::VdsoDraws(), 0);
  // Every draw of the process took the vDSO, the rekey task's included.
  EXPECT_EQ(fault::Calls(Call::Getrandom), fault::VdsoDraws());
}

TEST(RandomSource, SystemCallFillsBuffersWhenTheSymbolIsAbsent) {
  NoVdso hidden;
  EXPECT_EXIT(
      {
        fault::Bound();
        ORVANE_CHILD_CHECK(CountRandomStates().carved == 0);
        fault::Reset();
        expectFilled();
        ORVANE_CHILD_CHECK(!testing::Test::HasFailure());
        ORVANE_CHILD_CHECK(fault::VdsoDraws() == 0);
        ORVANE_CHILD_CHECK(fault::Calls(Call::Getrandom) >= 12);
        _exit(0);
      },
      ExitedWithCode(0), "");
}

// A thread takes a state at its first draw and gives it back when it exits; more threads than
// one page of states holds at once get states from pages mapped on demand, and all draw apart.
TEST(RandomSource, EachThreadHasAStateOfItsOwnUntilItExits) {
  if (!kernelHasVdsoGetrandom()) GTEST_SKIP() << "this kernel has no vDSO getrandom";
  constexpr int kThreads = 64;  // more than a page of states (28 of 144 bytes in 4 KiB)
  const auto before = CountRandomStates();
  fault::Reset();
  std::atomic<int> drawn{0};
  std::atomic<bool> done{false};
  std::vector<Bytes> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      got[static_cast<std::size_t>(i)].resize(32);
      (void)ReadRandom(got[static_cast<std::size_t>(i)]);
      drawn.fetch_add(1);
      while (!done.load()) std::this_thread::yield();  // all hold their states at once
    });
  }
  while (drawn.load() < kThreads) std::this_thread::yield();
  const auto during = CountRandomStates();
  done.store(true);
  for (std::thread& t : threads) t.join();
  const auto after = CountRandomStates();

  EXPECT_EQ(during.inUse, before.inUse + kThreads);
  EXPECT_GE(during.carved, during.inUse);
  EXPECT_EQ(after.inUse, before.inUse);
  EXPECT_EQ(after.carved, during.carved);  // kept for reuse, never unmapped
  EXPECT_GE(fault::VdsoDraws(), kThreads);
  EXPECT_EQ(std::set<Bytes>(got.begin(), got.end()).size(), static_cast<std::size_t>(kThreads));
}

// Threads that draw once and end, one after another, reuse the states that their predecessors
// gave back: however many there are, the pool maps no page beyond the ones it had. (The count of
// states in use is no measure here: the rekey task takes its own at its first rekey, which may
// come meanwhile.)
TEST(RandomSource, ShortLivedThreadsDoNotGrowThePool) {
  if (!kernelHasVdsoGetrandom()) GTEST_SKIP() << "this kernel has no vDSO getrandom";
  constexpr int kThreads = 100;  // more than three pages of states, were none given back
  const auto before = CountRandomStates();
  for (int i = 0; i < kThreads; ++i) {
    std::thread([] { (void)draw(32); }).join();  // its state is back once join returns
  }
  EXPECT_EQ(CountRandomStates().carved, before.carved);
}

// Whether `b` (zeroed before the draw) has no run of 16 zero bytes anywhere: a stretch of 16 or
// more bytes that a draw skipped, at any offset and the tail's included, reads as such a run,
// while drawn bytes hold one with a chance below size * 2^-128. Only runs of 16 are judged: a
// shorter run, such as a tail of fewer than 16 bytes after the last whole block, is zero by
// chance far too often (a 1-byte tail one draw in 256).
bool everyStretchDrawn(const Bytes& b) {
  std::size_t zeros = 0;
  for (const std::uint8_t x : b) {
    zeros = x == 0 ? zeros + 1 : 0;
    if (zeros == 16) return false;
  }
  return true;
}

// A draw that the kernel answers in pieces is filled to its last byte, on either path: one
// larger than a single getrandom call delivers on kernels before 5.18 (33 554 431 bytes), and
// ones that the interposer cuts into short pieces, as a signal does on every kernel.
void shortDrawsChild(bool vdso) {
  fault::Bound(120);
  ORVANE_CHILD_CHECK((CountRandomStates().carved > 0) == vdso);
  const struct {
    std::size_t size;
    std::size_t most;  // bytes per call; 0: as the kernel gives them
  } kCases[] = {{(std::size_t{1} << 25) + 4097, 0}, {4064, 100}, {4096, 1}, {65536, 4095}};
  for (const auto& c : kCases) {
    Bytes b(c.size);
    fault::Reset();
    fault::LimitDraws(c.most);
    ORVANE_CHILD_CHECK(ReadRandom(b) == 0);
    const long calls = fault::Calls(Call::Getrandom);
    fault::LimitDraws(0);
    ORVANE_CHILD_CHECK(everyStretchDrawn(b));
    if (c.most != 0) {
      ORVANE_CHILD_CHECK(calls >= static_cast<long>((c.size + c.most - 1) / c.most));
    }
  }
  _exit(0);
}

TEST(RandomSource, ShortDrawsFillEveryByteOnBothPaths) {
  if (kernelHasVdsoGetrandom()) {
    SCOPED_TRACE("vDSO");
    EXPECT_EXIT(shortDrawsChild(true), ExitedWithCode(0), "");
  }
  {
    SCOPED_TRACE("system call");
    NoVdso hidden;
    EXPECT_EXIT(shortDrawsChild(false), ExitedWithCode(0), "");
  }
}

// After a fork, parent and child draw different bytes: the kernel wipes the states' pages in the
// child, so the same thread's state does not repeat its stream there.
TEST(RandomSource, ParentAndChildDrawApartAfterAFork) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first fork" : "second fork");
    (void)draw(32);  // this thread holds a state before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Bytes b(32);
      const bool ok = ReadRandom(b) == 0;
      const ssize_t w = write(fds[1], b.data(), b.size());
      _exit(ok && w == static_cast<ssize_t>(b.size()) ? 0 : 1);
    }
    close(fds[1]);
    const Bytes mine = draw(32);
    Bytes theirs(32);
    const ssize_t got = read(fds[0], theirs.data(), theirs.size());
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 32);
    EXPECT_NE(mine, theirs);
  }
}

// A thread that first draws once the fatal exit is claimed takes no state: it draws with the
// system call, and the pool is left as it was.
TEST(RandomSource, TheFatalPathTakesNoState) {
  if (!kernelHasVdsoGetrandom()) GTEST_SKIP() << "this kernel has no vDSO getrandom";
  EXPECT_EXIT(
      {
        fault::Bound();
        std::thread([] {
          const auto before = CountRandomStates();
          orvane::base::ClaimFatalExit();
          fault::Reset();
          Bytes b(64);
          ORVANE_CHILD_CHECK(ReadRandom(b) == 0);
          ORVANE_CHILD_CHECK(fault::VdsoDraws() == 0);
          ORVANE_CHILD_CHECK(fault::Calls(Call::Getrandom) >= 1);
          ORVANE_CHILD_CHECK(CountRandomStates().inUse == before.inUse);
          _exit(0);
        }).join();
        _exit(1);
      },
      ExitedWithCode(0), "");
}

// A failed draw reads as the system call's failure on either path: the same error number, so the
// same message from Scramble; an interrupted draw is resumed.
void failureChild() {
  fault::Bound();
  const struct {
    int err;
    const char* text;
  } kCases[] = {
      {EIO, "input/output error"}, {ENOSYS, "function not implemented"}, {EFAULT, "bad address"}};
  for (const auto& c : kCases) {
    Bytes b(32);
    fault::FailNthHere(Call::Getrandom, 1, c.err);
    ORVANE_CHILD_CHECK(ReadRandom(b) == c.err);
    fault::FailNthHere(Call::Getrandom, 1, c.err);
    const orvane::base::Error e = orvane::core::Scramble(orvane::base::Region(b));
    ORVANE_CHILD_CHECK(e.message() ==
                       std::string("<orvane::core> could not read the random source [Err: ") +
                           c.text + "]");
  }
  Bytes b(4064);
  fault::FailNthHere(Call::Getrandom, 1, EINTR);
  ORVANE_CHILD_CHECK(ReadRandom(b) == 0);
  ORVANE_CHILD_CHECK(fault::Failures(Call::Getrandom) == 7);
  ORVANE_CHILD_CHECK(std::any_of(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; }));
  _exit(0);
}

TEST(RandomSource, FailuresReadAsTheSystemCallsOnBothPaths) {
  {
    SCOPED_TRACE("vDSO where present");
    EXPECT_EXIT(failureChild(), ExitedWithCode(0), "");
  }
  {
    SCOPED_TRACE("system call");
    NoVdso hidden;
    EXPECT_EXIT(failureChild(), ExitedWithCode(0), "");
  }
}

}  // namespace
