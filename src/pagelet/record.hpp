// The page layer's own bookkeeping, shared by its system-call files (pagelet_unix.cpp, the plain
// calls; secret.cpp, secret memory; fork.cpp, the fork handlers). Not for use outside src/pagelet/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/mutex.hpp"
#include "pagelet/pagelet.hpp"

namespace pagelet::internal {

// A slot of the secret-memory pool (secret.cpp): the chunk it belongs to and its index there.
// No chunk: the mapping holds no slot.
struct Slot {
  void* chunk = nullptr;
  std::uint32_t index = 0;
};

// One live mapping: its length, for one made by `AllocSecret` the length of each anonymous end
// (0 for any other mapping), whether its anonymous pages have MADV_WIPEONFORK, and the pool's
// slot its middle duplicates.
struct Live {
  std::size_t len;
  std::size_t guard;
  bool wipesOnFork;
  Slot slot;
};

// The record of live mappings: first byte -> what it is, looked up by exact address only, so in
// constant time however many buffers are live. Innermost lock of the library: nothing is
// locked or called while it is held except munmap in `Free`. Never destroyed, so that threads
// still freeing memory while the process exits find it intact.
struct MappingRecord {
  orvane::base::Mutex mu;
  std::unordered_map<std::uintptr_t, Live> live ORVANE_GUARDED_BY(mu);
};

MappingRecord& mappings();

// The fork lock: `AllocSecret` holds its shared side from the fixed mapping of secret memory
// until that mapping has MADV_DONTFORK, and `PrepareFork` takes it exclusively, so that no fork
// copies a shared secret mapping into a child. Innermost: nothing else is taken while it is held,
// and the prepare handler takes it after the record's lock. Never destroyed.
orvane::base::SharedMutex& forkLock();

std::uintptr_t addressOf(Region b);

// Failure messages are made without the heap: they are also made inside the purge, and when the
// process has run out of memory. "<pagelet> WHAT %p[ AFTER] [Err: %s]".
Error failure(const char* what, Region b, int err, const char* after = nullptr);

// "<pagelet> WHAT [Err: %s]", for the calls that concern no address yet.
Error plainFailure(const char* what, int err);

// "<pagelet> could not acquire lock on %p, limit reached? [Err: %s]", the `Lock` message.
Error lockFailure(const void* first, int err);

// Zero-fills a fresh mapping by committing each of its pages. A new private anonymous mapping
// already reads as zeros, and the fault taken by one store gives the page a zeroed frame of its
// own: one zero byte per page leaves exactly the memory that writing every byte would, without a
// second pass over pages the kernel has just cleared.
void commit(Region fresh) noexcept;

// Records `region` as a live mapping. Unrecorded, a mapping could never be freed: when the record
// cannot grow, the mapping is given back (and its slot with it) and the shortage reported.
Error record(Region region, std::size_t guard, Slot slot = {});

// The secret-memory pool's side of the other operations (secret.cpp). `returnSlot` gives back a
// slot whose mapping has just been unmapped, its pages wiped by the caller; it takes the pool's
// lock, so it is never called with the record's lock held. The fork handlers hold the pool's lock
// across a fork (`lockPool`, taken last, and `unlockPool`), and a child forgets the pool
// (`forgetPool`): it has none of the parent's chunks, which are kept from forks.
void returnSlot(Slot slot) noexcept;
void lockPool();
void unlockPool();
void forgetPool();

}  // namespace pagelet::internal
