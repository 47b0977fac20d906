// Residue: seal, open and destroy a known 32-byte secret many times on several threads, then
// read every readable mapping of this process through /proc/self/mem and look for the secret
// (which may only be inside live guarded buffers) and for the key (which may be nowhere once
// every key view is gone). Any 16 consecutive bytes of either count as a find: a freed heap block
// keeps all but its first 16 bytes (the allocator writes its links there), and a chance match of
// 16 random bytes is out of the question.
//
// The crux is the test's own knowledge of the two patterns: a plain copy anywhere in readable
// memory would be found by the scan itself. So the secret is drawn straight into a guarded
// buffer, and the test keeps only `mask` (random) and `masked` (secret XOR mask) in ordinary
// memory; neither is the secret, and the scan compares memory against them one byte at a time
// through volatile reads, so no compiler can rebuild the pattern into a temporary. The key is
// known the same way, read once from a key view that is destroyed right after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/lock.hpp"
#include "core/registry.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "orvane/encoding.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"

namespace orvane::test {
namespace {

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kWindow = 16;
constexpr int kThreads = 8;
constexpr int kRounds = 150;

// The sanitizers' shadow memory is terabytes of mostly unpopulated address space holding their
// own metadata, never program data; only mappings that large are left out, and only there.
constexpr std::uintptr_t kShadowSized = std::uintptr_t{1} << 30;

const std::uintptr_t kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

// A 32-byte pattern known only as `masked` XOR `mask`.
struct Masked {
  std::array<std::uint8_t, kSecretSize> mask{};
  std::array<std::uint8_t, kSecretSize> masked{};

  // `Learn` takes the pattern from `plain` (guarded memory), byte by byte.
  void Learn(std::span<const std::uint8_t> plain) {
    DrawMask();
    Take(plain);
  }

  // `Learn` in two steps: the mask first, so that taking the pattern calls nothing.
  void DrawMask() {
    ASSERT_EQ(getrandom(mask.data(), mask.size(), 0), static_cast<ssize_t>(mask.size()));
  }
  void Take(std::span<const std::uint8_t> plain) {
    ASSERT_EQ(plain.size(), kSecretSize);
    volatile std::uint8_t* out = masked.data();
    const volatile std::uint8_t* m = mask.data();
    for (std::size_t i = 0; i < kSecretSize; ++i) out[i] = plain[i] ^ m[i];
  }

  // `At` is true when the `n` bytes at `p` are the pattern's bytes from `offset` on.
  bool At(const std::uint8_t* p, std::size_t offset = 0, std::size_t n = kSecretSize) const {
    const volatile std::uint8_t* m = mask.data() + offset;
    const volatile std::uint8_t* x = masked.data() + offset;
    for (std::size_t i = 0; i < n; ++i) {
      if ((p[i] ^ m[i]) != x[i]) return false;
    }
    return true;
  }

  // `Byte` is the pattern's byte at `i` (one byte of it, for a quick memchr).
  std::uint8_t Byte(std::size_t i) const {
    const volatile std::uint8_t* m = mask.data();
    const volatile std::uint8_t* x = masked.data();
    return static_cast<std::uint8_t>(m[i] ^ x[i]);
  }
};

struct Range {
  std::uintptr_t begin, end;
  bool contains(std::uintptr_t a) const { return a >= begin && a < end; }
};

// `Hit` is one place holding the 16 bytes of a pattern that start at `offset`.
struct Hit {
  std::uintptr_t address;
  std::size_t offset;
  bool secret;   // the secret (else the key)
  bool guarded;  // inside a live guarded buffer's mapping
};

struct ScanResult {
  std::vector<Hit> hits;
  std::vector<std::string> unreadable;  // readable areas whose bytes the kernel refused
  std::vector<std::string> vanished;    // areas unmapped or changed while the scan ran
  std::vector<std::string> skipped;     // shadow-sized areas left out (sanitizer builds)
  // Secret-memory areas: the kernel must refuse every read of them (EIO), present pages
  // included, so they are checked for that and not scanned. `exposed` lists those it read.
  std::vector<Range> secretAreas;
  std::vector<std::string> exposed;
  std::size_t areas = 0;
  std::size_t emptyPages = 0;  // pages with no bytes behind them that the kernel would not read
  std::uint64_t bytes = 0;

