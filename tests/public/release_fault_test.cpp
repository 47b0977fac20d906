// The release pool when threads are scarce: at its bound, when the system refuses a new thread
// while others exist, and when it refuses the first one. The binary is linked with
// --wrap=pthread_create, so that the library's thread starts can be refused on demand.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/registry.hpp"
#include "handles/handles.hpp"
#include "handles/release.hpp"
#include "orvane/buffer.hpp"
#include "support/wait.hpp"

namespace {

std::atomic<bool> refuseThreads{false};
std::atomic<int> threadStarts{0};
std::atomic<int> refusedStarts{0};

}  // namespace

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The library's own thread starts (the test's std::threads start inside libstdc++ and are not
// rerouted here).
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
  threadStarts.fetch_add(1);
  if (refuseThreads.load()) {
    refusedStarts.fetch_add(1);
    return EAGAIN;
  }
  return __real_pthread_create(thread, attr, start, arg);
}

namespace orvane {
namespace {

struct Held {
  std::shared_ptr<LockedBuffer> handle;
  std::shared_ptr<core::Buffer> buffer;
};

// The test takes and gives up buffer locks across calls, out of the analysis's sight.
void hold(core::Buffer& b) ORVANE_NO_THREAD_SAFETY_ANALYSIS { b.lock().Lock(); }
void letGo(core::Buffer& b) ORVANE_NO_THREAD_SAFETY_ANALYSIS { b.lock().Unlock(); }

// A live handle whose buffer's lock the test holds: its release, once dropped, blocks a release
// thread until the test lets go.
Held heldHandle() {
  auto [h, err] = NewLockedBuffer(32);
  if (err) ADD_FAILURE() << err.message();
  Held held{h, HandleAccess::buffer(*h)};
  hold(*held.buffer);
  return held;
}

class ReleasePoolTest : public testing::Test {
 protected:
  void SetUp() override {
    // Idle threads of an earlier test would take the work; they end after kReleaseIdle.
    ASSERT_TRUE(test::Eventually([] { return releasePool().stats().threads == 0; }));
    baseline = core::buffers->size();
  }
  void TearDown() override {
    refuseThreads.store(false);
    EXPECT_TRUE(test::Eventually([this] { return core::buffers->size() == baseline; }));
  }
  std::size_t baseline = 0;
};

// At the bound, further drops wait for the threads there are; no further start is tried. A
// thread waiting out its batch's delay is idle and takes the next drops itself, so each of the
// first drops waits until the threads there are have begun (and are stuck in) their destroys.
TEST_F(ReleasePoolTest, AtTheBoundDropsQueue) {
  std::vector<Held> held;
  for (int i = 0; i < kReleaseThreads + 3; ++i) held.push_back(heldHandle());
  const int startsBefore = threadStarts.load();
  for (int i = 0; i < kReleaseThreads; ++i) {
    held[static_cast<std::size_t>(i)].handle.reset();
    ASSERT_TRUE(test::Eventually([i] {
      const ReleasePool::Stats s = releasePool().stats();
      return s.threads == i + 1 && s.idle == 0 && s.queued == 0;
    }));
  }
  for (std::size_t i = kReleaseThreads; i < held.size(); ++i) held[i].handle.reset();
  ASSERT_TRUE(test::Eventually([] {
    const ReleasePool::Stats s = releasePool().stats();
    return s.threads == kReleaseThreads && s.idle == 0 && s.queued == 3;
  }));
  EXPECT_EQ(threadStarts.load() - startsBefore, kReleaseThreads);
  EXPECT_LE(releasePool().stats().peak, kReleaseThreads);
  for (Held& h : held) letGo(*h.buffer);
  EXPECT_TRUE(test::Eventually([&] {
    for (const Held& h : held) {
      if (h.buffer->Alive()) return false;
    }
    return true;
  }));
}

// A refused start, with a release thread still there, leaves the work queued for that thread.
TEST_F(ReleasePoolTest, ARefusedStartQueuesBehindTheThreadThereIs) {
  Held first = heldHandle();
  first.handle.reset();
  ASSERT_TRUE(test::Eventually([] {
    const ReleasePool::Stats s = releasePool().stats();
    return s.threads == 1 && s.idle == 0 && s.queued == 0;
  }));

  refuseThreads.store(true);
  const int refusedBefore = refusedStarts.load();
  std::vector<std::shared_ptr<core::Buffer>> later;
  for (int i = 0; i < 3; ++i) {
    auto [h, err] = NewLockedBuffer(64);
    ASSERT_FALSE(err);
    later.push_back(HandleAccess::buffer(*h));
  }  // dropped alive: each drop tries a start, is refused and queues
  EXPECT_EQ(refusedStarts.load() - refusedBefore, 3);
  const ReleasePool::Stats s = releasePool().stats();
  EXPECT_EQ(s.threads, 1);
  EXPECT_EQ(s.queued, 3u);

  letGo(*first.buffer);
  EXPECT_TRUE(test::Eventually([&] {
    for (const auto& b : later) {
      if (b->Alive()) return false;
    }
    return !first.buffer->Alive();
  }));
}

// With no release thread at all, a drop whose start is refused would leave its buffer to nobody:
// the process ends, purged, with the start's failure.
TEST(ReleasePoolDeathTest, NoThreadAndNoneCanStartEndsTheProcess) {
  const auto child = [] {
    if (!test::Eventually([] { return releasePool().stats().threads == 0; })) _exit(1);
    auto [h, err] = NewLockedBuffer(32);
    if (err) _exit(1);
    refuseThreads.store(true);
    h.reset();
    _exit(0);  // the drop returned
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(2),
              "<orvane> could not start task \"orvane-release\" \\[Err: resource temporarily "
              "unavailable\\]");
}

}  // namespace
}  // namespace orvane
