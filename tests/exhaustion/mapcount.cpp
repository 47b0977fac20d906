// orvane_mapcount: makes 32-byte guarded buffers until the kernel's limit on the number of
// mappings (vm.max_map_count) makes one fail, which ends the process through `Panic`.
//
// Every buffer but the newest holds a secret (0x5c bytes), and every other one is frozen. The fault
// interposer's hook watches the purge from inside the exit path: the purge visits the buffers in
// the order they were made, and each visit begins with a protection change of the whole mapping, so
// when it reaches a buffer, the one before it must be either released (unmapped) or wiped. The hook
// writes "secret left\n" for each one that is neither, and "every secret gone N\n" once it has
// checked all N. It prints "buffers=N\n" before the first buffer is made, N being how many it can
// hold. Set-up failures end it with status 100.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "fault/fault.hpp"

namespace {

namespace core = orvane::core;
using fault::Call;

void say(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

struct Watch {
  std::vector<std::shared_ptr<core::Buffer>> live;  // in the order they were made
  std::vector<const void*> memory;
  std::vector<orvane::base::Region> data;
  std::vector<std::uint8_t> released;
  const void* left = nullptr;
  std::atomic<bool> purging{false};
  std::size_t next = 0;  // the next buffer the purge will visit
  std::size_t secrets = 0;
  std::size_t gone = 0;
};

Watch watch;

bool allZero(orvane::base::Region r) {
  return std::all_of(r.begin(), r.end(), [](std::uint8_t x) { return x == 0; });
}

// The purge runs on one thread, so after `purging` only that thread gets here with calls of
// interest; nothing here allocates.
void hook(Call call, const void* addr, std::size_t, void*) {
  if (call == Call::Getrandom && addr == watch.left) watch.purging.store(true);
  if (!watch.purging.load()) return;
  const std::size_t n = watch.live.size();
  if (call == Call::Munmap && watch.next > 0 && addr == watch.memory[watch.next - 1]) {
    watch.released[watch.next - 1] = 1;
  }
  if (call != Call::Mprotect || watch.next >= n || addr != watch.memory[watch.next]) return;
  if (watch.next > 0) {
    const std::size_t prev = watch.next - 1;
    if (prev < watch.secrets) {
      if (watch.released[prev] || allZero(watch.data[prev])) {
        ++watch.gone;
      } else {
        say("secret left\n", 12);
      }
    }
  }
  ++watch.next;
  if (watch.next == n && watch.gone == watch.secrets) {
    char line[64];
    const int k = std::snprintf(line, sizeof line, "every secret gone %zu\n", watch.gone);
    say(line, static_cast<std::size_t>(k));
  }
}

[[noreturn]] void setupFailed(const char* what) {
  std::fprintf(stderr, "orvane_mapcount: %s\n", what);
  std::exit(100);
}

}  // namespace

int main() {
  long maxMaps = 0;
  std::ifstream("/proc/sys/vm/max_map_count") >> maxMaps;
  if (maxMaps <= 0) setupFailed("no vm.max_map_count");
  // Each buffer takes at least one mapping of its own; the guard pages of neighbours merge.
  const auto room = static_cast<std::size_t>(maxMaps) + 64;
  watch.live.reserve(room);
  watch.memory.reserve(room);
  watch.data.reserve(room);
  watch.released.assign(room, 0);
  watch.left = core::key->left->Data().data();
  char line[64];
  const int k = std::snprintf(line, sizeof line, "buffers=%zu\n", room);
  say(line, static_cast<std::size_t>(k));
  fault::SetHook(hook, nullptr);

  for (;;) {
    if (watch.live.size() == room) setupFailed("the limit was never reached");
    auto [b, err] = core::NewBuffer(32);
    if (err) setupFailed("NewBuffer refused a positive size");
    // The secret goes into the one before: the newest is the last the purge visits, and nothing
    // comes after it to check it.
    // Every other one is frozen: its destroy cannot wipe it before the failing protection change,
    // so only the purge's own wipe does.
    if (!watch.live.empty()) {
      std::fill(watch.data.back().begin(), watch.data.back().end(), 0x5c);
      watch.secrets = watch.live.size();
      if (watch.live.size() % 2 == 0) (void)watch.live.back()->Freeze();
    }
    watch.memory.push_back(b->memory().data());
    watch.data.push_back(b->Data());
    watch.live.push_back(std::move(b));
  }
}