  // Places holding any part of a pattern.
  int count(bool secret, bool guarded) const {
    return static_cast<int>(std::count_if(hits.begin(), hits.end(), [&](const Hit& h) {
      return h.secret == secret && h.guarded == guarded;
    }));
  }
  // Places holding a whole pattern.
  int whole(bool secret, bool guarded) const {
    return static_cast<int>(std::count_if(hits.begin(), hits.end(), [&](const Hit& h) {
      return h.secret == secret && h.guarded == guarded && h.offset == 0 &&
             std::any_of(hits.begin(), hits.end(), [&](const Hit& t) {
               return t.secret == secret && t.offset == kSecretSize - kWindow &&
                      t.address == h.address + kSecretSize - kWindow;
             });
    }));
  }
};

// `forEachCandidate` calls `f(i, bits)` for each position i of `buf` (with a whole window from
// there) whose first two bytes are listed in `table`. The one loop over every byte scanned:
// optimised, and not instrumented by the sanitizers, since `buf` is the scan's own scratch.
// (clang has no per-function optimisation level; there the loop is as the build makes it.)
#if defined(__clang__)
#define RESIDUE_SCAN_OPTIMISED
#else
#define RESIDUE_SCAN_OPTIMISED __attribute__((optimize("O2")))
#endif
template <class F>
RESIDUE_SCAN_OPTIMISED __attribute__((no_sanitize_address, no_sanitize_thread)) void
forEachCandidate(const std::uint8_t* buf, std::size_t n, const std::uint64_t* table, F&& f) {
  for (std::size_t i = 0; i + kWindow <= n; ++i) {
    const std::uint64_t bits = table[(std::size_t{buf[i]} << 8) | buf[i + 1]];
    if (bits != 0) f(i, bits);
  }
}

// `Scan` reads every readable mapping of this process and records each place where the secret
// or the key lies. The caller keeps every other thread of the test still meanwhile. The bytes
// go through a scratch mapping of the scan's own, which is left out of the scan, wiped and
// unmapped at the end (reading live buffers puts the secret there).
ScanResult Scan(const Masked& secret, const Masked& key) {
  ScanResult r;
  std::vector<Range> guarded;
  for (const std::shared_ptr<core::Buffer>& b : core::buffers->entries()) {
    const base::Region m = b->memory();
    guarded.push_back({reinterpret_cast<std::uintptr_t>(m.data()),
                       reinterpret_cast<std::uintptr_t>(m.data()) + m.size()});
  }
  for (const core::Buffer* b :
       {core::key->left.get(), core::key->right.get(), core::key->rand.get()}) {
    const base::Region m = b->memory();
    guarded.push_back({reinterpret_cast<std::uintptr_t>(m.data()),
                       reinterpret_cast<std::uintptr_t>(m.data()) + m.size()});
  }
  const std::vector<Mapping> areas = ReadSmaps();
  r.hits.reserve(4096);

  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kTable = std::size_t{1} << 16;
  constexpr std::size_t kScratch = kChunk + kTable * sizeof(std::uint64_t);
  void* scratchMap =
      mmap(nullptr, kScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (scratchMap == MAP_FAILED) {
    ADD_FAILURE() << "no scratch mapping";
    return r;
  }
  auto* scratch = static_cast<std::uint8_t*>(scratchMap);
  const Range own{reinterpret_cast<std::uintptr_t>(scratch),
                  reinterpret_cast<std::uintptr_t>(scratch) + kScratch};
  // Windows by their first two bytes: bit o for the secret's window at offset o, bit 32 + o
  // for the key's. Built through the masks; it holds pairs of bytes, never a run of a pattern.
  auto* table = reinterpret_cast<std::uint64_t*>(scratch + kChunk);
  for (std::size_t o = 0; o + kWindow <= kSecretSize; ++o) {
    table[(secret.Byte(o) << 8) | secret.Byte(o + 1)] |= std::uint64_t{1} << o;
    table[(key.Byte(o) << 8) | key.Byte(o + 1)] |= std::uint64_t{1} << (32 + o);
  }
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    ADD_FAILURE() << "cannot open /proc/self/mem";
    return r;
  }

  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  // Finishes a chunk that the kernel would not read whole, page by page. A page that is neither
  // present nor swapped out holds no bytes; the kernel refuses to fault in some of those (guard
  // regions, for one), so they count as zeros. Any other refusal fails the chunk.
  const auto readPagewise = [&](std::uintptr_t at, std::size_t got, std::size_t want) {
    for (std::size_t off = got; off < want;) {
      const std::uintptr_t a = at + off;
      const std::size_t n = std::min<std::size_t>(want - off, ((a | (kPage - 1)) + 1) - a);
      const ssize_t k = pread(mem, scratch + off, n, static_cast<off_t>(a));
      if (k > 0) {
        off += static_cast<std::size_t>(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      std::uint64_t entry = ~std::uint64_t{0};
      if (pread(pagemap, &entry, sizeof entry, static_cast<off_t>(a / kPage * sizeof entry)) !=
              static_cast<ssize_t>(sizeof entry) ||
          (entry >> 62) != 0) {
        return false;  // present (bit 63) or swapped (bit 62), yet unreadable
      }
      std::memset(scratch + off, 0, n);
      ++r.emptyPages;
      off += n;
    }
    return true;
  };

  const auto inGuarded = [&](std::uintptr_t a) {
    return std::any_of(guarded.begin(), guarded.end(),
                       [a](const Range& g) { return g.contains(a); });
  };
  const auto look = [&](std::uintptr_t base, std::size_t n) {
    forEachCandidate(scratch, n, table, [&](std::size_t i, std::uint64_t bits) {
      for (std::size_t offset = 0; offset + kWindow <= kSecretSize; ++offset) {
        const std::uintptr_t a = base + i;
        if (((bits >> offset) & 1) != 0 && secret.At(scratch + i, offset, kWindow)) {
          r.hits.push_back({a, offset, true, inGuarded(a)});
        }
        if (((bits >> (32 + offset)) & 1) != 0 && key.At(scratch + i, offset, kWindow)) {
          r.hits.push_back({a, offset, false, inGuarded(a)});
        }
      }
    });
  };

  std::vector<Mapping> failed;
  for (const Mapping& area : areas) {
    if (!area.readable()) continue;
    if (area.path == "[vvar]" || area.path == "[vvar_vclock]" || area.path == "[vsyscall]")
      continue;
    if (area.begin == own.begin) continue;
    if (area.path.rfind("/secretmem", 0) == 0) {
      std::uint8_t probe = 0;
      const ssize_t k = pread(mem, &probe, 1, static_cast<off_t>(area.begin));
      if (k != -1 || errno != EIO) r.exposed.push_back(Describe(area));
      r.secretAreas.push_back({area.begin, area.end});
      continue;
    }
    if (kSanitized && area.end - area.begin >= kShadowSized) {
      r.skipped.push_back(Describe(area));
      continue;
    }
    ++r.areas;
    // Chunks overlap by one byte less than a window, so that none is missed at a seam.
    for (std::uintptr_t at = area.begin;;) {
      const std::size_t want = std::min<std::uintptr_t>(kChunk, area.end - at);
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = pread(mem, scratch + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < want && !readPagewise(at, got, want)) {
        failed.push_back(area);
        break;
      }
      r.bytes += got;
      look(at, got);
      if (at + want >= area.end) break;
      at += want - (kWindow - 1);
    }
  }
  close(mem);
  close(pagemap);
  // An area that the kernel refused is a finding unless it is gone or changed by now (the
  // sanitizer runtimes map and unmap memory of their own from background threads).
  if (!failed.empty()) {
    const std::vector<Mapping> now = ReadSmaps();
    for (const Mapping& f : failed) {
      const bool still = std::any_of(now.begin(), now.end(), [&](const Mapping& m) {
        return m.begin == f.begin && m.end == f.end && m.perms == f.perms;
      });
      (still ? r.unreadable : r.vanished).push_back(Describe(f));
    }
  }
  core::Wipe(base::Region(scratch, kScratch));
  munmap(scratch, kScratch);
  return r;
}

std::string Report(const ScanResult& r) {
  std::string s = std::to_string(r.areas) + " areas, " + std::to_string(r.bytes) +
                  " bytes scanned, " + std::to_string(r.emptyPages) + " empty pages refused";
  for (const Hit& h : r.hits) {
    char line[96];
    std::snprintf(line, sizeof line, "\n  %s bytes %zu..%zu at 0x%lx (%s)",
                  h.secret ? "secret" : "key", h.offset, h.offset + kWindow - 1,
                  static_cast<unsigned long>(h.address),
                  h.guarded ? "live guarded buffer" : "stray");
    s += line;
  }
  for (const std::string& u : r.unreadable) s += "\n  unreadable: " + u;
  for (const std::string& v : r.vanished) s += "\n  gone while scanned: " + v;
  for (const std::string& k : r.skipped) s += "\n  left out (sanitizer shadow): " + k;
  for (const std::string& e : r.exposed) s += "\n  secret memory read: " + e;
  return s;
}

// `InSecretAreas` is true when every live buffer's inner pages, the coffer's parts among them,
// lie in secret-memory areas of the scan: the pages it could not and must not read.
bool InSecretAreas(const ScanResult& r) {
  std::vector<std::shared_ptr<core::Buffer>> live = core::buffers->entries();
  return std::all_of(live.begin(), live.end(), [&](const std::shared_ptr<core::Buffer>& b) {
    const auto first = reinterpret_cast<std::uintptr_t>(b->inner().data());
    const auto last = first + b->inner().size() - 1;
    return std::any_of(r.secretAreas.begin(), r.secretAreas.end(),
                       [&](const Range& a) { return a.contains(first) && a.contains(last); });
  });
}

class ResidueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secret exists in plain form only in guarded memory: drawn there, learnt masked, then
    // sealed (which wipes it) and destroyed.
    auto [src, err] = core::NewBuffer(kSecretSize);
    ASSERT_FALSE(err);
    ASSERT_FALSE(core::Scramble(src->Data()));
    secret_.Learn(src->Data());
    shared_ = NewEnclave(src->Data());
    ASSERT_NE(shared_, nullptr);
    src->Destroy();

    auto [view, viewErr] = core::key->View();
    ASSERT_FALSE(viewErr);
    key_.Learn(view->Data());
    // While the view lives, the scan must find the key in it and nowhere else: this proves
    // that the scanner sees guarded memory and recognises the key. Secret memory it cannot see:
    // there the view's pages, like every live buffer's, must be among those it was refused.
    const ScanResult control = Scan(secret_, key_);
    if (SecretMemoryActive()) {
      EXPECT_EQ(control.whole(false, true), 0) << Report(control);
      EXPECT_TRUE(InSecretAreas(control)) << Report(control);
      EXPECT_TRUE(control.exposed.empty()) << Report(control);
    } else {
      EXPECT_EQ(control.whole(false, true), 1) << Report(control);
    }
    EXPECT_EQ(control.count(false, false), 0) << Report(control);
    view->Destroy();
  }

  // Whether `b` holds the secret, compared through the mask.
  bool isSecret(std::span<const std::uint8_t> b) const {
    return b.size() == kSecretSize && secret_.At(b.data());
  }

  // One worker: open the shared enclave, reseal its plaintext into an enclave of its own, open
  // that, destroy everything; finally open the shared enclave once more and hold the buffer
  // until `release`.
  void Work() {
    for (int round = 0; round < kRounds; ++round) {
      auto [opened, err] = shared_->Open();
      if (err || !isSecret(opened->Bytes())) ++mismatches_;
      if (err) continue;
      auto [copy, copyErr] = core::NewBuffer(kSecretSize);
      core::Copy(copy->Data(), opened->Bytes());
      opened->Destroy();
      std::shared_ptr<Enclave> mine = NewEnclave(copy->Data());
      if (copyErr || mine == nullptr ||
          !std::all_of(copy->Data().begin(), copy->Data().end(),
                       [](std::uint8_t v) { return v == 0; })) {
        ++mismatches_;
      }
      copy->Destroy();
      if (mine == nullptr) continue;
      auto [again, againErr] = mine->Open();
      if (againErr || !isSecret(again->Bytes())) ++mismatches_;
      if (!againErr) again->Destroy();
    }
    auto [held, err] = shared_->Open();
    if (err || !isSecret(held->Bytes())) ++mismatches_;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++parked_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return release_; });
    }
    if (!err) held->Destroy();
  }

  Masked secret_;
  Masked key_;
  std::shared_ptr<Enclave> shared_;
  std::atomic<int> mismatches_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int parked_ = 0;
  bool release_ = false;
};

