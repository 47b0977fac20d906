// The built stress program end to end: it is spawned, sent SIGINT or SIGTERM, and its exit
// status, standard output and standard error are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dump.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a loaded 2-core machine running the ThreadSanitizer build is slow.
constexpr auto kStartLimit = 60s;
constexpr auto kExitLimit = 120s;

// One run of the program, its output collected by two reader threads. It starts with the
// default action for SIGINT, SIGTERM and SIGPIPE and no signal blocked, whatever this process
// has. With `outBytes`, the reader of standard output stops after that many bytes and closes its
// end, as `deadlock | head -c N` does.
class Program {
 public:
  explicit Program(std::size_t outBytes = SIZE_MAX) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>(DEADLOCK_BINARY), nullptr};
    started_ = Clock::now();
    // Returns once the program has been exec'd.
    EXPECT_EQ(posix_spawn(&pid_, DEADLOCK_BINARY, &actions, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    outReader_ = std::thread([this, fd = out[0], outBytes] { drain(fd, &out_, outBytes); });
    errReader_ = std::thread([this, fd = err[0]] { drain(fd, &err_, SIZE_MAX); });
  }

  ~Program() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    outReader_.join();
    errReader_.join();
  }

  pid_t pid() const { return pid_; }

  // True once the program catches both SIGINT and SIGTERM (its registration is done).
  bool Catching() const { return hasSignals("SigCgt"); }

  // True while the main thread blocks both SIGINT and SIGTERM.
  bool Holding() const { return hasSignals("SigBlk"); }

  // Polls, without sleeping, until the program catches both signals.
  bool WaitCatching() const {
    const auto deadline = Clock::now() + kStartLimit;
    while (!Catching()) {
      if (Clock::now() > deadline) return false;
    }
    return true;
  }

  // The program's threads right now: id to name.
  std::map<int, std::string> Threads() const {
    std::map<int, std::string> threads;
    for (const orvane::test::Task& t : orvane::test::Tasks(pid_)) threads[t.tid] = t.name;
    return threads;
  }

  void Signal(int sig) const { ASSERT_EQ(kill(pid_, sig), 0); }

  // Waits for the end of the program and returns its wait status, or -1 after `limit`.
  int Wait(Clock::duration limit = kExitLimit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        ended_ = Clock::now();
        outReader_.join();
        errReader_.join();
        outReader_ = std::thread([] {});
        errReader_ = std::thread([] {});
        return status;
      }
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  Clock::duration RunTime() const { return ended_ - started_; }

  std::string Out() {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

 private:
  void drain(int fd, std::string* into, std::size_t limit) {
    char buf[65536];
    for (std::size_t got = 0; got < limit;) {
      const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      std::lock_guard<std::mutex> l(mu_);
      into->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  }

  // Whether the main thread's mask `field` of /proc/PID/status holds SIGINT and SIGTERM.
  bool hasSignals(const char* field) const {
    const std::string status =
        orvane::test::ReadText("/proc/" + std::to_string(pid_) + "/status").value_or("");
    std::smatch m;
    if (!std::regex_search(status, m, std::regex(std::string(field) + ":\\s*([0-9a-f]+)"))) {
      return false;
    }
    const unsigned long long mask = std::stoull(m[1], nullptr, 16);
    const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    return (mask & want) == want;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  Clock::time_point started_, ended_;
  std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

using orvane::test::DumpEntry;

// What a completed run must show, whatever ended it: status 0, at most one timeout line per
// worker, no mismatch, the dump with the case's thread first, a line feed after it, the runner's
// success, and nothing from a sanitizer or a fatal exit on standard error.
std::vector<DumpEntry> checkCompletedRun(Program& p, int status) {
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = p.Out();
  const std::string err = p.Err();
  EXPECT_EQ(err.find("fatal error"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;

  std::vector<DumpEntry> dump =
      orvane::test::ParseDump(out, orvane::test::DumpText::kEmbedded).entries;
  int timeouts = 0;
  std::istringstream lines(out);
  std::string line;
  const std::regex mismatch("^\\[[0-9 ]*\\] \\[[0-9 ]*\\]$");
  while (std::getline(lines, line)) {
    if (line == "### timeout ") ++timeouts;
    EXPECT_FALSE(std::regex_match(line, mismatch)) << line;
  }
  EXPECT_LE(timeouts, 20);
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  EXPECT_EQ(out.find("### timeout\n"), std::string::npos) << "the space before the line feed";

  // The dump and its line feed come right before the runner's closing report.
  const std::size_t first = out.find("\nthread ");
  const std::size_t report = out.find("[       OK ] deadlock.TestPanicsPoC");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(report, std::string::npos);
  if (report != std::string::npos && report >= 2) {
    EXPECT_EQ(out.substr(report - 1, 1), "\n");
  }

  if (dump.empty()) {
    ADD_FAILURE() << "no stack dump in:\n" << out;
    return dump;
  }
  EXPECT_EQ(dump[0].tid, p.pid()) << "the case's own thread comes first";
  EXPECT_EQ(dump[0].name, "poc-case");
  return dump;
}

// Threads that never end once started: each one seen before the signal must be in the dump.
void checkLongLivedThreadsListed(const std::map<int, std::string>& before,
                                 const std::vector<DumpEntry>& dump) {
  std::set<int> listed;
  for (const DumpEntry& e : dump) listed.insert(e.tid);
  int longLived = 0;
  for (const auto& [tid, name] : before) {
    if (name == "poc-case" || name == "orvane-rekey" || name == "poc-open") {
      ++longLived;
      EXPECT_TRUE(listed.count(tid))
          << "thread " << tid << " \"" << name << "\" is not in the dump";
    }
  }
  EXPECT_GE(longLived, 3) << "the case, the rekey task and at least one open task";
}

// The thread names the program and the library give; every dumped thread carries one of them.
void checkNames(const std::vector<DumpEntry>& dump) {
  const std::regex known(
      "poc-case|poc-signal|poc-worker-([0-9]|1[0-9])|poc-open|orvane-rekey|orvane-release");
  for (const DumpEntry& e : dump) {
    // The sanitizers' own helper threads are not ours to name.
    if (e.name.rfind("deadlock", 0) == 0) continue;
    EXPECT_TRUE(std::regex_match(e.name, known))
        << "unnamed thread " << e.tid << " \"" << e.name << "\"";
  }
}

class DeadlockRun : public testing::TestWithParam<int> {};

TEST_P(DeadlockRun, ASignalAfterAFewSecondsEndsTheRun) {
  Program p;
  ASSERT_TRUE(p.WaitCatching());
  std::this_thread::sleep_for(3s);  // the behaviour under test: a signal while the run is going
  const auto before = p.Threads();
  int workers = 0;
  for (const auto& [tid, name] : before) workers += name.rfind("poc-worker-", 0) == 0;
  EXPECT_EQ(workers, 20);
  p.Signal(GetParam());
  const int status = p.Wait();
  ASSERT_NE(status, -1) << "the program did not end:\n" << p.Out();
  const auto dump = checkCompletedRun(p, status);
  checkLongLivedThreadsListed(before, dump);
  checkNames(dump);
}

INSTANTIATE_TEST_SUITE_P(Signals, DeadlockRun, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// The first signal ends the run; once the signal task is gone, later signals are held or dropped
// and end nothing.
TEST(DeadlockRunSignals, ASecondSignalIsIgnored) {
  Program p;
  ASSERT_TRUE(p.WaitCatching());
  std::this_thread::sleep_for(2s);
  p.Signal(SIGINT);
  const auto deadline = Clock::now() + kStartLimit;
  auto signalTaskAlive = [&] {
    for (const auto& [tid, name] : p.Threads()) {
      if (name == "poc-signal") return true;
    }
    return false;
  };
  while (signalTaskAlive()) {
    ASSERT_LT(Clock::now(), deadline) << "the signal task did not end";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(p.Threads().empty()) << "the program ended before the second signal";
  p.Signal(SIGTERM);
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  const int status = p.Wait();
  ASSERT_NE(status, -1) << "the program did not end:\n" << p.Out();
  checkCompletedRun(p, status);
}

// A signal as soon as the program can take one, most likely during seeding: seeding completes,
// the workers end at their first look, and the run completes normally.
TEST(DeadlockRunSignals, ASignalAtOnceAfterStart) {
  Program p;
  ASSERT_TRUE(p.WaitCatching());
  p.Signal(SIGTERM);
  const int status = p.Wait();
  ASSERT_NE(status, -1) << "the program did not end:\n" << p.Out();
  checkCompletedRun(p, status);
}

// A SIGINT 2 ms after the program was exec'd. The program holds the signal pending from its
// first code on until the case handles it, so the run completes normally instead of being killed
// by the signal (as it was, in most runs). Repeated, since the signal lands at a different step of
// the start-up each time. A signal that comes while the loader is still at work (about 1 ms here,
// more on a loaded machine) reaches no code of the program and kills it: such a round, seen by
// the program having neither its signals held nor a second thread when the signal is sent,
// proves nothing either way and is not counted.
TEST(DeadlockRunSignals, ASignalTwoMillisecondsAfterExec) {
  // Under the sanitizers nine rounds in ten would come before the program's code: their runtime
  // starts first, and slowly. There the signal goes as soon as the program's code has run.
  constexpr bool kAwaitCode = orvane::test::kSanitized;
  constexpr int kCounted = 5;
  constexpr int kMaxRounds = 40;
  int counted = 0, early = 0;
  for (int round = 0; round < kMaxRounds && counted < kCounted; ++round) {
    SCOPED_TRACE(round);
    Program p;                         // exec'd when this returns
    std::this_thread::sleep_for(2ms);  // the behaviour under test: the signal's moment
    // The program's code has run once it holds the signals, and so has the library's start-up
    // once its rekey task exists, with or without them held.
    const auto reachedCode = [&] { return p.Holding() || p.Catching() || p.Threads().size() > 1; };
    bool reached = reachedCode();
    const auto deadline = Clock::now() + kStartLimit;
    while (kAwaitCode && !reached && Clock::now() < deadline) reached = reachedCode();
    p.Signal(SIGINT);
    const int status = p.Wait();
    ASSERT_NE(status, -1) << "the program did not end:\n" << p.Out();
    if (!reached) {
      ++early;
      continue;
    }
    ++counted;
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    checkCompletedRun(p, status);
    if (HasFailure()) break;
  }
  EXPECT_EQ(counted, kCounted) << early << " rounds signalled before the program's own code ran";
  std::printf("signal at 2 ms: %d rounds ended normally, %d came before the program's code\n",
              counted, early);
}

// The signal lands on the signal task's own thread while it sleeps waiting for one. A runtime
// that runs handlers only on return from a call it intercepts (ThreadSanitizer) must still hand
// it over: the run ends normally, with its dump.
TEST(DeadlockRunSignals, ASignalToTheSignalTaskAloneEndsTheRun) {
  Program p;
  ASSERT_TRUE(p.WaitCatching());
  const auto deadline = Clock::now() + kStartLimit;
  int signalTask = 0;
  while (signalTask == 0) {
    ASSERT_LT(Clock::now(), deadline) << "no signal task";
    for (const auto& [tid, name] : p.Threads()) {
      if (name == "poc-signal") signalTask = tid;
    }
  }
  std::this_thread::sleep_for(500ms);  // asleep in its wait by now
  ASSERT_EQ(syscall(SYS_tgkill, p.pid(), signalTask, SIGINT), 0);
  const int status = p.Wait();
  ASSERT_NE(status, -1) << "the program did not end:\n" << p.Out();
  checkCompletedRun(p, status);
}

// `deadlock | head -c 10`: standard output closes after ten bytes. The writes after that fail and
// are ignored; the run goes on and ends normally at the signal.
TEST(DeadlockRunSignals, ClosedStandardOutputEndsNothing) {
  Program p(10);
  ASSERT_TRUE(p.WaitCatching());
  // The reader has gone once it holds its ten bytes (the runner prints them at start).
  const auto deadline = Clock::now() + kStartLimit;
  while (p.Out().size() < 10) {
    ASSERT_LT(Clock::now(), deadline) << "no output";
    std::this_thread::sleep_for(1ms);
  }
  p.Signal(SIGINT);
  const int status = p.Wait();
  ASSERT_NE(status, -1) << "the program did not end";
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << p.Err();
  EXPECT_EQ(p.Out().size(), 10u);
  EXPECT_EQ(p.Err().find("fatal error"), std::string::npos) << p.Err();
}

// The whole 120-second run without a signal; too long for every test run, so only when asked:
// DEADLOCK_FULL_RUN=1.
TEST(DeadlockRunFull, RunsToItsDeadline) {
  const char* full = std::getenv("DEADLOCK_FULL_RUN");
  if (full == nullptr || std::string(full) != "1") GTEST_SKIP() << "set DEADLOCK_FULL_RUN=1";
  Program p;
  const int status = p.Wait(120s + kExitLimit);
  ASSERT_NE(status, -1) << "the program did not end:\n" << p.Out();
  checkCompletedRun(p, status);
  EXPECT_GE(p.RunTime(), 121s) << "120 s of run and the 1 s pause";
}

}  // namespace
