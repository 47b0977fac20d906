/*
 * Keeps live buffers in a doubly linked list, with an index from each buffer's address to the
 * chain of its own entries. Adding and removing update list, chain, index, count and byte total
 * together under one lock, so they agree whenever it is free. Flushing moves the nodes into a
 * snapshot, whose destructor frees them; the fork path drops entries in place, under the lock its
 * caller already holds.
 */
#include "core/registry.hpp"

#include <new>
#include <utility>

#include "core/exit.hpp"

namespace orvane::core {

// Leaves the source with no nodes, so its destructor frees none and each node keeps a single
// owner.
bufferList::Snapshot::Snapshot(Snapshot&& o) noexcept
    : first_(std::exchange(o.first_, nullptr)),
      last_(std::exchange(o.last_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      index_(std::move(o.index_)) {}

bufferList::Snapshot& bufferList::Snapshot::operator=(Snapshot&& o) noexcept {
  if (this != &o) {
    // Takes the present entries, which are freed when this block ends, after the new ones are in
    // place.
    Snapshot gone(std::move(*this));
    first_ = std::exchange(o.first_, nullptr);
    last_ = std::exchange(o.last_, nullptr);
    size_ = std::exchange(o.size_, 0);
    index_ = std::move(o.index_);
  }
  return *this;
}

bufferList::Snapshot::~Snapshot() {
  for (Entry* e = first_; e != nullptr;) delete std::exchange(e, e->next);
}

std::vector<std::shared_ptr<Buffer>> bufferList::Snapshot::buffers() const {
  std::vector<std::shared_ptr<Buffer>> out;
  out.reserve(size_);
  for (const Entry* e = first_; e != nullptr; e = e->next) out.push_back(e->buffer);
  return out;
}

bufferList::~bufferList() {
  for (Entry* e = first_; e != nullptr;) delete std::exchange(e, e->next);
}

void bufferList::add(std::shared_ptr<Buffer> b) {
  Entry* e = new (std::nothrow) Entry;
  if (e == nullptr) Panic(kOutOfMemory);
  e->buffer = std::move(b);
  e->lockedBytes = e->buffer->inner().size();
  {
    MutexLock hold(mu_);
    Index::iterator it;
    try {
      // The allocation comes before any link changes, so a failure leaves list and counts
      // untouched. A buffer already listed keeps its record and gains another entry at the chain's
      // end.
      it = index_.try_emplace(e->buffer.get(), Same{nullptr, nullptr}).first;
    } catch (const std::bad_alloc&) {
      it = index_.end();
    }
    if (it != index_.end()) {
      Same& same = it->second;
      e->prev = last_;
      (last_ != nullptr ? last_->next : first_) = e;
      last_ = e;
      e->prevSame = same.last;
      (same.last != nullptr ? same.last->nextSame : same.first) = e;
      same.last = e;
      ++size_;
      lockedBytes_ += e->lockedBytes;
      return;
    }
  }
  // Reached only when the index could not grow. The lock is already free here, because the purge
  // that `Panic` runs takes it again in `flush`.
  delete e;
  Panic(kOutOfMemory);
}

void bufferList::remove(const Buffer* b) {
  Entry* e;
  {
    MutexLock hold(mu_);
    auto it = index_.find(b);
    if (it == index_.end()) return;
    Same& same = it->second;
    // With A, B, A listed, removing A unlinks the first A and leaves B, A; the record's `first`
    // moves to the second A, and another removal erases the record.
    e = same.first;
    same.first = e->nextSame;
    if (same.first != nullptr) {
      same.first->prevSame = nullptr;
    } else {
      index_.erase(it);
    }
    (e->prev != nullptr ? e->prev->next : first_) = e->next;
    (e->next != nullptr ? e->next->prev : last_) = e->prev;
    --size_;
    lockedBytes_ -= e->lockedBytes;
  }
  delete e;  // the reference it holds goes after the lock, never under it
}

bufferList::Snapshot bufferList::flush() {
  Snapshot snapshot;
  MutexLock hold(mu_);
  snapshot.first_ = std::exchange(first_, nullptr);
  snapshot.last_ = std::exchange(last_, nullptr);
  snapshot.size_ = std::exchange(size_, 0);
  lockedBytes_ = 0;
  snapshot.index_.swap(index_);  // an empty map allocates nothing
  return snapshot;
}

// Only the forking thread exists: nothing else can take the registry's lock or a buffer's.
std::size_t bufferList::expireInChild(bool (*keep)(const Buffer*)) {
  std::size_t expired = 0;
  for (Entry* e = first_; e != nullptr;) {
    Entry* next = e->next;
    Buffer& b = *e->buffer;
    if (keep(&b)) {
      e = next;
      continue;
    }
    b.expire();
    // Unlinked from the list and from its record's entries, as `remove` would.
    auto it = index_.find(&b);
    if (it != index_.end()) {
      Same& same = it->second;
      (e->prevSame != nullptr ? e->prevSame->nextSame : same.first) = e->nextSame;
      (e->nextSame != nullptr ? e->nextSame->prevSame : same.last) = e->prevSame;
      // The record goes with its last entry: a key left behind could name a buffer that no longer
      // exists.
      if (same.first == nullptr) index_.erase(it);
    }
    (e->prev != nullptr ? e->prev->next : first_) = e->next;
    (e->next != nullptr ? e->next->prev : last_) = e->prev;
    --size_;
    lockedBytes_ -= e->lockedBytes;
    delete e;
    ++expired;
    e = next;
  }
  return expired;
}

std::vector<std::shared_ptr<Buffer>> bufferList::entries() {
  std::vector<std::shared_ptr<Buffer>> out;
  MutexLock hold(mu_);
  out.reserve(size_);
  for (const Entry* e = first_; e != nullptr; e = e->next) out.push_back(e->buffer);
  return out;
}

std::size_t bufferList::size() {
  MutexLock hold(mu_);
  return size_;
}

std::size_t bufferList::lockedBytes() {
  MutexLock hold(mu_);
  return lockedBytes_;
}

}  // namespace orvane::core
