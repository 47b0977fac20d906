// The random source: the kernel's vDSO getrandom with per-thread states, or the getrandom system
// call (random.hpp, system.hpp).
#include "base/random.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include "base/fatal.hpp"
#include "base/mutex.hpp"
#include "base/no_destructor.hpp"
#include "base/system.hpp"

namespace orvane::base {
namespace {

// struct vgetrandom_opaque_params of the kernel's ABI.
struct Params {
  std::uint32_t sizeOfOpaqueState;
  std::uint32_t mmapProt;
  std::uint32_t mmapFlags;
  std::uint32_t reserved[13];
};

// The states, and the vDSO function they are for. `fn` is set last, once everything else is, and
// a null `fn` means: no vDSO path (not looked up yet, or not there).
struct Pool {
  std::atomic<void*> fn{nullptr};
  Params params{};
  std::size_t page = 0;
  StateMapper mapper = nullptr;

  // Innermost: nothing is locked, mapped or called while it is held but the vector's own work.
  Mutex mu;
  std::vector<void*> free ORVANE_GUARDED_BY(mu);
  std::size_t carved ORVANE_GUARDED_BY(mu) = 0;
  std::size_t inUse ORVANE_GUARDED_BY(mu) = 0;
};

Pool& pool() {
  static NoDestructor<Pool> p;
  return *p;
}

// Carves one mapped page into states; a state never straddles a page (the kernel refuses one
// that does, since it may zero any page of this memory at any time).
// The list of free states has room for every state carved, so that giving one back at a thread's
// exit never allocates. False when it cannot grow for want of memory: the page then stays mapped
// unused, and the draw falls back to the system call.
bool carve(Pool& p, std::uint8_t* first) ORVANE_REQUIRES(p.mu) {
  const std::size_t size = p.params.sizeOfOpaqueState;
  try {
    p.free.reserve(p.carved + p.page / size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t off = 0; off + size <= p.page; off += size) p.free.push_back(first + off);
  p.carved += p.page / size;
  return true;
}

// Maps a page of states and adds them to the pool. False when the mapper could not.
bool grow(Pool& p) {
  void* page =
      p.mapper(p.page, static_cast<int>(p.params.mmapProt), static_cast<int>(p.params.mmapFlags));
  if (page == nullptr) return false;
  MutexLock hold(p.mu);
  return carve(p, static_cast<std::uint8_t*>(page));
}

void* acquire(Pool& p) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      MutexLock hold(p.mu);
      if (!p.free.empty()) {
        void* state = p.free.back();
        p.free.pop_back();
        ++p.inUse;
        return state;
      }
    }
    // Mapped outside the lock: the page layer may take a lock of its own.
    if (attempt == 0 && !grow(p)) return nullptr;
  }
  return nullptr;
}

void release(Pool& p, void* state) {
  MutexLock hold(p.mu);
  p.free.push_back(state);
  --p.inUse;
}

// This thread's state: null until its first draw, and again (with `gone`) once it has exited.
constinit thread_local void* mine = nullptr;
constinit thread_local bool gone = false;

// Gives the state back at thread exit. Constructed at the thread's first state, so that threads
// that never draw register nothing.
struct Giver {
  ~Giver() {
    if (mine != nullptr) release(pool(), mine);
    mine = nullptr;
    gone = true;
  }
};
thread_local Giver giver;

void* threadState(Pool& p) {
  if (mine != nullptr) return mine;
  if (gone || FatalExitClaimed()) return nullptr;
  mine = acquire(p);
  if (mine != nullptr) (void)&giver;
  return mine;
}

// `fill` draws until `left` bytes have arrived at `p`. `draw(p, n)` returns the number of bytes it
// delivered or minus the error number; an interrupted draw (EINTR) is resumed.
template <class Draw>
int fill(std::uint8_t* p, std::size_t left, Draw draw) noexcept {
  while (left > 0) {
    const long got = draw(p, left);
    if (got < 0) {
      if (got == -EINTR) continue;
      return static_cast<int>(-got);
    }
    p += got;
    left -= static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace

void SetRandomStateMapper(StateMapper mapper) noexcept {
  Pool& p = pool();
  if (mapper == nullptr || p.fn.load() != nullptr || p.mapper != nullptr) return;
  Params params{};
  void* fn = orvane_vgetrandom_find(&params, sizeof params);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (fn == nullptr || params.sizeOfOpaqueState == 0 || params.sizeOfOpaqueState > page) return;
  p.params = params;
  p.page = page;
  p.mapper = mapper;
  // One page up front: enough states for the library's own threads and a few dozen more, so that
  // ordinary use never maps one in the middle of an operation.
  if (!grow(p)) return;
  p.fn.store(fn);
}

// The pool's lock is taken here and released by the other two: beyond the static analysis.
void LockRandomStatesForFork() noexcept ORVANE_NO_THREAD_SAFETY_ANALYSIS { pool().mu.Lock(); }

void UnlockRandomStatesAfterFork() noexcept ORVANE_NO_THREAD_SAFETY_ANALYSIS { pool().mu.Unlock(); }

void ResetRandomStatesInChild() noexcept ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  Pool& p = pool();
  p.mu.Unlock();
  // Only this thread exists in the child: the states of the parent's other threads are never
  // given back (their pages read as zeros here, and the kernel reseeds a wiped state).
  p.inUse = mine != nullptr ? 1 : 0;
}

RandomStates CountRandomStates() noexcept {
  Pool& p = pool();
  MutexLock hold(p.mu);
  return {p.carved, p.inUse};
}

int ReadRandom(std::span<std::uint8_t> buf) noexcept {
  if (buf.empty()) return 0;
  Pool& p = pool();
  if (void* fn = p.fn.load()) {
    if (void* state = threadState(p)) {
      const std::size_t stateLen = p.params.sizeOfOpaqueState;
      return fill(buf.data(), buf.size(), [&](std::uint8_t* at, std::size_t n) noexcept {
        return orvane_vgetrandom(fn, at, n, 0, state, stateLen);
      });
    }
  }
  return ReadKernelRandom(buf);
}

int ReadKernelRandom(std::span<std::uint8_t> buf) noexcept {
  return fill(buf.data(), buf.size(), [](std::uint8_t* at, std::size_t n) noexcept -> long {
    const ssize_t got = getrandom(at, n, 0);
    return got < 0 ? -errno : got;
  });
}

}  // namespace orvane::base
