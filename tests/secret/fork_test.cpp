// Fork safety: a child of a process with live buffers of both kinds sees none of their bytes,
// destroys them, works with enclaves of its own and cannot open the parent's; children forked
// while eight threads use the library never hang; the parent is unaffected. Each test runs in a
// death-test child (the parent of the forks), which also switches to secret memory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "base/system.hpp"
#include "base/task.hpp"
#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"
#include "core/registry.hpp"
#include "fault/alloc.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "handles/handles.hpp"
#include "handles/release.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"
#include "support/start.hpp"
#include "support/wait.hpp"

// A fork child starts threads of its own (its rekey task, release tasks).
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

// AddressSanitizer as GCC 12 ships it takes no lock of its allocator across fork: a child forked
// while another thread of an ancestor was filling a quarantine batch inherits that size class's
// lock taken, and its first free that needs a batch waits for ever (seen: both threads of a
// grandchild stuck in QuarantineCache::Enqueue, killed by their alarm, a few times in a hundred
// rounds on two busy cores; none in 160 rounds without the quarantine). The quarantine is off in
// this binary, which forks children of children; elsewhere it finds uses after free as ever.
// ASAN_OPTIONS, when it names the quarantine, still wins.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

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

// The guarded mappings the child inherited, as the parent saw them: the coffer's parts are still
// mapped and read as zeros through /proc/self/mem (which ignores the guard pages' protection);
// every other mapping is gone, so that a write through an old view faults. Every inherited
// mapping was advised to be wiped on fork (VmFlags "wf"); what the child maps there later (its
// own buffers, a sanitizer runtime's memory) may lie where an old one was, but without that
// advice, except the child's own new buffers.
bool inheritedMemoryIsGone(const std::vector<base::Region>& inherited) {
  const std::vector<std::shared_ptr<Buffer>> now = core::buffers->entries();
  for (const base::Region& m : inherited) {
    const bool reused = std::any_of(now.begin(), now.end(), [&](const std::shared_ptr<Buffer>& b) {
      const base::Region n = b->memory();
      return m.data() < n.data() + n.size() && n.data() < m.data() + m.size();
    });
    const RangeMap areas = MapRange(m);
    if (!reused && !std::none_of(areas.areas.begin(), areas.areas.end(),
                                 [](const Mapping& a) { return a.has("wf"); })) {
      fault::WriteErr("still mapped in the child:\n" + areas.describe() + "\n");
      return false;
    }
  }
  return true;
}

bool partsAreZero() {
  for (const Buffer* part :
       {core::key->left.get(), core::key->right.get(), core::key->rand.get()}) {
    std::optional<Bytes> bytes = PeekMemory(part->memory());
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
  kInheritedAlive,
  kParentEnclaveOpened,
  kOwnEnclaveFailed,
  kNewBufferFailed,
};

void forkChildSeesNothingChild() {
  fault::Bound();
  const Bytes secretBytes(48, 0x5a);
  ORVANE_CHILD_CHECK(!SecretMemoryActive());  // an anonymous buffer first
  auto anon = mustNew(48);
  std::copy(secretBytes.begin(), secretBytes.end(), anon->Data().begin());
  ORVANE_CHILD_CHECK(!UseSecretMemory());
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
  std::vector<base::Region> inherited;
  for (const std::shared_ptr<Buffer>& b : live) {
    if (!core::key->owns(b.get())) inherited.push_back(b->memory());
  }
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildSeconds);
    if (!inheritedMemoryIsGone(inherited)) _exit(kBytesSeen);
    if (!SecretMemoryActive() && !partsAreZero()) _exit(kBytesSeen);
    for (const std::shared_ptr<Buffer>& b : {anon, secret, frozen}) {
      if (b->Alive() || !b->Data().empty()) _exit(kInheritedAlive);
      b->Destroy();  // does nothing: expired in the child
      if (b->Alive()) _exit(kDestroyFailed);
    }
    for (const std::shared_ptr<Buffer>& b : core::buffers->entries()) {
      if (!core::key->owns(b.get())) _exit(kInheritedAlive);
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
  ORVANE_CHILD_CHECK(
      std::equal(secretBytes.begin(), secretBytes.end(), anon->Data().begin(), anon->Data().end()));
  ORVANE_CHILD_CHECK(std::all_of(secret->Data().begin(), secret->Data().end(),
                                 [](std::uint8_t x) { return x == 0xa7; }));
  ORVANE_CHILD_CHECK(std::all_of(frozen->Data().begin(), frozen->Data().end(),
                                 [](std::uint8_t x) { return x == 0x3d; }));
  ORVANE_CHILD_CHECK(opensTo(*sealed, plain));
  for (const std::shared_ptr<Buffer>& b : {anon, secret, frozen}) b->Destroy();
  _exit(0);
}

TEST(Fork, ChildSeesOnlyZerosDestroysWhatItInheritedAndHasItsOwnKey) {
  const AnonymousStart anonymous;  // buffers of both kinds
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
  const AnonymousStart anonymous;
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "secret memory" : "anonymous memory");
    EXPECT_EXIT(forkUnderLoadChild(secret), ExitedWithCode(0), "");
  }
}

