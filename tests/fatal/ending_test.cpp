// The fatal exit is final: once a thread has claimed the end of the process, no other thread
// gets an answer from the library, a standard error that takes nothing cannot hold the end back,
// and a fork during the end changes neither the parent's status nor its report. Each run is a
// process of its own (orvane_ending, ending.cpp), repeated since the interleavings vary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = 60s;  // generous for a loaded machine under a sanitizer
const std::string kHead = R"(orvane: fatal error \[thread [0-9]+ "[^"]*"\]: )";
const std::string kCanary =
    "<orvane::core::buffer> canary verification failed; buffer overflow detected";

int rounds(int plain) { return kSanitized ? (plain + 3) / 4 : plain; }

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

Finished run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVANE_ENDING};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<Child> child = Child::Start(argv);
  if (!child) {
    ADD_FAILURE() << "could not start " << ORVANE_ENDING;
    return {};
  }
  return child->Finish(kRunLimit);
}

// A standard error that takes nothing: the process ends with status 2 all the same, within the
// fatal writer's one second of waiting (plus the run itself). `Stderr` is made by the test, full
// or nearly so, and never read while the process runs.
struct Stalled {
  int write = -1;  // the process's standard error
  int read = -1;   // kept open, so that writes block instead of failing
};

void fill(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string page(4096, '.');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  // The process gets a blocking descriptor, as a program's standard error usually is.
  ASSERT_EQ(fcntl(fd, F_SETFL, flags), 0);
}

struct Ended {
  int status = -1;
  std::chrono::milliseconds took{0};
  std::string out;
};

// Runs `args` with `err` as standard error; kills it after kRunLimit. `whileRunning`, if given,
// is called with the process's id once it runs, and again until it returns true or the process
// has ended.
Ended runWithStderr(const std::vector<std::string>& args, int err,
                    const std::function<bool(pid_t)>& whileRunning = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
  std::vector<std::string> all{ORVANE_ENDING};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  Ended e;
  if (rc != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "could not start " << ORVANE_ENDING;
    return e;
  }
  int status = 0;
  bool done = whileRunning == nullptr;
  const bool ended = Eventually(
      [&] {
        if (!done) done = whileRunning(pid);
        return waitpid(pid, &status, WNOHANG) == pid;
      },
      kRunLimit);
  e.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  if (!ended) {
    ::kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
    ADD_FAILURE() << "still running after " << kRunLimit.count() << " s: killed";
  }
  e.status = status;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) e.out.append(buf, n);
  ::close(out[0]);
  return e;
}

TEST(FatalEnd, AStandardErrorThatTakesNothingCannotHoldTheEnd) {
  enum Kind { kFullPipe, kOneSlotLeft, kFullSocket };
  struct Case {
    const char* name;
    Kind kind;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a full pipe", kFullPipe, {"opens", "count"}},
      // Room for one PIPE_BUF and a report of three: the first part arrives, then the wait ends.
      {"a pipe with one page free, a long report", kOneSlotLeft, {"opens", "count", "12000"}},
      {"a full socket", kFullSocket, {"opens", "count"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    if (c.kind == kFullSocket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      std::swap(fds[0], fds[1]);  // fds[0] is the write end here, as for the socket
    }
    fill(fds[0]);
    std::size_t kept = 0;
    if (c.kind == kOneSlotLeft) {
      char page[4096];
      ASSERT_EQ(::read(fds[1], page, sizeof page), static_cast<ssize_t>(sizeof page));
      kept = static_cast<std::size_t>(fcntl(fds[0], F_GETPIPE_SZ)) - sizeof page;
    }
    const Ended e = runWithStderr(c.args, fds[0]);
    ::close(fds[0]);
    EXPECT_TRUE(exitedWith(e.status, 2)) << describe(e.status);
    EXPECT_EQ(e.out.substr(0, 300), "") << "workers were answered after the claim";
    std::printf("%s: ended after %lld ms\n", c.name, static_cast<long long>(e.took.count()));
    if (c.kind == kOneSlotLeft) {
      // What the process could write: the report's first PIPE_BUF bytes, after the filler.
      const int flags = fcntl(fds[1], F_GETFL);
      ASSERT_EQ(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
      std::string all;
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) all.append(buf, n);
      ASSERT_GE(all.size(), kept);
      const std::string written = all.substr(kept);
      EXPECT_EQ(written.size(), 4096u);
      EXPECT_TRUE(std::regex_search(written, std::regex("^" + kHead + "xxxx")))
          << written.substr(0, 100);
    }
    ::close(fds[1]);
  }
}

// The system call that the main thread of process `pid` is in, -1 when it runs or has ended.
long mainSyscall(pid_t pid) {
  std::optional<std::string> text = ReadText("/proc/" + std::to_string(pid) + "/syscall");
  if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) return -1;
  return std::stol(*text);
}

// Reads what `fd` (non-blocking) holds now into `into`.
void drain(int fd, std::string& into) {
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    into.append(buf, static_cast<std::size_t>(n));
  }
}

