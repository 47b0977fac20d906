// Fault matrix: each system-call site of the page layer, and each use of the random source, made
// to fail once while several threads seal, open, verify and destroy enclaves. Each cell runs in
// a death-test child (a fresh start-up of this binary): the workload starts, and the n-th call at
// the row's site from then on, on whichever thread makes it, fails. The process must then end
// with status 2, the fatal line of the failing thread with the site's message, and nothing after
// it, within `kAfterFault` seconds of the failure. One site ends nothing by design: a failed
// rekey stops the rekey task for good while the process carries on.
//
// A site is one call of one kind inside one operation. The interposer counts calls by kind, so a
// hook tells the sites apart from what the call's thread is doing: `HeldTaskLocks` is 1 inside
// `View` (the coffer's lock) and inside `Freeze` and `Destroy` (the buffer's lock) and 0 inside
// an open's own `NewBuffer`; a `NewBuffer` with a canary makes its two guard-page calls right
// after its mlock, one without a canary (a page-sized secret) opens its inner pages between its
// mmap and its mlock; a destroy makes one whole-mapping mprotect and one munmap; the random
// source's calls differ by target (the coffer's parts, a 24-byte nonce, a canary).
// When the hook sees the chosen call, it arms the interposer for that very call on that thread
// (`FailNthHere(call, 1, ...)`) and announces the fatal line that the thread must write.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"
#include "fault/alloc.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using fault::Call;
using testing::ExitedWithCode;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWorkers = 8;
constexpr int kSealed = 4;
constexpr std::size_t kSecretSize = 32;
// Once the fault has been injected, the library must end the process within this many seconds.
constexpr unsigned kAfterFault = 10;

// Where a call is made. The first ten are the calls of `NewBuffer`, for an open's plaintext
// buffer (no library lock held) and for a key view (inside `View`, the coffer's lock held).
enum class Site : int {
  OpenMmap,       // allocFresh
  OpenInner,      // Protect(inner, ProtectReadWrite), for a page-sized plaintext: no canary
  OpenMlock,      // Lock
  OpenCanary,     // Scramble of the canary
  OpenPreguard,   // Protect(preguard, ProtectNone)
  OpenPostguard,  // Protect(postguard, ProtectNone)
  ViewMmap,
  ViewMlock,
  ViewCanary,
  ViewPreguard,
  ViewPostguard,
  // The calls that a secret-memory `NewBuffer` makes instead of the RAM lock (AllocSecret), for a
  // buffer whose middle comes from the pool's slots. The pool makes its chunks (memfd_secret,
  // ftruncate, the chunk's mmap and its MADV_DONTFORK) before the workload, when the switch moves
  // the coffer's parts: tests/secret/pool_test.cpp fails those calls.
  OpenSecretWipe,  // madvise(MADV_WIPEONFORK) of the reservation
  OpenSecretMap,   // mremap: the slot's mapping over the middle of the reservation
  OpenSecretOpen,  // mprotect: the middle made read-write
  ViewSecretWipe,
  ViewSecretMap,
  ViewSecretOpen,
  FreezeMprotect,   // Freeze: Protect(inner, ProtectRead), from the public Open
  DestroyMprotect,  // destroy: Protect(memory, ProtectReadWrite)
  DestroyMunmap,    // destroy: unmapWiped(memory)
  SealNonce,        // Encrypt: Scramble of the nonce, from NewEnclave
  Rekey,            // rekey: Scramble of `rand`, on the rekey task
  PurgeRenewal,     // the purge's initialise: Scramble of `left`
  // operator new inside a library call (alloc.hpp), on a worker:
  AllocRecord,  // the page layer's record of a new mapping: the allocation right after mmap
  AllocOther,   // any other in an open or a seal: records, registry entries, sealed texts, ...
  Other,        // not a site of the matrix (the purge's own wipe of a frozen buffer)
};
constexpr int kSites = static_cast<int>(Site::Other) + 1;

// A second fault, injected on the failing thread while it purges.
enum class Then {
  Nothing,
  FailRenewal,  // the key's renewal fails: ignored, the first failure is still reported
  FailRefree,   // the purge's unmapping of the failed buffer fails: the purge's message wins,
                // and the cause follows on a line of its own
};

// The memory a row's sites exist in. A process that has switched to secret memory cannot go
// back, so the anonymous rows are skipped in a suite run whose main switched; the secret rows
// switch their cell's process themselves before the workload starts.
enum class Memory { Either, Anonymous, Secret };

