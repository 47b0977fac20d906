// Test support: a child process with its standard streams on pipes, bounded by a deadline.
//
// `Child::Start` spawns a program (posix_spawn, no shell) whose stdin, stdout and stderr are
// pipes to the test. `ReadLine` waits for one line of its standard output; `Finish` closes its
// stdin, collects everything it still writes and its exit status, and kills it (SIGKILL) when it
// has not ended by the deadline, so that a hang fails the test instead of stalling the suite.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvane::test {

struct Finished {
  int status = -1;  // as from waitpid; -1 when the child could not be waited for
  bool timedOut = false;
  std::string out;  // standard output not yet read by ReadLine
  std::string err;  // all of standard error
};

class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // `Start` spawns `argv[0]` with `argv` and this process's environment, in which each
  // "NAME=value" of `env` replaces that variable; an empty optional when it cannot be spawned.
  static std::optional<Child> Start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env = {}) {
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
        const std::size_t eq = v.find('=');
        return var.substr(0, var.find('=')) == std::string_view(v).substr(0, eq);
      });
      if (!replaced) envp.push_back(*e);
    }
    for (const std::string& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return std::nullopt;
    }
    return Child(pid, in[1], out[0], err[0]);
  }

  Child(Child&& o) noexcept
      : pid_(o.pid_),
        in_(o.in_),
        out_(o.out_),
        err_(o.err_),
        outBuf_(std::move(o.outBuf_)),
        errBuf_(std::move(o.errBuf_)) {
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Finish(std::chrono::seconds(5));
    }
  }

  pid_t pid() const { return pid_; }

  // `ReadLine` returns the next line of standard output without its line feed, or nothing when
  // the output ends or the deadline passes first.
  std::optional<std::string> ReadLine(Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      const std::size_t nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (out_ < 0 || !pump(deadline)) return std::nullopt;
    }
  }

  // `Finish` closes the child's stdin, reads both streams to their end and waits for the exit.
  Finished Finish(Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    Finished f;
    while ((out_ >= 0 || err_ >= 0) && pump(deadline)) {
    }
    if (out_ >= 0 || err_ >= 0) {
      f.timedOut = true;
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    f.status = pid_ > 0 ? status : -1;
    pid_ = -1;
    closeFd(out_);
    closeFd(err_);
    f.out = std::move(outBuf_);
    f.err = std::move(errBuf_);
    return f;
  }

 private:
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Waits for either stream to have data and appends it; false once the deadline has passed.
  bool pump(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return n == 0 ? Clock::now() < deadline : false;
    drain(fds[0], out_, outBuf_);
    drain(fds[1], err_, errBuf_);
    return true;
  }

  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(fd);
    }
  }

  pid_t pid_;
  int in_, out_, err_;
  std::string outBuf_, errBuf_;
};

}  // namespace orvane::test
