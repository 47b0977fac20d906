// A program that ends through the fatal exit while other threads use the library, for
// ending_test.cpp. Its first argument picks the scene:
//
//   opens count|exit [LENGTH]  eight threads open valid enclaves in a loop; once they are busy,
//                              a damaged canary is destroyed (or, with LENGTH, Panic is called
//                              with a text of LENGTH bytes). An open that fails prints
//                              "open failed: MESSAGE" and goes on (count) or calls _exit(20).
//   forkloop                   twelve threads seal, open and make buffers while one forks in a
//                              loop (each child makes a buffer and exits 0); a damaged canary is
//                              destroyed after DELAY ms (second argument). Any failure a thread
//                              sees, in a child's status too, ends this process with status 20.
//   seam                       the end is claimed by another thread while a fork is under way
//                              (the claim waits inside the fork's prepare handler). The child
//                              prints "child PID works", then fails on its own; the parent
//                              prints "fork returned" should fork ever return to it.
//   forkafterclaim             a fork is started after another thread has claimed the end; a
//                              child that exists prints "forked".
//
// Lines go to standard output with single write(2) calls; nothing else is written there.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "core/buffer.hpp"
#include "core/exit.hpp"
#include "core/fork.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"
#include "support/wait.hpp"

// Fork children here start no thread; the parent goes on after its forks.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace {

using Bytes = std::vector<std::uint8_t>;

void say(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

[[noreturn]] void fail(std::string_view what) {
  say(what);
  _exit(20);
}

std::shared_ptr<orvane::Enclave> seal(std::uint8_t fill) {
  Bytes plain(32, fill);
  return orvane::NewEnclave(plain);
}

// The failure: a damaged canary, found by the destroy, which holds the buffer's lock.
[[noreturn]] void damageAndDestroy() {
  auto [b, err] = orvane::core::NewBuffer(32);
  if (err) fail("could not make the buffer to damage");
  b->Data().data()[-1] ^= 0xff;  // the canary byte right before the data
  b->Destroy();
  fail("the damaged buffer was destroyed");
}

// `opens`: count or exit on an open error.
int opens(bool exitOnError, std::size_t length) {
  std::vector<std::shared_ptr<orvane::Enclave>> enclaves;
  for (int i = 0; i < 10; ++i) enclaves.push_back(seal(static_cast<std::uint8_t>(i + 1)));
  std::atomic<long> done{0};
  for (int t = 0; t < 8; ++t) {
    std::thread([&, t] {
      for (std::size_t i = t;; ++i) {
        auto [h, err] = enclaves[i % enclaves.size()]->Open();
        if (err) {
          if (exitOnError) _exit(20);
          say("open failed: " + std::string(err.message()));
          continue;
        }
        if (h->Bytes()[0] != static_cast<std::uint8_t>(i % enclaves.size() + 1)) {
          fail("open gave the wrong bytes");
        }
        h->Destroy();
        done.fetch_add(1);
      }
    }).detach();
  }
  if (!orvane::test::Eventually([&] { return done.load() >= 400; })) fail("the opens stalled");
  if (length > 0) orvane::core::Panic(std::string(length, 'x'));
  damageAndDestroy();
}

// A fork child that would wait for ever (for a claim that nobody in it will carry out) dies of
// SIGALRM instead: the hook runs in the child's fork handler, before the library's own work there.
void boundChild() { alarm(10); }

int forkloop(int delayMs) {
  orvane::core::OnFork({nullptr, nullptr, boundChild});
  std::vector<std::shared_ptr<orvane::Enclave>> enclaves;
  for (int i = 0; i < 10; ++i) enclaves.push_back(seal(static_cast<std::uint8_t>(i + 1)));
  for (int t = 0; t < 12; ++t) {
    std::thread([&, t] {
      for (std::size_t i = t;; ++i) {
        auto [h, err] = enclaves[i % enclaves.size()]->Open();
        if (err) fail("open failed: " + std::string(err.message()));
        h->Destroy();
        if (auto mine = seal(7); mine != nullptr) {
          auto [o, openErr] = mine->Open();
          if (openErr) fail("open of a fresh enclave failed: " + std::string(openErr.message()));
          o->Destroy();
        }
        auto [b, newErr] = orvane::NewLockedBuffer(64);
        if (newErr) fail("NewLockedBuffer failed");
        b->Destroy();
      }
    }).detach();
  }
  std::thread([] {
    for (;;) {
      const pid_t pid = fork();
      if (pid < 0) fail("fork failed");
      if (pid == 0) {
        auto [b, err] = orvane::NewLockedBuffer(32);
        if (err) _exit(21);
        b->Destroy();
        _exit(0);
      }
      int status = 0;
      if (waitpid(pid, &status, 0) != pid) fail("waitpid failed");
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("child ended with status " + std::to_string(status));
      }
    }
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  damageAndDestroy();
}

// `seam`: the test's fork hook, run inside the library's prepare handler with its locks held,
// lets the claimer claim and waits until it has; the claimer's purge then waits for the
// coffer's lock, which the fork holds.
std::atomic<bool> armed{false};
std::atomic<bool> claimNow{false};

void claimDuringFork() {
  if (!armed.load()) return;
  claimNow.store(true);
  while (!orvane::base::FatalExitClaimed()) {
  }
}

int seam() {
  orvane::core::OnFork({claimDuringFork, nullptr, boundChild});
  std::thread([] {
    while (!claimNow.load()) {
    }
    orvane::core::Panic("the parent's failure");
  }).detach();
  armed.store(true);
  const pid_t pid = fork();
  if (pid != 0) {
    say("fork returned");
    _exit(0);
  }
  // The child: the claim of a thread that is not here is forgotten, and the library works.
  armed.store(false);
  if (orvane::base::FatalExitClaimed()) fail("the child keeps the claim");
  auto [b, err] = orvane::NewLockedBuffer(32);
  if (err) fail("NewLockedBuffer failed in the child");
  b->Destroy();
  // Under ThreadSanitizer a fork child may start no thread, and its first view starts one.
  if (!orvane::test::kThreadSanitizer) {
    auto e = seal(9);
    auto [o, openErr] = e->Open();
    if (openErr || o->Bytes()[0] != 9) fail("the child's own enclave did not open");
    o->Destroy();
  }
  say("child " + std::to_string(getpid()) + " works");
  orvane::core::Panic("the child's own failure");
}

int forkAfterClaim() {
  const pid_t forker = static_cast<pid_t>(gettid());
  std::atomic<bool> claimed{false};
  std::thread([&] {
    orvane::base::ClaimFatalExit();
    claimed.store(true);
    // The forking thread waits for the end, in its prepare handler or after the fork.
    (void)orvane::test::Eventually([&] { return orvane::test::TaskSyscall(forker) == SYS_pause; });
    orvane::base::Fatal("the first failure");
  }).detach();
  while (!claimed.load()) {
  }
  if (fork() == 0) {
    say("forked");
    _exit(0);
  }
  say("fork returned");
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc > 1 ? argv[1] : "";
  if (scene == "opens" && argc > 2) {
    return opens(std::string(argv[2]) == "exit", argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0);
  }
  if (scene == "forkloop" && argc > 2) return forkloop(std::atoi(argv[2]));
  if (scene == "seam") return seam();
  if (scene == "forkafterclaim") return forkAfterClaim();
  std::fprintf(stderr,
               "usage: %s opens count|exit [LENGTH] | forkloop DELAY | seam | "
               "forkafterclaim\n",
               argv[0]);
  return 64;
}
