// The key coffer: views against the halves, rekeys, expiry, and its failures. Every test uses a
// private coffer from NewCoffer(); the global `key` is left alone.
#include "core/coffer.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>

#include "base/random.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/registry.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"

namespace orvane::core {
namespace {

using test::Eventually;

using Bytes = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;

// Generous: a rekey is due every 500 ms, but a loaded machine under TSan may be slow.
constexpr auto kRekeyDeadline = std::chrono::seconds(30);

Bytes copyOf(Region r) {
  Bytes out{};
  std::copy(r.begin(), r.end(), out.begin());
  return out;
}

struct Halves {
  Bytes left, right;
  bool operator==(const Halves&) const = default;
};

Halves halvesOf(Coffer* c) {
  TaskLock hold(c->lock());
  return {copyOf(c->left->Data()), copyOf(c->right->Data())};
}

// The key as the halves define it: left XOR BLAKE2b-256(right).
Bytes keyOf(const Halves& h) {
  Digest d;
  Hash(h.right, d);
  Bytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = h.left[i] ^ d[i];
  return k;
}

Bytes viewOf(Coffer* c) {
  auto [v, err] = c->View();
  EXPECT_FALSE(err) << err.message();
  if (!v) return {};
  EXPECT_EQ(v->Data().size(), 32u);
  Bytes out = copyOf(v->Data());
  v->Destroy();
  return out;
}

// Polls the halves until they differ from `was`, up to `deadline`; true when they did.
bool awaitChange(Coffer* c, const Halves& was, Clock::duration deadline, Halves* now) {
  return Eventually(
      [&] {
        *now = halvesOf(c);
        return !(*now == was);
      },
      deadline);
}

class CofferTest : public testing::Test {
 protected:
  void TearDown() override { fault::Reset(); }
};

TEST_F(CofferTest, ViewsStayEqualAcrossRekeysWhileTheHalvesChange) {
  Coffer* c = NewCoffer();
  const Bytes first = viewOf(c);
  Halves h = halvesOf(c);
  EXPECT_EQ(keyOf(h), first);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Halves next;
    ASSERT_TRUE(awaitChange(c, h, kRekeyDeadline, &next)) << "no rekey came";
    EXPECT_NE(next.left, h.left);
    EXPECT_NE(next.right, h.right);
    h = next;
    // A view taken under the same hold equals the halves as they stand.
    TaskLock hold(c->lock());
    auto [v, err] = c->view();
    ASSERT_FALSE(err);
    EXPECT_EQ(copyOf(v->Data()), keyOf({copyOf(c->left->Data()), copyOf(c->right->Data())}));
    EXPECT_EQ(copyOf(v->Data()), first);
    v->Destroy();
  }
}

TEST_F(CofferTest, FirstRekeyComesNoSoonerThanTheInterval) {
  // Taken before the call: the rekey task's pause starts inside NewCoffer, so only this bound
  // holds on any schedule.
  const auto start = Clock::now();
  Coffer* c = NewCoffer();
  const Halves h = halvesOf(c);
  Halves next;
  ASSERT_TRUE(awaitChange(c, h, kRekeyDeadline, &next)) << "no rekey came";
  EXPECT_GE(Clock::now() - start, interval);
}

// The rekey task's draws into one coffer's `rand`, the only part that a rekey alone fills from the
// random source: one draw is one rekey. Recorded by the interposer's hook on the drawing thread.
struct RekeyLog {
  static constexpr int kKept = 64;
  std::atomic<const void*> rand{nullptr};
  std::atomic<int> count{0};
  std::array<std::atomic<Clock::rep>, kKept> at{};  // when each of the first draws was made
};

void logRekey(fault::Call call, const void* addr, std::size_t, void* ctx) {
  auto* log = static_cast<RekeyLog*>(ctx);
  if (call != fault::Call::Getrandom || addr != log->rand.load()) return;
  const int n = log->count.fetch_add(1);
  if (n < RekeyLog::kKept) log->at[n].store(Clock::now().time_since_epoch().count());
}

// Hook contexts are statics of trivially destructible types: a library thread may still be
// inside the hook when its test ends, and nothing may be freed under it, even at exit.
static_assert(std::is_trivially_destructible_v<RekeyLog>);

// Starts logging the rekeys of `c` into `log`, one of the test's own statics.
RekeyLog* watchRekeys(Coffer* c, RekeyLog& log) {
  log.rand.store(c->rand->Data().data());
  fault::SetHook(logRekey, &log);
  return &log;
}

TEST_F(CofferTest, RekeysComeHalfASecondApart) {
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(interval).count(), 500'000);

  Coffer* c = NewCoffer();
  static RekeyLog rekeys;
  RekeyLog* log = watchRekeys(c, rekeys);
  constexpr int kRekeys = 4;
  ASSERT_TRUE(Eventually([&] { return log->at[kRekeys - 1].load() != 0; }))
      << log->count.load() << " rekeys came";
  for (int i = 1; i < kRekeys; ++i) {
    SCOPED_TRACE(i);
    const Clock::duration gap(log->at[i].load() - log->at[i - 1].load());
    EXPECT_GE(gap, std::chrono::milliseconds(500));
  }
}

// The task pauses before every rekey: over a few seconds the count is one per half second, and
// never many more (a pause that fails at once would let the task rekey without end).
TEST_F(CofferTest, RekeysOverAFewSecondsNumberOnePerHalfSecond) {
  Coffer* c = NewCoffer();
  static RekeyLog rekeys;
  RekeyLog* log = watchRekeys(c, rekeys);
  const int first = log->count.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the span observed, not a wait
  const int counted = log->count.load() - first;
  const auto observed = Clock::now() - start;
  // Rekeys at least 500 ms apart fit at most observed / 500 ms + 1 times into the span.
  const auto most = observed / std::chrono::milliseconds(500) + 1;
  EXPECT_GE(counted, 2);
  EXPECT_LE(counted, most);
}

// Each half gets bytes of its own from the random source. The key changes when only one half
// is drawn as well, so each half is checked by itself; the lock keeps rekeys out meanwhile.
TEST_F(CofferTest, InitialiseDrawsBothHalves) {
  struct Draws {
    std::atomic<const void*> left{nullptr};
    std::atomic<const void*> right{nullptr};
    std::atomic<int> intoLeft{0};
    std::atomic<int> intoRight{0};
  };
  static_assert(std::is_trivially_destructible_v<Draws>);  // see watchRekeys
  Coffer* c = NewCoffer();
  TaskLock hold(c->lock());
  const Halves before{copyOf(c->left->Data()), copyOf(c->right->Data())};
  static Draws draws;
  draws.left.store(c->left->Data().data());
  draws.right.store(c->right->Data().data());
  fault::SetHook(
      [](fault::Call call, const void* addr, std::size_t, void* ctx) {
        auto* d = static_cast<Draws*>(ctx);
        if (call != fault::Call::Getrandom) return;
        if (addr == d->left.load()) d->intoLeft.fetch_add(1);
        if (addr == d->right.load()) d->intoRight.fetch_add(1);
      },
      &draws);
  ASSERT_FALSE(c->initialise());
  fault::SetHook(nullptr, nullptr);
  const Halves after{copyOf(c->left->Data()), copyOf(c->right->Data())};

  EXPECT_EQ(draws.intoLeft.load(), 1);
  EXPECT_EQ(draws.intoRight.load(), 1);
  EXPECT_NE(after.right, before.right);
  EXPECT_NE(after.left, before.left);
  EXPECT_NE(keyOf(after), keyOf(before));
  // A left half that was not drawn, only mixed with the new right half's digest, would make the
  // new key the old left half.
  EXPECT_NE(keyOf(after), before.left);
}

TEST_F(CofferTest, InitialiseDrawsANewKey) {
  Coffer* c = NewCoffer();
  const Bytes before = viewOf(c);
  c->Initialise();
  const Bytes after = viewOf(c);
  EXPECT_NE(before, after);
  EXPECT_EQ(keyOf(halvesOf(c)), after);
}

TEST_F(CofferTest, FailedRekeyReturnsTheSourceErrorAndChangesNothing) {
  Coffer* c = NewCoffer();
  TaskLock hold(c->lock());
  const Halves before{copyOf(c->left->Data()), copyOf(c->right->Data())};
  const Bytes rand = copyOf(c->rand->Data());
  fault::FailNthHere(fault::Call::Getrandom, 1, EIO);
  Error err = c->rekey();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "<orvane::core> could not read the random source [Err: input/output error]");
  EXPECT_EQ((Halves{copyOf(c->left->Data()), copyOf(c->right->Data())}), before);
  EXPECT_EQ(copyOf(c->rand->Data()), rand);