struct Row {
  const char* name;
  Site site;
  int err;
  const char* errText;  // the system's text for `err`, as the messages spell it
  Then then = Then::Nothing;
  Memory memory = Memory::Either;
};

constexpr auto kAnon = Memory::Anonymous;
constexpr auto kSecret = Memory::Secret;

const Row kRows[] = {
    {"OpenAllocMmap", Site::OpenMmap, ENOMEM, "cannot allocate memory"},
    {"OpenInnerMprotect", Site::OpenInner, EACCES, "permission denied", Then::Nothing, kAnon},
    {"OpenLockMlock", Site::OpenMlock, EAGAIN, "resource temporarily unavailable", Then::Nothing,
     kAnon},
    {"OpenCanaryGetrandom", Site::OpenCanary, ENOSYS, "function not implemented"},
    {"OpenPreguardMprotect", Site::OpenPreguard, ENOMEM, "cannot allocate memory"},
    {"OpenPostguardMprotect", Site::OpenPostguard, EACCES, "permission denied"},
    {"ViewAllocMmap", Site::ViewMmap, ENOMEM, "cannot allocate memory"},
    {"ViewLockMlock", Site::ViewMlock, ENOMEM, "cannot allocate memory", Then::Nothing, kAnon},
    {"ViewCanaryGetrandom", Site::ViewCanary, EFAULT, "bad address"},
    {"ViewPreguardMprotect", Site::ViewPreguard, EACCES, "permission denied"},
    {"ViewPostguardMprotect", Site::ViewPostguard, ENOMEM, "cannot allocate memory"},
    {"FreezeMprotect", Site::FreezeMprotect, EACCES, "permission denied"},
    {"DestroyMprotect", Site::DestroyMprotect, ENOMEM, "cannot allocate memory"},
    {"DestroyMunmap", Site::DestroyMunmap, EINVAL, "invalid argument"},
    {"SealNonceGetrandom", Site::SealNonce, ENOSYS, "function not implemented"},
    {"OpenAllocThenPurgeRenewalFails", Site::OpenMmap, ENOMEM, "cannot allocate memory",
     Then::FailRenewal},
    {"DestroyMunmapThenPurgeUnmapFails", Site::DestroyMunmap, ENOMEM, "cannot allocate memory",
     Then::FailRefree},
    {"RekeyGetrandom", Site::Rekey, ENOSYS, "function not implemented"},
    {"AllocationOfAMappingRecord", Site::AllocRecord, ENOMEM, "cannot allocate memory"},
    {"AllocationInAnOpenOrSeal", Site::AllocOther, ENOMEM, "cannot allocate memory"},
    {"OpenSecretMapAtLockLimit", Site::OpenSecretMap, EAGAIN, "resource temporarily unavailable",
     Then::Nothing, kSecret},
    {"OpenSecretMapMremap", Site::OpenSecretMap, ENOMEM, "cannot allocate memory", Then::Nothing,
     kSecret},
    {"OpenSecretOpenMprotect", Site::OpenSecretOpen, EACCES, "permission denied", Then::Nothing,
     kSecret},
    {"ViewSecretMapAtLockLimit", Site::ViewSecretMap, EAGAIN, "resource temporarily unavailable",
     Then::Nothing, kSecret},
    {"ViewSecretMapMremap", Site::ViewSecretMap, EFAULT, "bad address", Then::Nothing, kSecret},
    {"ViewSecretOpenMprotect", Site::ViewSecretOpen, ENOMEM, "cannot allocate memory",
     Then::Nothing, kSecret},
    {"OpenSecretWipeOnForkMadvise", Site::OpenSecretWipe, EINVAL, "invalid argument", Then::Nothing,
     kSecret},
    {"ViewSecretWipeOnForkMadvise", Site::ViewSecretWipe, ENOMEM, "cannot allocate memory",
     Then::Nothing, kSecret},
};

// gtest names the row in its messages.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The second fault's errno, for the rows that have one.
constexpr int kThenErr = EINVAL;
constexpr const char* kThenErrText = "invalid argument";

