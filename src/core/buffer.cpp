#include "core/buffer.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/registry.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane::core {
namespace {

// Whether every byte of `r` is zero, reading all of it whatever it finds, eight bytes at a time.
bool allZero(Region r) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= r.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, r.data() + i, 8);
    acc |= w;
  }
  for (; i < r.size(); ++i) acc |= r[i];
  return acc == 0;
}

// Set once, never cleared: the process keeps the memory it switched to.
std::atomic<bool> secretMemory{false};

}  // namespace

bool SecretMemoryActive() { return secretMemory.load(std::memory_order_acquire); }

void activateSecretMemory() { secretMemory.store(true, std::memory_order_release); }

// Both entries' work. Without `shortage` every failure goes to `Panic`; with it, a failed
// mapping or RAM lock gives the fresh mapping back and is reported there instead.
Result<std::shared_ptr<Buffer>> newBuffer(std::int64_t size, Shortage* shortage) {
  Checkpoint();
  if (size < 1) return {nullptr, ErrNullBuffer};

  std::shared_ptr<Buffer> b;
  try {
    b = std::shared_ptr<Buffer>(new Buffer());
  } catch (const std::bad_alloc&) {
    Panic(kOutOfMemory);
  }
  const std::int64_t innerLen = roundToPageSize(size);
  const auto page = static_cast<std::size_t>(pageSize);
  const auto inner = static_cast<std::size_t>(innerLen);
  const auto n = static_cast<std::size_t>(size);

  // No lock is held here: the record is nobody else's until it is registered below, and a
  // failure before then ends the process without the purge ever seeing this buffer.
  // Wraps rather than overflows for sizes near the top of the range; Alloc refuses the negative
  // length that results, and the failure goes to Panic like any other.
  const auto mapLen = static_cast<std::int64_t>(static_cast<std::uint64_t>(innerLen) +
                                                2 * static_cast<std::uint64_t>(pageSize));
  // No page is touched before it is locked: `Lock` populates the inner pages itself, one call
  // instead of a fault per page. With a canary, both guard pages are written once, then closed:
  // the mapping comes populated, so neither copy of the canary takes a fault. Without one they
  // stay the fresh mapping's zeros: the whole range is mapped without access and only the inner
  // pages are opened, one protection change instead of two.
  // Secret memory comes mapped read-write, its inner pages committed and locked by the kernel
  // (mlock refuses them); it takes the canary's path, closing both guard pages itself.
  const bool secret = SecretMemoryActive();
  const bool canary = inner != n || secret;
  pagelet::Shortage lack = pagelet::Shortage::kNone;
  auto [memory, allocErr] =
      secret   ? pagelet::AllocSecret(mapLen, pageSize, shortage != nullptr ? &lack : nullptr)
      : canary ? pagelet::allocPopulated(mapLen)
               : pagelet::allocFresh(mapLen, pagelet::ProtectNone);
  if (allocErr) {
    if (shortage == nullptr || (secret && lack == pagelet::Shortage::kNone)) Panic(allocErr);
    *shortage = lack == pagelet::Shortage::kLockedMemory ? Shortage::kLockedMemory
                                                         : Shortage::kAddressSpace;
    return {nullptr, {}};
  }
  // Only a `TryNewBuffer` gives a fresh mapping back. Until the canary is drawn no page of it has
  // been written, so it is unmapped as it is: making all of it writable first, as `Free` does,
  // would ask for the very commit charge that may have been refused. Later it holds the canary
  // alone, which is no secret, and `Free` zeroes it all the same.
  bool written = false;
  const Region mapping = memory;
  const auto giveBack = [&](Error err, Shortage why) -> Result<std::shared_ptr<Buffer>> {
    if (shortage == nullptr) Panic(err);
    if (Error freeErr = written ? pagelet::Free(mapping) : pagelet::unmapWiped(mapping)) {
      Panic(freeErr);
    }
    *shortage = why;
    return {nullptr, {}};
  };

  std::uint8_t* base = memory.data();
  b->memory_ = memory;
  b->preguard_ = getBytes(base, page);
  b->inner_ = getBytes(base + page, inner);
  b->postguard_ = getBytes(base + page + inner, page);
  b->canary_ = getBytes(base + page, inner - n);
  b->data_.Store(getBytes(base + page + inner - n, n));
  b->secret_ = secret;

  if (!canary) {
    if (Error err = pagelet::Protect(b->inner_, pagelet::ProtectReadWrite)) {
      return giveBack(err, Shortage::kAddressSpace);
    }
  }
  if (!secret) {
    if (Error err = pagelet::Lock(b->inner_)) return giveBack(err, Shortage::kLockedMemory);
  }
  if (canary) {
    written = true;
    if (Error err = Scramble(b->canary_)) Panic(err);
    Copy(b->preguard_, b->canary_);
    Copy(b->postguard_, b->canary_);
    // Closing a guard page splits the mapping, which the map count can refuse.
    if (Error err = pagelet::Protect(b->preguard_, pagelet::ProtectNone)) {
      return giveBack(err, Shortage::kAddressSpace);
    }
    if (Error err = pagelet::Protect(b->postguard_, pagelet::ProtectNone)) {
      return giveBack(err, Shortage::kAddressSpace);
    }
  }

  b->alive_.store(1);
  b->mutable_.store(1);
  buffers->add(b);
  Checkpoint();
  return {std::move(b), {}};
}

