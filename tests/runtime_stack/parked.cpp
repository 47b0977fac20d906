#include "parked.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane_runtime/stack_dump.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"

namespace orvane::runtime {
namespace {

// The functions that park the subjects; their frames must show in the dump.
[[gnu::noinline]] void ParkOnMutex(std::mutex& m) {
  m.lock();  // held by the sleeper for good
  m.unlock();
}

[[gnu::noinline]] void ParkOnCondition(std::mutex& m, std::condition_variable& cv) {
  std::unique_lock<std::mutex> hold(m);
  cv.wait(hold, [] { return false; });
}

[[gnu::noinline]] void ParkInSleep() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Awaits the kernel's word that `tid` sleeps in one of `syscalls`: a thread that is about to
// block cannot say so itself.
void AwaitBlocked(pid_t tid, std::initializer_list<long> syscalls) {
  const bool blocked = test::Eventually(
      [&] {
        if (test::TaskState(tid) != 'S') return false;
        const long nr = test::TaskSyscall(tid);
        return std::find(syscalls.begin(), syscalls.end(), nr) != syscalls.end();
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(blocked) << "thread " << tid << " never blocked";
}

// Starts `fn` on a detached thread named `name` and returns its thread id.
template <typename Fn>
pid_t StartNamed(const char* name, Fn fn) {
  auto started = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> tid = started->get_future();
  std::thread([name, fn, started] {
    pthread_setname_np(pthread_self(), name);
    fn([started] { started->set_value(stack_test::Tid()); });
  }).detach();
  return tid.get();
}

// The parked threads and what they block on. Never destroyed: they outlive every test.
struct Parking : stack_test::Parked {
  std::mutex held;
  std::mutex waitLock;
  std::condition_variable never;
};

struct ParkedCase {
  const char* name;
  pid_t stack_test::Parked::*tid;
  const char* state;
  const char* parkedIn;  // the test's own function, as its frame names it
  const char* blocking;  // the C library function it blocks in
};

// The blocking functions are named as both libc's debug information and its dynamic symbol table
// call them, so that they show in every build, with or without libc's debug symbols.
constexpr ParkedCase kParkedCases[] = {
    {"park-mutex", &stack_test::Parked::mutexTid, "S sleeping: futex wait",
     "in orvane::runtime::(anonymous namespace)::ParkOnMutex(", "pthread_mutex_lock"},
    {"park-cond", &stack_test::Parked::condTid, "S sleeping: futex wait",
     "in orvane::runtime::(anonymous namespace)::ParkOnCondition(", "pthread_cond_wait"},
    {"park-sleep", &stack_test::Parked::sleepTid, "S sleeping: sleep",
     "in orvane::runtime::(anonymous namespace)::ParkInSleep(", "nanosleep"},
};

}  // namespace

namespace stack_test {

pid_t Tid() { return static_cast<pid_t>(gettid()); }

std::string OwnName() {
  std::string name =
      test::ReadText("/proc/self/task/" + std::to_string(Tid()) + "/comm").value_or("");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

Dump TakeDump() {
  std::vector<char> region(kRegion);
  const std::size_t n = DumpAllStacks(region);
  EXPECT_LT(n, kRegion);
  return test::ParseDump(std::string(region.data(), n));
}

Dump TakeDumpWith(const stack_dump::DumpOptions& options) {
  std::vector<char> region(kRegion);
  const std::size_t n = stack_dump::DumpAllStacksWith(region, options);
  EXPECT_LT(n, kRegion);
  return test::ParseDump(std::string(region.data(), n));
}

[[gnu::noinline]] Dump DumpFromHere() {
  Dump dump = TakeDump();
  asm volatile("" ::: "memory");  // keeps this frame out of a tail call
  return dump;
}

void ExpectCallerFirst(const Dump& dump) {
  ASSERT_FALSE(dump.entries.empty());
  const DumpEntry& first = dump.entries.front();
  EXPECT_EQ(first.tid, Tid());
  EXPECT_EQ(first.name, OwnName());
  EXPECT_EQ(first.state, "R running");
  ASSERT_FALSE(first.body.empty());
  EXPECT_TRUE(first.body[0].starts_with("  #0  0x")) << first.body[0];
  EXPECT_NE(first.body[0].find("orvane::runtime::DumpAllStacks"), std::string::npos)
      << first.body[0];
  EXPECT_TRUE(first.HasFrame("DumpFromHere")) << dump.text;
}

const Parked& ParkedThreads() {
  static const Parking* const parked = [] {
    auto* p = new Parking;
    p->sleepTid = StartNamed("park-sleep", [p](auto ready) {
      p->held.lock();
      ready();
      ParkInSleep();
    });
    p->mutexTid = StartNamed("park-mutex", [p](auto ready) {
      ready();
      ParkOnMutex(p->held);
    });
    p->condTid = StartNamed("park-cond", [p](auto ready) {
      ready();
      ParkOnCondition(p->waitLock, p->never);
    });
    return p;
  }();
  AwaitBlocked(parked->sleepTid, {SYS_nanosleep, SYS_clock_nanosleep});
  AwaitBlocked(parked->mutexTid, {SYS_futex});
  AwaitBlocked(parked->condTid, {SYS_futex});
  return *parked;
}

void ExpectParked(const Dump& dump, State check) {
  static const Parked& parked = ParkedThreads();
  for (const ParkedCase& c : kParkedCases) {
    SCOPED_TRACE(c.name);
    const DumpEntry* e = dump.Find(parked.*c.tid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, c.name);
    if (check == State::kExact || e->state != "R running") {
      EXPECT_EQ(e->state, c.state);
    }
    if (e->HeldBackBySanitizer()) continue;
    EXPECT_TRUE(e->HasFrame(c.blocking)) << dump.text;
    const std::string* own = e->FrameWith(c.parkedIn);
    ASSERT_NE(own, nullptr) << dump.text;
    EXPECT_NE(own->find("parked.cpp:"), std::string::npos) << *own;
  }
}

}  // namespace stack_test
}  // namespace orvane::runtime