// Eight threads open valid enclaves in a loop when a damaged canary ends the process (on the
// main thread). Standard error is full when the report starts, so the end waits for the reader,
// as in a program whose log reader lags; the test drains it once the main thread waits in poll.
// No worker may be answered meanwhile ("decryption failed", since the purge renewed the key),
// and a worker that ends the process itself on an open error (status 20) must never win: every
// run ends with status 2 and exactly the fatal line.
TEST(FatalEnd, NoOtherThreadIsAnsweredAfterTheClaim) {
  for (const char* mode : {"count", "exit"}) {
    SCOPED_TRACE(mode);
    int wrong = 0;
    std::size_t answered = 0;
    const int n = rounds(20);
    for (int round = 0; round < n; ++round) {
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      fill(p[1]);
      ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
      std::string err;
      const Ended e = runWithStderr({"opens", mode}, p[1], [&](pid_t pid) {
        if (mainSyscall(pid) != SYS_poll) return false;
        drain(p[0], err);
        return true;
      });
      ::close(p[1]);
      drain(p[0], err);
      ::close(p[0]);
      const std::size_t filler = err.find_first_not_of('.');
      const std::string report = filler == std::string::npos ? "" : err.substr(filler);
      for (std::size_t at = e.out.find("open failed"); at != std::string::npos;
           at = e.out.find("open failed", at + 1)) {
        ++answered;
      }
      if (!exitedWith(e.status, 2) || !e.out.empty() ||
          !std::regex_match(report, std::regex(kHead + kCanary + "\n"))) {
        ++wrong;
        ADD_FAILURE() << "round " << round << ": " << describe(e.status)
                      << "\nstdout: " << e.out.substr(0, 300)
                      << "\nstderr: " << report.substr(0, 300);
        if (wrong >= 3) break;
      }
    }
    EXPECT_EQ(answered, 0u) << "open errors handed to workers after the claim";
    EXPECT_EQ(wrong, 0) << "of " << n << " runs";
  }
}

// Twelve threads seal, open and make buffers while another forks in a loop (each child makes a
// buffer and exits 0) when a damaged canary ends the process, 5 to 400 ms in. Every run ends with
// status 2 and exactly the one fatal line: no thread is answered "decryption failed", no child
// fails, the report is whole.
TEST(FatalEnd, AForkLoopDuringTheEndChangesNeitherStatusNorReport) {
  const int n = rounds(40);
  int wrong = 0;
  for (int round = 0; round < n; ++round) {
    const int delay = 5 + (round * 97) % 396;
    const Finished f = run({"forkloop", std::to_string(delay)});
    if (!exitedWith(f.status, 2) || !f.out.empty() ||
        !std::regex_match(f.err, std::regex(kHead + kCanary + "\n"))) {
      ++wrong;
      ADD_FAILURE() << "round " << round << " (" << delay << " ms): " << describe(f.status)
                    << "\nstdout: " << f.out.substr(0, 500) << "\nstderr: " << f.err.substr(0, 500);
      if (wrong >= 3) break;
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << n << " runs";
}

// The end is claimed while a fork is under way: the claimer's purge waits for the fork's locks,
// the fork never returns in the parent, and the parent ends with its own report. The child,
// whose claimer does not exist there, forgets the claim, works with the library, and its own
// failure ends it with status 2 and its own report. This process adopts the orphaned child, so
// that it can read the child's status.
TEST(FatalEnd, AForkUnderWayWhenTheEndIsClaimedGivesAChildThatWorksOn) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const int n = rounds(10);
  for (int round = 0; round < n; ++round) {
    SCOPED_TRACE(round);
    std::optional<Child> parent = Child::Start({ORVANE_ENDING, "seam"});
    ASSERT_TRUE(parent.has_value());
    const std::optional<std::string> line = parent->ReadLine(kRunLimit);
    pid_t child = -1;
    if (line) (void)std::sscanf(line->c_str(), "child %d works", &child);
    const Finished f = parent->Finish(kRunLimit);
    EXPECT_TRUE(exitedWith(f.status, 2)) << describe(f.status);
    EXPECT_EQ(f.out, "") << "fork returned in the parent";
    ASSERT_GT(child, 0) << "the child did not work: " << line.value_or("(no line)") << "\n"
                        << f.err;
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      ::kill(child, SIGKILL);
      (void)waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended && exitedWith(status, 2)) << describe(status);
    // Both reports, each whole and on its own line, in either order.
    const std::string parents = kHead + "the parent's failure\n";
    const std::string childs = kHead + "the child's own failure\n";
    EXPECT_TRUE(std::regex_match(f.err, std::regex(parents + childs + "|" + childs + parents)))
        << f.err;
    if (HasFailure()) break;
  }
}

// A fork started once another thread has claimed the end makes no child: the forking thread
// waits for the end in the fork's prepare handler.
TEST(FatalEnd, AForkAfterTheClaimMakesNoChild) {
  const Finished f = run({"forkafterclaim"});
  EXPECT_TRUE(exitedWith(f.status, 2)) << describe(f.status);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(std::regex_match(f.err, std::regex(kHead + "the first failure\n"))) << f.err;
}

}  // namespace
}  // namespace orvane::test
