// Exhaustion: buffers are made until the process runs out of locked memory or address space.
// Either way the library must end the process itself, with status 2 and the page layer's
// message, never with a crash. Each case runs orvane_exhaust in a child and reports the largest
// number of live buffers it reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/sanitizer.hpp"

namespace orvane::test {
namespace {

using ::testing::MatchesRegex;

// The fatal report, as the only thing on standard error.
std::string fatalReport(const std::string& message) {
  return R"(orvane: fatal error \[thread [0-9]+ "[^"]*"\]: )" + message + "\n";
}

struct Outcome {
  Finished finished;
  long limit = -1;  // the limit the child set, in bytes
  long page = -1;
  long live = -1;  // the last count of live buffers it reported
};

Outcome runExhaust(const char* mode, const std::vector<std::string>& env = {}) {
  Outcome o;
  std::optional<Child> child = Child::Start({ORVANE_EXHAUST, mode}, env);
  if (!child) {
    ADD_FAILURE() << "could not start " << ORVANE_EXHAUST;
    return o;
  }
  o.finished = child->Finish(std::chrono::seconds(120));
  const std::string& out = o.finished.out;
  (void)std::sscanf(out.c_str(), "limit=%ld page=%ld", &o.limit, &o.page);
  const std::size_t at = out.rfind("live=");
  if (at != std::string::npos) o.live = std::stol(out.substr(at + 5));
  return o;
}

void expectStatus2(const Finished& f) {
  EXPECT_FALSE(f.timedOut);
  ASSERT_TRUE(WIFEXITED(f.status)) << "ended by signal " << WTERMSIG(f.status) << "; stderr:\n"
                                   << f.err;
  EXPECT_EQ(WEXITSTATUS(f.status), 2) << f.err;
}

// Without CAP_IPC_LOCK, under a 64 KiB RLIMIT_MEMLOCK: each 32-byte buffer locks one page, and
// start-up's three coffer buffers are already locked, so exactly limit / page buffers fit; the
// next mlock is refused with ENOMEM and the buffer's creation ends the process.
TEST(ExhaustionTest, LockedMemoryLimitEndsWithLockMessage) {
  const Outcome o = runExhaust("lock");
  expectStatus2(o.finished);
  EXPECT_THAT(o.finished.err,
              MatchesRegex(fatalReport(R"(<pagelet> could not acquire lock on 0x[0-9a-f]+, )"
                                       R"(limit reached\? \[Err: cannot allocate memory\])")));
  ASSERT_GT(o.page, 0);
  EXPECT_EQ(o.live, o.limit / o.page);
  std::printf("live buffers reached under a %ld-byte lock limit: %ld\n", o.limit, o.live);
  RecordProperty("live_buffers", static_cast<int>(o.live));
}

// With RLIMIT_AS a little above what the process already uses, buffers are made until the
// kernel refuses a mapping. Each 32-byte buffer takes three pages of address space and the heap
// was provisioned beforehand, so nearly all of the headroom goes to buffers.
TEST(ExhaustionTest, AddressSpaceLimitEndsWithAllocMessage) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow and "
                    "allocator, so an RLIMIT_AS near the process's size cannot be set";
  }
  std::vector<std::string> env;
  if (kThreadSanitizer) {
    // The purge holds the lock of every live buffer at once, thousands here, far beyond the 64
    // that ThreadSanitizer's deadlock detector can track per thread (it fails a CHECK then).
    const char* given = std::getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (given ? given : "") + ":detect_deadlocks=0");
  }
  const Outcome o = runExhaust("map", env);
  expectStatus2(o.finished);
  EXPECT_THAT(
      o.finished.err,
      MatchesRegex(fatalReport(R"(<pagelet> could not allocate \[Err: cannot allocate memory\])")));
  ASSERT_GT(o.page, 0);
  const long fit = o.limit / (3 * o.page);  // buffers the headroom holds at most
  EXPECT_LE(o.live, fit + 3);
  EXPECT_GE(o.live, fit * 9 / 10) << "something else took the address space";
  std::printf("live buffers reached under %ld bytes of address-space headroom: %ld\n", o.limit,
              o.live);
  RecordProperty("live_buffers", static_cast<int>(o.live));
}

