// Cancellation, bounded queues and the fair choice between two ready events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "orvane_runtime/context.hpp"
#include "orvane_runtime/queue.hpp"
#include "orvane_runtime/select.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

// Drives contexts, bounded queues and the chooser calls together, with helper threads where a call
// has to block. A test pairs Receive on a queue with DoneNotice on a context and reads the result
// as the position of the winning argument: 0 or 1, or -1 from TryFirstOf when neither is ready.
// Where cancel() is meant to end the context, the timeout is kForever, so the deadline cannot be
// the cause; the two tests with short timeouts never call cancel.
constexpr auto kForever = std::chrono::hours(24);

TEST(RuntimeContext, EndsAtItsDeadlineWithoutCancel) {
  auto [ctx, cancel] = WithTimeout(300ms);
  EXPECT_FALSE(ctx->Done());
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
  EXPECT_GE(Clock::now(), ctx->deadline());
}

TEST(RuntimeContext, CancelWakesEveryKindOfWaiter) {
  auto [ctx, cancel] = WithTimeout(kForever);
  Queue<int> q(1);
  std::atomic<int> woken{0};
  // -2 is no possible result, so an unset value cannot pass. A plain int is enough because it is
  // read only after the selector is joined.
  int firstOf = -2;
  std::thread waiter([&, c = ctx] {
    c->Wait();
    ++woken;
  });
  std::thread selector([&, c = ctx] {
    int v = 0;
    firstOf = FirstOf(Receive<int>(q, &v), DoneNotice(*c));
    ++woken;
  });
  // Either thread may not have begun waiting yet; one that arrives after the cancel must return
  // too.
  EXPECT_FALSE(ctx->Done());
  cancel();
  cancel();  // a second cancel does nothing
  waiter.join();
  selector.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(firstOf, 1);
  EXPECT_TRUE(ctx->Done());
}

TEST(RuntimeQueue, KeepsOrderAndRefusesBeyondCapacity) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.Size(), 2u);
  int v = 0;
  ASSERT_TRUE(q.TryTake(&v));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_FALSE(q.TryTake(&v));
}

TEST(RuntimeQueue, PutWaitsForRoomAndTakeForAValue) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPut(1));
  std::atomic<bool> put{false};
  std::thread producer([&] {
    q.Put(2);  // blocks until the consumer makes room
    put = true;
  });
  // 1 was queued before the producer existed, so it comes out first whether or not Put(2) has
  // blocked yet.
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
  producer.join();
  EXPECT_TRUE(put);

  std::thread late([&] { q.Put(3); });
  EXPECT_EQ(q.Take(), 3);  // waits for the value
  late.join();
}

TEST(RuntimeFirstOf, TakesTheOnlyReadyEvent) {
  auto [ctx, cancel] = WithTimeout(kForever);
  Queue<int> q(1);
  int v = 0;
  EXPECT_EQ(TryFirstOf(Receive<int>(q, &v), DoneNotice(*ctx)), -1);  // neither: no wait

  ASSERT_TRUE(q.TryPut(7));
  EXPECT_EQ(FirstOf(Receive<int>(q, &v), DoneNotice(*ctx)), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(q.Size(), 0u);

  cancel();
  EXPECT_EQ(FirstOf(Receive<int>(q, &v), DoneNotice(*ctx)), 1);
  // With the arguments swapped, the same ended context yields 0: the result follows position, not
  // the kind of event.
  EXPECT_EQ(TryFirstOf(DoneNotice(*ctx), Receive<int>(q, &v)), 0);
}

TEST(RuntimeFirstOf, WakesAtTheDeadline) {
  auto [ctx, cancel] = WithTimeout(200ms);
  Queue<int> q(1);
  int v = 0;
  EXPECT_EQ(FirstOf(Receive<int>(q, &v), DoneNotice(*ctx)), 1);
  EXPECT_GE(Clock::now(), ctx->deadline());
}

// Both ready at the moment of choosing: each side must win about half the time, and the loser
// must be left as it was (the value stays on the queue when the end of the context wins).
TEST(RuntimeFirstOf, TiesAreBrokenFairly) {
  constexpr int kTies = 2000;
  auto [ctx, cancel] = WithTimeout(kForever);
  cancel();
  Queue<int> q(1);
  int wins[2] = {0, 0};
  int tryWins[2] = {0, 0};
  for (int i = 0; i < kTies; ++i) {
    (void)q.TryPut(i);
    // The loop never queues -1, so a v still at -1 proves the losing receive wrote nothing.
    int v = -1;
    const int got = FirstOf(Receive<int>(q, &v), DoneNotice(*ctx));
    ASSERT_TRUE(got == 0 || got == 1);
    ++wins[got];
    if (got == 0) {
      EXPECT_EQ(v, i);
      EXPECT_EQ(q.Size(), 0u);
    } else {
      EXPECT_EQ(v, -1);
      EXPECT_EQ(q.Size(), 1u);
      // Empties the single slot, or the next TryPut would be refused.
      ASSERT_TRUE(q.TryTake(&v));
    }
    (void)q.TryPut(i);
    const int look = TryFirstOf(Receive<int>(q, &v), DoneNotice(*ctx));
    ASSERT_TRUE(look == 0 || look == 1);
    ++tryWins[look];
    (void)q.TryTake(&v);
  }
  for (int side = 0; side < 2; ++side) {
    // The floor is 600 of 2000 where a fair choice expects 1000, with a standard deviation near
    // 22, so chance alone will not fail it.
    EXPECT_GE(wins[side], kTies * 3 / 10) << "FirstOf side " << side;
    EXPECT_GE(tryWins[side], kTies * 3 / 10) << "TryFirstOf side " << side;
  }
}

// Many choosers and producers at once: every value is taken exactly once.
TEST(RuntimeFirstOf, NoValueIsLostOrTakenTwiceUnderContention) {
  constexpr int kChoosers = 4;
  constexpr int kPerProducer = 2000;
  auto [ctx, cancel] = WithTimeout(kForever);
  Queue<int> q(1);
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> choosers;
  for (int c = 0; c < kChoosers; ++c) {
    choosers.emplace_back([&, c2 = ctx] {
      for (;;) {
        int v = 0;
        if (FirstOf(Receive<int>(q, &v), DoneNotice(*c2)) == 1) return;
        sum += v;
        ++taken;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) q.Put(i);
    });
  }
  for (auto& t : producers) t.join();
  // The last values may still be queued after the producers end, and cancelling now could let the
  // context win over them. The time limit turns a lost value into a failed count instead of a
  // hang.
  const auto deadline = Clock::now() + 60s;
  while (taken.load() < 2 * kPerProducer && Clock::now() < deadline) std::this_thread::yield();
  cancel();
  for (auto& t : choosers) t.join();
  EXPECT_EQ(taken.load(), 2 * kPerProducer);
  // Two runs of 1 to 2000 add up to 4002000; the sum catches one value lost and another doubled,
  // which the count would miss.
  EXPECT_EQ(sum.load(), 2L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace orvane::runtime