TEST_F(ResidueTest, SecretOnlyInLiveBuffersAndKeyNowhere) {
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) workers.emplace_back([this] { Work(); });
  bool parked;
  {
    std::unique_lock<std::mutex> lock(mu_);
    parked = cv_.wait_for(lock, std::chrono::seconds(240), [this] { return parked_ == kThreads; });
  }
  EXPECT_TRUE(parked) << "the workers did not finish their rounds";

  // Every worker holds one open buffer: the secret is in exactly those, and nowhere else.
  if (parked) {
    const ScanResult busy = Scan(secret_, key_);
    if (SecretMemoryActive()) {
      EXPECT_EQ(busy.whole(true, true), 0) << Report(busy);
      EXPECT_TRUE(InSecretAreas(busy)) << Report(busy);
      EXPECT_GE(busy.secretAreas.size(), static_cast<std::size_t>(kThreads) + 3) << Report(busy);
      EXPECT_TRUE(busy.exposed.empty()) << Report(busy);
    } else {
      EXPECT_EQ(busy.whole(true, true), kThreads) << Report(busy);
    }
    EXPECT_EQ(busy.count(true, false), 0) << Report(busy);
    EXPECT_EQ(busy.count(false, true) + busy.count(false, false), 0) << Report(busy);
    EXPECT_TRUE(busy.unreadable.empty()) << Report(busy);
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(mismatches_.load(), 0);

  // Every buffer that held the secret is gone, and so is every key view.
  const ScanResult idle = Scan(secret_, key_);
  EXPECT_TRUE(idle.hits.empty()) << Report(idle);
  EXPECT_TRUE(idle.exposed.empty()) << Report(idle);
  EXPECT_TRUE(idle.unreadable.empty()) << Report(idle);
  if (!kSanitized) {
    EXPECT_TRUE(idle.skipped.empty()) << Report(idle);
  }
  EXPECT_GT(idle.areas, 10u) << Report(idle);
  std::printf("residue scan: %s\n", Report(idle).c_str());

  // The key never changed meanwhile (no purge), so "nowhere" was a real finding.
  auto [b, err] = shared_->Open();
  ASSERT_FALSE(err);
  EXPECT_TRUE(isSecret(b->Bytes()));
  b->Destroy();
}