// At the kernel's limit on the number of mappings, the buffer that cannot be made ends the
// process. Its purge then fails to destroy many buffers: the protection change of a whole
// mapping needs a split of the guard pages merged with a neighbour's, and the split needs one
// mapping more. Those buffers are wiped all the same, and the purge reports every failure, in
// its order, with the heap no help (its message is over a megabyte here).
TEST(ExhaustionTest, MapCountLimitPurgesEveryBuffer) {
  long maxMaps = 0;
  std::ifstream("/proc/sys/vm/max_map_count") >> maxMaps;
  // About two mappings per buffer; each buffer locks one page.
  const long buffers = maxMaps / 2;
  rlimit lock{};
  (void)getrlimit(RLIMIT_MEMLOCK, &lock);
  if (maxMaps <= 0 || maxMaps > 300000) {
    GTEST_SKIP() << "vm.max_map_count is " << maxMaps << ": too many buffers to reach it here";
  }
  if (geteuid() != 0 && lock.rlim_cur != RLIM_INFINITY &&
      lock.rlim_cur < static_cast<rlim_t>(buffers) * 4096) {
    GTEST_SKIP() << "the locked-memory limit (" << lock.rlim_cur
                 << " bytes) comes before the map-count limit";
  }
  std::vector<std::string> env;
  if (kThreadSanitizer) {
    const char* given = std::getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (given ? given : "") + ":detect_deadlocks=0");
  }
  std::optional<Child> child = Child::Start({ORVANE_MAPCOUNT}, env);
  ASSERT_TRUE(child.has_value());
  const Finished f = child->Finish(std::chrono::seconds(170));
  expectStatus2(f);

  const std::string& err = f.err;
  const std::size_t head = err.find("orvane: fatal error [thread ");
  ASSERT_NE(head, std::string::npos) << err.substr(0, 2000);
  const std::string hooks = err.substr(0, head);
  EXPECT_EQ(hooks.find("secret left"), std::string::npos);
  EXPECT_NE(hooks.find("every secret gone "), std::string::npos) << hooks;
  ASSERT_EQ(err.back(), '\n');
  const std::size_t colon = err.find("]: ", head);
  ASSERT_NE(colon, std::string::npos);
  const std::size_t eol = err.find('\n', colon);
  const std::string message = err.substr(colon + 3, eol - (colon + 3));
  // After the purge's message, when it replaced the failure: the line naming that failure.
  const std::string causeLine = err.substr(eol + 1);

  // The purge's message: each failed destroy's, joined by "; ". (Should no destroy fail, the
  // message is the failed buffer's own.)
  const std::regex destroyFailure(
      R"(<pagelet> could not (set 3 on|deallocate) 0x[0-9a-f]+ \[Err: cannot allocate memory\])");
  const std::regex makeFailure(R"(<pagelet> could not (allocate|set [0-9] on 0x[0-9a-f]+|)"
                               R"(acquire lock on 0x[0-9a-f]+, limit reached\?) \[Err: .*\])");
  std::size_t failures = 0, from = 0;
  bool wellFormed = true;
  for (;;) {
    const std::size_t sep = message.find("; ", from);
    const std::string piece = message.substr(from, sep == std::string::npos ? sep : sep - from);
    ++failures;
    if (!std::regex_match(piece, destroyFailure)) {
      wellFormed = wellFormed && failures == 1 && sep == std::string::npos &&
                   std::regex_match(piece, makeFailure);
      if (!wellFormed) ADD_FAILURE() << "unexpected piece " << failures << ": " << piece;
      break;
    }
    if (sep == std::string::npos) break;
    from = sep + 2;
  }
  static const std::string kCause = "orvane: the failure that started the purge: ";
  if (causeLine.empty()) {
    // Only a report that is the failure itself goes without the line.
    EXPECT_TRUE(failures == 1 && std::regex_match(message, makeFailure)) << failures;
  } else {
    ASSERT_EQ(causeLine.rfind(kCause, 0), 0u) << causeLine.substr(0, 2000);
    ASSERT_EQ(causeLine.back(), '\n');
    EXPECT_TRUE(std::regex_match(
        causeLine.substr(kCause.size(), causeLine.size() - 1 - kCause.size()), makeFailure))
        << causeLine;
  }
  // Figures: the failed destroys' system calls, and the purge's own protection changes of the
  // frozen ones' inner pages (a failure there is a warning, and leaves the data unwiped).
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t warnings = count(hooks, "!WARNING: failed to wipe immutable data");
  EXPECT_EQ(warnings, 0u);
  std::printf(
      "failed destroys: %zu at the whole mapping's mprotect, %zu at munmap; %zu inner-page "
      "mprotects failed\n",
      count(message, "could not set 3 on"), count(message, "could not deallocate"), warnings);
  long made = -1;
  const std::size_t gone = hooks.find("every secret gone ");
  if (gone != std::string::npos) made = std::stol(hooks.substr(gone + 18)) + 1;
  std::printf(
      "map-count limit %ld: %ld buffers made, %zu destroys failed in the purge, "
      "message of %zu bytes\n",
      maxMaps, made, failures, message.size());
  RecordProperty("destroys_failed", static_cast<int>(failures));
}

}  // namespace
}  // namespace orvane::test