// The call numbers tried per row, counted at the row's site from the start of the workload.
// A rekey comes every 500 ms, so its row tries fewer; so does the page-sized plaintext, opened
// in one round of 4 * kSealed at most.
std::vector<long> callNumbers(const Row& row) {
  if (row.site == Site::Rekey) return {1, 3};
  if (row.site == Site::OpenInner) return {1, 9};
  if (row.site == Site::AllocOther) return {1, 2, 3, 4, 5, 6, 40, 97};
  return {1, 9, 60};
}

// ---- The hook ------------------------------------------------------------------------------

// The cell's plan and what the hook learns. Set up by the child before the hook is installed.
struct Plan {
  Row row{};
  long n = 0;
  std::size_t page = 0;
  const void* left = nullptr;  // the coffer's parts' data
  const void* right = nullptr;
  const void* rand = nullptr;

  std::atomic<bool> running{false};
  std::atomic<long> seen[kSites] = {};
  std::atomic<bool> fired{false};
  std::atomic<bool> thenFired{false};
  const void* failedMemory = nullptr;  // the failed destroy's mapping (FailRefree), set at fire
  // The halves as the failing rekey found them (its thread holds the coffer's lock).
  std::array<std::uint8_t, 32> leftAtFault{};
  std::array<std::uint8_t, 32> rightAtFault{};
  std::atomic<bool> halvesTaken{false};  // published after the two copies above
};

Plan plan;

// Per-thread progress through the operation the thread is in.
struct Progress {
  bool innerDue = false;  // a NewBuffer has mapped; an mprotect before its mlock opens the inner
  int guardsDue = 0;      // guard-page calls still to come in this thread's NewBuffer
  bool reserved = false;  // a secret NewBuffer mapped its reservation; its fork advice is next
  bool slotDue = false;   // the fork advice was given; the slot's mremap is next
  bool openDue = false;   // the slot is mapped; the mprotect that opens it is next
  const void* middle = nullptr;  // the secret NewBuffer's middle, after its reservation's page
  bool failer = false;           // this thread made the failed call
  bool afterMmap = false;        // the last call was the one after which a mapping is recorded
  bool dropping = false;         // a handle is being dropped
};
thread_local Progress progress;

Site classify(Call call, const void* addr, std::size_t len) {
  const bool locked = core::HeldTaskLocks() > 0;
  switch (call) {
    case Call::Mmap:
      if (addr != nullptr || progress.slotDue) return Site::Other;  // not in the workload
      progress.innerDue = true;
      progress.reserved = SecretMemoryActive();
      return locked ? Site::ViewMmap : Site::OpenMmap;
    case Call::MemfdSecret:
    case Call::Ftruncate:
      return Site::Other;  // a chunk or a file of its own: not in the workload
    case Call::Madvise:
      if (std::exchange(progress.reserved, false)) {
        progress.slotDue = true;
        progress.middle = static_cast<const std::uint8_t*>(addr) + plan.page;
        return locked ? Site::ViewSecretWipe : Site::OpenSecretWipe;
      }
      return Site::Other;  // the dump advice of `Lock`, unchecked
    case Call::Mremap:
      if (std::exchange(progress.slotDue, false)) {
        progress.openDue = true;
        return locked ? Site::ViewSecretMap : Site::OpenSecretMap;
      }
      return Site::Other;
    case Call::Mlock:
      // Guard pages to close only where there is a canary, that is where no inner pages were
      // opened before this call.
      progress.guardsDue = progress.innerDue ? 2 : 0;
      progress.innerDue = false;
      return locked ? Site::ViewMlock : Site::OpenMlock;
    case Call::Getrandom:
      if (addr == plan.rand) return Site::Rekey;
      if (addr == plan.left || addr == plan.right) return Site::PurgeRenewal;
      if (len == core::kNonceSize) return Site::SealNonce;
      return locked ? Site::ViewCanary : Site::OpenCanary;
    case Call::Mprotect:
      if (std::exchange(progress.openDue, false)) {
        // Secret memory always has a canary: both guard pages are closed next.
        progress.innerDue = false;
        progress.guardsDue = 2;
        return locked ? Site::ViewSecretOpen : Site::OpenSecretOpen;
      }
      if (progress.innerDue) {
        progress.innerDue = false;
        return locked ? Site::Other : Site::OpenInner;  // key views always have a canary
      }
      if (progress.guardsDue > 0) {
        const bool pre = progress.guardsDue-- == 2;
        if (locked) return pre ? Site::ViewPreguard : Site::ViewPostguard;
        return pre ? Site::OpenPreguard : Site::OpenPostguard;
      }
      if (len >= 3 * plan.page) return Site::DestroyMprotect;  // guard pages and inner pages
      return locked ? Site::FreezeMprotect : Site::Other;
    case Call::Munlock:
      return Site::Other;  // no destroy unlocks: its munmap drops the lock
    case Call::Munmap:
      return Site::DestroyMunmap;
  }
  return Site::Other;
}

