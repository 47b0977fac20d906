// Library tasks: their name is in place when StartTask returns, and they start with the
// process's signals blocked but the faults and the real-time signals as their starter has them.
#include "base/task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <future>
#include <string>

#include "base/system.hpp"
#include "support/proc.hpp"

namespace orvane::base {
namespace {

bool threadNamed(const std::string& want) { return test::TasksNamed(want) > 0; }

sigset_t currentMask() {
  sigset_t mask;
  EXPECT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  return mask;
}

// Restores the test thread's mask at the end of a test.
struct MaskGuard {
  sigset_t saved = currentMask();
  ~MaskGuard() { (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
};

TEST(StartTask, BlocksTheProcessSignalsAndKeepsFaultsAndRealTimeSignalsAsTheStarterHasThem) {
  MaskGuard guard;
  // The starter blocks one real-time signal and leaves another open; the task must see the same.
  const int rtBlocked = SIGRTMIN + 3;
  const int rtOpen = SIGRTMIN + 4;
  sigset_t add;
  sigemptyset(&add);
  sigaddset(&add, rtBlocked);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &add, nullptr), 0);
  sigset_t open;
  sigemptyset(&open);
  for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGBUS, rtOpen}) sigaddset(&open, sig);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &open, nullptr), 0);
  const sigset_t before = currentMask();

  std::promise<sigset_t> seen;
  ASSERT_FALSE(StartTask("orvane-mask", [&seen] { seen.set_value(currentMask()); }));
  const sigset_t task = seen.get_future().get();

  struct Case {
    const char* what;
    int sig;
    bool blocked;
  } const kCases[] = {
      {"SIGINT", SIGINT, true},        {"SIGTERM", SIGTERM, true},  {"SIGHUP", SIGHUP, true},
      {"SIGQUIT", SIGQUIT, true},      {"SIGUSR1", SIGUSR1, true},  {"SIGUSR2", SIGUSR2, true},
      {"SIGPIPE", SIGPIPE, true},      {"SIGALRM", SIGALRM, true},  {"SIGCHLD", SIGCHLD, true},
      {"SIGSEGV", SIGSEGV, false},     {"SIGBUS", SIGBUS, false},   {"SIGFPE", SIGFPE, false},
      {"SIGILL", SIGILL, false},       {"SIGTRAP", SIGTRAP, false}, {"SIGSYS", SIGSYS, false},
      {"rt blocked", rtBlocked, true}, {"rt open", rtOpen, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sigismember(&task, c.sig) == 1, c.blocked);
  }
  // The starter's own mask is as it was.
  const sigset_t after = currentMask();
  for (int sig = 1; sig < SIGRTMAX; ++sig) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
  }
}

TEST(StartTask, TheNameIsInPlaceWhenItReturns) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> ended;
  ASSERT_FALSE(StartTask("orvane-named-task-long", [gate, &ended] {
    gate.wait();
    ended.set_value();
  }));
  // Looked at once, without waiting: the starter names the thread before returning.
  EXPECT_TRUE(threadNamed("orvane-named-ta"));
  release.set_value();
  ended.get_future().wait();
}

TEST(StartThread, InheritKeepsTheStartersMask) {
  MaskGuard guard;
  sigset_t open;
  sigemptyset(&open);
  sigaddset(&open, SIGINT);
  sigaddset(&open, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &open, nullptr), 0);
  std::promise<sigset_t> seen;
  ASSERT_EQ(
      StartThread(
          "base-inherit", [&seen] { seen.set_value(currentMask()); }, ThreadSignals::kInherit),
      0);
  const sigset_t task = seen.get_future().get();
  EXPECT_EQ(sigismember(&task, SIGINT), 0);
  EXPECT_EQ(sigismember(&task, SIGTERM), 0);
}

}  // namespace
}  // namespace orvane::base
