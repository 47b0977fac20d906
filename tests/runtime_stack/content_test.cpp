// What one dump shows: threads parked in a mutex, a condition variable and a sleep are named,
// their kernel states and blocking frames shown; the library's rekey thread is there; the
// caller comes first; every live thread is listed once.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "orvane_runtime/stack_dump.hpp"
#include "parked.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"

namespace orvane::runtime::stack_test {
namespace {

std::set<pid_t> TaskIds() {
  std::set<pid_t> tids;
  for (const test::Task& t : test::Tasks()) tids.insert(t.tid);
  return tids;
}

TEST(StackDump, NamesBlockedThreadsWithTheirStatesAndBlockingFrames) {
  ParkedThreads();
  ExpectParked(TakeDump());
}

// True once the key coffer's rekey thread sleeps between two rekeys: right after start-up on a
// busy machine it may not have run at all yet, and a thread being born blocks every signal.
bool RekeyThreadSleeps() {
  for (const test::Task& t : test::Tasks()) {
    if (t.name == "orvane-rekey") return t.state == 'S';
  }
  return false;
}

TEST(StackDump, ShowsTheLibraryRekeyThread) {
  ASSERT_TRUE(test::Eventually(RekeyThreadSleeps, std::chrono::seconds(10)));
  const Dump dump = TakeDump();
  const DumpEntry* rekey = dump.FindName("orvane-rekey");
  ASSERT_NE(rekey, nullptr) << dump.text;
  if (!rekey->HeldBackBySanitizer()) {
    EXPECT_TRUE(rekey->HasFrame("rekeyLoop")) << dump.text;
  }
}

TEST(StackDump, PutsTheCallingThreadFirst) {
  ParkedThreads();
  ExpectCallerFirst(DumpFromHere());
  std::thread([] {
    pthread_setname_np(pthread_self(), "dumper");
    const Dump dump = DumpFromHere();
    ExpectCallerFirst(dump);
    EXPECT_EQ(dump.entries.front().name, "dumper");
  }).join();
}

TEST(StackDump, ListsEveryLiveThreadOnce) {
  ParkedThreads();
  const std::set<pid_t> before = TaskIds();
  const Dump dump = TakeDump();
  const std::set<pid_t> after = TaskIds();
  std::set<pid_t> listed;
  for (const DumpEntry& e : dump.entries) EXPECT_TRUE(listed.insert(e.tid).second) << e.tid;
  for (pid_t tid : before) {
    if (after.contains(tid)) {
      EXPECT_TRUE(listed.contains(tid)) << "thread " << tid << dump.text;
    }
  }
  EXPECT_GE(listed.size(), 5u);  // this one, the rekey task, the three parked ones
}

// Not a check: one dump in the test log, to show the format.
TEST(StackDumpDemo, PrintsOneDump) {
  ParkedThreads();
  std::vector<char> region(kRegion);
  const std::size_t n = DumpAllStacks(region);
  std::printf("---- DumpAllStacks: %zu bytes ----\n%.*s---- end of dump ----\n", n,
              static_cast<int>(n), region.data());
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace orvane::runtime::stack_test
