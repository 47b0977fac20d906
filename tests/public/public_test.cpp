// The public handles: the public Enclave, the LockedBuffer and its release once dropped.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/registry.hpp"
#include "handles/handles.hpp"
#include "handles/release.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"

// A write to a read-only page must reach the death test as SIGSEGV, not as a sanitizer report.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:allow_user_segv_handler=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }
#endif

namespace orvane {
namespace {

using test::Eventually;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint8_t kFill = 0xa5;

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (Error err = core::Scramble(b)) ADD_FAILURE() << err.message();
  return b;
}

Bytes bytesOf(std::span<const std::uint8_t> r) { return Bytes(r.begin(), r.end()); }

int releaseTasks() { return test::TasksNamed("orvane-release"); }

const std::shared_ptr<core::Buffer>& coreOf(const LockedBuffer& h) {
  return HandleAccess::buffer(h);
}

// No release is queued or under way: every release thread there is waits for work.
bool releasesQuiet() {
  const ReleasePool::Stats s = releasePool().stats();
  return s.queued == 0 && s.threads == s.idle;
}

// Some release thread has taken a release and is destroying its buffer.
bool releaseTaken() {
  const ReleasePool::Stats s = releasePool().stats();
  return s.queued == 0 && s.threads > s.idle;
}

std::shared_ptr<Enclave> sealed(const Bytes& secret) {
  Bytes src = secret;
  return NewEnclave(Region(src));
}

// Every test leaves the registry as it found it once its dropped handles have been released.
class PublicTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Eventually(releasesQuiet));
    baseline = core::buffers->size();
  }
  void TearDown() override {
    EXPECT_TRUE(Eventually([this] { return core::buffers->size() == baseline; }))
        << core::buffers->size() << " registered, " << baseline << " before";
  }
  std::size_t baseline = 0;
};

TEST_F(PublicTest, EmptySourceGivesNoEnclave) {
  Bytes storage(8, kFill);
  EXPECT_EQ(NewEnclave(Region(storage.data(), 0, storage.size())), nullptr);
  EXPECT_EQ(storage, Bytes(8, kFill));
  EXPECT_EQ(core::buffers->size(), baseline);
}

TEST_F(PublicTest, NewEnclaveSealsAndWipesTheSource) {
  Bytes src = randomBytes(32);
  std::shared_ptr<Enclave> e = NewEnclave(Region(src));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Size(), 32);
  EXPECT_EQ(src, Bytes(32, 0));
  EXPECT_EQ(core::buffers->size(), baseline);
}

TEST_F(PublicTest, OpenGivesAReadOnlyHandleOnThePlaintext) {
  const Bytes secret = randomBytes(32);
  std::shared_ptr<Enclave> e = sealed(secret);
  ASSERT_NE(e, nullptr);
  auto [h, err] = e->Open();
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Size(), e->Size());
  EXPECT_EQ(bytesOf(h->Bytes()), secret);
  EXPECT_TRUE(h->Alive());
  EXPECT_FALSE(h->Mutable());
  EXPECT_EQ(core::buffers->size(), baseline + 1);

  // `String` is the same memory, not a copy.
  EXPECT_EQ(static_cast<const void*>(h->String().data()), h->Bytes().data());
  EXPECT_EQ(h->String(), std::string(secret.begin(), secret.end()));
  h->Destroy();
}

