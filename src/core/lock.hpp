// Guarded memory core: the library's locks and the order in which they are taken.
//
// Lock order, outermost first. A thread that holds one of these only ever waits for one further
// down the list, and never takes a lock it already holds.
//
//   1. the key coffer's lock         Coffer::lock()     View, Initialise, the rekey task, Purge
//   2. a guarded buffer's lock        Buffer::lock()     Freeze, Destroy, Purge (many, in
//                                                        registration order, held to the end)
//   3. the registry's lock            bufferList         add, remove, flush: innermost
//      the page layer's mapping lock  pagelet            Alloc, Free: innermost
//      the random source's state pool base/random        a thread's first draw, its exit:
//                                                        innermost (the page layer maps its
//                                                        states outside it)
//      the page layer's fork lock     pagelet            shared in AllocSecret around the
//                                                        secret mapping, exclusive at a fork:
//                                                        innermost
//      the secret-memory pool's lock  pagelet/secret.cpp a slot taken or given back, a chunk
//                                                        made: innermost
//      the release pool's lock        src/handles/release.hpp outside the order, waits on nothing
//
// Fork (core/fork.cpp): the prepare handler takes 1, then the registry's lock, the mapping lock,
// the fork lock, the secret-memory pool's, the state pool's and the release pool's, and holds them
// across the fork. It takes no buffer's lock: a child expires every buffer it inherited but the
// coffer's parts (bufferList::expireInChild), whatever lock a parent thread held on it, and never
// takes the lock of a dead buffer.
//
// Locks 1 and 2 are the only ones held while something can fail fatally: `View` holds the
// coffer's lock when the `NewBuffer` inside it fails, `Freeze` and `Destroy` hold their buffer's
// lock when they hand a failure to `Panic`. Those operations take their lock through a
// `TaskLock`, which records it in the calling thread's list of held library locks. `Panic` first
// gives up every lock on that list (`ReleaseTaskLocks`) and only then purges. The purging thread
// therefore holds nothing when it starts taking locks in the order above, so it never waits on
// its own lock, and two threads failing at once cannot deadlock: each drops its own locks first,
// then the first to claim the end of the process (base::ClaimFatalExit) purges and reports, and
// the other waits holding nothing.
// The purge itself takes its locks with plain `Mutex::Lock`, since nothing it calls can fail
// fatally while it holds them.
//
// Once a thread has claimed the end of the process, every other thread waits for the end at the
// first `Checkpoint` it reaches holding no `TaskLock`: on taking its operation's first lock, on
// giving its last one up, and at the entry and the answer of the operations that take none. So
// it waits holding nothing the purge takes, and no answer made after the claim (a view of the
// renewed key, an open with a key view the purge wiped) reaches a caller.
//
// The order is declared where the locks are: `Coffer::mu_` ORVANE_ACQUIRED_BEFORE the buffers'
// `Buffer::mu_`, the registry's `bufferList::mu_` ORVANE_ACQUIRED_AFTER it. Clang's
// -Wthread-safety-beta (the `clang` preset) reports a function that takes them the other way
// round.
#pragma once

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace orvane::core {

using base::Mutex;
using base::MutexLock;

// `TaskLock` holds the coffer's or a buffer's lock for an exported operation, and records it in
// this thread's list of held library locks so that `Panic` can give it up (see above).
class ORVANE_SCOPED_CAPABILITY TaskLock {
 public:
  explicit TaskLock(Mutex& mu) ORVANE_ACQUIRE(mu);
  ~TaskLock() ORVANE_RELEASE();
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;

 private:
  Mutex& mu_;
};

// `ReleaseTaskLocks` unlocks, last taken first, every lock this thread holds through a
// `TaskLock`, and forgets them. Only `Panic` calls it; it never returns to those holders.
void ReleaseTaskLocks() noexcept;

// `Checkpoint` waits for the end of the process when another thread has claimed it and this
// thread holds no `TaskLock`; it returns at once otherwise. Exported operations call it where
// they start and before they answer (`TaskLock` does so itself around the outermost lock).
void Checkpoint() noexcept;

// `HeldTaskLocks` is the number of locks this thread holds through a `TaskLock`.
int HeldTaskLocks() noexcept;

}  // namespace orvane::core
