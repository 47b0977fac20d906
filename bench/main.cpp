// Benchmarks of the library's hot paths beside libsodium's guarded allocator and a raw floor.
//
// Three variants of each job: `ours` (this library), `peer` (the same job built from libsodium)
// and `floor` (the system calls and faults the design needs, made raw; see floor.hpp).
// Single-threaded jobs run their variants side by side in one benchmark (`Paired`): blocks of
// `kBlock` operations of each variant in turn, round-robin, each variant's mean reported as a
// counter. The rest are benchmarks named "<row>.<variant>", interleaved at random by
// scripts/bench. Every figure is wall-clock time, repeated; scripts/bench prints the medians.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "floor.hpp"
#include "handles/handles.hpp"
#include "orvane/enclave.hpp"
#include "orvane/stream.hpp"
#include "pagelet/pagelet.hpp"
#include "peer.hpp"
#include "stress.hpp"

namespace bench {
namespace {

using orvane::core::Buffer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSecret = 32;
// Operations per timed block. A single call of each variant in turn flatters the faster one (its
// caches and the kernel's are warm from the other's work); blocks of this many do not.
constexpr int kBlock = 30;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// `Timings` keeps every iteration's time of a manually timed benchmark and reports their median
// as the counter "median_us": one preempted iteration moves a mean, not a median.
class Timings {
 public:
  explicit Timings(benchmark::State& state) : state_(state) {}
  ~Timings() {
    if (times_.empty()) return;
    std::nth_element(times_.begin(), times_.begin() + times_.size() / 2, times_.end());
    state_.counters["median_us"] = times_[times_.size() / 2] * 1e6;
  }
  // `add` records an iteration of `ops` operations that took `s` seconds; the median is per
  // operation.
  void add(double s, int ops = 1) {
    state_.SetIterationTime(s);
    times_.push_back(s / ops);
  }

 private:
  benchmark::State& state_;
  std::vector<double> times_;
};

std::shared_ptr<Buffer> newBuffer(std::int64_t size) {
  auto [b, err] = orvane::core::NewBuffer(size);
  if (err) {
    std::fprintf(stderr, "bench: NewBuffer(%lld) refused\n", static_cast<long long>(size));
    std::abort();
  }
  return b;
}

unsigned char* sodiumMalloc(std::size_t n) {
  auto* p = static_cast<unsigned char*>(sodium_malloc(n));
  if (p == nullptr) {
    std::fprintf(stderr, "bench: sodium_malloc(%zu) failed\n", n);
    std::abort();
  }
  return p;
}

std::shared_ptr<orvane::Enclave> sealOurs() {
  std::array<std::uint8_t, kSecret> secret;
  randombytes_buf(secret.data(), secret.size());
  return orvane::NewEnclave(orvane::Region(secret));
}

std::vector<unsigned char> sealPeer() {
  std::array<unsigned char, kSecret> secret;
  randombytes_buf(secret.data(), secret.size());
  return peer::Seal(secret.data(), secret.size());
}

// The CPUs this process may run on, as taskset lists them ("0-3").
std::string affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ",";
    out += std::to_string(c);
    if (last > c) out += "-" + std::to_string(last);
    c = last;
  }
  return out;
}

// --- Side by side ----------------------------------------------------------------------------
// `Paired` runs a block of `batch` calls of every variant per iteration, starting with a
// different variant each time, and times each block alone: all variants meet the same state of a
// shared, noisy machine, so their ratio holds even where the machine's speed drifts between runs.
// Each variant's mean time per call, in microseconds, is reported as a counter named after it
// ("ours", "peer", "floor"), and the process's CPU time per call (all its threads) as one named
// "<variant>_cpu".

struct Variant {
  const char* name;
  std::function<void()> run;
};

