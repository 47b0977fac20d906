// Guarded memory core: the guarded buffer and its life cycle.
//
// A `Buffer` keeps secret bytes in a private anonymous mapping of its own. For a request of
// `size` bytes, with innerLen = roundToPageSize(size) and P = pageSize:
//
//   offset 0          P                           P+innerLen-size       P+innerLen    +P
//          +----------+---------------------------+---------------------+-------------+
//          | preguard |          canary           |        data         |  postguard  |
//          | no access| random, innerLen-size B   | the caller's bytes  |  no access  |
//          +----------+---------------------------+---------------------+-------------+
//                     |<------------------ inner (locked, not dumped) --->|
//
// `data` ends exactly where the rear guard page begins, so reading or writing one byte past it
// faults at once. The canary fills the slack in front of `data`; both guard pages start with a
// copy of it and are zero after it, so damage below `data` shows when `Destroy` compares them.
// Only `inner` is mlock'ed and MADV_DONTDUMP'ed. Once the process has switched to secret memory
// (`UseSecretMemory`, coffer.hpp), new buffers take `inner` from a secret-memory file mapped over
// the middle of the same reservation: the layout is the same, the kernel locks those pages itself
// (no mlock or munlock is made for them) and no other process can read them. When `size` is a
// multiple of the page size the canary is empty and both guard pages are all zeros. Every region's
// capacity equals its length.
//
// Records are shared (`std::shared_ptr<Buffer>`): the creator, the registry (registry.hpp) while
// the buffer is alive and any handle may hold one. A destroyed record stays valid and dead; only
// `destroy` releases the mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "core/auxiliary.hpp"
#include "core/lock.hpp"

namespace orvane::core {

// "<orvane::core::ErrNullBuffer> buffer size must be greater than zero"
extern FixedError ErrNullBuffer;
// "<orvane::core::ErrBufferExpired> buffer has been purged from memory and can no longer be used"
extern FixedError ErrBufferExpired;

// "<orvane::core::ErrSecretMemoryUnavailable> the kernel provides no secret memory to this process"
extern FixedError ErrSecretMemoryUnavailable;

// "<orvane::core::ErrSecretMemoryNoDescriptor> no file descriptor is left to ask the kernel for
// secret memory"
extern FixedError ErrSecretMemoryNoDescriptor;

class Buffer;

// `SecretMemoryActive` tells whether new buffers take their inner pages from secret memory.
bool SecretMemoryActive();

// `activateSecretMemory` makes every buffer made from now on a secret-memory one, for good. The
// caller (`UseSecretMemory`) has made sure that the kernel provides it.
void activateSecretMemory();

// `NewBuffer` makes a live, mutable, registered buffer of `size` data bytes. A size below 1 is
// refused with `ErrNullBuffer`, mapping and registering nothing. Every other failure (mapping,
// RAM lock, random source, protection) ends the process through `Panic`.
[[nodiscard]] Result<std::shared_ptr<Buffer>> NewBuffer(std::int64_t size);

// `Shortage` says what the system had no room for when `TryNewBuffer` could not make a buffer.
enum class Shortage : std::uint8_t {
  kNone,
  kAddressSpace,  // the mapping or its commit charge (mmap, mprotect: ENOMEM)
  kLockedMemory,  // the RAM lock (mlock; secret memory at the locked-memory limit)
};

// `TryNewBuffer` is `NewBuffer` for requests whose size a caller chose: where the mapping or the
// RAM lock of the fresh buffer fails, it gives back everything it mapped (the buffer holds
// nothing yet) and returns null, no error and the shortage in `shortage`. `NewBuffer`'s other
// failures (the canary's random source, a failed release of the mapping) still end the process.
// `ErrNullBuffer` as in `NewBuffer`.
[[nodiscard]] Result<std::shared_ptr<Buffer>> TryNewBuffer(std::int64_t size, Shortage& shortage);

class Buffer {
 public:
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // `Freeze` makes the data read-only; a frozen buffer stays as it is. Takes the buffer's lock.
  // Its error is always empty when it returns: every failure, including freezing a destroyed
  // buffer (`ErrBufferExpired`), ends the process through `Panic`.
  Error Freeze() ORVANE_EXCLUDES(mu_);