// A buffer whose lock another thread holds at the fork (as inside `Freeze` or `Destroy`) is dead
// in the child like every other inherited buffer: `Destroy` returns at once, a purge does not
// wait for it, and the child's own buffers and enclaves work. The parent's thread lets go
// afterwards and the parent destroys it.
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
  const std::vector<base::Region> inherited = {held->memory(), free->memory()};
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildSeconds);
    int status = 0;
    if (!inheritedMemoryIsGone(inherited)) status = 26;
    if (held->Alive()) status = 20;
    held->Destroy();  // would wait for ever on the lock
    if (free->Alive()) status = 21;
    for (const std::shared_ptr<Buffer>& b : core::buffers->entries()) {
      if (b == held || b == free) status = 22;
    }
    if (!kThreadSanitizer) {
      const Bytes mine(16, 0x31);
      auto own = seal(mine);
      if (own == nullptr || !opensTo(*own, mine)) status = 23;
    }
    auto [mine, mineErr] = core::NewBuffer(64);
    if (mineErr) status = 24;
    core::Purge();  // visits every listed buffer's lock
    if (mine->Alive()) status = 25;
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

// `forkAndWait` runs `body` in a fork child bounded by its alarm, and returns the child's status
// as waitpid gives it.
template <class F>
int forkAndWait(F body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildSeconds);
    _exit(body());
  }
  int status = -1;
  ORVANE_CHILD_CHECK(child > 0 && waitpid(child, &status, 0) == child);
  return status;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The key as the coffer holds it: left XOR BLAKE2b(right).
core::Digest currentKey() {
  core::TaskLock hold(core::key->lock());
  core::Digest k;
  core::Hash(core::key->right->Data(), k);
  const Region left = core::key->left->Data();
  for (std::size_t i = 0; i < k.size(); ++i) k[i] ^= left[i];
  return k;
}

Bytes rightHalf() {
  core::TaskLock hold(core::key->lock());
  const Region r = core::key->right->Data();
  return Bytes(r.begin(), r.end());
}

Bytes viewBytes() {
  auto [v, err] = core::key->View();
  if (err || v == nullptr) return {};
  const Bytes out(v->Data().begin(), v->Data().end());
  v->Destroy();
  return out;
}

enum KeyStatus { kKeySent = 0, kNotSent = 40, kNoRekey, kRekeyChangedTheKey };

// Two children of one parent each report their key, then check that their rekey task runs: the
// halves change while views stay the same. A child that kept the parent's key halves (zeros
// after the fork) would share the public key BLAKE2b(32 zero bytes) with every other child.
void childKeysChild() {
  fault::Bound(60);
  const core::Digest parentKey = currentKey();
  core::Digest keys[2];
  for (core::Digest& k : keys) {
    int p[2];
    ORVANE_CHILD_CHECK(pipe(p) == 0);
    const int status = forkAndWait([&] {
      const core::Digest mine = currentKey();
      if (write(p[1], mine.data(), mine.size()) != static_cast<ssize_t>(mine.size())) {
        return int{kNotSent};
      }
      if (kThreadSanitizer) return int{kKeySent};  // the rekey task would be a new thread
      const Bytes view = viewBytes();              // the first view starts the child's rekey task
      const Bytes right = rightHalf();
      if (!Eventually([&] { return rightHalf() != right; }, std::chrono::seconds(10))) {
        return int{kNoRekey};
      }
      return viewBytes() == view ? int{kKeySent} : int{kRekeyChangedTheKey};
    });
    ORVANE_CHILD_CHECK(read(p[0], k.data(), k.size()) == static_cast<ssize_t>(k.size()));
    close(p[0]);
    close(p[1]);
    if (!exitedWith(status, kKeySent)) {
      fault::WriteErr("fork child ended with status " + std::to_string(status) + "\n");
      _exit(1);
    }
  }
  const Bytes zeros(32, 0);
  core::Digest publicKey;
  core::Hash(zeros, publicKey);
  ORVANE_CHILD_CHECK(keys[0] != publicKey && keys[1] != publicKey);
  ORVANE_CHILD_CHECK(keys[0] != keys[1]);
  ORVANE_CHILD_CHECK(keys[0] != parentKey && keys[1] != parentKey);
  ORVANE_CHILD_CHECK(currentKey() == parentKey);
  _exit(0);
}