int protection(Site s) {
  switch (s) {
    case Site::FreezeMprotect:
      return 1;
    case Site::OpenInner:
    case Site::DestroyMprotect:
    case Site::OpenSecretOpen:
    case Site::ViewSecretOpen:
      return 3;
    default:
      return 0;  // the guard pages
  }
}

// The message of the failure at `site`, the call's address being `addr`.
std::string message(Site site, const void* addr, const char* errText) {
  const std::string err = std::string(" [Err: ") + errText + "]";
  switch (site) {
    case Site::OpenMmap:
    case Site::ViewMmap:
      return "<pagelet> could not allocate" + err;
    case Site::OpenMlock:
    case Site::ViewMlock:
      return "<pagelet> could not acquire lock on " + fault::Hex(addr) + ", limit reached?" + err;
    case Site::OpenSecretMap:
    case Site::ViewSecretMap:
      // The kernel charges secret memory to the locked-memory limit when it maps it; the message
      // names the middle, where the slot was to be mapped.
      if (plan.row.err == EAGAIN) {
        return "<pagelet> could not acquire lock on " + fault::Hex(progress.middle) +
               ", limit reached?" + err;
      }
      return "<pagelet> could not map secret memory on " + fault::Hex(progress.middle) + err;
    case Site::OpenSecretWipe:
    case Site::ViewSecretWipe:
      return "<pagelet> could not wipe " + fault::Hex(addr) + " on fork" + err;
    case Site::OpenCanary:
    case Site::ViewCanary:
    case Site::SealNonce:
    case Site::Rekey:
    case Site::PurgeRenewal:
      return "<orvane::core> could not read the random source" + err;
    case Site::DestroyMunmap:
      return "<pagelet> could not deallocate " + fault::Hex(addr) + err;
    default:
      return "<pagelet> could not set " + std::to_string(protection(site)) + " on " +
             fault::Hex(addr) + err;
  }
}

void copyHalves(std::array<std::uint8_t, 32>& l, std::array<std::uint8_t, 32>& r) {
  std::copy_n(core::key->left->Data().begin(), l.size(), l.begin());
  std::copy_n(core::key->right->Data().begin(), r.size(), r.begin());
}

void fire(Call call, const void* addr) {
  const Row& row = plan.row;
  fault::FailNthHere(call, 1, row.err);  // this very call
  const void* middle = progress.middle;  // for the message of a failed slot mapping
  progress = Progress{};
  progress.failer = true;
  progress.middle = middle;
  if (row.site == Site::Rekey) {
    copyHalves(plan.leftAtFault, plan.rightAtFault);  // the rekey task holds the coffer's lock
    plan.halvesTaken.store(true);
    return;
  }
  alarm(kAfterFault);
  std::string expected;
  if (row.then == Then::FailRenewal) {
    expected = "key renewal failed\n" + fault::FatalLine(message(row.site, addr, row.errText));
  } else if (row.then == Then::FailRefree) {
    // The purge destroys the failed buffer again and fails at the same mapping's munmap; the
    // line after the report names the failure that started the purge.
    plan.failedMemory = addr;
    expected =
        fault::FatalLine(message(Site::DestroyMunmap, plan.failedMemory, kThenErrText)) +
        "orvane: the failure that started the purge: " + message(row.site, addr, row.errText) +
        "\n";
  } else {
    expected = fault::FatalLine(message(row.site, addr, row.errText));
  }
  fault::Announce(expected);
}

// The failing thread's purge: inject the row's second fault.
void then(Call call, const void* addr) {
  if (plan.row.then == Then::FailRenewal && call == Call::Getrandom && addr == plan.left &&
      !plan.thenFired.exchange(true)) {
    fault::FailNthHere(call, 1, kThenErr);
    fault::WriteErr("key renewal failed\n");
  }
  if (plan.row.then == Then::FailRefree && call == Call::Munmap && addr == plan.failedMemory &&
      !plan.thenFired.exchange(true)) {
    fault::FailNthHere(call, 1, kThenErr);
  }
}

