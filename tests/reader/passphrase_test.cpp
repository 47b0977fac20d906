// ReadPassphrase through a real pseudo-terminal: the prompt runs in a child process whose
// controlling terminal is the slave, the test types at the master and reads the slave's termios.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvane/reader.hpp"
#include "support/sanitizer.hpp"

extern char** environ;

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kLimit{30};

// Reads from `fd` into `buf` until `done(buf)` holds or the limit passes.
template <class F>
bool readUntil(int fd, std::string& buf, F done) {
  const Clock::time_point until = Clock::now() + kLimit;
  while (!done(buf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[512];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return done(buf);
    buf.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    ASSERT_GT(n, 0) << "write: " << errno;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A pseudo-terminal: the test types at `master` and reads the slave's settings through `slave`,
// which it opens without making it its own controlling terminal.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    path = ptsname(master);
    slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
  }
  ~Pty() {
    close(slave);
    close(master);
  }
  bool echo() const {
    termios t = {};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  bool canonical() const {
    termios t = {};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return (t.c_lflag & ICANON) != 0;
  }
  // Waits until the terminal has shown `text` (after all it showed before).
  bool shows(const std::string& text) {
    return readUntil(
               master, screen,
               [&](const std::string& s) { return s.find(text, seen) != std::string::npos; }) &&
           (seen = screen.find(text, seen) + text.size(), true);
  }
  int master = -1;
  int slave = -1;
  std::string path;
  std::string screen;  // everything the terminal showed
  std::size_t seen = 0;
};

// The prompt program in a session of its own, signals at their defaults, its standard input and
// output on pipes to the test.
class Prompt {
 public:
  Prompt(const std::string& slave, const std::string& mode, std::int64_t max) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string maxText = std::to_string(max);
    char* argv[] = {const_cast<char*>(PROMPT), const_cast<char*>(slave.c_str()),
                    const_cast<char*>(mode.c_str()), const_cast<char*>(maxText.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, PROMPT, &fa, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Prompt() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
  }
  int in() const { return in_; }
  pid_t pid() const { return pid_; }

  // The line it reports, or nothing when it ends without one.
  std::optional<std::string> Report() {
    if (!readUntil(out_, report_,
                   [](const std::string& s) { return s.find('\n') != std::string::npos; })) {
      return std::nullopt;
    }
    const std::size_t nl = report_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = report_.substr(0, nl);
    report_.erase(0, nl + 1);
    return line;
  }

  // Waits for it to end (or, with `stops`, also to stop) and returns the status.
  int Wait(bool stops = false) {
    int status = -1;
    const Clock::time_point until = Clock::now() + kLimit;
    for (;;) {
      const pid_t r = waitpid(pid_, &status, WNOHANG | (stops ? WUNTRACED : 0));
      if (r == pid_) break;
      if (r < 0 || Clock::now() > until) return -1;
      usleep(1000);  // waitpid has no deadline of its own
    }
    if (!WIFSTOPPED(status)) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string report_;
};

std::string ok(const std::string& pass) { return "ok " + pass; }
std::string err(const Error& e) { return "err " + std::string(e.message()); }

TEST(PassphraseTest, ReadsALineWithEchoOffAndRestoresIt) {
  struct Case {
    const char* name;
    std::int64_t max;
    std::string typed;
    std::string report;
  };
  const Case cases[] = {
      {"a line", 64, "correct horse\n", ok("correct horse")},
      {"return ends the line too", 64, "battery\r", ok("battery")},
      {"exactly the maximum", 8, "12345678\n", ok("12345678")},
      {"ended by end-of-file, without a newline", 64, "staple\x04\x04", ok("staple")},
      {"too long", 8, "123456789\n", err(ErrInputTooLong)},
      {"empty", 64, "\n", err(ErrInputEmpty)},
      {"only end-of-file", 64, "\x04", err(ErrInputEmpty)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.echo());
    Prompt prompt(pty.path, "tty", c.max);
    ASSERT_TRUE(pty.shows("Passphrase: ")) << pty.screen;
    EXPECT_FALSE(pty.echo()) << "echo on while the passphrase is typed";
    EXPECT_TRUE(pty.canonical()) << "the terminal no longer edits the line";
    writeAll(pty.master, c.typed);
    EXPECT_EQ(prompt.Report(), c.report);
    const int status = prompt.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(pty.echo()) << "echo not restored";
    // What was typed never showed; the line feed after it did.
    ASSERT_TRUE(pty.shows("\r\n"));
    EXPECT_EQ(pty.screen, "Passphrase: \r\n");
  }
}

// A signal that arrives while the prompt waits restores the terminal, then does what it would
// have done.
TEST(PassphraseTest, ASignalDuringThePromptRestoresEchoFirst) {
  if (test::kThreadSanitizer) {
    // Every other thread of the prompt blocks these signals, and ThreadSanitizer holds one back
    // for its handler while the reading thread is in read(2), until the call returns.
    GTEST_SKIP() << "ThreadSanitizer defers the signal while the one thread that takes it reads";
  }
  struct Case {
    const char* name;
    int signal;
    bool typed;  // through the terminal's own key, else kill(2)
  };
  const Case cases[] = {
      {"interrupt key", SIGINT, true},
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    Prompt prompt(pty.path, "tty", 64);
    ASSERT_TRUE(pty.shows("Passphrase: "));
    ASSERT_FALSE(pty.echo());
    writeAll(pty.master, "half");
    if (c.typed) {
      writeAll(pty.master, "\x03");
    } else {
      ASSERT_EQ(kill(prompt.pid(), c.signal), 0);
    }
    const int status = prompt.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_TRUE(pty.echo()) << "echo left off by the signal";
  }
}

// The suspend key stops the prompt with the terminal restored; continued, it turns echo off
// again, prompts again and reads the passphrase. The prompt runs as a shell's foreground job:
// the kernel stops no process of an orphaned group on the suspend key.
TEST(PassphraseTest, ASuspendedPromptRestoresEchoAndResumes) {
  if (test::kThreadSanitizer) {
    // The job is a fork's only thread, blocked in read(2), where ThreadSanitizer holds back a
    // signal for its handler until the call returns (a thread in a blocking call of its own,
    // such as the rekey thread's sleep, would take it at once).
    GTEST_SKIP() << "ThreadSanitizer defers the signal of a process whose one thread reads";
  }
  Pty pty;
  Prompt shell(pty.path, "job", 64);
  const std::optional<std::string> pid = shell.Report();
  ASSERT_TRUE(pid && pid->rfind("pid ", 0) == 0) << pid.value_or("nothing");
  const pid_t job = std::atoi(pid->c_str() + 4);
  ASSERT_TRUE(pty.shows("Passphrase: "));
  ASSERT_FALSE(pty.echo());
  writeAll(pty.master, "half\x1a");
  EXPECT_EQ(shell.Report(), "stopped " + std::to_string(SIGTSTP));
  EXPECT_TRUE(pty.echo()) << "echo left off while stopped";

  ASSERT_EQ(kill(job, SIGCONT), 0);
  EXPECT_EQ(shell.Report(), "continued");
  ASSERT_TRUE(pty.shows("Passphrase: ")) << "no prompt after continuing: " << pty.screen;
  EXPECT_FALSE(pty.echo()) << "echo on after continuing";
  writeAll(pty.master, "whole\n");  // the suspend key discarded the half line
  EXPECT_EQ(shell.Report(), ok("whole"));
  EXPECT_EQ(shell.Report(), "exited 0");
  EXPECT_EQ(shell.Wait(), 0);
  EXPECT_TRUE(pty.echo());
}

// An ignored signal is the program's choice: the prompt does not take it over, and goes on.
TEST(PassphraseTest, AnIgnoredSignalStaysIgnored) {
  Pty pty;
  Prompt prompt(pty.path, "ignore-int", 64);
  ASSERT_TRUE(pty.shows("Passphrase: "));
  writeAll(pty.master, "lost\x03");
  writeAll(pty.master, "kept\n");
  EXPECT_EQ(prompt.Report(), ok("kept"));
  const int status = prompt.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(pty.echo());
}

TEST(PassphraseTest, WithoutATerminal) {
  {
    SCOPED_TRACE("the terminal only");
    // Standard input stays open and empty: a prompt that read it would never report.
    Prompt prompt("-", "tty", 64);
    EXPECT_EQ(prompt.Report(), err(ErrNoTerminal));
    EXPECT_EQ(prompt.Wait(), 0);
  }
  {
    SCOPED_TRACE("standard input when asked");
    Prompt prompt("-", "stdin", 64);
    writeAll(prompt.in(), "from a pipe\r\nnext\n");
    EXPECT_EQ(prompt.Report(), ok("from a pipe"));
    EXPECT_EQ(prompt.Wait(), 0);
  }
}

}  // namespace
}  // namespace orvane