// ---- Stacks ---------------------------------------------------------------------------------
//
// Hashing the right half leaves BLAKE2b(right) on the hashing thread's stack unless the stack is
// cleared after it, and that digest XOR `left` is the key. The pattern is learnt as above:
// hashed straight into a guarded buffer (by the library's own `Hash`, which clears its stack) and
// kept masked.

// `LearnDigest` learns BLAKE2b(right) for a caller that holds the coffer's lock, hashing into
// `into`, a guarded buffer of 32 bytes. It calls nothing after the hash that could cover what the
// hash left on the stack.
void LearnDigest(Masked& digest, core::Buffer& into, bool direct) {
  auto& out = *reinterpret_cast<core::Digest*>(into.Data().data());
  const base::Region right = core::key->right->Data();
  // Viewed before the hash: after it, nothing but the masking runs on this stack, so that no
  // deeper call of an unoptimised build overwrites what the hash left below this frame.
  const std::span<const std::uint8_t> written = into.Data().span();
  digest.DrawMask();
  if (direct) {
    // Without the library's clearing: the control that shows what is left otherwise.
    crypto_generichash(out.data(), out.size(), right.data(), right.size(), nullptr, 0);
  } else {
    core::Hash(right, out);
  }
  digest.Take(written);
}

std::shared_ptr<core::Buffer> digestBuffer() {
  auto [g, err] = core::NewBuffer(kSecretSize);
  EXPECT_FALSE(err);
  return g;
}

