// Fork safety: a child of a process with live buffers of both kinds sees none of their bytes,
// destroys them, works with enclaves of its own and cannot open the parent's; children forked
// while eight threads use the library never hang; the parent is unaffected. Each test runs in a
// death-test child (the parent of the forks), which also switches to secret memory.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"
#include "core/registry.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "handles/handles.hpp"
#include "handles/release.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"
#include "support/wait.hpp"

// A fork child starts threads of its own (its rekey task, release tasks).
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace orvane::test {
namespace {

using core::Buffer;
using testing::ExitedWithCode;
using Bytes = std::vector<std::uint8_t>;

// The C library hands a fork child's first new thread the stack (and so the id) of one of the
// parent's other threads, and ThreadSanitizer, which still counts that thread, then ends the child
// ("dup thread with used id"). Under it, the children here make no use of the library that starts
// a thread (the first view starts the child's rekey task): they destroy, make buffers and purge.
// kThreadSanitizer (support/sanitizer.hpp) tells.

// A child's deadline: one that hangs dies of SIGALRM.
constexpr unsigned kChildSeconds = 20;

std::shared_ptr<Buffer> mustNew(std::int64_t size) {
  auto [b, err] = core::NewBuffer(size);
  ORVANE_CHILD_CHECK(!err && b != nullptr);
  return b;
}

bool zeros(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Every byte of every guarded mapping the child inherited, read through /proc/self/mem (which
// ignores the guard pages' protection): the child's own memory, page by page.
bool inheritedMemoryIsZero(const std::vector<std::shared_ptr<Buffer>>& inherited) {
  for (const std::shared_ptr<Buffer>& b : inherited) {
    std::optional<Bytes> bytes = PeekMemory(b->memory());
    if (!bytes || !zeros(*bytes)) return false;
  }
  return true;
}

std::shared_ptr<Enclave> seal(Bytes plain) {
  return NewEnclave(Region(plain.data(), plain.size()));
}

bool opensTo(const Enclave& e, const Bytes& want) {
  auto [b, err] = e.Open();
  if (err || b == nullptr) return false;
  const bool same = std::equal(want.begin(), want.end(), b->Bytes().begin(), b->Bytes().end());
  b->Destroy();
  return same;
}

// Exit codes of the child, one per finding, so that the parent can tell what went wrong.
enum ChildStatus {
  kFine = 0,
  kBytesSeen = 10,
  kDestroyFailed,
  kParentEnclaveOpened,
  kOwnEnclaveFailed,
  kNewBufferFailed,
};

void forkChildSeesNothingChild() {
  fault::Bound();
  const Bytes secretBytes(48, 0x5a);
  std::shared_ptr<Buffer> anon;
  if (!SecretMemoryActive()) {
    anon = mustNew(48);
    std::copy(secretBytes.begin(), secretBytes.end(), anon->Data().begin());
    ORVANE_CHILD_CHECK(!UseSecretMemory());
  }
  auto secret = mustNew(5000);  // two inner pages
  std::fill(secret->Data().begin(), secret->Data().end(), 0xa7);
  auto frozen = mustNew(16);
  std::fill(frozen->Data().begin(), frozen->Data().end(), 0x3d);
  ORVANE_CHILD_CHECK(frozen->Freeze() == Error());
  const Bytes plain(32, 0x11);
  auto sealed = seal(plain);
  ORVANE_CHILD_CHECK(sealed != nullptr && opensTo(*sealed, plain));

  const std::vector<std::shared_ptr<Buffer>> live = core::buffers->entries();
  ORVANE_CHILD_CHECK(live.size() >= 5);  // the coffer's three parts among them
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildSeconds);
    if (!inheritedMemoryIsZero(live)) _exit(kBytesSeen);
    for (const std::shared_ptr<Buffer>& b : {anon, secret, frozen}) {
      if (!b) continue;
      b->Destroy();  // a damaged canary or a failed call would end the child with status 2
      if (b->Alive()) _exit(kDestroyFailed);
    }
    if (!kThreadSanitizer) {
      auto [opened, err] = sealed->Open();
      if (err != ErrDecryptionFailed || opened != nullptr) _exit(kParentEnclaveOpened);
      const Bytes mine(40, 0x77);
      auto own = seal(mine);
      if (own == nullptr || !opensTo(*own, mine) || !opensTo(*own, mine)) {
        _exit(kOwnEnclaveFailed);
      }
    }
    auto [fresh, freshErr] = core::NewBuffer(100);
    if (freshErr || !fresh->secret()) _exit(kNewBufferFailed);
    fresh->Destroy();
    _exit(kFine);
  }
  int status = -1;
  ORVANE_CHILD_CHECK(waitpid(child, &status, 0) == child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != kFine) {
    fault::WriteErr("fork child ended with status " + std::to_string(status) + "\n");
    _exit(1);
  }
  // The parent is unaffected: its bytes and its enclave.
  if (anon) {
    ORVANE_CHILD_CHECK(std::equal(secretBytes.begin(), secretBytes.end(), anon->Data().begin(),
                                  anon->Data().end()));
  }
  ORVANE_CHILD_CHECK(std::all_of(secret->Data().begin(), secret->Data().end(),
                                 [](std::uint8_t x) { return x == 0xa7; }));
  ORVANE_CHILD_CHECK(std::all_of(frozen->Data().begin(), frozen->Data().end(),
                                 [](std::uint8_t x) { return x == 0x3d; }));
  ORVANE_CHILD_CHECK(opensTo(*sealed, plain));
  for (const std::shared_ptr<Buffer>& b : {anon, secret, frozen}) {
    if (b) b->Destroy();
  }
  _exit(0);
}

TEST(Fork, ChildSeesOnlyZerosDestroysWhatItInheritedAndHasItsOwnKey) {
  EXPECT_EXIT(forkChildSeesNothingChild(), ExitedWithCode(0), "");
}

// Eight threads seal, open and destroy (half of the handles dropped, for the release tasks)
// while the main thread forks again and again; each child uses the library at once and must
// finish before its deadline.
void forkUnderLoadChild(bool secret) {
  fault::Bound(120);
  if (secret) ORVANE_CHILD_CHECK(!UseSecretMemory());
  constexpr int kThreads = 8;
  constexpr int kForks = 24;
  const Bytes plain(32, 0x42);
  auto shared = seal(plain);
  ORVANE_CHILD_CHECK(shared != nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&, i] {
      for (long r = 0; !stop.load(); ++r) {
        Bytes mine(24, static_cast<std::uint8_t>(i + 1));
        auto own = seal(mine);
        if (own == nullptr || !opensTo(*own, Bytes(24, static_cast<std::uint8_t>(i + 1)))) {
          ++failures;
        }
        auto [b, err] = shared->Open();
        if (err) ++failures;
        if (!err && r % 2 == 0) b->Destroy();
        rounds.fetch_add(1);
      }
    });
  }
  while (rounds.load() < 100) std::this_thread::yield();

  for (int f = 0; f < kForks; ++f) {
    const long before = rounds.load();
    const pid_t child = fork();
    if (child == 0) {
      alarm(kChildSeconds);
      const Bytes mine(32, 0x99);
      std::shared_ptr<Enclave> own;
      bool fine = true;
      if (!kThreadSanitizer) {
        own = seal(mine);
        fine = own != nullptr && opensTo(*own, mine);
        auto [opened, err] = shared->Open();
        fine = fine && err == ErrDecryptionFailed && opened == nullptr;
      }
      for (const std::shared_ptr<Buffer>& b : core::buffers->entries()) {
        if (!core::key->owns(b.get())) b->Destroy();  // what the parent's threads had made
      }
      auto [fresh, freshErr] = core::NewBuffer(64);
      fine = fine && !freshErr;
      if (fresh) fresh->Destroy();
      if (!kThreadSanitizer) fine = fine && opensTo(*own, mine);
      _exit(fine ? 0 : 3);
    }
    int status = -1;
    ORVANE_CHILD_CHECK(waitpid(child, &status, 0) == child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fault::WriteErr("fork " + std::to_string(f) + ": child ended with status " +
                      std::to_string(status) + "\n");
      _exit(1);
    }
    while (rounds.load() < before + 20) std::this_thread::yield();  // the load goes on
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
  ORVANE_CHILD_CHECK(failures.load() == 0);
  ORVANE_CHILD_CHECK(opensTo(*shared, plain));
  _exit(0);
}

TEST(Fork, ChildrenForkedUnderLoadNeverHang) {
  for (bool secret : {false, true}) {
    if (!secret && SecretMemoryActive()) continue;  // this process cannot go back
    SCOPED_TRACE(secret ? "secret memory" : "anonymous memory");
    EXPECT_EXIT(forkUnderLoadChild(secret), ExitedWithCode(0), "");
  }
}

// A buffer whose lock another thread holds at the fork (as inside `Freeze` or `Destroy`) is dead
// in the child: `Destroy` returns at once, a purge does not wait for it, and the child's own
// buffers and enclaves work. The parent's thread lets go afterwards and the parent destroys it.
void lockHeldAtForkChild() {
  fault::Bound();
  auto held = mustNew(64);
  auto free = mustNew(64);
  std::atomic<int> stage{0};
  std::thread holder([&] {
    core::TaskLock hold(held->lock());
    stage.store(1);
    stage.notify_all();
    stage.wait(1);  // until the fork is done
  });
  stage.wait(0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildSeconds);
    int status = 0;
    if (held->Alive()) status = 20;
    held->Destroy();  // would wait for ever on the lock
    if (!free->Alive()) status = 21;
    for (const std::shared_ptr<Buffer>& b : core::buffers->entries()) {
      if (b == held) status = 22;
    }
    if (!kThreadSanitizer) {
      const Bytes mine(16, 0x31);
      auto own = seal(mine);
      if (own == nullptr || !opensTo(*own, mine)) status = 23;
    }
    core::Purge();  // visits every listed buffer's lock
    if (free->Alive()) status = 24;
    _exit(status);
  }
  int status = -1;
  ORVANE_CHILD_CHECK(waitpid(child, &status, 0) == child);
  stage.store(2);
  stage.notify_all();
  holder.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fault::WriteErr("fork child ended with status " + std::to_string(status) + "\n");
    _exit(1);
  }
  ORVANE_CHILD_CHECK(held->Alive() && free->Alive());
  held->Destroy();
  free->Destroy();
  ORVANE_CHILD_CHECK(!held->Alive());
  _exit(0);
}

