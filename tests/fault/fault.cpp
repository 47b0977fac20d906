// The interposed calls and their plans (see fault.hpp).
#include "fault/fault.hpp"

#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __real_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int __real_munmap(void* addr, size_t len);
int __real_mprotect(void* addr, size_t len, int prot);
ssize_t __real_getrandom(void* buf, size_t len, unsigned int flags);
void* __real_orvane_vgetrandom_find(void* params, size_t size) noexcept;
long __real_orvane_vgetrandom(void* fn, void* buf, size_t len, unsigned flags, void* state,
                              size_t stateLen) noexcept;
int __real_ftruncate(int fd, off_t len);
int __real_madvise(void* addr, size_t len, int advice);
void* __real_mremap(void* old, size_t oldLen, size_t newLen, int flags, ...);
long __real_syscall(long number, ...);
}

namespace fault {
namespace {

enum Mode : int { kOff = 0, kNth = 1, kFrom = 2 };

// A process-wide plan and the counters of one kind of call. `mode` is stored last when arming
// and loaded first when asking, so a reader that sees a mode sees its target and errno.
struct Shared {
  std::atomic<long> seen{0};
  std::atomic<long> failed{0};
  std::atomic<int> mode{kOff};
  std::atomic<long> target{0};
  std::atomic<int> err{0};
};

// One thread's plan of one kind: only that thread reads or writes it.
struct Local {
  long seen = 0;
  int mode = kOff;
  long target = 0;
  int err = 0;
};

// Constant-initialised and trivially destructible: usable by calls made before `main` (the
// library's start-up) and by threads still running while the process exits.
Shared shared[kCallKinds];
thread_local Local local[kCallKinds];
std::atomic<Hook> hook{nullptr};
std::atomic<long> vdsoDraws{0};
std::atomic<size_t> drawLimit{0};  // 0: none

size_t limited(size_t len) {
  const size_t most = drawLimit.load(std::memory_order_relaxed);
  return most != 0 && len > most ? most : len;
}

// Set on the drawing thread while a vDSO draw asks the hook and the plans.
constinit thread_local bool inVdsoDraw = false;
std::atomic<void*> hookContext{nullptr};

constexpr const char* kNames[kCallKinds] = {"mmap",    "munmap",    "mprotect",     "mlock",
                                            "munlock", "getrandom", "memfd_secret", "ftruncate",
                                            "madvise", "mremap"};

struct ErrnoName {
  const char* name;
  int value;
};
constexpr ErrnoName kErrnos[] = {{"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},
                                 {"EIO", EIO},       {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
                                 {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},
                                 {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}};

void armShared(Call call, int mode, long n, int err) {
  Shared& s = shared[static_cast<int>(call)];
  s.mode.store(kOff, std::memory_order_release);
  if (n < 1) return;
  s.err.store(err, std::memory_order_relaxed);
  s.target.store(s.seen.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  s.mode.store(mode, std::memory_order_release);
}

void armLocal(Call call, int mode, long n, int err) {
  Local& l = local[static_cast<int>(call)];
  l.mode = n < 1 ? kOff : mode;
  l.err = err;
  l.target = l.seen + n;
}

// Parses one "NAME:N[+]:ERR" entry of [p, end); allocation-free, since it may run inside mmap.
void armFromEntry(const char* p, const char* end) {
  const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
  if (colon == nullptr) return;
  int kind = -1;
  for (int i = 0; i < kCallKinds; ++i) {
    const size_t len = std::strlen(kNames[i]);
    if (static_cast<size_t>(colon - p) == len && std::memcmp(p, kNames[i], len) == 0) kind = i;
  }
  if (kind < 0) return;
  p = colon + 1;
  long n = 0;
  while (p < end && *p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
  int mode = kNth;
  if (p < end && *p == '+') {
    mode = kFrom;
    ++p;
  }
  if (p == end || *p != ':' || n < 1) return;
  ++p;
  int err = 0;
  if (p < end && *p >= '0' && *p <= '9') {
    while (p < end && *p >= '0' && *p <= '9') err = err * 10 + (*p++ - '0');
    if (p != end) return;
  } else {
    for (const ErrnoName& e : kErrnos) {
      const size_t len = std::strlen(e.name);
      if (static_cast<size_t>(end - p) == len && std::memcmp(p, e.name, len) == 0) err = e.value;
    }
  }
  if (err == 0) return;
  armShared(static_cast<Call>(kind), mode, n, err);
}

bool readEnvironment() {
  const char* plans = std::getenv("ORVANE_FAULT");
  if (plans == nullptr) return true;
  const char* p = plans;
  for (;;) {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    armFromEntry(p, end);
    if (*end == '\0') break;
    p = end + 1;
  }
  return true;
}

void ensureEnvironment() {
  // A function-local static: read once, before the first plan is asked or armed.
  static const bool done = readEnvironment();
  (void)done;
}

// Counts the call and tells whether it fails, and with which errno.
bool shouldFail(Call call, const void* addr, size_t len, int* err) {
  ensureEnvironment();
  const int k = static_cast<int>(call);
  if (Hook h = hook.load(std::memory_order_acquire)) {
    h(call, addr, len, hookContext.load(std::memory_order_acquire));
  }
  Shared& s = shared[k];
  Local& l = local[k];
  const long index = s.seen.fetch_add(1, std::memory_order_relaxed) + 1;
  const long localIndex = ++l.seen;

  bool fail = false;
  if (l.mode == kNth && localIndex == l.target) {
    fail = true;
    *err = l.err;
    l.mode = kOff;
  } else if (l.mode == kFrom && localIndex >= l.target) {
    fail = true;
    *err = l.err;
  } else {
    const int mode = s.mode.load(std::memory_order_acquire);
    if (mode != kOff) {
      const long target = s.target.load(std::memory_order_relaxed);
      if (mode == kNth ? index == target : index >= target) {
        fail = true;
        *err = s.err.load(std::memory_order_relaxed);
      }
    }
  }
  if (fail) s.failed.fetch_add(1, std::memory_order_relaxed);
  return fail;
}

}  // namespace

const char* Name(Call call) noexcept { return kNames[static_cast<int>(call)]; }

void FailNth(Call call, long n, int err) noexcept {
  ensureEnvironment();
  armShared(call, kNth, n, err);
}

void FailFrom(Call call, long n, int err) noexcept {
  ensureEnvironment();
  armShared(call, kFrom, n, err);
}

void FailNthHere(Call call, long n, int err) noexcept { armLocal(call, kNth, n, err); }
void FailFromHere(Call call, long n, int err) noexcept { armLocal(call, kFrom, n, err); }

void Clear(Call call) noexcept {
  ensureEnvironment();
  armShared(call, kOff, 0, 0);
  armLocal(call, kOff, 0, 0);
}

long Calls(Call call) noexcept {
  return shared[static_cast<int>(call)].seen.load(std::memory_order_relaxed);
}

long VdsoDraws() noexcept { return vdsoDraws.load(std::memory_order_relaxed); }

bool DrawIsVdso() noexcept { return inVdsoDraw; }

long Failures(Call call) noexcept {
  return shared[static_cast<int>(call)].failed.load(std::memory_order_relaxed);
}

void LimitDraws(size_t most) noexcept { drawLimit.store(most, std::memory_order_relaxed); }

void SetHook(Hook h, void* context) noexcept {
  hookContext.store(context, std::memory_order_release);
  hook.store(h, std::memory_order_release);
}

void Reset() noexcept {
  ensureEnvironment();
  SetHook(nullptr, nullptr);
  for (int k = 0; k < kCallKinds; ++k) {
    armShared(static_cast<Call>(k), kOff, 0, 0);
    armLocal(static_cast<Call>(k), kOff, 0, 0);
    shared[k].seen.store(0, std::memory_order_relaxed);
    shared[k].failed.store(0, std::memory_order_relaxed);
  }
  vdsoDraws.store(0, std::memory_order_relaxed);
  drawLimit.store(0, std::memory_order_relaxed);
}

}  // namespace fault

using fault::Call;

extern "C" {

void* __wrap_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  int err;
  if (fault::shouldFail(Call::Mmap, addr, len, &err)) {
    errno = err;
    return MAP_FAILED;
  }
  return __real_mmap(addr, len, prot, flags, fd, off);
}

int __wrap_munmap(void* addr, size_t len) {
  int err;
  if (fault::shouldFail(Call::Munmap, addr, len, &err)) {
    errno = err;
    return -1;
  }
  return __real_munmap(addr, len);
}

int __wrap_mprotect(void* addr, size_t len, int prot) {
  int err;
  if (fault::shouldFail(Call::Mprotect, addr, len, &err)) {
    errno = err;
    return -1;
  }
  return __real_mprotect(addr, len, prot);
}

// Straight to the kernel: the sanitizer runtimes' mlock and munlock do nothing (see fault.hpp).
int __wrap_mlock(const void* addr, size_t len) {
  int err;
  if (fault::shouldFail(Call::Mlock, addr, len, &err)) {
    errno = err;
    return -1;
  }
  return static_cast<int>(syscall(SYS_mlock, addr, len));
}

int __wrap_munlock(const void* addr, size_t len) {
  int err;
  if (fault::shouldFail(Call::Munlock, addr, len, &err)) {
    errno = err;
    return -1;
  }
  return static_cast<int>(syscall(SYS_munlock, addr, len));
}

ssize_t __wrap_getrandom(void* buf, size_t len, unsigned int flags) {
  int err;
  if (fault::shouldFail(Call::Getrandom, buf, len, &err)) {
    errno = err;
    return -1;
  }
  return __real_getrandom(buf, fault::limited(len), flags);
}

// The random source's vDSO path: its draws count and fail as getrandom calls do. With
// ORVANE_FAULT_NO_VDSO set, the process finds no vDSO getrandom and takes the system call.
void* __wrap_orvane_vgetrandom_find(void* params, size_t size) noexcept {
  if (std::getenv("ORVANE_FAULT_NO_VDSO") != nullptr) return nullptr;
  return __real_orvane_vgetrandom_find(params, size);
}

long __wrap_orvane_vgetrandom(void* fn, void* buf, size_t len, unsigned flags, void* state,
                              size_t stateLen) noexcept {
  int err;
  fault::inVdsoDraw = true;
  const bool fail = fault::shouldFail(Call::Getrandom, buf, len, &err);
  fault::inVdsoDraw = false;
  if (fail) return -err;
  fault::vdsoDraws.fetch_add(1, std::memory_order_relaxed);
  return __real_orvane_vgetrandom(fn, buf, fault::limited(len), flags, state, stateLen);
}

int __wrap_ftruncate(int fd, off_t len) {
  int err;
  if (fault::shouldFail(Call::Ftruncate, nullptr, static_cast<size_t>(len), &err)) {
    errno = err;
    return -1;
  }
  return __real_ftruncate(fd, len);
}

int __wrap_madvise(void* addr, size_t len, int advice) {
  int err;
  if (fault::shouldFail(Call::Madvise, addr, len, &err)) {
    errno = err;
    return -1;
  }
  return __real_madvise(addr, len, advice);
}

// The new address is read only where the flags say there is one, as the C library does. The hook
// sees the old address (the mapping duplicated or moved) and the new length.
void* __wrap_mremap(void* old, size_t oldLen, size_t newLen, int flags, ...) {
  void* to = nullptr;
  if (flags & MREMAP_FIXED) {
    va_list ap;
    va_start(ap, flags);
    to = va_arg(ap, void*);
    va_end(ap);
  }
  int err;
  if (fault::shouldFail(Call::Mremap, old, newLen, &err)) {
    errno = err;
    return MAP_FAILED;
  }
  return __real_mremap(old, oldLen, newLen, flags, to);
}

// The kernel takes at most six arguments; the C library's syscall reads six whatever the number,
// and so does this.
long __wrap_syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_memfd_secret) {
    int err;
    if (fault::shouldFail(Call::MemfdSecret, nullptr, 0, &err)) {
      errno = err;
      return -1;
    }
  }
  return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
