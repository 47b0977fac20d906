// Threads whose stacks cannot be taken: one that exits before it is signalled, one that blocks
// the signal after its mask was read (labelled at its deadline, its late answer ignored), and
// one whose mask stays shut (labelled without a signal).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "parked.hpp"
#include "support/sanitizer.hpp"

namespace orvane::runtime::stack_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A thread that waits for its orders; each order is acknowledged once carried out.
class Subject {
 public:
  explicit Subject(const char* name) {
    thread_ = std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      Run();
    });
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return tid_ != 0; });
  }
  ~Subject() {
    Order(kExit);
    if (thread_.joinable()) thread_.join();
  }

  pid_t tid() const { return tid_; }

  enum Step { kWait, kBlockSignals, kUnblockSignals, kExit };

  // Has the thread carry out `step` and waits until it has (for kExit: until it is joined).
  void Order(Step step) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (done_ == kExit) return;
      order_ = step;
      changed_.notify_all();
      changed_.wait(hold, [this, step] { return done_ == step; });
    }
    if (step == kExit) thread_.join();
  }

 private:
  [[gnu::noinline]] void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    tid_ = Tid();
    changed_.notify_all();
    sigset_t saved;
    for (;;) {
      changed_.wait(hold, [this] { return order_ != done_; });
      if (order_ == kBlockSignals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
      } else if (order_ == kUnblockSignals) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);  // the withdrawn request arrives now
      }
      done_ = order_;
      changed_.notify_all();
      if (done_ == kExit) return;
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  Step order_ = kWait;  // guarded by lock_
  Step done_ = kWait;   // guarded by lock_
  pid_t tid_ = 0;       // guarded by lock_
  std::thread thread_;
};

TEST(StackDump, ThreadThatExitsBeforeItIsSignalledIsLabelledWithoutWaiting) {
  Subject leaver("leaver");
  const pid_t tid = leaver.tid();
  (void)TakeDump();  // loads the symbols, so that the timed dump measures the capture
  stack_dump::DumpOptions options;
  options.deadline = 5s;
  options.beforeSignals = [&] { leaver.Order(Subject::kExit); };
  const Clock::time_point start = Clock::now();
  const Dump dump = TakeDumpWith(options);
  const auto took = Clock::now() - start;

  const DumpEntry* e = dump.Find(tid);
  ASSERT_NE(e, nullptr) << dump.text;
  EXPECT_EQ(e->name, "leaver");
  EXPECT_TRUE(e->Labelled("thread exited before its stack could be taken>")) << dump.text;
  // Under ThreadSanitizer another blocked thread of the process may use up the whole deadline.
  EXPECT_LT(took, test::kThreadSanitizer ? options.deadline + 3s : 2s);
}

TEST(StackDump, ThreadThatDoesNotAnswerIsLabelledAtItsDeadlineAndItsLateAnswerIgnored) {
  Subject mute("mute");
  const pid_t tid = mute.tid();
  (void)TakeDump();
  stack_dump::DumpOptions options;
  options.deadline = 300ms;
  // Its signal mask was read open; it blocks every signal before the request reaches it.
  options.beforeSignals = [&] { mute.Order(Subject::kBlockSignals); };
  const Clock::time_point start = Clock::now();
  const Dump dump = TakeDumpWith(options);
  const auto took = Clock::now() - start;

  const DumpEntry* e = dump.Find(tid);
  ASSERT_NE(e, nullptr) << dump.text;
  EXPECT_EQ(e->name, "mute");
  EXPECT_TRUE(e->Labelled("thread did not answer within 300 ms")) << dump.text;
  EXPECT_GE(took, options.deadline);
  EXPECT_LT(took, options.deadline + 3s);

  // The withdrawn request is delivered when the mask opens, and changes nothing.
  mute.Order(Subject::kUnblockSignals);
  const Dump later = TakeDump();
  const DumpEntry* again = later.Find(tid);
  ASSERT_NE(again, nullptr) << later.text;
  if (!again->HeldBackBySanitizer()) {
    EXPECT_TRUE(again->HasFrame("Subject::Run")) << later.text;
  }

  // While the mask stays shut the dump says so, and does not signal.
  mute.Order(Subject::kBlockSignals);
  const Dump shut = TakeDump();
  const DumpEntry* blocked = shut.Find(tid);
  ASSERT_NE(blocked, nullptr) << shut.text;
  EXPECT_TRUE(blocked->Labelled("thread blocks signal ")) << shut.text;
  mute.Order(Subject::kUnblockSignals);
}

}  // namespace
}  // namespace orvane::runtime::stack_test