TEST(Fork, ABufferLockedByAnotherThreadIsDeadInTheChildAndNothingWaitsOnIt) {
  EXPECT_EXIT(lockHeldAtForkChild(), ExitedWithCode(0), "");
}

// A handle dropped in a fork child is destroyed there, although the parent's release threads (one
// of them idle at the fork, waiting for work) do not exist in the child: the pool forgets them and
// starts a thread of its own.
void dropInChildChild() {
  fault::Bound();
  {
    auto [h, err] = NewLockedBuffer(32);
    ORVANE_CHILD_CHECK(!err && h != nullptr);
  }  // dropped: a release thread starts, destroys it and waits for more
  ORVANE_CHILD_CHECK(test::Eventually([] {
    const ReleasePool::Stats s = releasePool().stats();
    return s.threads >= 1 && s.idle == s.threads && s.queued == 0;
  }));
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildSeconds);
    std::shared_ptr<Buffer> b;
    {
      auto [h, err] = NewLockedBuffer(48);
      if (err || h == nullptr) _exit(30);
      b = HandleAccess::buffer(*h);
    }
    // A handle dropped where no release thread runs would leave its buffer alive: SIGALRM.
    while (b->Alive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    _exit(0);
  }
  int status = -1;
  ORVANE_CHILD_CHECK(waitpid(child, &status, 0) == child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fault::WriteErr("fork child ended with status " + std::to_string(status) + "\n");
    _exit(1);
  }
  _exit(0);
}

