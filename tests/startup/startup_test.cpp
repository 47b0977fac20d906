// Start-up, seen from outside: a fresh process of the probe program (probe.cpp), started
// through the launcher (launch.cpp) where limits or capabilities must be in place before exec,
// or with a fault plan in ORVANE_FAULT (the probe links the fault interposer). Every child is
// bounded by a deadline and killed when it hangs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using testing::MatchesRegex;

constexpr auto kDeadline = std::chrono::seconds(30);

struct Outcome {
  bool finished = false;  // false: killed at the deadline
  int status = 0;         // waitpid status
  std::string out, err;
};

// Runs `argv` with the environment plus `extraEnv` ("NAME=VALUE"), collecting its output.
Outcome Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
  Outcome o;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return o;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ORVANE_FAULT=", 13) != 0) env.push_back(*e);
  }
  for (const std::string& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
    close(out[0]);
    close(err[0]);
    return o;
  }

  const auto until = Clock::now() + kDeadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0 && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  for (;;) {
    const pid_t done = waitpid(pid, &o.status, WNOHANG);
    if (done == pid) {
      o.finished = true;
      return o;
    }
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &o.status, 0);
  ADD_FAILURE() << argv[0] << " did not end within the deadline";
  return o;
}

int exitCode(const Outcome& o) { return WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1; }

// The fatal report of the probe's main thread, with `message` as a regular expression.
std::string fatalLine(const std::string& message) {
  return "orvane: fatal error \\[thread [0-9]+ \"[^\"]*\"\\]: " + message + "\n";
}

TEST(StartUpTest, SwitchesCoreDumpsOffAndRegistersTheCoffersBuffers) {
  // The launcher's raised limits reach a program that does not link the library...
  Outcome shell = Spawn({LAUNCH, "--core=max", "--", "/bin/sh", "-c", "ulimit -c; ulimit -Hc"});
  ASSERT_TRUE(shell.finished);
  ASSERT_EQ(exitCode(shell), 0) << shell.err;
  if (shell.out == "0\n0\n") GTEST_SKIP() << "the core-file hard limit is already zero here";
  ASSERT_THAT(shell.out, MatchesRegex("([1-9][0-9]*|unlimited)\n([1-9][0-9]*|unlimited)\n"));

  // ...and start-up of one that does brings both to zero.
  Outcome probe = Spawn({LAUNCH, "--core=max", "--", PROBE});
  ASSERT_TRUE(probe.finished);
  EXPECT_EQ(exitCode(probe), 0) << probe.err;
  EXPECT_EQ(probe.out, "core 0 0 registered 3 key owns-all\n");
}

TEST(StartUpTest, ZeroLockedMemoryLimitWithoutCapabilityEnds) {
  Outcome o = Spawn({LAUNCH, "--memlock=0", "--drop-ipc-lock", "--", PROBE});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(exitCode(o), 2) << o.err;
  EXPECT_EQ(o.out, "");  // main never ran
  EXPECT_THAT(o.err,
              MatchesRegex(fatalLine("<pagelet> could not acquire lock on 0x[0-9a-f]+, "
                                     "limit reached\\? \\[Err: operation not permitted\\]")));
}

// A failure anywhere in the making of the key coffer ends the process with that failure, also
// before `key` exists. The calls are counted in start-up's order: the canaries of `left`,
// `right` and `rand` draw random bytes 1 to 3, `Initialise` draws the 4th. The probe draws with
// the system call alone (ORVANE_FAULT_NO_VDSO): with the vDSO getrandom, start-up first maps a
// page for the random source's states, and mmap 1 would be that one.
TEST(StartUpTest, FailureWhileMakingTheCofferEnds) {
  const std::string kRandom =
      "<orvane::core> could not read the random source \\[Err: input/output error\\]";
  struct Case {
    const char* plan;
    std::string message;
  };
  const Case cases[] = {
      {"mmap:1:ENOMEM", "<pagelet> could not allocate \\[Err: cannot allocate memory\\]"},
      {"mlock:2:ENOMEM",
       "<pagelet> could not acquire lock on 0x[0-9a-f]+, limit reached\\? \\[Err: cannot allocate "
       "memory\\]"},
      {"mprotect:3:EACCES",
       "<pagelet> could not set 0 on 0x[0-9a-f]+ \\[Err: permission denied\\]"},
      {"getrandom:1:EIO", kRandom},
      {"getrandom:4:EIO", kRandom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    Outcome o = Spawn({PROBE}, {std::string("ORVANE_FAULT=") + c.plan, "ORVANE_FAULT_NO_VDSO=1"});
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(exitCode(o), 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, MatchesRegex(fatalLine(c.message)));
  }
}

}  // namespace