TEST(Fork, ChildrenHaveKeysOfTheirOwnAndRekeyThem) {
  EXPECT_EXIT(childKeysChild(), ExitedWithCode(0), "");
}

// A child made by the fork system call itself, or by clone, runs none of the fork handlers. Its
// secret memory was never copied (MADV_DONTFORK): reading a secret buffer faults there, and
// nothing it could write would reach the parent. The child resets SIGSEGV to its default action
// with the raw call, past any sanitizer's handler, and reports a byte it could read by its exit
// status.
constexpr int kReadTheParentsByte = 50;

void rawForkChild(long number, long flags) {
  fault::Bound();
  if (!SecretMemoryActive()) ORVANE_CHILD_CHECK(!UseSecretMemory());
  auto secret = mustNew(64);
  ORVANE_CHILD_CHECK(secret->secret());
  std::fill(secret->Data().begin(), secret->Data().end(), 0xa7);
  volatile std::uint8_t* first = secret->Data().data();
  const long child = syscall(number, flags, 0, 0, 0, 0);
  if (child == 0) {
    struct {
      void* handler;
      unsigned long flags;
      void* restorer;
      unsigned long mask;
    } byDefault = {reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
    (void)syscall(SYS_rt_sigaction, SIGSEGV, &byDefault, nullptr, sizeof byDefault.mask);
    const std::uint8_t seen = *first;
    *first = 0;
    syscall(SYS_exit_group, seen == 0xa7 ? kReadTheParentsByte : kReadTheParentsByte + 1);
  }
  ORVANE_CHILD_CHECK(child > 0);
  int status = -1;
  ORVANE_CHILD_CHECK(waitpid(static_cast<pid_t>(child), &status, 0) == child);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
    fault::WriteErr("raw fork child ended with status " + std::to_string(status) + "\n");
    _exit(1);
  }
  ORVANE_CHILD_CHECK(std::all_of(secret->Data().begin(), secret->Data().end(),
                                 [](std::uint8_t x) { return x == 0xa7; }));
  secret->Destroy();
  _exit(0);
}

TEST(Fork, AChildWithoutTheHandlersFaultsOnSecretMemory) {
  const struct {
    const char* name;
    long number;
    long flags;
  } kCases[] = {{"fork system call", SYS_fork, 0}, {"clone", SYS_clone, SIGCHLD}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(rawForkChild(c.number, c.flags), ExitedWithCode(0), "");
  }
}

