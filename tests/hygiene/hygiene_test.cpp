// Core-dump hygiene of a running process, read from outside through /proc/PID: the core-file
// limit is 0 (soft and hard), and every inner page of a live buffer is advised out of core dumps
// (VmFlags "dd") and locked ("lo"), while its guard pages are neither and allow no access.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"

namespace orvane::test {
namespace {

using std::chrono::seconds;

const std::uintptr_t kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

// The soft and hard "Max core file size" of /proc/PID/limits, as printed there.
std::pair<std::string, std::string> coreLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof "Max core file size" - 1));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {"(missing)", "(missing)"};
}

// Whether process `pid` catches `sig` (SigCgt of /proc/PID/status).
bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
  }
  return false;
}

bool isInner(const Mapping& m) { return m.dontDump() && m.locked() && m.readable(); }
bool isGuard(const Mapping& m) { return m.noAccess() && !m.dontDump() && !m.locked(); }

// A process holding known buffers: each inner range it names is locked and not dumped, with a
// guard page on either side.
TEST(HygieneTest, LiveBuffersOfAHoldingProcessAreLeftOutOfCoreDumps) {
  std::optional<Child> child = Child::Start({ORVANE_HOLD});
  ASSERT_TRUE(child.has_value());
  std::vector<std::pair<std::uintptr_t, std::size_t>> inners;
  for (;;) {
    std::optional<std::string> line = child->ReadLine(seconds(60));
    ASSERT_TRUE(line.has_value()) << "no \"ready\" from orvane_hold";
    if (*line == "ready") break;
    unsigned long address = 0;
    std::size_t length = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "inner %lx %zu", &address, &length), 2) << *line;
    inners.emplace_back(address, length);
  }
  // The key coffer's three, the opened (frozen) buffer, a mutable one and a multi-page one.
  ASSERT_EQ(inners.size(), 6u);

  EXPECT_EQ(coreLimit(child->pid()), std::make_pair(std::string("0"), std::string("0")));
  for (const auto& [address, length] : inners) {
    const auto* first = reinterpret_cast<const void*>(address);
    const RangeMap inner = MapRange(first, length, child->pid());
    EXPECT_TRUE(inner.all(isInner)) << inner.describe();
    const RangeMap before =
        MapRange(reinterpret_cast<const void*>(address - kPage), kPage, child->pid());
    const RangeMap after =
        MapRange(reinterpret_cast<const void*>(address + length), kPage, child->pid());
    EXPECT_TRUE(before.all(isGuard)) << before.describe();
    EXPECT_TRUE(after.all(isGuard)) << after.describe();
  }

  const Finished f = child->Finish(seconds(60));
  ASSERT_TRUE(WIFEXITED(f.status)) << f.err;
  EXPECT_EQ(WEXITSTATUS(f.status), 0) << f.err;
}

// The stress program, `deadlock`, while its workers open and verify enclaves.
class StressProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(ORVANE_STRESS).empty()) GTEST_SKIP() << "the stress program is not built";
    std::optional<Child> started = Child::Start({ORVANE_STRESS});
    ASSERT_TRUE(started.has_value());
    child_.emplace(std::move(*started));
  }

  // Ends the run with SIGINT once the program catches it; it then exits 0 on its own.
  void TearDown() override {
    if (!child_) return;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (!catches(child_->pid(), SIGINT) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child_->pid(), SIGINT);
    const Finished f = child_->Finish(seconds(60));
    EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0) << "status " << f.status << "\n"
                                                                   << f.err;
  }

  std::optional<Child> child_;
};

TEST_F(StressProgramTest, CoreFileLimitIsZero) {
  // The stress run catches SIGINT only once it runs, long after the library's start-up.
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!catches(child_->pid(), SIGINT) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(catches(child_->pid(), SIGINT)) << "the stress run did not start";
  EXPECT_EQ(coreLimit(child_->pid()), std::make_pair(std::string("0"), std::string("0")));
}

// `carriesCanary` tells whether the page at `inner` in process `pid` starts with the same bytes,
// not all zero, as the guard page in front of it: a 32-byte buffer's inner page starts with its
// canary, and the guard page holds a copy. Read through /proc/<pid>/mem, whatever the protection.
bool carriesCanary(pid_t pid, std::uintptr_t inner) {
  const std::string path = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char guard[64];
  unsigned char front[64];
  const bool read =
      pread(fd, guard, sizeof guard, static_cast<off_t>(inner - kPage)) == sizeof guard &&
      pread(fd, front, sizeof front, static_cast<off_t>(inner)) == sizeof front;
  close(fd);
  if (!read || std::memcmp(guard, front, sizeof guard) != 0) return false;
  return std::any_of(std::begin(guard), std::end(guard), [](unsigned char c) { return c != 0; });
}

// The inner areas of live buffers among `areas` of process `pid`, as seen from outside. Where
// mlock reaches the kernel they are the locked areas: nothing but inner pages is ever locked. The
// sanitizers' mlock does nothing, so there they are told by their shape instead: one readable
// anonymous page between two no-access areas (the stress program's buffers are all 32 bytes)
// that starts with the canary its front guard page holds; buffers being made or destroyed at that
// moment have readable guard pages or a wiped canary and are passed over. The canary check keeps
// out other one-page mappings (the sanitizer runtime's own) that land in the hole a destroyed
// buffer left between two live buffers' guard pages.
std::vector<Mapping> innerAreas(pid_t pid, const std::vector<Mapping>& areas) {
  std::vector<Mapping> inner;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const Mapping& m = areas[i];
    if (!kSanitized) {
      if (m.locked()) inner.push_back(m);
      continue;
    }
    const bool shaped = i > 0 && i + 1 < areas.size() && m.readable() && m.path.empty() &&
                        m.end - m.begin == kPage && areas[i - 1].end == m.begin &&
                        areas[i + 1].begin == m.end && areas[i - 1].noAccess() &&
                        areas[i + 1].noAccess();
    if (shaped && carriesCanary(pid, m.begin)) inner.push_back(m);
  }
  return inner;
}

TEST_F(StressProgramTest, EveryInnerPageOfALiveBufferIsLeftOutOfCoreDumps) {
  // Sample smaps while the workers' opens come and go, until 20 samples caught buffers beyond
  // the key coffer's three.
  int busySamples = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (busySamples < 20 && std::chrono::steady_clock::now() < deadline) {
    const std::vector<Mapping> inner = innerAreas(child_->pid(), ReadSmaps(child_->pid()));
    for (const Mapping& m : inner) EXPECT_TRUE(m.dontDump()) << Describe(m);
    if (inner.size() > 3) ++busySamples;
  }
  EXPECT_EQ(busySamples, 20) << "the stress run never showed live buffers beyond the key's";
}

}  // namespace
}  // namespace orvane::test