  // `freeze` does the work of `Freeze` for a caller that holds the lock. Returns
  // `ErrBufferExpired`, a page-layer error (the buffer stays mutable) or the empty error.
  [[nodiscard]] Error freeze() ORVANE_REQUIRES(mu_);

  // `Destroy` wipes the data, verifies the canary, wipes and releases the mapping and
  // unregisters the buffer. A destroyed buffer is left alone without taking its lock (so that one
  // a fork expired, see `bufferList::expireInChild`, never makes it wait). Takes the buffer's
  // lock. Every failure, a damaged canary among them, ends the process through `Panic`. Call it
  // through a reference that the caller keeps for the duration of the call.
  void Destroy() ORVANE_EXCLUDES(mu_);

  // `destroy` does the work of `Destroy` for a caller that holds the lock (the purge). Returns a
  // page-layer error, the canary error or the empty error; a failure leaves the buffer alive.
  [[nodiscard]] Error destroy() ORVANE_REQUIRES(mu_);

  // Lock-free state. `Data` is the caller's bytes (a view; empty once destroyed): its user keeps
  // the buffer alive while using it and writes only while the buffer is mutable.
  bool Alive() const { return alive_.load() == 1; }
  bool Mutable() const { return mutable_.load() == 1; }
  Region Data() const { return data_.Load(); }

  // The buffer's own lock (see lock.hpp for the order).
  Mutex& lock() ORVANE_RETURN_CAPABILITY(mu_) { return mu_; }

  // The other regions of the mapping, for the purge and for inspection. Like `Data`, they are
  // set by `NewBuffer`, emptied by `destroy`, and read while the buffer is known to be alive.
  Region memory() const { return memory_; }
  Region preguard() const { return preguard_; }
  Region inner() const { return inner_; }
  Region postguard() const { return postguard_; }
  Region canary() const { return canary_; }

  // `secret` is true when `inner` is secret memory (set by `NewBuffer`, never changed).
  bool secret() const { return secret_; }

  // The address of the `data` field of this record (not of the first data byte), as the purge
  // reports it.
  const void* dataField() const { return &data_; }

 private:
  // `data` is read without the lock, while a purge on another thread may empty it: its parts are
  // atomics. Emptying clears the length before the capacity and the address, and `Load` reads
  // them the other way round, so a reader sees the whole region or an empty one.
  class SharedRegion {
   public:
    Region Load() const {
      std::uint8_t* first = first_.load();
      const std::size_t cap = cap_.load();
      const std::size_t len = len_.load();
      return len == 0 ? Region() : Region(first, len, cap);
    }
    void Store(Region r) {
      len_.store(0);
      cap_.store(0);
      first_.store(r.data());
      cap_.store(r.capacity());
      len_.store(r.size());
    }

   private:
    std::atomic<std::uint8_t*> first_{nullptr};
    std::atomic<std::size_t> cap_{0};
    std::atomic<std::size_t> len_{0};
  };

  friend Result<std::shared_ptr<Buffer>> newBuffer(std::int64_t size, Shortage* shortage);
  // They name `mu_` where they declare their locks' order to it (lock.hpp).
  friend class Coffer;
  friend class bufferList;
  Buffer() = default;

  // `expire` makes the buffer dead and empties its regions without touching its mapping or its
  // lock (fork child only: the mapping is removed by the page layer's child handler).
  void expire();

  Mutex mu_;
  std::atomic<std::uint32_t> alive_{0};
  std::atomic<std::uint32_t> mutable_{0};
  SharedRegion data_;
  Region memory_;
  Region preguard_;
  Region inner_;
  Region postguard_;
  Region canary_;
  bool secret_ = false;
};

}  // namespace orvane::core