// The futex that thread `tid` of this process waits on, from /proc/self/task/TID/syscall (the
// call's number, then its arguments in hexadecimal); none while it is in no futex call.
std::optional<std::uintptr_t> futexOf(pid_t tid) {
  const std::optional<std::string> text =
      ReadText("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::istringstream in(text.value_or(""));
  long number = -1;
  std::string first;
  in >> number >> first;
  if (!in || number != SYS_futex) return std::nullopt;
  return std::stoull(first, nullptr, 16);
}

// A fork waits for a thread inside the random source's state pool. The states are used up, so
// that a new thread's first draw carves a new page, and the interposer's allocation hook holds
// that thread inside the pool's lock while it grows the free list. A probe that asks the pool for
// its counts then waits on that lock, which tells the lock's futex. The forking thread must wait
// on the same futex; only then is the held thread let go, and the fork child, whose memory is
// the parent's at the fork, must find it gone from the pool. A fork that did not wait would copy
// it there half-way through its change of the free list.
struct Pool {
  std::atomic<pid_t> grower{0};
  std::atomic<int> inside{0};  // 1 while held in the pool, 2 once let go
};

bool holdGrower(long, std::size_t, void* ctx) {
  auto* pool = static_cast<Pool*>(ctx);
  if (gettid() != pool->grower.load()) return false;
  int outside = 0;
  if (pool->inside.compare_exchange_strong(outside, 1)) {
    pool->inside.notify_all();
    pool->inside.wait(1);
  }
  return false;
}

void forkWaitsForThePoolChild() {
  fault::Bound();
  // The rekey task takes its state at its first rekey: once that has come, it takes none below.
  const Bytes right = rightHalf();
  ORVANE_CHILD_CHECK(Eventually([&] { return rightHalf() != right; }));
  // Every free state taken, by threads that keep them until the end.
  std::atomic<bool> done{false};
  std::vector<std::thread> holders;
  {
    const base::RandomStates now = base::CountRandomStates();
    std::atomic<std::size_t> drawn{0};
    for (std::size_t i = now.inUse; i < now.carved; ++i) {
      holders.emplace_back([&] {
        Bytes b(16);
        (void)base::ReadRandom(b);
        drawn.fetch_add(1);
        done.wait(false);
      });
    }
    ORVANE_CHILD_CHECK(Eventually([&] { return drawn.load() == holders.size(); }));
    const base::RandomStates full = base::CountRandomStates();
    ORVANE_CHILD_CHECK(full.inUse == full.carved);
  }
  Pool pool;
  fault::SetAllocationHook(holdGrower, &pool);
  std::thread grower([&] {
    Bytes b(16);
    pool.grower.store(gettid());
    fault::AllocationScope scope;  // its only allocation is the pool's
    (void)base::ReadRandom(b);
  });
  pool.inside.wait(0);

  std::atomic<pid_t> probeTid{0};
  std::thread probe([&] {
    probeTid.store(gettid());
    (void)base::CountRandomStates();
  });
  std::uintptr_t poolLock = 0;
  ORVANE_CHILD_CHECK(Eventually([&] {
    const std::optional<std::uintptr_t> word =
        probeTid.load() != 0 ? futexOf(probeTid) : std::nullopt;
    if (word) poolLock = *word;
    return word.has_value();
  }));

  std::atomic<pid_t> forkerTid{0};
  std::atomic<bool> forked{false};
  int status = -1;
  std::thread forker([&] {
    forkerTid.store(gettid());
    status = forkAndWait([&] { return pool.inside.load() == 1 ? 60 : 0; });
    forked.store(true);
  });
  ORVANE_CHILD_CHECK(Eventually([&] {
    const pid_t tid = forkerTid.load();
    return forked.load() || (tid != 0 && futexOf(tid) == poolLock);
  }));
  pool.inside.store(2);
  pool.inside.notify_all();
  forker.join();
  grower.join();
  probe.join();
  done.store(true);
  done.notify_all();
  for (std::thread& t : holders) t.join();
  fault::SetAllocationHook(nullptr, nullptr);
  if (!exitedWith(status, 0)) {
    fault::WriteErr("fork child ended with status " + std::to_string(status) + "\n");
    _exit(1);
  }
  _exit(0);
}

TEST(Fork, AForkWaitsForAThreadInsideTheRandomStatePool) {
  if (base::CountRandomStates().carved == 0) GTEST_SKIP() << "no vDSO getrandom: no state pool";
  EXPECT_EXIT(forkWaitsForThePoolChild(), ExitedWithCode(0), "");
}

// A fork child that cannot start its rekey task (no thread can be made: every new thread's stack
// would be larger than the address space) goes on as a process whose rekey failed: its views are
// made and its enclaves open under the same key. The task starts at a later view, once threads
// can be made again.
void rekeyRefusedChild() {
  fault::Bound();
  const int status = forkAndWait([] {
    pthread_attr_t normal, huge;
    if (pthread_getattr_default_np(&normal) != 0 || pthread_attr_init(&huge) != 0) return 40;
    if (pthread_attr_setstacksize(&huge, std::size_t{1} << 47) != 0) return 40;
    if (pthread_setattr_default_np(&huge) != 0) return 40;
    if (!base::StartTask("orvane-probe", [] {})) return 41;  // threads must be refused here
    const Bytes mine(32, 0x5c);
    auto own = seal(mine);  // the child's first view: its rekey task cannot start
    if (own == nullptr || !opensTo(*own, mine)) return 42;
    if (TasksNamed("orvane-rekey") != 0) return 43;
    if (pthread_setattr_default_np(&normal) != 0) return 40;
    if (!opensTo(*own, mine)) return 44;  // this view starts the task
    if (!Eventually([] { return TasksNamed("orvane-rekey") == 1; })) return 45;
    if (!opensTo(*own, mine)) return 46;
    return 0;
  });
  if (!exitedWith(status, 0)) {
    fault::WriteErr("fork child ended with status " + std::to_string(status) + "\n");
    _exit(1);
  }
  _exit(0);
}

TEST(Fork, AChildWhoseRekeyTaskCannotStartKeepsWorkingAndStartsItLater) {
  if (kThreadSanitizer) GTEST_SKIP() << "the child starts threads";
  EXPECT_EXIT(rekeyRefusedChild(), ExitedWithCode(0), "");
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
  const AnonymousStart anonymous;  // secret buffers are advised when they are made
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

// In a fork child the coffer's parts, and every buffer the child makes (a key view among them),
// are locked and left out of core dumps as in the parent: smaps shows the areas of their inner
// pages with VmFlags "lo" and "dd" and a Locked size. mlock is not inherited; without the child's
// own lock the parts' pages could be swapped out.
bool lockedAndNotDumped(const Buffer& b) {
  return MapRange(b.inner()).all(
      [](const Mapping& m) { return m.locked() && m.dontDump() && m.field("Locked") > 0; });
}

void childLocksChild(bool secret) {
  fault::Bound();
  if (secret) ORVANE_CHILD_CHECK(!UseSecretMemory());
  auto held = mustNew(100);
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildSeconds);
    auto mine = mustNew(5000);
    std::shared_ptr<Buffer> view;
    if (!kThreadSanitizer) {  // the first view starts the child's rekey task
      auto [v, err] = core::key->View();
      if (err) _exit(40);
      view = v;
    }
    int status = 0;
    std::vector<std::shared_ptr<Buffer>> live = core::buffers->entries();
    if (live.size() != (view ? 5u : 4u)) status = 41;  // the three parts, mine, the view
    for (const std::shared_ptr<Buffer>& b : live) {
      if (b->secret() != secret) status = 42;
      if (!lockedAndNotDumped(*b)) {
        fault::WriteErr(MapRange(b->inner()).describe() + "\n");
        status = 43;
      }
    }
    if (view) view->Destroy();
    mine->Destroy();
    _exit(status);
  }
  int status = -1;
  ORVANE_CHILD_CHECK(waitpid(child, &status, 0) == child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fault::WriteErr("fork child ended with status " + std::to_string(status) + "\n");
    _exit(1);
  }
  ORVANE_CHILD_CHECK(lockedAndNotDumped(*held) && lockedAndNotDumped(*core::key->left));
  held->Destroy();
  _exit(0);
}

