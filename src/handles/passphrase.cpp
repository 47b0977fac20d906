// Public handles: passphrases read from the terminal with its echo off.
//
// The terminal's state is process-wide and the signal handlers need it, so one passphrase is
// read at a time, under `promptLock`, and what the handlers use lives in `prompting`, set before
// they are installed and cleared after they are gone.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "base/mutex.hpp"
#include "base/no_destructor.hpp"
#include "orvane/reader.hpp"

namespace orvane {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGTSTP};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the handlers read. Written only while no handler of ours is installed.
struct Prompting {
  int fd = -1;
  struct termios saved = {};
  struct termios quiet = {};
  const char* prompt = nullptr;
  std::size_t promptLen = 0;
  // Whether the terminal is to be kept quiet: cleared before it is restored for good.
  std::atomic<bool> active{false};
  // Handlers running now, so that the end of a read can wait for one that may quieten the
  // terminal again after the restore.
  std::atomic<int> busy{0};
};
Prompting prompting;

base::Mutex& promptLock() {
  static base::NoDestructor<base::Mutex> mu;
  return *mu;
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void installHandler(int sig);

// Only async-signal-safe calls. The terminal is restored and the signal given its default
// action again, then raised with it unblocked: SIGINT and SIGTERM end the process here; SIGTSTP
// stops it, and once it is continued the handler takes the signal over again, quietens the
// terminal and writes the prompt once more.
void onSignal(int sig) {
  const int savedErrno = errno;
  prompting.busy.fetch_add(1);
  (void)tcsetattr(prompting.fd, TCSANOW, &prompting.saved);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)raise(sig);
  // Continued after a stop.
  (void)pthread_sigmask(SIG_BLOCK, &one, nullptr);
  if (prompting.active.load()) {
    installHandler(sig);
    (void)tcsetattr(prompting.fd, TCSAFLUSH, &prompting.quiet);
    writeAll(prompting.fd, prompting.prompt, prompting.promptLen);
  }
  prompting.busy.fetch_sub(1);
  errno = savedErrno;
}

void installHandler(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  (void)sigaction(sig, &sa, nullptr);
}

// The terminal quiet for the length of one read, and the signals taken over meanwhile.
class QuietTerminal {
 public:
  // False when `fd` is no terminal, or its settings cannot be changed: then nothing is.
  bool Begin(int fd, std::string_view prompt) {
    if (tcgetattr(fd, &prompting.saved) != 0) return false;
    prompting.fd = fd;
    prompting.quiet = prompting.saved;
    prompting.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    prompting.quiet.c_lflag |= ICANON;
    prompting.prompt = prompt.data();
    prompting.promptLen = prompt.size();
    prompting.active.store(true);
    // A disposition that is not the default is the program's: it is left alone.
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      struct sigaction old = {};
      taken_[i] = sigaction(kSignals[i], nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
                  old.sa_handler == SIG_DFL;
      if (taken_[i]) installHandler(kSignals[i]);
    }
    if (tcsetattr(fd, TCSAFLUSH, &prompting.quiet) != 0) {
      End();
      return false;
    }
    return true;
  }

  void End() {
    prompting.active.store(false);
    (void)tcsetattr(prompting.fd, TCSANOW, &prompting.saved);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      if (taken_[i]) (void)sigaction(kSignals[i], &dfl, nullptr);
      taken_[i] = false;
    }
    // A handler that was continued after a stop may have quietened the terminal once more
    // before it saw `active` cleared.
    while (prompting.busy.load() != 0) sched_yield();
    (void)tcsetattr(prompting.fd, TCSANOW, &prompting.saved);
  }

 private:
  bool taken_[kSignalCount] = {};
};

}  // namespace

Result<std::shared_ptr<LockedBuffer>> ReadPassphrase(std::string_view prompt, std::int64_t maxSize,
                                                     PassphraseSource source) {
  if (maxSize < 1) return {nullptr, ErrNullBuffer};
  base::MutexLock hold(promptLock());

  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const bool own = fd >= 0;
  if (!own) {
    if (source != PassphraseSource::kTerminalOrStdin) return {nullptr, ErrNoTerminal};
    fd = STDIN_FILENO;
  }

  QuietTerminal quiet;
  const bool terminal = quiet.Begin(fd, prompt);
  if (terminal) writeAll(fd, prompt.data(), prompt.size());
  auto result = NewLockedBufferFromReaderUpTo(fd, maxSize, ReadOptions::Line());
  if (terminal) {
    // The rest of a line that was too long must not reach whoever reads the terminal next.
    if (result.err == ErrInputTooLong) (void)tcflush(fd, TCIFLUSH);
    quiet.End();
    writeAll(fd, "\n", 1);  // for the line feed that was typed but not echoed
  }
  if (own) (void)close(fd);
  return result;
}

}  // namespace orvane
