// orvane_trace_target: a process whose key halves a test looks for from outside, in its threads'
// stacks and registers (trace_test.cpp).
//
// Before anything else, `main` writes to standard output the start-up report: the key coffer's
// `left`, `right` and `rand` (32 bytes each, as start-up left them) and the addresses of their
// first bytes (8 bytes each, native order). It does so with raw system calls and calls nothing
// else, so that the stack below its frame is as start-up left it. Then it lets any process trace
// it (Yama) and answers one-byte commands from standard input:
//   'h'  the halves now: `left`, `right`, `rand` (96 bytes), read under the coffer's lock
//   's'  switch to secret memory: '0', or '1' when the kernel has none
//   'w'  wait for a rekey (until `rand` changes, 30 s at most): '0', or '1' when none came
// and ends with status 0 when its input ends.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/lock.hpp"
#include "support/wait.hpp"

namespace {

namespace core = orvane::core;

__attribute__((always_inline)) inline long raw(long nr, long a, long b, long c) {
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return ret;
}

__attribute__((always_inline)) inline bool rawWrite(const void* p, long n) {
  return raw(SYS_write, STDOUT_FILENO, reinterpret_cast<long>(p), n) == n;
}

bool writeAll(const void* p, std::size_t n) {
  return ::write(STDOUT_FILENO, p, n) == static_cast<ssize_t>(n);
}

bool halves() {
  core::TaskLock hold(core::key->lock());
  // Straight from the parts: no copy of them is made here.
  return writeAll(core::key->left->Data().data(), 32) &&
         writeAll(core::key->right->Data().data(), 32) &&
         writeAll(core::key->rand->Data().data(), 32);
}

std::uint64_t randPrefix() {
  core::TaskLock hold(core::key->lock());
  std::uint64_t v;
  std::memcpy(&v, core::key->rand->Data().data(), sizeof v);
  return v;
}

bool awaitRekey() {
  const std::uint64_t before = randPrefix();
  return orvane::test::Eventually([&] { return randPrefix() != before; });
}

}  // namespace

int main() {
  std::uint8_t* parts[3] = {core::key->left->Data().data(), core::key->right->Data().data(),
                            core::key->rand->Data().data()};
  for (std::uint8_t* p : parts) {
    if (!rawWrite(p, 32)) raw(SYS_exit_group, 100, 0, 0);
  }
  if (!rawWrite(parts, sizeof parts)) raw(SYS_exit_group, 100, 0, 0);
  raw(SYS_prctl, PR_SET_PTRACER, static_cast<long>(PR_SET_PTRACER_ANY), 0);

  for (;;) {
    char command;
    if (raw(SYS_read, STDIN_FILENO, reinterpret_cast<long>(&command), 1) != 1) break;
    bool fine = true;
    switch (command) {
      case 'h':
        fine = halves();
        break;
      case 's': {
        const char answer = core::UseSecretMemory() ? '1' : '0';
        fine = writeAll(&answer, 1);
        break;
      }
      case 'w': {
        const char answer = awaitRekey() ? '0' : '1';
        fine = writeAll(&answer, 1);
        break;
      }
      default:
        fine = false;
    }
    if (!fine) return 100;
  }
  return 0;
}
