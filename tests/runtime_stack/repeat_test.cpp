// Dumps repeat with the same result, run from several threads at once, keep up with threads
// born and ending meanwhile, and move to another signal when theirs is taken.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "orvane/buffer.hpp"
#include "orvane_runtime/stack_dump.hpp"
#include "parked.hpp"
#include "support/sanitizer.hpp"

namespace orvane::runtime::stack_test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(StackDump, RepeatsWithSameResult) {
  ParkedThreads();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ParkedThreads();
    const Dump dump = DumpFromHere();
    ExpectCallerFirst(dump);
    ExpectParked(dump);
  }
}

TEST(StackDump, RunsFromSeveralThreadsAtOnce) {
  ParkedThreads();
  constexpr int kDumpers = 4;
  std::vector<std::thread> dumpers;
  for (int d = 0; d < kDumpers; ++d) {
    dumpers.emplace_back([d] {
      const std::string name = "dumper-" + std::to_string(d);
      pthread_setname_np(pthread_self(), name.c_str());
      for (int i = 0; i < 5; ++i) {
        const Dump dump = DumpFromHere();
        ExpectCallerFirst(dump);
        ExpectParked(dump, State::kMayBeRunning);
      }
    });
  }
  for (std::thread& t : dumpers) t.join();
}

TEST(StackDump, KeepsUpWithThreadsBornAndEndingDuringTheDump) {
  ParkedThreads();
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    pthread_setname_np(pthread_self(), "churn");
    for (int i = 0; !stop.load(); ++i) {
      std::thread([] { pthread_setname_np(pthread_self(), "brief"); }).join();
      if (i >= 200) continue;
      // A dropped handle wakes or starts an "orvane-release" thread that destroys its buffer.
      auto [handle, err] = orvane::NewLockedBuffer(32);
      ASSERT_FALSE(err);
    }
  });
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ParkedThreads();
    const Clock::time_point start = Clock::now();
    const Dump dump = DumpFromHere();
    const auto took = Clock::now() - start;
    ExpectCallerFirst(dump);
    ExpectParked(dump);
    EXPECT_LT(took, stack_dump::kDefaultDeadline + std::chrono::seconds(3));
  }
  stop = true;
  churn.join();
}

// Another part of the process takes the dump's signal: the next dump notices, moves to another
// real-time signal, and never runs the other handler.
std::atomic<int> usurperCalls{0};
void usurper(int) { usurperCalls.fetch_add(1); }

int HighestSiginfoHandler() {
  for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0) return sig;
  }
  return 0;
}

TEST(StackDump, MovesToAnotherSignalWhenItsOwnIsTaken) {
  ParkedThreads();
  (void)TakeDump();
  const int first = HighestSiginfoHandler();
  ASSERT_NE(first, 0);
  struct sigaction other {};
  other.sa_handler = usurper;
  sigemptyset(&other.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(first, &other, &saved), 0);

  ParkedThreads();
  const Dump dump = TakeDump();
  ExpectParked(dump);
  // ThreadSanitizer may still hold back a request of the first dump, which then reaches the new
  // handler when its thread wakes: only there can the other handler have run.
  if (!test::kThreadSanitizer) {
    EXPECT_EQ(usurperCalls.load(), 0);
  }
  const int second = HighestSiginfoHandler();
  EXPECT_NE(second, 0);
  EXPECT_LT(second, first);
  ASSERT_EQ(sigaction(first, &saved, nullptr), 0);  // so that repeated runs do not use them all up
}

// A fork while another thread dumps: the fork waits for that dump, and the child, where the
// dumping thread does not exist, dumps its own stack without waiting on its lock.
TEST(StackDump, AForkChildDumpsWhileTheParentWasDumping) {
  std::atomic<bool> stop{false};
  std::atomic<long> dumps{0};
  std::thread dumper([&] {
    std::vector<char> out(1 << 16);
    while (!stop.load()) {
      (void)DumpAllStacks(std::span<char>(out));
      dumps.fetch_add(1);
    }
  });
  while (dumps.load() < 1) std::this_thread::yield();
  for (int f = 0; f < 10; ++f) {
    SCOPED_TRACE(f);
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);  // a child stuck on the lock dies of SIGALRM
      static char out[1 << 16];
      _exit(DumpAllStacks(std::span<char>(out, sizeof out)) > 0 ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  stop.store(true);
  dumper.join();
}

}  // namespace
}  // namespace orvane::runtime::stack_test
