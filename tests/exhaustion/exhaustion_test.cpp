// Exhaustion: buffers are made until the process runs out of locked memory or address space.
// Either way the library must end the process itself, with status 2 and the page layer's
// message, never with a crash. Each case runs orvane_exhaust in a child and reports the largest
// number of live buffers it reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exhaustion/child.hpp"

namespace orvane::test {
namespace {

using ::testing::MatchesRegex;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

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

}  // namespace
}  // namespace orvane::test
