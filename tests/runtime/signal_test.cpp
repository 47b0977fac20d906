// Delivery of signals to a capacity-1 queue through the process-wide handler.
#include "orvane_runtime/signal.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeSignalQueue, HoldsOneSignalAndDropsTheRest) {
  SignalQueue q;
  EXPECT_EQ(q.TryTake(), 0);
  EXPECT_TRUE(q.Post(SIGINT));
  EXPECT_FALSE(q.Post(SIGTERM));
  EXPECT_EQ(q.TryTake(), SIGINT);
  EXPECT_EQ(q.TryTake(), 0);
  EXPECT_TRUE(q.Post(SIGTERM));
  EXPECT_EQ(q.Take(), SIGTERM);
}

TEST(RuntimeNotifySignals, RefusesSignalsThatCannotBeCaught) {
  static SignalQueue q;
  EXPECT_EQ(NotifySignals(&q, {SIGKILL}), EINVAL);
  EXPECT_EQ(NotifySignals(&q, {SIGINT, SIGSTOP}), EINVAL);
  EXPECT_EQ(NotifySignals(&q, {0}), EINVAL);
}

// raise() runs the handler on this thread before it returns, so the queue's state is known.
TEST(RuntimeNotifySignals, ThreadDirectedSignalsFillTheQueueOnce) {
  static SignalQueue q;
  ASSERT_EQ(NotifySignals(&q, {SIGINT, SIGTERM}), 0);
  errno = 1234;
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(errno, 1234) << "the handler must keep errno";
  ASSERT_EQ(raise(SIGTERM), 0);  // full: dropped
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(q.TryTake(), SIGINT);
  EXPECT_EQ(q.TryTake(), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(q.TryTake(), SIGTERM);
}

TEST(RuntimeNotifySignals, EveryRegisteredQueueReceives) {
  static SignalQueue both, termOnly;
  ASSERT_EQ(NotifySignals(&both, {SIGINT, SIGTERM}), 0);
  ASSERT_EQ(NotifySignals(&termOnly, {SIGTERM}), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(both.TryTake(), SIGINT);
  EXPECT_EQ(termOnly.TryTake(), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(both.TryTake(), SIGTERM);
  EXPECT_EQ(termOnly.TryTake(), SIGTERM);
}

// Process-directed signals may land on any thread, including ones that existed before the
// registration (the library's own threads exist before main); none of them may end the process.
TEST(RuntimeNotifySignals, ProcessDirectedSignalsNeverEndTheProcess) {
  std::atomic<bool> stop{false};
  std::thread earlier([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  static SignalQueue q;
  ASSERT_EQ(NotifySignals(&q, {SIGINT, SIGTERM}), 0);

  std::atomic<int> got{0};
  std::thread taker([&] { got = q.Take(); });
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  taker.join();  // Take wakes for a signal handled on whichever thread
  EXPECT_EQ(got.load(), SIGTERM);

  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(kill(getpid(), (i % 2) ? SIGINT : SIGTERM), 0);
  }
  stop = true;
  earlier.join();
  // Still here; at most one of the 200 is held.
  const int held = q.TryTake();
  EXPECT_TRUE(held == 0 || held == SIGINT || held == SIGTERM) << held;
  EXPECT_EQ(q.TryTake(), 0);
}

}  // namespace
}  // namespace orvane::runtime
