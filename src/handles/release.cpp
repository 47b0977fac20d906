#include "handles/release.hpp"

#include <sched.h>

#include <algorithm>
#include <new>

#include "base/no_destructor.hpp"
#include "base/scrub.hpp"
#include "base/task.hpp"
#include "core/exit.hpp"
#include "core/fork.hpp"
#include "orvane/buffer.hpp"

namespace orvane {

ReleasePool& releasePool() {
  static base::NoDestructor<ReleasePool> pool;
  return *pool;
}

namespace {

// Across a fork the pool's lock is held, so that no thread is inside the pool at the fork; the
// child forgets the parent's release threads. The lock is innermost: taking it last in the
// prepare handler waits on nothing.
void lockForFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS { releasePool().lock().Lock(); }
void unlockAfterFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS { releasePool().lock().Unlock(); }
void resetInChild() { releasePool().resetAfterFork(); }

}  // namespace
}  // namespace orvane

// Registered before `main` and before any handle can be dropped (after the core's start-up).
extern "C" __attribute__((constructor(102), used)) void orvane_release_fork_hooks() {
  orvane::core::OnFork({orvane::lockForFork, orvane::unlockAfterFork, orvane::resetInChild});
}

namespace orvane {

void ReleasePool::Submit(std::unique_ptr<Release> r) noexcept {
  {
    base::MutexLock hold(mu_);
    Release* last = r.release();
    last->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = last;
    tail_ = last;
    if (++queued_ == 1) {
      firstQueued_ = std::chrono::steady_clock::now();
      batchCpu_ = sched_getcpu();
    }
    if (idle_ > 0) {
      // An idle thread is told of the first release of a batch (it then waits out the batch's
      // delay) and of a full batch; the ones in between only join the queue.
      if (queued_ == 1 || queued_ == kReleaseBatch) {
        --idle_;
        ++wakeups_;
        wake_.NotifyOne();
      }
      return;
    }
    if (threads_ >= kReleaseThreads) return;  // a busy thread takes it next
    ++threads_;
    peak_ = std::max(peak_, threads_);
  }
  Error err;
  bool outOfMemory = false;
  try {
    err = base::StartTask("orvane-release", [this] { run(); });
  } catch (const std::bad_alloc&) {
    outOfMemory = true;  // no thread, like a refused start
  }
  if (!err && !outOfMemory) return;
  bool none;
  {
    base::MutexLock hold(mu_);
    --threads_;
    none = threads_ == 0;
  }
  // With a release thread left, the queue is drained in time; with none, nothing would ever
  // destroy the queued buffers.
  if (!none) return;
  if (outOfMemory) core::Panic(core::kOutOfMemory);
  core::Panic(err);
}

// Moves the calling thread to `cpu`, where a batch's first release was dropped.
void followTo(int cpu) {
  if (cpu < 0 || cpu == sched_getcpu()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);  // refused (a cpuset): it runs where it is
}

void ReleasePool::run() {
  mu_.Lock();  // held except while a buffer is destroyed
  for (;;) {
    if (head_ != nullptr && (draining_ || queued_ >= kReleaseBatch ||
                             std::chrono::steady_clock::now() >= firstQueued_ + kReleaseDelay)) {
      // The batch has begun: the rest of the queue is taken without waiting.
      std::unique_ptr<Release> r(head_);
      head_ = r->next;
      if (head_ == nullptr) tail_ = nullptr;
      draining_ = head_ != nullptr;
      --queued_;
      const int cpu = batchCpu_;
      mu_.Unlock();
      followTo(cpu);
      r->buffer->Destroy();  // a failure ends the process here, on this thread
      r.reset();
      mu_.Lock();
      continue;
    }
    ++idle_;
    base::ClearVectorRegisters();  // a library thread sleeps with nothing of its work in them
    const bool batchDue = head_ != nullptr;
    const auto until =
        batchDue ? firstQueued_ + kReleaseDelay : std::chrono::steady_clock::now() + kReleaseIdle;
    while (wakeups_ == 0 && std::chrono::steady_clock::now() < until) wake_.WaitUntil(mu_, until);
    if (wakeups_ == 0) {
      --idle_;
      // The batch's delay is over (another thread may have taken it): look again. Only a thread
      // that has had nothing to do for kReleaseIdle ends.
      if (batchDue || head_ != nullptr) continue;
      --threads_;
      mu_.Unlock();
      return;
    }
    --wakeups_;  // the waker counted this thread as busy already
  }
}

void ReleasePool::resetAfterFork() noexcept {
  new (&mu_) base::Mutex();
  new (&wake_) base::CondVar();
  threads_ = 0;
  idle_ = 0;
  wakeups_ = 0;
  draining_ = false;
}

ReleasePool::Stats ReleasePool::stats() {
  base::MutexLock hold(mu_);
  return {threads_, idle_, peak_, queued_};
}

}  // namespace orvane
