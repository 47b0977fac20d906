// The passphrase test's child: reads one passphrase and reports it on standard output.
//
//   orvane_prompt SLAVE|- MODE MAX
//
// It is started in a session of its own; opening SLAVE (a pseudo-terminal's slave) makes that
// its controlling terminal, "-" leaves it without one. MODE: "tty" (the terminal only),
// "stdin" (standard input when there is no terminal), "ignore-int" (SIGINT ignored first),
// "job" (the terminal only, from a foreground job: this process stays as the session's leader,
// like a shell, and reports the job's "pid N", then "stopped N", "continued", "exited N" or
// "signaled N"; a job's group is not orphaned, so that the suspend key can stop it).
// Prints "ok <passphrase>" or "err <message>", then exits 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvane/reader.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string slave = argv[1];
  const std::string mode = argv[2];
  if (slave != "-" && open(slave.c_str(), O_RDWR) < 0) return 65;
  if (mode == "ignore-int") signal(SIGINT, SIG_IGN);
  if (mode == "job") {
    const pid_t job = fork();
    if (job < 0) return 66;
    if (job > 0) {
      (void)setpgid(job, job);
      std::printf("pid %d\n", static_cast<int>(job));
      std::fflush(stdout);
      for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED | WCONTINUED) < 0) return 67;
        if (WIFSTOPPED(status)) std::printf("stopped %d\n", WSTOPSIG(status));
        if (WIFCONTINUED(status)) std::printf("continued\n");
        if (WIFEXITED(status)) std::printf("exited %d\n", WEXITSTATUS(status));
        if (WIFSIGNALED(status)) std::printf("signaled %d\n", WTERMSIG(status));
        std::fflush(stdout);
        if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
      }
    }
    // The job takes the terminal's foreground itself, as a shell's child does.
    (void)setpgid(0, 0);
    signal(SIGTTOU, SIG_IGN);
    if (tcsetpgrp(open("/dev/tty", O_RDWR | O_CLOEXEC), getpid()) != 0) return 68;
    signal(SIGTTOU, SIG_DFL);
  }
  const auto source = mode == "stdin" ? orvane::PassphraseSource::kTerminalOrStdin
                                      : orvane::PassphraseSource::kTerminal;
  auto [pass, err] = orvane::ReadPassphrase("Passphrase: ", std::atoll(argv[3]), source);
  if (err) {
    std::printf("err %.*s\n", static_cast<int>(err.message().size()), err.message().data());
  } else {
    std::printf("ok %.*s\n", static_cast<int>(pass->String().size()), pass->String().data());
    pass->Destroy();
  }
  return 0;
}
