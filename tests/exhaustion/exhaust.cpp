// orvane_exhaust lock|map: creates guarded buffers until the library ends the process.
//
//   lock  The locked-memory limit: RLIMIT_MEMLOCK is set to kLockLimit and this thread gives up
//         CAP_IPC_LOCK, so an mlock beyond the limit fails as it does for an unprivileged process.
//   map   The address space: RLIMIT_AS is set to what the process uses now plus kMapHeadroom, so
//         that the mapping of some buffer is refused.
//
// After each buffer it writes "live=N\n" to standard output with write(2), N being the number of
// registered buffers (the key coffer's three included), so that the last line survives the
// fatal exit; the fatal report must be the last thing on standard error. It prints
// "limit=BYTES page=BYTES\n" first. Set-up failures end it with status 100. Linked with the
// fault interposer, so that mlock reaches the kernel under the sanitizers too (their own mlock
// does nothing); no plan is armed.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/buffer.hpp"
#include "core/registry.hpp"
#include "support/proc.hpp"

namespace {

namespace core = orvane::core;

constexpr std::uint64_t kLockLimit = 64 << 10;
constexpr std::uint64_t kMapHeadroom = 64 << 20;
constexpr std::int64_t kBufferSize = 32;
// Enough for every buffer that kMapHeadroom can hold (three pages each), with room to spare.
constexpr std::size_t kMaxBuffers = kMapHeadroom / (3 * 4096) + 64;

void say(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

[[noreturn]] void setupFailed(const char* what) {
  std::fprintf(stderr, "orvane_exhaust: %s\n", what);
  std::exit(100);
}

// Once the address space is exhausted, malloc could be refused before the next mapping is, and
// a refused operator new aborts. So the heap is grown now and kept (no trimming, no mmap'ed
// chunks), and the allocator's bookkeeping for as many records and mutexes as the run can make
// is set up in advance: what the loop and the purge allocate is then served from memory that is
// already mapped. (The mutexes matter under ThreadSanitizer, whose per-mutex state comes from
// mappings of its own.)
void provisionHeap() {
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, -1);
  (void)mallopt(M_ARENA_MAX, 1);
  std::vector<void*> blocks;
  for (int i = 0; i < 32; ++i) blocks.push_back(std::malloc(1 << 20));
  for (void* p : blocks) std::free(p);

  std::vector<std::unique_ptr<std::uint8_t[]>> records;
  records.reserve(4 * kMaxBuffers);
  for (std::size_t i = 0; i < 2 * kMaxBuffers; ++i) {
    records.emplace_back(new std::uint8_t[sizeof(core::Buffer)]);
    records.emplace_back(new std::uint8_t[4 * sizeof(void*)]);  // a shared_ptr's control block
  }
  records.clear();
  auto mutexes = std::make_unique<std::mutex[]>(2 * kMaxBuffers);
  for (std::size_t i = 0; i < 2 * kMaxBuffers; ++i) {
    mutexes[i].lock();
    mutexes[i].unlock();
  }
}

void limitAddressSpace() {
  const std::optional<std::uint64_t> kb = orvane::test::StatusKb("VmSize");
  if (!kb) setupFailed("no VmSize in /proc/self/status");
  const std::uint64_t limit = *kb * 1024 + kMapHeadroom;
  const rlimit lim{limit, limit};
  if (setrlimit(RLIMIT_AS, &lim) != 0) setupFailed("setrlimit(RLIMIT_AS) failed");
}

}  // namespace

int main(int argc, char** argv) {
  const bool lock = argc == 2 && std::strcmp(argv[1], "lock") == 0;
  const bool map = argc == 2 && std::strcmp(argv[1], "map") == 0;
  if (!lock && !map) setupFailed("usage: orvane_exhaust lock|map");

  std::vector<std::shared_ptr<core::Buffer>> live;
  live.reserve(kMaxBuffers);
  char line[64];
  const int n = std::snprintf(line, sizeof line, "limit=%llu page=%lld\n",
                              static_cast<unsigned long long>(lock ? kLockLimit : kMapHeadroom),
                              static_cast<long long>(core::pageSize));
  say(line, static_cast<std::size_t>(n));

  if (lock) {
    const std::string err = orvane::test::DenyMemoryLocking(kLockLimit);
    if (!err.empty()) setupFailed(err.c_str());
  } else {
    provisionHeap();
    limitAddressSpace();
  }

  for (;;) {
    auto [b, err] = core::NewBuffer(kBufferSize);
    if (err || live.size() == live.capacity()) setupFailed("unexpected end of the loop");
    live.push_back(std::move(b));
    const int k = std::snprintf(line, sizeof line, "live=%zu\n", core::buffers->size());
    say(line, static_cast<std::size_t>(k));
  }
}