TEST(Fork, TheChildsKeyAndBuffersAreLockedAndLeftOutOfCoreDumps) {
  for (bool secret : {false, true}) {
    if (!secret && SecretMemoryActive()) continue;  // this process cannot go back
    SCOPED_TRACE(secret ? "secret memory" : "anonymous memory");
    EXPECT_EXIT(childLocksChild(secret), ExitedWithCode(0), "");
  }
}

// A child whose key cannot be locked again ends inside fork, in the handler, with status 2 and
// the lock's message, after a purge: it never runs with its key in pages that can be swapped out.
// Its first mlock (the left half's) is made to fail; the parent's plan is cleared at once.
void failedRelockChild() {
  fault::Bound();
  int pipeFds[2];
  ORVANE_CHILD_CHECK(pipe2(pipeFds, O_CLOEXEC) == 0);
  const int savedErr = dup(STDERR_FILENO);
  ORVANE_CHILD_CHECK(savedErr >= 0 && dup2(pipeFds[1], STDERR_FILENO) == STDERR_FILENO);
  fault::FailNthHere(fault::Call::Mlock, 1, ENOMEM);
  const pid_t child = fork();
  if (child == 0) _exit(3);  // fork returned: the key was locked
  fault::Clear(fault::Call::Mlock);
  ORVANE_CHILD_CHECK(dup2(savedErr, STDERR_FILENO) == STDERR_FILENO);
  close(pipeFds[1]);
  std::string err;
  char chunk[512];
  for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) err.append(chunk, n);
  int status = -1;
  ORVANE_CHILD_CHECK(waitpid(child, &status, 0) == child);
  char name[17] = {};
  (void)prctl(PR_GET_NAME, name, 0, 0, 0);
  const std::string want = "orvane: fatal error [thread " + std::to_string(child) + " \"" + name +
                           "\"]: <pagelet> could not acquire lock on " +
                           fault::Hex(core::key->left->inner().data()) +
                           ", limit reached? [Err: cannot allocate memory]\n";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 2 || err != want) {
    fault::WriteErr("fork child ended with status " + std::to_string(status) + " and \"" + err +
                    "\", not \"" + want + "\"\n");
    _exit(1);
  }
  _exit(0);
}

TEST(Fork, AChildWhoseKeyCannotBeLockedEndsInTheHandler) {
  if (SecretMemoryActive()) GTEST_SKIP() << "secret parts are locked by the kernel, not mlock";
  EXPECT_EXIT(failedRelockChild(), ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::test