// A failed allocation: the page layer gives back a mapping it could not record and reports a
// failed allocation; any other allocation of an open or a seal ends the process as out of memory.
// A drop allocates only to start a release thread, and a refused start ends nothing while
// another release thread runs: not a site of the matrix.
bool allocationHook(long, std::size_t, void*) {
  const bool record = std::exchange(progress.afterMmap, false);
  if (!plan.running.load() || plan.fired.load()) return false;
  const Site site = progress.dropping ? Site::Other : record ? Site::AllocRecord : Site::AllocOther;
  const long count = plan.seen[static_cast<int>(site)].fetch_add(1) + 1;
  if (site != plan.row.site || count != plan.n || plan.fired.exchange(true)) return false;
  progress = Progress{};
  progress.failer = true;
  alarm(kAfterFault);
  const std::string m = record ? "<pagelet> could not allocate [Err: cannot allocate memory]"
                               : std::string(core::kOutOfMemory);
  fault::Announce(fault::FatalLine(m));
  return true;
}

void hook(Call call, const void* addr, std::size_t len, void*) {
  // The record of a secret mapping is made after its middle is opened, not right after its mmap.
  progress.afterMmap =
      SecretMemoryActive() ? call == Call::Mprotect && progress.openDue : call == Call::Mmap;
  if (!plan.running.load()) return;
  if (plan.fired.load()) {
    if (progress.failer) then(call, addr);
    return;
  }
  const Site site = classify(call, addr, len);
  const long count = plan.seen[static_cast<int>(site)].fetch_add(1) + 1;
  if (site == plan.row.site && count == plan.n && !plan.fired.exchange(true)) fire(call, addr);
}

// ---- The workload --------------------------------------------------------------------------

struct Workload {
  std::vector<std::shared_ptr<Enclave>> enclaves;
  std::vector<Bytes> secrets;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<long> opens{0};
  std::vector<std::thread> workers;
};

