// Guarded memory core: the registry of live buffers, which the purge walks.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "core/buffer.hpp"
#include "core/lock.hpp"

namespace orvane::core {

// `RegistryEntry` is one entry of the registry (see `bufferList`).
struct RegistryEntry {
  RegistryEntry* prev = nullptr;  // in the list
  RegistryEntry* next = nullptr;
  RegistryEntry* prevSame = nullptr;  // among the entries of the same record
  RegistryEntry* nextSame = nullptr;
  std::shared_ptr<Buffer> buffer;
  std::size_t lockedBytes = 0;  // the buffer's inner pages, counted while it is listed
  // The purge's bookkeeping for this entry.
  bool locked = false;
  Error failure;
  base::ErrorSlot slot;
};

// `bufferList` lists every live buffer in the order of creation, so that a purge can find them.
// Its lock is innermost: nothing is locked or called while it is held.
//
// Each entry is a node of its own in a doubly linked list, so a record added twice is listed
// twice. The entries of one record are also linked to each other, oldest first, and an index
// maps each listed record to its first and last entry: `remove` finds the first entry of a record
// at once and unlinks it in constant time. `flush` detaches the whole list and the index and
// hands them over as a `Snapshot`, which the purge walks and marks without allocating; every entry
// carries room for the message of a failure found in its buffer (`slot`), so that the purge
// reports without the heap. When `add` cannot allocate, the process ends through `Panic` (out of
// memory), with the registry's lock already released.
class bufferList {
 public:
  using Entry = RegistryEntry;

  // A listed record's first and last entry.
  struct Same {
    Entry* first;
    Entry* last;
  };
  using Index = std::unordered_map<const Buffer*, Same>;

  // `Snapshot` owns the entries that one `flush` took, oldest first. Walking and marking it
  // allocates nothing; releasing it frees the nodes.
  class Snapshot {
   public:
    Snapshot() = default;
    Snapshot(Snapshot&& o) noexcept;
    Snapshot& operator=(Snapshot&& o) noexcept;
    ~Snapshot();

    Entry* first() const { return first_; }
    Entry* last() const { return last_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The entries' buffers, oldest first (for inspection).
    [[nodiscard]] std::vector<std::shared_ptr<Buffer>> buffers() const;

   private:
    friend class bufferList;
    Entry* first_ = nullptr;
    Entry* last_ = nullptr;
    std::size_t size_ = 0;
    Index index_;  // kept only to be released with the entries
  };

  bufferList() = default;
  bufferList(const bufferList&) = delete;
  bufferList& operator=(const bufferList&) = delete;
  ~bufferList();

  // `add` appends `b` at the end. There is no test for duplicates.
  void add(std::shared_ptr<Buffer> b) ORVANE_EXCLUDES(mu_);

  // `remove` deletes the first entry that is the very record `b`, keeping the order of the
  // rest; a record that is not listed changes nothing.
  void remove(const Buffer* b) ORVANE_EXCLUDES(mu_);

  // `flush` hands the caller every entry, oldest first, and leaves the registry empty. Allocates
  // nothing.
  [[nodiscard]] Snapshot flush() ORVANE_EXCLUDES(mu_);

  // `entries` copies the current entries without changing them (for inspection).
  [[nodiscard]] std::vector<std::shared_ptr<Buffer>> entries() ORVANE_EXCLUDES(mu_);

  // `size` is the number of entries.
  [[nodiscard]] std::size_t size() ORVANE_EXCLUDES(mu_);

  // `lockedBytes` is the sum of the listed entries' inner lengths, the RAM their buffers lock.
  [[nodiscard]] std::size_t lockedBytes() ORVANE_EXCLUDES(mu_);

  // The registry's lock, held by the fork handlers from the prepare handler to the parent's or
  // the child's (core/fork.cpp).
  Mutex& lock() ORVANE_RETURN_CAPABILITY(mu_) { return mu_; }

  // `expireInChild` runs in a fork child, where only the forking thread exists: every listed
  // buffer for which `keep` is false is made dead and unlisted, without its lock (another thread
  // of the parent may have held it, inside `Freeze` or `Destroy`, and that lock stays taken for
  // ever here); the caller then removes their mappings (pagelet::ChildAfterFork). An inherited
  // buffer holds zeros in the child and none of the protections it had in the parent (mlock is
  // not inherited, nor is secret memory): expired, it can take no new secret. The child may call
  // `Destroy` on it (nothing happens, no lock is taken) and `Alive` (false); its views are empty;
  // `Freeze` ends the process with `ErrBufferExpired`, as for any destroyed buffer; a purge never
  // sees it. Returns how many buffers it expired.
  std::size_t expireInChild(bool (*keep)(const Buffer*)) ORVANE_REQUIRES(mu_);

 private:
  // The registry's lock: innermost (lock.hpp).
  Mutex mu_ ORVANE_ACQUIRED_AFTER(Buffer::mu_);
  Entry* first_ ORVANE_GUARDED_BY(mu_) = nullptr;
  Entry* last_ ORVANE_GUARDED_BY(mu_) = nullptr;
  std::size_t size_ ORVANE_GUARDED_BY(mu_) = 0;
  std::size_t lockedBytes_ ORVANE_GUARDED_BY(mu_) = 0;
  Index index_ ORVANE_GUARDED_BY(mu_);
};

// `buffers` is the process's registry, made at start-up and never destroyed.
extern bufferList* buffers;

}  // namespace orvane::core
