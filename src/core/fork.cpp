// Fork safety: the library's pthread_atfork handlers.
//
// Only the forking thread exists in a child. A lock another thread held at the fork would stay
// held there for ever, and every guarded page would be copied, unlocked, into the child. So:
//  - prepare takes, in the order of lock.hpp, the coffer's lock, the registry's lock, the page
//    layer's record lock, fork lock and secret-memory pool lock (pagelet::PrepareFork, which also
//    gives every live mapping MADV_WIPEONFORK), then the random source's state pool lock and the
//    upper layers' locks
//    (`OnFork`): no buffer is half-made, half-listed or half-freed at the fork, and a child sees
//    every anonymous guarded page zero-filled and inherits no secret memory at all;
//  - the parent releases them and goes on as if nothing happened, unless another thread claimed
//    the end of the process meanwhile: then the forking thread waits for the end (as prepare
//    does when the claim came first), and the child, whose claimer does not exist, works on;
//  - the child forgets what only the parent's threads had (their random states, a claim of the
//    fatal exit, the upper layers' threads), expires every inherited buffer but the coffer's
//    parts (bufferList::expireInChild: dead, unlisted, its mapping removed, whatever lock a
//    parent thread held on it), releases the locks, and gives its coffer parts protected as in
//    the parent (locked again, or new secret-memory parts), a fresh key and, at its first view,
//    a rekey task of its own. A failure there ends the child (Panic) inside fork. Enclaves sealed
//    by the parent give ErrDecryptionFailed in the child.
// Buffer locks are not taken by prepare: waiting for every buffer would make a fork wait on the
// slowest Freeze or Destroy, and a buffer made after the wait could be locked at the fork anyway.
#include "core/fork.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "base/fatal.hpp"
#include "base/random.hpp"
#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"
#include "core/registry.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane::core {
namespace {

constexpr int kMaxHooks = 8;
// Filled once per slot and never changed: a slot is published by storing `ready` last.
struct Slot {
  ForkHooks hooks;
  std::atomic<bool> ready{false};
};
Slot slots[kMaxHooks];
std::atomic<int> claimed{0};

template <class F>
void eachHook(F f) {
  const int n = std::min(claimed.load(), kMaxHooks);
  for (int i = 0; i < n; ++i) {
    if (slots[i].ready.load(std::memory_order_acquire)) f(slots[i].hooks);
  }
}

// The handlers take locks in one and release them in another: beyond the static analysis.
void prepare() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  // A fork after the claim would let a child run on with the parent's secrets while the parent
  // ends: the forking thread waits for the end instead, holding nothing yet.
  Checkpoint();
  key->lock().Lock();
  buffers->lock().Lock();
  if (Error err = pagelet::PrepareFork()) {
    buffers->lock().Unlock();
    key->lock().Unlock();
    Panic(err);  // a child would inherit a copy of some secret: no fork then
  }
  base::LockRandomStatesForFork();
  eachHook([](const ForkHooks& h) {
    if (h.prepare != nullptr) h.prepare();
  });
}

void parent() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  eachHook([](const ForkHooks& h) {
    if (h.parent != nullptr) h.parent();
  });
  base::UnlockRandomStatesAfterFork();
  pagelet::ParentAfterFork();
  buffers->lock().Unlock();
  key->lock().Unlock();
  // The end was claimed while the fork was under way (the claimer's purge waited for the locks
  // given up just now): fork() returns to no one in the parent.
  Checkpoint();
}

void child() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  // A claim made by a parent thread while the fork was under way: that thread does not exist
  // here and will never end this process. The child works on, and a failure of its own ends it.
  base::ForgetFatalExitClaim();
  eachHook([](const ForkHooks& h) {
    if (h.child != nullptr) h.child();
  });
  base::ResetRandomStatesInChild();
  // The coffer's live parts are kept (and protected again by renewInChild); every other buffer
  // expires and its mapping goes.
  (void)buffers->expireInChild([](const Buffer* b) { return key->owns(b) && b->Alive(); });
  Region kept[3];
  std::size_t n = 0;
  for (const Buffer* part : {key->left.get(), key->right.get(), key->rand.get()}) {
    if (part->Alive()) kept[n++] = part->memory();
  }
  const Error err = pagelet::ChildAfterFork(std::span<const Region>(kept, n));
  buffers->lock().Unlock();
  key->lock().Unlock();
  if (err) Panic(err);
  key->renewInChild();
}

}  // namespace

void OnFork(ForkHooks hooks) {
  const int i = claimed.fetch_add(1);
  if (i >= kMaxHooks) base::Fatal("<orvane::core> too many fork hooks");
  slots[i].hooks = hooks;
  slots[i].ready.store(true, std::memory_order_release);
}

Error installForkHandlers() {
  if (pthread_atfork(prepare, parent, child) != 0) {
    return Error::New("<orvane::core> could not install the fork handlers");
  }
  return {};
}

}  // namespace orvane::core