double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Paired(benchmark::State& state, const std::vector<Variant>& variants, int batch = kBlock) {
  std::vector<double> total(variants.size(), 0.0);
  std::vector<double> cpu(variants.size(), 0.0);
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      const std::size_t v = (turn + k) % variants.size();
      const double c0 = processCpu();
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) variants[v].run();
      total[v] += seconds(t0, Clock::now());
      cpu[v] += processCpu() - c0;
    }
    ++turn;
  }
  for (std::size_t v = 0; v < variants.size(); ++v) {
    state.counters[variants[v].name] =
        benchmark::Counter(total[v] * 1e6 / batch, benchmark::Counter::kAvgIterations);
    state.counters[std::string(variants[v].name) + "_cpu"] =
        benchmark::Counter(cpu[v] * 1e6 / batch, benchmark::Counter::kAvgIterations);
  }
}

// --- NewBuffer + Destroy, with and without Freeze -------------------------------------------

void NewDestroy(benchmark::State& state, bool freeze) {
  const auto size = state.range(0);
  Paired(state, {
                    {"ours",
                     [&] {
                       std::shared_ptr<Buffer> b = newBuffer(size);
                       if (freeze) (void)b->Freeze();
                       b->Destroy();
                     }},
                    {"peer",
                     [&] {
                       unsigned char* p = sodiumMalloc(static_cast<std::size_t>(size));
                       if (freeze) sodium_mprotect_readonly(p);
                       sodium_free(p);
                     }},
                    {"floor",
                     [&] {
                       RawBuffer b = rawCreate(static_cast<std::size_t>(size));
                       if (freeze) rawFreeze(b);
                       rawDestroy(b);
                     }},
                });
}

// The kernel's random draw for a 32-byte buffer's canary (4064 bytes): part of every floor above
// at that size, and what libsodium's allocator, with its one process-wide canary, does not pay.
void CanaryDraw(benchmark::State& state) {
  std::vector<std::uint8_t> canary(pageBytes() - kSecret);
  Paired(state, {{"floor", [&] { rawRandom(canary.data(), canary.size()); }}});
}

// --- Equal over two guard pages ------------------------------------------------------------
// Equal contents: the whole of both pages is read, as in a destroy that finds the canary intact.

struct GuardPages {
  alignas(4096) std::array<std::uint8_t, 4096> pre;
  alignas(4096) std::array<std::uint8_t, 4096> post;
};

void EqualGuardPages(benchmark::State& state) {
  auto g = std::make_unique<GuardPages>();
  randombytes_buf(g->pre.data(), g->pre.size());
  g->post = g->pre;
  Paired(state,
         {
             {"ours",
              [&] {
                benchmark::DoNotOptimize(orvane::core::Equal(g->pre, g->post));
                benchmark::ClobberMemory();
              }},
             {"peer",
              [&] {
                benchmark::DoNotOptimize(sodium_memcmp(g->pre.data(), g->post.data(), 4096) == 0);
                benchmark::ClobberMemory();
              }},
         },
         64 * kBlock);
}

// --- Enclave open + destroy, NewEnclave, View -------------------------------------------------
// Each run seals its own enclave: a purge (below) renews the key and would leave an enclave
// sealed earlier unopenable.

bool openOursOnce(const orvane::Enclave& e) {
  auto [lb, err] = e.Open();
  if (err) return false;
  lb->Destroy();
  return true;
}

bool openPeerOnce(const std::vector<unsigned char>& sealed) {
  unsigned char* p = peer::Open(sealed);
  if (p == nullptr) return false;
  sodium_free(p);
  return true;
}

void OpenDestroy(benchmark::State& state) {
  std::shared_ptr<orvane::Enclave> e = sealOurs();
  std::vector<unsigned char> sealed = sealPeer();
  bool ok = true;
  Paired(state,
         {
             {"ours", [&] { ok &= openOursOnce(*e); }},
             {"peer", [&] { ok &= openPeerOnce(sealed); }},
             // The plaintext's buffer, the key view, the view's destroy, the freeze, the destroy.
             {"floor",
              [&] {
                RawBuffer out = rawCreate(kSecret);
                RawBuffer view = rawCreate(kSecret);
                rawDestroy(view);
                rawFreeze(out);
                rawDestroy(out);
              }},
         });
  if (!ok) state.SkipWithError("an open failed");
}