// Every place in [first, first + n) that holds 16 consecutive bytes of `p`. The loop over every
// byte is optimised and not instrumented, like the scan's own; it compares single bytes only.
RESIDUE_SCAN_OPTIMISED __attribute__((no_sanitize_address, no_sanitize_thread)) int Finds(
    const std::uint8_t* first, std::size_t n, const Masked& p) {
  constexpr std::size_t kOffsets = kSecretSize - kWindow + 1;
  std::uint8_t lead[kOffsets];
  for (std::size_t o = 0; o < kOffsets; ++o) lead[o] = p.Byte(o);
  int finds = 0;
  for (std::size_t i = 0; i + kWindow <= n; ++i) {
    for (std::size_t o = 0; o < kOffsets; ++o) {
      if (first[i] == lead[o] && p.At(first + i, o, kWindow)) ++finds;
    }
  }
  return finds;
}

// Runs `fn` on a new thread whose stack is `stack`, and waits for it.
void RunOnStack(std::uint8_t* stack, std::size_t size, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack, size), 0);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &fn), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// A thread with a stack the test supplies takes a key view and hashes the right half, the way
// `view`, `rekey` and `initialise` do; afterwards neither the key nor the digest is anywhere on
// that stack. A second thread hashes without the library's clearing, and the scan finds the
// digest on its stack: the scan would see what the first thread left.
TEST_F(ResidueTest, SuppliedStackHoldsNeitherKeyNorDigest) {
  constexpr std::size_t kStack = 4 << 20;  // ThreadSanitizer keeps its thread state there too
  void* mem = mmap(nullptr, 2 * kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* cleared = static_cast<std::uint8_t*>(mem);
  std::uint8_t* control = cleared + kStack;

  Masked digest, controlDigest;
  auto g = digestBuffer();
  auto controlBuffer = digestBuffer();
  // The view first, then the hash, the way `rekey` ends: the last deep call on each stack is a
  // hash of the right half.
  ASSERT_NO_FATAL_FAILURE(RunOnStack(cleared, kStack, [&] {
    core::TaskLock hold(core::key->lock());
    auto [view, err] = core::key->view();
    ASSERT_FALSE(err);
    EXPECT_TRUE(key_.At(view->Data().data()));
    view->Destroy();
    LearnDigest(digest, *g, false);
  }));
  ASSERT_NO_FATAL_FAILURE(RunOnStack(control, kStack, [&] {
    core::TaskLock hold(core::key->lock());
    LearnDigest(controlDigest, *controlBuffer, true);
  }));
  g->Destroy();
  controlBuffer->Destroy();

  EXPECT_EQ(Finds(cleared, kStack, digest), 0) << "BLAKE2b(right) left on the stack";
  EXPECT_EQ(Finds(cleared, kStack, key_), 0) << "the key left on the stack";
  EXPECT_GT(Finds(control, kStack, controlDigest), 0) << "the control left no digest to find";
  munmap(mem, 2 * kStack);
}

// After many opens and rekeys, with the coffer's lock held so that no rekey changes the right
// half meanwhile: BLAKE2b(right) is nowhere in readable memory, so neither on the stack of this
// thread (which viewed and hashed) nor on the rekey task's, whose last rekey hashed the right half
// as it is now.
TEST_F(ResidueTest, NoDigestOfTheRightHalfAnywhere) {
  // A rekey between SetUp and here: the right half changes.
  Masked right;
  {
    core::TaskLock hold(core::key->lock());
    right.Learn(core::key->right->Data());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      core::TaskLock hold(core::key->lock());
      if (!right.At(core::key->right->Data().data())) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no rekey";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 20; ++i) {
    auto [b, err] = shared_->Open();
    ASSERT_FALSE(err);
    b->Destroy();
  }

  auto g = digestBuffer();
  core::TaskLock hold(core::key->lock());
  Masked digest;
  LearnDigest(digest, *g, false);
  g->Destroy();
  // The digest takes the secret's place in the scan; the key is looked for as before.
  const ScanResult r = Scan(digest, key_);
  EXPECT_EQ(r.count(true, false) + r.count(true, true), 0) << Report(r);
  EXPECT_EQ(r.count(false, false) + r.count(false, true), 0) << Report(r);
  EXPECT_TRUE(r.unreadable.empty()) << Report(r);
  EXPECT_GT(r.areas, 10u) << Report(r);
}

// The reader's path: a secret that a child process writes into a pipe is read straight into a
// guarded buffer, sealed from there and opened again. The test process learns it only masked,
// from the guarded buffer; the kernel's pipe buffer is not in its memory. Afterwards no run of it
// is left anywhere, and while the opened buffer lives, it is there and nowhere else.
TEST_F(ResidueTest, SecretReadFromAPipeLeavesNoResidue) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint8_t secret[kSecretSize];
    if (getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret)) _exit(1);
    const bool sent = write(fds[1], secret, sizeof secret) == static_cast<ssize_t>(sizeof secret);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  auto [h, err] = NewLockedBufferFromReader(fds[0], kSecretSize);
  close(fds[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(err) << err.message();

  Masked piped;
  piped.Learn(h->Bytes());
  auto [sealed, sealErr] = h->Seal();
  ASSERT_FALSE(sealErr) << sealErr.message();
  EXPECT_FALSE(h->Alive());

  auto [opened, openErr] = sealed->Open();
  ASSERT_FALSE(openErr) << openErr.message();
  EXPECT_EQ(opened->Size(), static_cast<std::int64_t>(kSecretSize));
  EXPECT_TRUE(piped.At(opened->Bytes().data()));
  const ScanResult open = Scan(piped, key_);
  if (SecretMemoryActive()) {  // the one place it lies is out of the scan's reach
    EXPECT_EQ(open.whole(true, true), 0) << Report(open);
    EXPECT_TRUE(InSecretAreas(open)) << Report(open);
    EXPECT_TRUE(open.exposed.empty()) << Report(open);
  } else {
    EXPECT_EQ(open.whole(true, true), 1) << Report(open);
  }
  EXPECT_EQ(open.count(true, false), 0) << Report(open);
  opened->Destroy();

  const ScanResult after = Scan(piped, key_);
  EXPECT_EQ(after.count(true, true) + after.count(true, false), 0) << Report(after);
  EXPECT_EQ(after.count(false, true) + after.count(false, false), 0) << Report(after);
  EXPECT_TRUE(after.unreadable.empty()) << Report(after);
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// Hex and base64: a secret drawn into guarded memory is encoded, decoded again, and decoded from
// a text spoilt in its last character (which decodes all but the end before it fails). While the
// buffers live, neither the secret nor its text lies anywhere but in them; once they are
// destroyed, no run of either is left, the spoilt decode's partial output among them.
TEST_F(ResidueTest, EncodingsLeaveNoResidue) {
  using Code = Result<std::shared_ptr<LockedBuffer>> (*)(const LockedBuffer&);
  struct Codec {
    const char* name;
    Code encode;
    Code decode;
  };
  const Codec codecs[] = {
      {"hex", HexEncode, [](const LockedBuffer& t) { return HexDecode(t); }},
      {"base64", [](const LockedBuffer& b) { return Base64Encode(b); },
       [](const LockedBuffer& t) { return Base64Decode(t); }},
      {"url-safe base64 without padding",
       [](const LockedBuffer& b) { return Base64Encode(b, Base64Variant::kUrlSafeNoPadding); },
       [](const LockedBuffer& t) { return Base64Decode(t, Base64Variant::kUrlSafeNoPadding); }},
  };
  for (const Codec& c : codecs) {
    SCOPED_TRACE(c.name);
    auto [src, err] = NewLockedBufferFromRandom(kSecretSize);
    ASSERT_FALSE(err);
    Masked secret;
    secret.Learn(src->Bytes());
    auto [text, encErr] = c.encode(*src);
    ASSERT_FALSE(encErr) << encErr.message();
    ASSERT_GE(text->Size(), static_cast<std::int64_t>(kSecretSize));
    Masked encoded;  // the text's first 32 characters
    encoded.Learn(text->Bytes().first(kSecretSize));
    auto [back, decErr] = c.decode(*text);
    ASSERT_FALSE(decErr) << decErr.message();
    EXPECT_TRUE(secret.At(back->Bytes().data()));

    const ScanResult live = Scan(secret, encoded);
    EXPECT_EQ(live.count(true, false), 0) << Report(live);
    EXPECT_EQ(live.count(false, false), 0) << Report(live);
    if (!SecretMemoryActive()) {
      EXPECT_EQ(live.whole(true, true), 2) << Report(live);  // the source and the decoded copy
      EXPECT_EQ(live.whole(false, true), 1) << Report(live);
    }

    // The last character spoilt in place: what comes before it decodes, then the call fails.
    text->MutableBytes().back() = '*';
    auto [spoilt, spoiltErr] = c.decode(*text);
    EXPECT_EQ(spoilt, nullptr);
    EXPECT_TRUE(spoiltErr);
    for (const std::shared_ptr<LockedBuffer>& h : {src, text, back}) h->Destroy();

    const ScanResult after = Scan(secret, encoded);
    EXPECT_EQ(after.count(true, true) + after.count(true, false), 0) << Report(after);
    EXPECT_EQ(after.count(false, true) + after.count(false, false), 0) << Report(after);
    EXPECT_TRUE(after.unreadable.empty()) << Report(after);
    EXPECT_GT(after.areas, 10u) << Report(after);
  }
}

}  // namespace
}  // namespace orvane::test
