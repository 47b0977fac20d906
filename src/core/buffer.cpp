#include "orvane/core/buffer.hpp"

#include <algorithm>

#include "orvane/core/crypto.hpp"
#include "orvane/core/exit.hpp"
#include "orvane/pagelet/pagelet.hpp"

namespace orvane::core {
namespace {

// Whether every byte of `r` is zero, reading all of it whatever it finds.
bool allZero(Region r) {
  std::uint8_t acc = 0;
  for (std::uint8_t x : r) acc |= x;
  return acc == 0;
}

}  // namespace

Result<std::shared_ptr<Buffer>> NewBuffer(std::int64_t size) {
  if (size < 1) return {nullptr, ErrNullBuffer};

  std::shared_ptr<Buffer> b(new Buffer());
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
  // instead of a fault per page. With a canary, both guard pages are written once, then closed.
  // Without one they stay the fresh mapping's zeros: the whole range is mapped without access and
  // only the inner pages are opened, one protection change instead of two.
  const bool canary = inner != n;
  auto [memory, allocErr] =
      pagelet::allocFresh(mapLen, canary ? pagelet::ProtectReadWrite : pagelet::ProtectNone);
  if (allocErr) Panic(allocErr);

  std::uint8_t* base = memory.data();
  b->memory_ = memory;
  b->preguard_ = getBytes(base, page);
  b->inner_ = getBytes(base + page, inner);
  b->postguard_ = getBytes(base + page + inner, page);
  b->canary_ = getBytes(base + page, inner - n);
  b->data_.Store(getBytes(base + page + inner - n, n));

  if (!canary) {
    if (Error err = pagelet::Protect(b->inner_, pagelet::ProtectReadWrite)) Panic(err);
  }
  if (Error err = pagelet::Lock(b->inner_)) Panic(err);
  if (canary) {
    if (Error err = Scramble(b->canary_)) Panic(err);
    Copy(b->preguard_, b->canary_);
    Copy(b->postguard_, b->canary_);
    if (Error err = pagelet::Protect(b->preguard_, pagelet::ProtectNone)) Panic(err);
    if (Error err = pagelet::Protect(b->postguard_, pagelet::ProtectNone)) Panic(err);
  }

  b->alive_.store(1);
  b->mutable_.store(1);
  buffers->add(b);
  return {std::move(b), {}};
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

  buffers->remove(this);
  alive_.store(0);
  mutable_.store(0);
  data_.Store(Region());
  memory_ = preguard_ = inner_ = postguard_ = canary_ = Region();
  return {};
}

void Buffer::Destroy() {
  TaskLock hold(mu_);
  if (Error err = destroy()) Panic(err);
}

void bufferList::add(std::shared_ptr<Buffer> b) {
  MutexLock hold(mu_);
  Slot& slot = index_.try_emplace(b.get(), Slot{0, 0}).first->second;
  slot.hint = list_.size();
  ++slot.entries;
  list_.push_back(std::move(b));
}

void bufferList::remove(const Buffer* b) {
  std::shared_ptr<Buffer> removed;  // released after the lock, never under it
  MutexLock hold(mu_);
  auto slot = index_.find(b);
  if (slot == index_.end()) return;

  // The first entry that refers to `b`. With a single entry, the first is the only one, and it
  // lies at or below the index it was added at (removals only move later entries forward): look
  // downwards from there, which finds a recently made buffer at once. Duplicates are searched
  // from the oldest entry.
  auto it = list_.end();
  if (slot->second.entries == 1) {
    std::size_t i = std::min(slot->second.hint, list_.size() - 1) + 1;
    while (i-- > 0) {
      if (list_[i].get() == b) {
        it = list_.begin() + static_cast<std::ptrdiff_t>(i);
        break;
      }
    }
  } else {
    it = std::find_if(list_.begin(), list_.end(),
                      [b](const std::shared_ptr<Buffer>& e) { return e.get() == b; });
  }
  if (it == list_.end()) return;  // cannot happen while the index matches the list
  removed = std::move(*it);
  list_.erase(it);
  if (--slot->second.entries == 0) index_.erase(slot);
}

std::vector<std::shared_ptr<Buffer>> bufferList::flush() {
  std::vector<std::shared_ptr<Buffer>> snapshot;
  MutexLock hold(mu_);
  snapshot.swap(list_);
  index_.clear();
  return snapshot;
}

std::vector<std::shared_ptr<Buffer>> bufferList::entries() {
  MutexLock hold(mu_);
  return list_;
}

std::size_t bufferList::size() {
  MutexLock hold(mu_);
  return list_.size();
}

}  // namespace orvane::core