// Open + drop until wiped, beside open + Destroy: what dropped handles cost until their buffers
// are gone. `pace` 1 waits each drop out before the next open (the release thread's wake-up
// counts in full); `pace` kBlock drops a whole block and then waits until every buffer of it is
// wiped (the release threads destroy while the next opens run, as in a program that keeps
// dropping handles).
// "ours" opens and drops, and every `pace` drops waits until the dropped buffers are wiped; its
// counters are the whole block's time and process CPU (the release work included). "caller" is
// the dropping thread's time in the opens and drops alone, without the waits.
void OpenDrop(benchmark::State& state, int pace) {
  std::shared_ptr<orvane::Enclave> e = sealOurs();
  std::vector<std::shared_ptr<Buffer>> dropped;
  bool ok = true;
  double caller = 0;
  const auto settle = [&] {
    for (const std::shared_ptr<Buffer>& b : dropped) {
      // A short sleep, not a spin: the process's CPU per drop counts the release work alone.
      while (b->Alive()) std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    dropped.clear();
  };
  Paired(state, {
                    {"ours",
                     [&] {
                       const auto t0 = Clock::now();
                       auto [lb, err] = e->Open();
                       if (err) {
                         ok = false;
                         return;
                       }
                       dropped.push_back(orvane::HandleAccess::buffer(*lb));
                       lb.reset();
                       caller += seconds(t0, Clock::now());
                       if (static_cast<int>(dropped.size()) >= pace) settle();
                     }},
                    {"destroy", [&] { ok &= openOursOnce(*e); }},
                });
  settle();
  state.counters["caller"] =
      benchmark::Counter(caller * 1e6 / kBlock, benchmark::Counter::kAvgIterations);
  if (!ok) state.SkipWithError("an open failed");
}

void NewEnclave(benchmark::State& state) {
  std::array<std::uint8_t, kSecret> secret{};
  std::array<std::uint8_t, orvane::core::kNonceSize> nonce;
  Paired(state, {
                    {"ours",
                     [&] {
                       secret.fill(0x5a);  // the previous seal wiped it
                       benchmark::DoNotOptimize(orvane::NewEnclave(orvane::Region(secret)));
                     }},
                    {"peer",
                     [&] {
                       secret.fill(0x5a);
                       benchmark::DoNotOptimize(peer::Seal(secret.data(), secret.size()));
                     }},
                    // The key view's buffer and the nonce.
                    {"floor",
                     [&] {
                       RawBuffer view = rawCreate(kSecret);
                       rawRandom(nonce.data(), nonce.size());
                       rawDestroy(view);
                     }},
                });
}

void View(benchmark::State& state) {
  bool ok = true;
  Paired(state, {
                    {"ours",
                     [&] {
                       auto [view, err] = orvane::core::key->View();
                       if (err) {
                         ok = false;
                         return;
                       }
                       view->Destroy();
                     }},
                    {"peer", [&] { sodium_free(peer::key().View()); }},
                    {"floor", [&] { rawDestroy(rawCreate(kSecret)); }},
                });
  if (!ok) state.SkipWithError("a view failed");
}

// Open throughput: one open + destroy per iteration in each of the benchmark's threads.

void OpenThreadsOurs(benchmark::State& state) {
  std::shared_ptr<orvane::Enclave> e = sealOurs();
  for (auto _ : state) {
    if (!openOursOnce(*e)) {
      state.SkipWithError("an open failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void OpenThreadsPeer(benchmark::State& state) {
  std::vector<unsigned char> sealed = sealPeer();
  for (auto _ : state) {
    if (!openPeerOnce(sealed)) {
      state.SkipWithError("an open failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// --- Destroy with N other live buffers ------------------------------------------------------
// N buffers of 32 bytes stay live. Each iteration destroys a block of `kBlock` of them, each the
// oldest or one picked at random, and replaces each with a new one, untimed, so that N stay
// live. The oldest is the registry's first entry after the key coffer's; a buffer at random
// sits anywhere in it. The newest, the registry's last entry, is what a short-lived buffer is.

enum class Pick { kOldest, kRandom };

// `Population` keeps the live items in creation order; `take` removes the one to destroy next.
template <typename T>
class Population {
 public:
  explicit Population(Pick pick) : pick_(pick), rng_(0x5eed) {}
  std::deque<T>& items() { return items_; }
  T take() {
    std::size_t i = 0;
    if (pick_ == Pick::kRandom) {
      i = std::uniform_int_distribution<std::size_t>(0, items_.size() - 1)(rng_);
    }
    T item = std::move(items_[i]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    return item;
  }

 private:
  Pick pick_;
  std::mt19937_64 rng_;
  std::deque<T> items_;
};

template <typename T, typename Make, typename Kill>
void DestroyLive(benchmark::State& state, Pick pick, Make make, Kill kill) {
  Timings timings(state);
  Population<T> live(pick);
  for (std::int64_t i = 0; i < state.range(0); ++i) live.items().push_back(make());
  for (auto _ : state) {
    // Each destroy is timed alone and replaced at once, untimed, so that N stay live throughout
    // (N may be smaller than a block); the block's time is the sum of its destroys'.
    double block = 0;
    for (int i = 0; i < kBlock; ++i) {
      T item = live.take();
      const auto t0 = Clock::now();
      kill(item);
      block += seconds(t0, Clock::now());
      live.items().push_back(make());
    }
    timings.add(block, kBlock);
  }
  while (!live.items().empty()) {
    T item = live.take();
    kill(item);
  }
}

void DestroyLiveOurs(benchmark::State& state, Pick pick) {
  DestroyLive<std::shared_ptr<Buffer>>(
      state, pick, [] { return newBuffer(kSecret); },
      [](std::shared_ptr<Buffer>& b) { b->Destroy(); });
}

void DestroyLivePeer(benchmark::State& state, Pick pick) {
  DestroyLive<unsigned char*>(
      state, pick, [] { return sodiumMalloc(kSecret); }, [](unsigned char*& p) { sodium_free(p); });
}

void DestroyLiveFloor(benchmark::State& state, Pick pick) {
  DestroyLive<RawBuffer>(
      state, pick, [] { return rawCreate(kSecret); }, [](RawBuffer& b) { rawDestroy(b); });
}

// --- Purge with N live buffers --------------------------------------------------------------
// N buffers are made before each purge (untimed); the purge destroys them and renews the key.

void PurgeOurs(benchmark::State& state) {
  Timings timings(state);
  std::vector<std::shared_ptr<Buffer>> live;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) live.push_back(newBuffer(kSecret));
    const auto t0 = Clock::now();
    orvane::core::Purge();
    timings.add(seconds(t0, Clock::now()));
    live.clear();
  }
}

void PurgePeer(benchmark::State& state) {
  Timings timings(state);
  std::vector<unsigned char*> live;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) live.push_back(sodiumMalloc(kSecret));
    const auto t0 = Clock::now();
    peer::key().Renew();
    for (unsigned char* p : live) sodium_free(p);
    timings.add(seconds(t0, Clock::now()));
    live.clear();
  }
}

void PurgeFloor(benchmark::State& state) {
  Timings timings(state);
  std::vector<RawBuffer> live;
  std::array<std::uint8_t, 64> halves;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) live.push_back(rawCreate(kSecret));
    const auto t0 = Clock::now();
    rawRandom(halves.data(), 32);
    rawRandom(halves.data() + 32, 32);
    for (const RawBuffer& b : live) rawDestroy(b);
    timings.add(seconds(t0, Clock::now()));
    live.clear();
  }
}

// --- Secret memory and fork safety ----------------------------------------------------------
// Secret memory is a process-wide switch with no way back, so its rows compare the page layer's
// two ways of making a buffer's mapping side by side in this process: a fresh anonymous mapping
// whose inner pages are mlock'ed (what `NewBuffer` does by default) and `AllocSecret` (what it does
// after `UseSecretMemory`), each unmapped again.

void SecretMapping(benchmark::State& state) {
  const auto inner = state.range(0);
  const auto page = static_cast<std::int64_t>(pageBytes());
  const std::int64_t n = inner + 2 * page;
  bool ok = true;
  Paired(state, {
                    {"anonymous",
                     [&] {
                       auto [m, err] = pagelet::allocFresh(n, pagelet::ProtectReadWrite);
                       ok &= !err;
                       if (err) return;
                       const orvane::Region middle(m.data() + page,
                                                   static_cast<std::size_t>(inner));
                       ok &= !pagelet::Lock(middle);
                       ok &= !pagelet::unmapWiped(m);
                     }},
                    {"secret",
                     [&] {
                       auto [m, err] = pagelet::AllocSecret(n, page);
                       ok &= !err;
                       if (!err) ok &= !pagelet::unmapWiped(m);
                     }},
                });
  if (!ok) state.SkipWithError("a mapping failed");
}

// What fork safety could cost a buffer: its creation and destroy alone, and with one more
// madvise(MADV_WIPEONFORK) over its mapping, which is what giving the advice at creation would
// add. The library gives it in the fork-prepare handler instead (see fork_with_buffers).
void WipeOnForkAtCreation(benchmark::State& state) {
  Paired(state, {
                    {"ours", [&] { newBuffer(kSecret)->Destroy(); }},
                    {"advised",
                     [&] {
                       std::shared_ptr<Buffer> b = newBuffer(kSecret);
                       (void)madvise(b->memory().data(), b->memory().size(), MADV_WIPEONFORK);
                       b->Destroy();
                     }},
                });
}

// A fork and its child's immediate exit, with `n` live buffers made since the last fork, whose
// mapping the prepare handler advises ("fresh"), and the next fork right after it, which finds
// them advised and only takes its locks ("advised"). Each iteration makes the buffers untimed,
// times both forks, and destroys the buffers untimed; the difference is what the advice costs.
void ForkWithBuffers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto forkAndWait = [] {
    const auto t0 = Clock::now();
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    (void)waitpid(child, &status, 0);
    return seconds(t0, Clock::now());
  };
  double fresh = 0, advised = 0;
  std::vector<std::shared_ptr<Buffer>> live;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < n; ++i) live.push_back(newBuffer(kSecret));
    state.ResumeTiming();
    fresh += forkAndWait();
    advised += forkAndWait();
    state.PauseTiming();
    for (auto& b : live) b->Destroy();
    live.clear();
    state.ResumeTiming();
  }
  state.counters["fresh"] = benchmark::Counter(fresh * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["advised"] = benchmark::Counter(advised * 1e6, benchmark::Counter::kAvgIterations);
}

// --- Large secrets ---------------------------------------------------------------------------
// A 4 KiB read at a random offset of a 6 MiB sealed stream (64 KiB chunks; a read opens one
// chunk, or two where it spans a chunk's end, and the empty final chunk, into a new read-only
// buffer) beside the same 4 KiB copied from a held 6 MiB buffer into a new locked buffer
// ("held": NewLockedBuffer, the copy, Destroy). Both variants read the same offsets in turn.

void StreamRead(benchmark::State& state) {
  constexpr std::int64_t kStream = 6 << 20;
  constexpr std::int64_t kRead = 4096;
  auto [held, heldErr] = orvane::NewLockedBufferFromRandom(kStream);
  auto [copy, copyErr] = orvane::NewLockedBuffer(kStream);
  if (heldErr || copyErr) {
    state.SkipWithError("could not lock 6 MiB (RLIMIT_MEMLOCK)");
    return;
  }
  std::memcpy(copy->MutableBytes().data(), held->Bytes().data(), kStream);
  auto [stream, streamErr] = orvane::NewSealedStream(*copy);
  if (streamErr) {
    state.SkipWithError("could not seal the stream");
    return;
  }
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> offsets(4096);
  for (auto& o : offsets) o = static_cast<std::int64_t>(rng() % (kStream - kRead + 1));
  std::size_t nextOurs = 0, nextHeld = 0;
  bool ok = true;
  Paired(state, {
                    {"ours",
                     [&] {
                       const std::int64_t off = offsets[nextOurs++ % offsets.size()];
                       auto [b, err] = stream->Read(off, kRead);
                       ok &= !err;
                       if (b) b->Destroy();
                     }},
                    {"held",
                     [&] {
                       const std::int64_t off = offsets[nextHeld++ % offsets.size()];
                       auto [b, err] = orvane::NewLockedBuffer(kRead);
                       ok &= !err;
                       std::memcpy(b->MutableBytes().data(), held->Bytes().data() + off, kRead);
                       b->Destroy();
                     }},
                });
  held->Destroy();
  if (!ok) state.SkipWithError("a read failed");
}

// --- Registration ---------------------------------------------------------------------------

void registerAll() {
  for (const std::int64_t size : {32, 4096, 65536}) {
    benchmark::RegisterBenchmark(("new_destroy_" + std::to_string(size)).c_str(), NewDestroy, false)
        ->Arg(size);
    benchmark::RegisterBenchmark(("new_freeze_destroy_" + std::to_string(size)).c_str(), NewDestroy,
                                 true)
        ->Arg(size);
  }
  benchmark::RegisterBenchmark("canary_draw", CanaryDraw);
  benchmark::RegisterBenchmark("equal_guard_pages", EqualGuardPages);
  benchmark::RegisterBenchmark("open_destroy", OpenDestroy);
  benchmark::RegisterBenchmark("open_drop_each", OpenDrop, 1);
  benchmark::RegisterBenchmark("open_drop_block", OpenDrop, kBlock);
  benchmark::RegisterBenchmark("new_enclave", NewEnclave);
  benchmark::RegisterBenchmark("view", View);
  benchmark::RegisterBenchmark("stream_read_4096", StreamRead);
  for (const std::int64_t inner : {4096, 65536}) {
    benchmark::RegisterBenchmark(("secret_mapping_" + std::to_string(inner)).c_str(), SecretMapping)
        ->Arg(inner);
  }
  benchmark::RegisterBenchmark("wipe_on_fork_at_creation", WipeOnForkAtCreation);
  benchmark::RegisterBenchmark("fork_with_buffers", ForkWithBuffers)->Arg(1000);

  for (const std::int64_t n : {10, 1000, 10000}) {
    for (const Pick pick : {Pick::kOldest, Pick::kRandom}) {
      const std::string base =
          std::string(pick == Pick::kOldest ? "destroy_oldest_" : "destroy_random_") +
          std::to_string(n);
      benchmark::RegisterBenchmark((base + ".ours").c_str(), DestroyLiveOurs, pick)
          ->Arg(n)
          ->UseManualTime();
      benchmark::RegisterBenchmark((base + ".peer").c_str(), DestroyLivePeer, pick)
          ->Arg(n)
          ->UseManualTime();
      benchmark::RegisterBenchmark((base + ".floor").c_str(), DestroyLiveFloor, pick)
          ->Arg(n)
          ->UseManualTime();
    }
  }

  for (const int threads : {1, 2, 4, 8, 15}) {
    benchmark::RegisterBenchmark("open_threads.ours", OpenThreadsOurs)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("open_threads.peer", OpenThreadsPeer)
        ->Threads(threads)
        ->UseRealTime();
  }

  for (const std::int64_t n : {10, 1000}) {
    const std::string base = "purge_" + std::to_string(n);
    benchmark::RegisterBenchmark((base + ".ours").c_str(), PurgeOurs)->Arg(n)->UseManualTime();
    benchmark::RegisterBenchmark((base + ".peer").c_str(), PurgePeer)->Arg(n)->UseManualTime();
    benchmark::RegisterBenchmark((base + ".floor").c_str(), PurgeFloor)->Arg(n)->UseManualTime();
  }

  registerStress();
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "bench: sodium_init failed\n");
    return 1;
  }
  // --orvane_secret_memory runs every row with the library switched to secret memory ("ours"),
  // beside the same peer and floor.
  bool secret = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--orvane_secret_memory") continue;
    secret = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  if (secret) {
    if (orvane::Error err = orvane::UseSecretMemory()) {
      std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(err.message().size()),
                   err.message().data());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("page_size", std::to_string(bench::pageBytes()));
  benchmark::AddCustomContext("memory", secret ? "secret" : "anonymous");
  benchmark::AddCustomContext("cores", bench::affinity());
  bench::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
