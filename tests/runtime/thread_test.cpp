// Named threads, sleeping through signals, and the pool of reused threads.
#include "orvane_runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace orvane::runtime {
namespace {

using test::Eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks thread naming, sleeping and pooling by what the running threads leave behind: a name, a
// measured time, a counter. StartThread and TaskPool::Run hand back a status and nothing to join,
// so the tests poll shared state with Eventually. A Gate holds a pooled task in place until the
// test opens it, which fixes how many threads are busy at each check.
std::string currentName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A latch the tests release by hand.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    // The predicate lets Wait return at once when Open came first, and ignores spurious wakeups.
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RuntimeStartThread, NamesTheThreadAndCutsLongNames) {
  // Linux keeps 15 characters and a terminator, and pthread_setname_np rejects longer names
  // instead of cutting them, so the 26-character case must arrive as its first 15.
  struct Case {
    const char* name;
    const char* seen;
  } const kCases[] = {
      {"poc-worker-7", "poc-worker-7"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string seen;
    ASSERT_EQ(StartThread(c.name,
                          [&] {
                            std::lock_guard<std::mutex> l(mu);
                            seen = currentName();
                          }),
              0);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return !seen.empty();
    }));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen, c.seen);
  }
  SetThreadName("renamed-main");
  EXPECT_EQ(currentName(), "renamed-main");
}

// Must be a real handler: the default action would end the process, and an ignored signal would
// not interrupt the sleep.
void onUsr1(int) {}

// The stack dump interrupts every thread with a signal; a sleep must not end early because of it.
TEST(RuntimeSleepFor, IsNotCutShortBySignals) {
  struct sigaction sa = {};
  sa.sa_handler = onUsr1;  // no SA_RESTART: the worst case for a sleeping call
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

  std::atomic<bool> done{false};
  Clock::duration slept{};
  std::thread sleeper([&] {
    const auto start = Clock::now();
    SleepFor(300ms);
    slept = Clock::now() - start;
    done = true;
  });
  const pthread_t target = sleeper.native_handle();
  int sent = 0;
  // The sleeper may finish between this check and the pthread_kill, but its handle stays valid
  // because the join comes only after the loop.
  while (!done) {
    pthread_kill(target, SIGUSR1);
    ++sent;
    std::this_thread::sleep_for(5ms);
  }
  sleeper.join();
  EXPECT_GE(slept, 300ms) << "after " << sent << " signals";
}

TEST(RuntimeTaskPool, ABlockedTaskDelaysNoOtherAndIdleThreadsAreReused) {
  TaskPool pool("pool-test");
  Gate gate;
  std::atomic<bool> blockedRan{false}, otherRan{false};
  std::mutex mu;
  std::string name;
  ASSERT_EQ(pool.Run([&] {
    blockedRan = true;
    gate.Wait();
  }),
            0);
  // The first task must be holding its thread before the second is queued, or the count of two
  // below would prove nothing.
  ASSERT_TRUE(Eventually([&] { return blockedRan.load(); }));
  ASSERT_EQ(pool.Run([&] {
    std::lock_guard<std::mutex> l(mu);
    name = currentName();
    otherRan = true;
  }),
            0);
  ASSERT_TRUE(Eventually([&] { return otherRan.load(); })) << "the second task waited";
  EXPECT_EQ(pool.Threads(), 2u);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(name, "pool-test");
  }

  gate.Open();
  // A task's end comes before its thread counts as idle; running more tasks too early could start
  // a third thread.
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 2; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pool.Run([&] { ++ran; }), 0);
  ASSERT_TRUE(Eventually([&] { return ran.load() == 2; }));
  EXPECT_EQ(pool.Threads(), 2u) << "idle threads must be reused";
}

// The pool may go away while its tasks still run.
TEST(RuntimeTaskPool, TasksOutliveThePool) {
  // Shared ownership, copied into the task, keeps the gate and the flag alive however long it
  // runs.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    TaskPool pool("pool-test");
    ASSERT_EQ(pool.Run([gate, finished] {
      gate->Wait();
      *finished = true;
    }),
              0);
  }
  // Opened only after the pool is destroyed, so a destructor that waited for its tasks would hang
  // here.
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return finished->load(); }));
}

}  // namespace
}  // namespace orvane::runtime