Bytes randomSecret(std::mt19937_64& rng, std::size_t size = kSecretSize) {
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::shared_ptr<Enclave> seal(const Bytes& secret) {
  Bytes copy = secret;
  std::shared_ptr<Enclave> e = NewEnclave(Region(copy.data(), copy.size()));
  ORVANE_CHILD_CHECK(e != nullptr && e->Size() == static_cast<std::int64_t>(secret.size()));
  ORVANE_CHILD_CHECK(std::all_of(copy.begin(), copy.end(), [](std::uint8_t x) { return x == 0; }));
  return e;
}

// Something went wrong. Before the fault that is a defect of its own, and so is anything after a
// failed rekey; after any other fault, the purge may have wiped or renewed what this thread was
// using, and the library is ending the process.
void trouble(const char* what) {
  if (plan.fired.load() && plan.row.site != Site::Rekey) {
    for (;;) pause();
  }
  fault::WriteErr(std::string("workload failed: ") + what + "\n");
  _exit(1);
}

// Opens, verifies and destroys, sealing a fresh secret of its own every fourth round. Half of
// the handles are destroyed by the worker, the others dropped for the release task to destroy.
void work(Workload& w, int index) {
  const std::string name = "fm-worker-" + std::to_string(index);
  (void)prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  std::mt19937_64 rng(static_cast<std::uint64_t>(index) + 1);
  while (!w.go.load()) {
  }
  for (long round = 0; !w.stop.load(); ++round) {
    std::shared_ptr<Enclave> e;
    Bytes fresh;
    const Bytes* expected;
    if (round % 4 == 3) {
      fresh = randomSecret(rng);
      Bytes copy = fresh;
      fault::AllocationScope inLibrary;
      e = NewEnclave(Region(copy.data(), copy.size()));
      if (e == nullptr) trouble("NewEnclave gave null");
      expected = &fresh;
    } else {
      const auto k = static_cast<std::size_t>((index + round) % kSealed);
      e = w.enclaves[k];
      expected = &w.secrets[k];
    }
    std::shared_ptr<LockedBuffer> h;
    Error err;
    {
      fault::AllocationScope inLibrary;
      auto opened = e->Open();
      h = std::move(opened.value);
      err = opened.err;
    }
    if (err || h == nullptr) trouble("an open failed");
    const std::span<const std::uint8_t> got = h->Bytes();
    if (!std::equal(got.begin(), got.end(), expected->begin(), expected->end())) {
      trouble("an open gave other bytes");
    }
    {
      fault::AllocationScope inLibrary;
      if (round % 2 == 0) h->Destroy();
      // The other half are dropped alive: their releases are queued here.
      progress.dropping = true;
      h.reset();
      progress.dropping = false;
    }
    w.opens.fetch_add(1);
  }
}

void start(Workload& w, const Row& row, long n) {
  if (row.memory == Memory::Secret) ORVANE_CHILD_CHECK(!UseSecretMemory());
  std::mt19937_64 rng(0x5eed);
  // The last secret fills a page: its buffers have no canary and take the other path.
  for (int i = 0; i < kSealed; ++i) {
    const bool paged = i == kSealed - 1;
    w.secrets.push_back(
        randomSecret(rng, paged ? static_cast<std::size_t>(core::pageSize) : kSecretSize));
    w.enclaves.push_back(seal(w.secrets.back()));
  }
  plan.row = row;
  plan.n = n;
  plan.page = static_cast<std::size_t>(core::pageSize);
  plan.left = core::key->left->Data().data();
  plan.right = core::key->right->Data().data();
  plan.rand = core::key->rand->Data().data();
  fault::SetHook(hook, nullptr);
  fault::SetAllocationHook(allocationHook, nullptr);
  for (int i = 0; i < kWorkers; ++i) w.workers.emplace_back(work, std::ref(w), i);
  plan.running.store(true);
  w.go.store(true);
}

bool rekeyTaskRunning() { return TasksNamed("orvane-rekey") != 0; }

struct Halves {
  std::array<std::uint8_t, 32> left{}, right{};
  bool operator==(const Halves&) const = default;
};

Halves halves() {
  Halves h;
  core::TaskLock hold(core::key->lock());
  copyHalves(h.left, h.right);
  return h;
}

// A cell whose fault ends the process: the hook announces the expected end when it fires.
[[noreturn]] void fatalCell(const Row& row, long n) {
  fault::Bound();
  Workload w;
  start(w, row, n);
  for (;;) pause();
}

// The rekey cell: the n-th rekey fails, the rekey task ends, the halves stay as they were and the
// enclaves sealed before keep opening.
[[noreturn]] void rekeyCell(const Row& row, long n) {
  fault::Bound();
  const Halves initial = halves();
  Workload w;
  start(w, row, n);
  using std::chrono::milliseconds;
  const auto intervalMs = std::chrono::duration_cast<milliseconds>(core::interval);
  ORVANE_CHILD_CHECK(Eventually([] { return plan.halvesTaken.load(); }, (n + 2) * intervalMs));
  ORVANE_CHILD_CHECK(Eventually([] { return !rekeyTaskRunning(); }, milliseconds(5000)));
  const Halves atFault{plan.leftAtFault, plan.rightAtFault};
  // The earlier rekeys did change the halves; the failed one left them as it found them.
  if (n > 1) ORVANE_CHILD_CHECK(atFault != initial);
  ORVANE_CHILD_CHECK(halves() == atFault);

  // Three more intervals of work: the halves never change again and opens go on succeeding.
  const long opensAtFault = w.opens.load();
  const bool changed = Eventually([&] { return halves() != atFault; }, 3 * intervalMs);
  ORVANE_CHILD_CHECK(!changed);
  ORVANE_CHILD_CHECK(w.opens.load() >= opensAtFault + 100);
  ORVANE_CHILD_CHECK(fault::Failures(Call::Getrandom) == 1);

  w.stop.store(true);
  for (std::thread& t : w.workers) t.join();
  fault::Announce("");
  _exit(0);
}

class FaultMatrixTest : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrixTest, EndsAsDesigned) {
  const Row& row = GetParam();
  if (row.memory == Memory::Anonymous && SecretMemoryActive()) {
    GTEST_SKIP() << "the process uses secret memory: this site does not exist";
  }
  for (long n : callNumbers(row)) {
    SCOPED_TRACE("call " + std::to_string(n) + " at the site");
    if (row.site == Site::Rekey) {
      EXPECT_EXIT(rekeyCell(row, n), ExitedWithCode(0), fault::RestIsAnnounced());
    } else {
      EXPECT_EXIT(fatalCell(row, n), ExitedWithCode(2), fault::RestIsAnnounced());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultMatrixTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& cell) {
                           return std::string(cell.param.name);
                         });

}  // namespace
}  // namespace orvane::test
