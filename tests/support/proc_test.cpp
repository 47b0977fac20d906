// The /proc reader that the memory tests rely on, against mappings made here by hand.
#include "support/proc.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace {

using orvane::test::Mapping;
using orvane::test::MapRange;

// Four pages are shaped into readable and writable, no access, left out of dumps, and a hole;
// ranges over them are then compared with that layout.
TEST(ProcMapRange, ReportsPermissionsFlagsAndGaps) {
  const auto p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* m = static_cast<std::uint8_t*>(
      mmap(nullptr, 4 * p, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(m, MAP_FAILED);
  ASSERT_EQ(mprotect(m + p, p, PROT_NONE), 0);
  ASSERT_EQ(madvise(m + 2 * p, p, MADV_DONTDUMP), 0);
  ASSERT_EQ(munmap(m + 3 * p, p), 0);

  auto none = MapRange(m + p, p);
  ASSERT_TRUE(none.complete) << none.describe();
  // Exactly one area: the kernel merges only neighbours with equal attributes, and the pages on
  // both sides are readable and writable.
  ASSERT_EQ(none.areas.size(), 1u);
  EXPECT_EQ(none.areas[0].perms, "---p");
  EXPECT_TRUE(none.areas[0].noAccess());
  EXPECT_FALSE(none.areas[0].dontDump());

  auto rw = MapRange(m + 2 * p, p);
  EXPECT_TRUE(rw.all([](const Mapping& a) { return a.readable() && a.writable() && a.dontDump(); }))
      << rw.describe();

  auto span = MapRange(m, 3 * p);  // three areas: rw-p, ---p, rw-p with dd
  EXPECT_TRUE(span.complete) << span.describe();
  EXPECT_EQ(span.areas.size(), 3u) << span.describe();
  EXPECT_FALSE(span.all([](const Mapping& a) { return a.writable(); }));

  // Page 2 is mapped and page 3 is not: an area is found, but coverage ends at m + 3p, short of m
  // + 4p.
  auto partial = MapRange(m + 2 * p, 2 * p);
  EXPECT_FALSE(partial.complete) << partial.describe();
  EXPECT_FALSE(partial.unmapped());
  auto gone = MapRange(m + 3 * p, p);
  EXPECT_TRUE(gone.unmapped()) << gone.describe();
  // The predicate accepts anything, so the false comes from `complete` alone.
  EXPECT_FALSE(gone.all([](const Mapping&) { return true; }));

  ASSERT_EQ(munmap(m, 3 * p), 0);
}

TEST(ProcMemory, PeekAndPokeIgnoreProtection) {
  const auto p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* m = static_cast<std::uint8_t*>(
      mmap(nullptr, p, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(m, MAP_FAILED);
  std::memset(m, 0x2b, p);
  ASSERT_EQ(mprotect(m, p, PROT_NONE), 0);
  auto bytes = orvane::test::PeekMemory(m + p - 4, 4);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(4, 0x2b));
  const std::vector<std::uint8_t> one = {0x99};
  // The page has no access at this point, so a plain store would fault; the write through
  // /proc/self/mem goes ahead.
  ASSERT_TRUE(orvane::test::PokeMemory(m + 7, one));
  // Read access comes back only after the write, so that the checks below can load the bytes
  // directly.
  ASSERT_EQ(mprotect(m, p, PROT_READ), 0);
  EXPECT_EQ(m[7], 0x99);
  EXPECT_EQ(m[6], 0x2b);
  ASSERT_EQ(munmap(m, p), 0);
  // From here `m` serves only as an address: its page is unmapped, so both calls are refused.
  EXPECT_FALSE(orvane::test::PeekMemory(m, 1).has_value());
  EXPECT_FALSE(orvane::test::PokeMemory(m, one));
}

TEST(ProcStatus, ReadsKilobyteFields) {
  auto size = orvane::test::StatusKb("VmSize");
  ASSERT_TRUE(size.has_value());
  EXPECT_GT(*size, 0u);
  EXPECT_FALSE(orvane::test::StatusKb("NoSuchField").has_value());
}

// A thread with a name of spaces and parentheses, asleep on a condition variable, and this one.
TEST(ProcTasks, ListsThreadsWithTheirNamesAndStates) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<pid_t> tid{0};
  std::thread sleeper([&] {
    pthread_setname_np(pthread_self(), "a (b) c");
    // Published after the name is set, so a nonzero `tid` means that the naming call has already
    // been made.
    tid.store(static_cast<pid_t>(gettid()));
    std::unique_lock<std::mutex> hold(mu);
    cv.wait(hold, [&] { return stop; });
  });
  const auto find = [](pid_t id) -> std::optional<orvane::test::Task> {
    for (const orvane::test::Task& t : orvane::test::Tasks()) {
      if (t.tid == id) return t;
    }
    return std::nullopt;
  };
  // The sleeper may not have started or reached its wait yet, so its state is polled; while `tid`
  // is still 0 there is nothing to look up.
  EXPECT_TRUE(orvane::test::Eventually([&] {
    const auto t = tid.load() == 0 ? std::nullopt : find(tid.load());
    return t && t->name == "a (b) c" && t->state == 'S';
  }));
  EXPECT_EQ(orvane::test::TaskState(tid.load()), 'S');
  // A wait on a condition variable sleeps in the futex system call.
  EXPECT_EQ(orvane::test::TaskSyscall(tid.load()), SYS_futex);
  const auto self = find(static_cast<pid_t>(gettid()));
  ASSERT_TRUE(self.has_value());
  // A thread that reads its own stat is running while it does so.
  EXPECT_EQ(self->state, 'R');
  EXPECT_EQ(orvane::test::TasksNamed("a (b) c"), 1);
  {
    // Setting `stop` under the mutex keeps the change from falling between the sleeper's test of
    // the predicate and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> hold(mu);
    stop = true;
  }
  cv.notify_all();
  sleeper.join();
  // A joined thread may stay listed for a moment: the kernel wakes the joiner before it reaps.
  EXPECT_TRUE(orvane::test::Eventually([] { return orvane::test::TasksNamed("a (b) c") == 0; }));
  EXPECT_FALSE(orvane::test::ReadText("/proc/self/no-such-file").has_value());
}

}  // namespace