TEST(PublicDeathTest, WritingAnOpenedHandleFaults) {
  const auto child = [] {
    std::shared_ptr<Enclave> e = sealed(randomBytes(32));
    auto [h, err] = e->Open();
    if (err || h == nullptr) _exit(1);
    volatile std::uint8_t* p = h->MutableBytes().data();
    p[0] = static_cast<std::uint8_t>(p[0] + 1);
    _exit(0);  // the write went through
  };
  EXPECT_EXIT(child(), testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(PublicTest, ChangedSealedTextGivesNullAndTheProcessGoesOn) {
  const Bytes secret = randomBytes(16);
  Bytes src = secret;
  auto [core, err] = core::NewEnclave(Region(src));
  ASSERT_FALSE(err) << err.message();
  core::SealedText text = *core.ciphertext;
  text.back() ^= 0x80;
  const std::shared_ptr<Enclave> changed =
      HandleAccess::wrap(core::Enclave{std::make_shared<const core::SealedText>(std::move(text))});

  auto [h, openErr] = changed->Open();
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(openErr, ErrDecryptionFailed);
  EXPECT_EQ(core::buffers->size(), baseline);

  auto [good, goodErr] = HandleAccess::wrap(core)->Open();
  ASSERT_FALSE(goodErr) << goodErr.message();
  EXPECT_EQ(bytesOf(good->Bytes()), secret);
  good->Destroy();
}

TEST_F(PublicTest, DestroyEmptiesTheHandleOnce) {
  std::shared_ptr<Enclave> e = sealed(randomBytes(24));
  auto [h, err] = e->Open();
  ASSERT_FALSE(err) << err.message();
  h->Destroy();
  EXPECT_FALSE(h->Alive());
  EXPECT_EQ(h->Size(), 0);
  EXPECT_TRUE(h->Bytes().empty());
  EXPECT_TRUE(h->String().empty());
  EXPECT_EQ(core::buffers->size(), baseline);

  h->Destroy();
  EXPECT_EQ(h->Size(), 0);
  EXPECT_EQ(core::buffers->size(), baseline);
}

// While the test holds the buffer's lock, a release task blocks in `Destroy` and stays visible;
// the drop itself must not wait for it.
TEST_F(PublicTest, DroppedHandleIsDestroyedOnATaskOfItsOwn) {
  std::shared_ptr<Enclave> e = sealed(randomBytes(32));
  auto [h, err] = e->Open();
  ASSERT_FALSE(err) << err.message();
  const std::shared_ptr<core::Buffer> b = coreOf(*h);

  b->lock().Lock();
  std::shared_ptr<LockedBuffer> copy = h;
  h.reset();
  EXPECT_TRUE(releasesQuiet()) << "a release was handed over while the handle was reachable";

  copy.reset();
  EXPECT_TRUE(Eventually(releaseTaken));
  EXPECT_TRUE(b->Alive());
  b->lock().Unlock();

  EXPECT_TRUE(Eventually([&] { return !b->Alive() && core::buffers->size() == baseline; }));
  b->lock().Lock();  // the record's regions were written by the release task
  EXPECT_TRUE(b->Data().empty());
  b->lock().Unlock();
}

TEST_F(PublicTest, HandleDroppedAfterDestroyStartsNoTask) {
  std::shared_ptr<Enclave> e = sealed(randomBytes(32));
  auto [h, err] = e->Open();
  ASSERT_FALSE(err) << err.message();
  h->Destroy();
  const std::shared_ptr<core::Buffer> b = coreOf(*h);

  // A release handed over now would stay queued or busy on the lock, so it cannot have come and
  // gone unseen.
  b->lock().Lock();
  h.reset();
  EXPECT_TRUE(releasesQuiet());
  b->lock().Unlock();
}

// Release threads that idle out give their places back: round after round, more rounds than the
// bound has threads, a handle dropped once every release thread has ended is destroyed by a
// thread started for it.
TEST_F(PublicTest, DropsAreDestroyedRoundAfterRoundOnceTheReleaseThreadsHaveEnded) {
  for (int round = 0; round < kReleaseThreads + 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Eventually([] { return releaseTasks() == 0; }, 10s)) << "idled out";
    {
      auto [h, err] = NewLockedBuffer(32);
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(core::buffers->size(), baseline + 1);
    }
    ASSERT_TRUE(Eventually([this] { return core::buffers->size() == baseline; }, 10s))
        << "the dropped buffer is still listed";
  }
}

// Many threads open one enclave at once and end their handles every way there is: an explicit
// Destroy before the drop, a plain drop, and a drop raced by a Destroy of the core buffer.
TEST_F(PublicTest, ConcurrentOpensAndDrops) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  const Bytes secret = randomBytes(32);
  const std::shared_ptr<const Enclave> e = sealed(secret);
  ASSERT_NE(e, nullptr);

  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        auto [h, err] = e->Open();
        if (err || h == nullptr || bytesOf(h->Bytes()) != secret) {
          failures.fetch_add(1);
          continue;
        }
        switch ((t + i) % 3) {
          case 0:
            h->Destroy();
            h.reset();
            break;
          case 1:
            h.reset();
            break;
          case 2: {
            std::shared_ptr<core::Buffer> b = coreOf(*h);
            h.reset();
            b->Destroy();
            break;
          }
        }
      }
    });
  }
  go.store(true);
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

// A drop storm: 100 000 handles dropped from 8 threads, faster than one thread could destroy
// them. The release threads stay within their bound throughout, and in the end every buffer is
// destroyed and the registry is as it was. Dropped buffers stay mapped and locked until they are
// released, so the makers hold back while `kPending` of them wait: the storm must not reach the
// locked-memory limit (without CAP_IPC_LOCK) or the map count, which end the process by design.
TEST_F(PublicTest, DropStormStaysWithinTheReleaseBound) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12'500;
  constexpr std::size_t kPending = 512;
  std::vector<std::vector<std::shared_ptr<core::Buffer>>> made(kThreads);
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> mostNamed{0};

  // Samples the release threads by name while the storm lasts (a count, not a wait).
  std::thread watcher([&] {
    while (!stop.load()) {
      const int n = releaseTasks();
      if (n > mostNamed.load()) mostNamed.store(n);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      made[t].reserve(kPerThread);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        while (core::buffers->size() > baseline + kPending) std::this_thread::yield();
        auto [h, err] = NewLockedBuffer(1 + (i % 64));
        if (err || h == nullptr) {
          failures.fetch_add(1);
          continue;
        }
        h->MutableBytes()[0] = static_cast<std::uint8_t>(i);
        made[t].push_back(coreOf(*h));
      }  // each handle is dropped here, alive
    });
  }
  go.store(true);
  for (std::thread& w : workers) w.join();
  EXPECT_TRUE(Eventually(releasesQuiet));
  stop.store(true);
  watcher.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(releasePool().stats().peak, kReleaseThreads);
  EXPECT_LE(mostNamed.load(), kReleaseThreads);
  EXPECT_GE(mostNamed.load(), 1) << "no release thread was ever seen";
  std::size_t alive = 0;
  std::size_t total = 0;
  for (const auto& list : made) {
    total += list.size();
    for (const std::shared_ptr<core::Buffer>& b : list) alive += b->Alive();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(alive, 0u);
  EXPECT_EQ(core::buffers->size(), baseline);
}

}  // namespace
}  // namespace orvane