  // The same call without the fault does change both halves, and keeps the key.
  ASSERT_FALSE(c->rekey());
  const Halves after{copyOf(c->left->Data()), copyOf(c->right->Data())};
  EXPECT_NE(after.left, before.left);
  EXPECT_NE(after.right, before.right);
  EXPECT_EQ(keyOf(after), keyOf(before));
}

int rekeyTasks() { return test::TasksNamed("orvane-rekey"); }

// In a child: the random source fails for every thread until both rekey tasks (the global
// key's and this coffer's) have ended, then works again.
TEST_F(CofferTest, RekeyTaskEndsAtItsFirstFailureForGood) {
  EXPECT_EXIT(
      {
        fault::Bound();
        Coffer* c = NewCoffer();
        // A new task names itself once it runs.
        ORVANE_CHILD_CHECK(Eventually([] { return rekeyTasks() == 2; }));
        const Bytes key = viewOf(c);
        fault::FailFrom(fault::Call::Getrandom, 1, EIO);
        ORVANE_CHILD_CHECK(Eventually([] { return rekeyTasks() == 0; }));
        fault::Reset();

        const Halves h = halvesOf(c);
        Halves next;
        ORVANE_CHILD_CHECK(!awaitChange(c, h, 3 * interval, &next));
        ORVANE_CHILD_CHECK(viewOf(c) == key);  // the failed attempt kept the key
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(CofferTest, ExpiredCofferRefusesEverythingAndAllocatesNothing) {
  Coffer* c = NewCoffer();
  {
    // The halves are destroyed under the coffer's lock, so that the rekey task never meets a
    // half in the middle of its release.
    TaskLock hold(c->lock());
    c->left->Destroy();
    c->right->Destroy();
    ASSERT_TRUE(c->destroyed());

    const std::size_t registered = buffers->size();
    const long mapped = fault::Calls(fault::Call::Mmap);
    auto [v, err] = c->view();
    EXPECT_EQ(v, nullptr);
    EXPECT_TRUE(err == ErrCofferExpired) << err.message();
    EXPECT_TRUE(c->initialise() == ErrCofferExpired);
    EXPECT_TRUE(c->rekey() == ErrCofferExpired);
    EXPECT_EQ(buffers->size(), registered);
    EXPECT_EQ(fault::Calls(fault::Call::Mmap), mapped);
  }
  const std::size_t registered = buffers->size();
  auto [v, err] = c->View();
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(err == ErrCofferExpired) << err.message();
  EXPECT_EQ(buffers->size(), registered);
}

// One dead half does not expire the coffer; the library refuses to compute a key from it
// rather than read a released mapping.
TEST_F(CofferTest, OneDeadHalfIsNotExpired) {
  for (bool leftDies : {true, false}) {
    SCOPED_TRACE(leftDies ? "left destroyed" : "right destroyed");
    Coffer* c = NewCoffer();
    TaskLock hold(c->lock());
    (leftDies ? c->left : c->right)->Destroy();
    EXPECT_FALSE(c->destroyed());
    auto [v, err] = c->view();
    EXPECT_EQ(v, nullptr);
    EXPECT_TRUE(err == ErrCofferExpired) << err.message();
  }
}

TEST_F(CofferTest, RandomSourceFailureInInitialiseEndsTheProcess) {
  EXPECT_EXIT(
      {
        fault::Bound();
        Coffer* c = NewCoffer();
        fault::FailNthHere(fault::Call::Getrandom, 1, EIO);
        fault::Announce(fault::FatalLine(
            "<orvane::core> could not read the random source [Err: input/output error]"));
        c->Initialise();
        _exit(0);
      },
      testing::ExitedWithCode(2), fault::RestIsAnnounced());
}

// ---- Key material comes from the system call -------------------------------------------------
//
// The vDSO getrandom generates in this process's memory from a state that holds its next output
// and the key it comes from; whoever reads that page knows what the next draws give. Key material
// (the halves at start-up and at a purge, every rekey's random value, a fork child's new key)
// must therefore be drawn by the system call. The hook logs, on the drawing thread, where each
// draw went and which path it took; each operation is then judged by the draws into the coffer's
// parts as they are after it (a secret-memory fork child has parts of its own).
struct DrawLog {
  static constexpr int kKept = 256;
  struct Draw {
    std::atomic<std::uintptr_t> at{0};
    std::atomic<bool> vdso{false};
  };
  std::array<Draw, kKept> draws{};
  std::atomic<int> count{0};

  void clear() { count.store(0); }

  // The draws since `clear` into `parts`: by the system call and through the vDSO.
  std::pair<int, int> into(const std::array<Region, 3>& parts) const {
    int bySyscall = 0, byVdso = 0;
    for (int i = 0; i < std::min(count.load(), kKept); ++i) {
      const std::uintptr_t a = draws[i].at.load();
      for (const Region& p : parts) {
        const auto first = reinterpret_cast<std::uintptr_t>(p.data());
        if (a >= first && a < first + p.size()) ++(draws[i].vdso.load() ? byVdso : bySyscall);
      }
    }
    return {bySyscall, byVdso};
  }
};
static_assert(std::is_trivially_destructible_v<DrawLog>);

void logDraw(fault::Call call, const void* addr, std::size_t, void* ctx) {
  auto* log = static_cast<DrawLog*>(ctx);
  if (call != fault::Call::Getrandom) return;
  const int n = log->count.fetch_add(1);
  if (n >= DrawLog::kKept) return;
  log->draws[n].at.store(reinterpret_cast<std::uintptr_t>(addr));
  log->draws[n].vdso.store(fault::DrawIsVdso());
}

std::array<Region, 3> partsOf(Coffer* c) {
  return {c->left->Data(), c->right->Data(), c->rand->Data()};
}

// `pathsOf` is "" when the draws since `clear` into `c`'s parts were `want` system calls and no
// vDSO draw, else what they were.
std::string pathsOf(const DrawLog& log, Coffer* c, int want) {
  const auto [bySyscall, byVdso] = log.into(partsOf(c));
  if (bySyscall == want && byVdso == 0) return "";
  return std::to_string(bySyscall) + " draws by the system call and " + std::to_string(byVdso) +
         " through the vDSO, not " + std::to_string(want) + " and 0";
}

void checkPaths(DrawLog& log, const char* what, Coffer* c, int want,
                const std::function<void()>& draw) {
  log.clear();
  draw();
  const std::string wrong = pathsOf(log, c, want);
  if (!wrong.empty()) {
    fault::WriteErr(std::string(what) + ": " + wrong + "\n");
    _exit(1);
  }
}

void keyMaterialChild() {
  fault::Bound();
  static DrawLog log;
  fault::SetHook(logDraw, &log);
  Coffer* c = NewCoffer();

  // The control: a canary is drawn through the vDSO, and the log tells.
  log.clear();
  auto [b, err] = NewBuffer(32);
  ORVANE_CHILD_CHECK(!err);
  const auto [canarySyscall, canaryVdso] = log.into({b->canary(), Region(), Region()});
  ORVANE_CHILD_CHECK(canarySyscall == 0 && canaryVdso == 1);
  b->Destroy();

  checkPaths(log, "Initialise", c, 2, [&] { c->Initialise(); });
  checkPaths(log, "rekey", c, 1, [&] {
    TaskLock hold(c->lock());
    ORVANE_CHILD_CHECK(!c->rekey());
  });
  checkPaths(log, "Purge", key, 2, [] { Purge(); });

  log.clear();
  const pid_t child = fork();
  if (child == 0) {
    // The handler drew the child's key before fork returned here.
    const std::string wrong = pathsOf(log, key, 2);
    if (!wrong.empty()) fault::WriteErr("the fork child's key: " + wrong + "\n");
    _exit(wrong.empty() ? 0 : 1);
  }
  int status = -1;
  ORVANE_CHILD_CHECK(waitpid(child, &status, 0) == child);
  ORVANE_CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  _exit(0);
}

TEST_F(CofferTest, KeyMaterialIsDrawnByTheSystemCall) {
  if (base::CountRandomStates().carved == 0) {
    GTEST_SKIP() << "the kernel has no vDSO getrandom (Linux 6.11 and later): every draw is a "
                    "system call";
  }
  EXPECT_EXIT(keyMaterialChild(), testing::ExitedWithCode(0), "");
}

// A rekey runs with every asynchronous signal blocked on the rekey thread, so that no signal frame
// saves its registers mid-computation; the real-time signals of the stack dump among them.
struct MaskSeen {
  std::atomic<const void*> rand{nullptr};
  std::atomic<int> seen{0};
  std::atomic<int> open{0};  // draws made with one of the signals below unblocked
};
static_assert(std::is_trivially_destructible_v<MaskSeen>);

void logMask(fault::Call call, const void* addr, std::size_t, void* ctx) {
  auto* m = static_cast<MaskSeen*>(ctx);
  if (call != fault::Call::Getrandom || addr != m->rand.load()) return;
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGRTMIN, SIGRTMAX}) {
    if (sigismember(&now, sig) != 1) ++m->open;
  }
  ++m->seen;
}

TEST_F(CofferTest, RekeysRunWithAsynchronousSignalsBlocked) {
  Coffer* c = NewCoffer();
  static MaskSeen mask;
  mask.rand.store(c->rand->Data().data());
  fault::SetHook(logMask, &mask);
  ASSERT_TRUE(Eventually([] { return mask.seen.load() >= 2; }, kRekeyDeadline));
  EXPECT_EQ(mask.open.load(), 0);
}

}  // namespace
}  // namespace orvane::core
