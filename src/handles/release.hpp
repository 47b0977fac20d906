// Public handles, inside: the release pool, where dropped handles' buffers are destroyed.
//
// A dropped handle's notice hands its buffer to the pool and returns; a release thread destroys
// the buffer later, in a batch with the others dropped about then. Threads are started only when
// none is idle, at most `kReleaseThreads` at once; an idle thread ends after `kReleaseIdle` without
// work. Work queues up when every thread is busy and the bound is reached, or when the system
// refuses a new thread while others exist. Only a drop that finds no release thread at all and
// cannot start one ends the process.
//
// The pool is one process-wide object that is never destroyed (release threads may still use it
// while the process exits). Its lock is taken by notices and release threads with no library
// lock held, and nothing is locked or called under it: it sits outside the library's lock order
// (core/lock.hpp) and can wait on nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/mutex.hpp"
#include "core/buffer.hpp"

namespace orvane {

// `kReleaseIdle` is how long a release thread waits for work before it ends.
inline constexpr std::chrono::milliseconds kReleaseIdle{1000};

// Releases are destroyed in batches, so that a release thread runs rarely and briefly: once
// `kReleaseBatch` are queued, or `kReleaseDelay` after the first of them, whichever comes first.
// The thread destroys a batch on the CPU where its first release was dropped (it moves itself
// there), so that the destroys' mapping changes flush no other CPU's translations while the
// dropping thread maps, and the two do not contend for the process's mapping lock from two CPUs.
// While it sleeps, the thread's CPU takes no part in the dropping thread's mapping changes.
inline constexpr std::size_t kReleaseBatch = 32;
inline constexpr std::chrono::milliseconds kReleaseDelay{2};

class ReleasePool {
 public:
  // `Release` is one queued destroy. It is made together with the handle, so that queueing it
  // allocates nothing.
  struct Release {
    std::shared_ptr<core::Buffer> buffer;
    Release* next = nullptr;
  };

  // `Submit` takes `r` and returns at once: an idle release thread is woken, or a new one is
  // started when none is idle and fewer than `kReleaseThreads` exist; otherwise `r` waits its
  // turn. When no release thread exists and none can be started, the process ends through
  // `Panic` with the error of the failed start.
  void Submit(std::unique_ptr<Release> r) noexcept ORVANE_EXCLUDES(mu_);

  // `resetAfterFork` is for a forked child, where none of the parent's release threads exists:
  // it forgets them and gives the pool a fresh lock. Releases still queued stay queued, for the
  // child's first release thread. The caller makes sure that no thread of the parent was inside
  // the pool when it forked (by holding `lock()` across the fork).
  void resetAfterFork() noexcept ORVANE_NO_THREAD_SAFETY_ANALYSIS;

  // What the pool is doing, for tests and benchmarks.
  struct Stats {
    int threads;         // release threads that exist (or are being started)
    int idle;            // of those, waiting for work
    int peak;            // the most that ever existed at once
    std::size_t queued;  // releases waiting for a thread
  };
  Stats stats() ORVANE_EXCLUDES(mu_);

  // The pool's lock, innermost (see above).
  base::Mutex& lock() ORVANE_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  void run() ORVANE_EXCLUDES(mu_);  // one release thread's life

  base::Mutex mu_;
  base::CondVar wake_;
  Release* head_ ORVANE_GUARDED_BY(mu_) = nullptr;
  Release* tail_ ORVANE_GUARDED_BY(mu_) = nullptr;
  std::size_t queued_ ORVANE_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point firstQueued_ ORVANE_GUARDED_BY(mu_);  // of the batch
  int batchCpu_ ORVANE_GUARDED_BY(mu_) = -1;      // where the batch's first release was dropped
  bool draining_ ORVANE_GUARDED_BY(mu_) = false;  // a batch has begun and the queue is not empty
  int threads_ ORVANE_GUARDED_BY(mu_) = 0;
  int idle_ ORVANE_GUARDED_BY(mu_) = 0;
  int wakeups_ ORVANE_GUARDED_BY(mu_) = 0;  // idle threads told to look again, not yet awake
  int peak_ ORVANE_GUARDED_BY(mu_) = 0;
};

// `releasePool` is the process's pool, made on first use and never destroyed.
ReleasePool& releasePool();

}  // namespace orvane