TEST(Fork, AHandleDroppedInTheChildIsDestroyedThere) {
  if (kThreadSanitizer) GTEST_SKIP() << "the child would start a release thread";
  EXPECT_EXIT(dropInChildChild(), ExitedWithCode(0), "");
}

// A fork whose prepare handler cannot give a buffer's mapping its wipe advice would hand that
// buffer's bytes to the child: the process ends instead, before the fork, with the advice's
// message, after a purge.
void failedAdviceChild() {
  fault::Bound();
  auto b = mustNew(32);
  fault::Announce(fault::FatalLine("<pagelet> could not wipe " + fault::Hex(b->memory().data()) +
                                   " on fork [Err: cannot allocate memory]"));
  // Every mapping made before this one was advised at an earlier fork; `b`'s is the only one.
  fault::FailNthHere(fault::Call::Madvise, 1, ENOMEM);
  const pid_t child = fork();
  if (child == 0) _exit(3);
  fault::WriteErr("forked\n");
  _exit(1);
}

TEST(Fork, AFailedWipeAdviceEndsTheProcessBeforeTheFork) {
  if (SecretMemoryActive()) GTEST_SKIP() << "secret buffers are advised when they are made";
  EXPECT_EXIT(
      {
        // Advise everything that exists so far: start-up's buffers, the death test's own.
        const pid_t first = fork();
        if (first == 0) _exit(0);
        int status = 0;
        ORVANE_CHILD_CHECK(waitpid(first, &status, 0) == first);
        failedAdviceChild();
      },
      ExitedWithCode(2), fault::RestIsAnnounced());
}

}  // namespace
}  // namespace orvane::test