Result<std::shared_ptr<Buffer>> NewBuffer(std::int64_t size) { return newBuffer(size, nullptr); }

Result<std::shared_ptr<Buffer>> TryNewBuffer(std::int64_t size, Shortage& shortage) {
  shortage = Shortage::kNone;
  return newBuffer(size, &shortage);
}

Error Buffer::freeze() {
  if (!Alive()) return ErrBufferExpired;
  if (Mutable()) {
    if (Error err = pagelet::Protect(inner_, pagelet::ProtectRead)) return err;
    mutable_.store(0);
  }
  return {};
}

Error Buffer::Freeze() {
  if (!Alive()) Panic(ErrBufferExpired);  // a dead buffer never comes back: no need to lock it
  TaskLock hold(mu_);
  if (Error err = freeze()) Panic(err);
  return {};
}

Error Buffer::destroy() {
  if (!Alive()) return {};

  // The caller's bytes go first, before anything can fail on the way; a frozen buffer's can go
  // only once its pages are writable again.
  const bool wasMutable = Mutable();
  if (wasMutable) Wipe(data_.Load());
  if (Error err = pagelet::Protect(memory_, pagelet::ProtectReadWrite)) return err;
  mutable_.store(1);
  if (!wasMutable) Wipe(data_.Load());

  // Both comparisons are constant-time. A damaged byte below `data` differs from the guard
  // pages' copies; damage to a guard page itself makes the two pages differ.
  if (!Equal(preguard_, postguard_) || !Equal(preguard_.span().first(canary_.size()), canary_)) {
    return Error::New(
        "<orvane::core::buffer> canary verification failed; buffer overflow detected");
  }

  // The rest of the mapping: the front guard page and the canary, which lie side by side, and the
  // rear guard page; `data` is zero already. The mapping is read-write and every byte of it zero,
  // so it is unmapped at once, which also drops the lock on the inner pages: `Free` would make it
  // read-write and zero it a second time, and an `Unlock` of pages about to be unmapped changes
  // nothing that outlives them.
  if (!canary_.empty()) {
    Wipe(getBytes(memory_.data(), preguard_.size() + canary_.size()));
    Wipe(postguard_);
  } else if (!allZero(preguard_)) {
    // Without a canary the guard pages are never written: the comparison above read them as the
    // kernel's zero page, and zeros written over them would give each a frame of its own only to
    // hold the zeros it reads as already. They are wiped only when found damaged (alike, or the
    // comparison would have failed), which says nothing about any secret.
    Wipe(preguard_);
    Wipe(postguard_);
  }
  if (Error err = pagelet::unmapWiped(memory_)) return err;

  // Dead before it leaves the registry: a buffer that a fork finds unlisted is dead in the child,
  // however far its destroy had come, so nobody there waits on its lock.
  alive_.store(0);
  mutable_.store(0);
  data_.Store(Region());
  memory_ = preguard_ = inner_ = postguard_ = canary_ = Region();
  buffers->remove(this);
  return {};
}

void Buffer::expire() {
  alive_.store(0);
  mutable_.store(0);
  data_.Store(Region());
  memory_ = preguard_ = inner_ = postguard_ = canary_ = Region();
}

void Buffer::Destroy() {
  if (!Alive()) {
    Checkpoint();  // after the look: a purge that killed it claimed the end first
    return;        // never waits on the lock of a buffer that is dead already
  }
  TaskLock hold(mu_);
  if (Error err = destroy()) Panic(err);
}

}  // namespace orvane::core
