// The replaced operator new and delete and their plans (see alloc.hpp).
#include "fault/alloc.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace fault {
namespace {

// Checked ahead of the scope and hook tests in `fails`, so once set it applies to unscoped
// allocations and to a hook's own as well.
std::atomic<bool> failAll{false};
std::atomic<long> scoped{0};
// An absolute number on the `scoped` count, not a distance from now.
std::atomic<long> failAt{0};  // 0: no plan
std::atomic<AllocationHook> hook{nullptr};
std::atomic<void*> hookContext{nullptr};

// Constant-initialised and trivially destructible, like the interposer's own state.
thread_local int scopeDepth = 0;
// Set while this thread runs the hook, so that an allocation made by the hook returns early from
// `fails` instead of calling the hook again without end.
thread_local bool inHook = false;

bool fails(std::size_t size) noexcept {
  if (failAll.load(std::memory_order_relaxed)) return true;
  if (scopeDepth == 0 || inHook) return false;
  const long n = scoped.fetch_add(1, std::memory_order_relaxed) + 1;
  bool fail = false;
  long at = n;
  // The exchange clears the plan only if it still holds n, so a plan armed by another thread in
  // between is kept.
  if (failAt.load(std::memory_order_relaxed) == n &&
      failAt.compare_exchange_strong(at, 0, std::memory_order_relaxed)) {
    fail = true;
  }
  // The hook runs even when the plan has already chosen failure; it can add a failure but not
  // cancel one.
  if (AllocationHook h = hook.load(std::memory_order_acquire)) {
    inHook = true;
    if (h(n, size, hookContext.load(std::memory_order_acquire))) fail = true;
    inHook = false;
  }
  return fail;
}

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (fails(size)) return nullptr;
  // malloc(0) may return null, which callers would take for a failed allocation.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 100 bytes at
  // alignment 64 become (100 + 63) / 64 * 64 = 128.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* allocateOrThrow(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void FailAllocations() noexcept { failAll.store(true); }

// A depth rather than a flag, so nested scopes on one thread stay in force until the outermost
// ends.
AllocationScope::AllocationScope() noexcept { ++scopeDepth; }
AllocationScope::~AllocationScope() { --scopeDepth; }

void FailNthScoped(long n) noexcept {
  // With 7 scoped allocations so far, n = 3 stores 10, and the allocation numbered 10 fails. An n
  // below 1 disarms the plan.
  failAt.store(n < 1 ? 0 : scoped.load(std::memory_order_relaxed) + n);
}

long ScopedAllocations() noexcept { return scoped.load(std::memory_order_relaxed); }

void SetAllocationHook(AllocationHook h, void* context) noexcept {
  // The context goes first: a thread that loads the new hook then also sees its context.
  hookContext.store(context, std::memory_order_release);
  hook.store(h, std::memory_order_release);
}

}  // namespace fault

namespace {
constexpr std::size_t kDefault = alignof(std::max_align_t);
}

void* operator new(std::size_t n) { return fault::allocateOrThrow(n, kDefault); }
void* operator new[](std::size_t n) { return fault::allocateOrThrow(n, kDefault); }
void* operator new(std::size_t n, std::align_val_t a) {
  return fault::allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return fault::allocateOrThrow(n, static_cast<std::size_t>(a));
}
// Calls `allocate` directly, since an exception leaving a noexcept function would terminate the
// process.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return fault::allocate(n, kDefault);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return fault::allocate(n, kDefault);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return fault::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return fault::allocate(n, static_cast<std::size_t>(a));
}

// free takes blocks from both malloc and aligned_alloc, so every form below can ignore size and
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
