// An annotated mutex and its condition variable, below every layer, so that Clang's
// -Wthread-safety can check which lock guards which field, and (with -Wthread-safety-beta) that
// locks declared ORVANE_ACQUIRED_BEFORE/AFTER one another are taken in that order within a
// function. The lock order of the library is written down in core/lock.hpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/thread_annotations.hpp"

namespace orvane::base {

// `Mutex` is the exclusive lock of one shared record. The design's reader/writer locks are only
// ever taken exclusively, so a plain mutex serves.
class ORVANE_CAPABILITY("mutex") Mutex {
 public:
  void Lock() ORVANE_ACQUIRE() { mu_.lock(); }
  void Unlock() ORVANE_RELEASE() { mu_.unlock(); }
  // `TryLock` takes the lock if nobody holds it and tells whether it did.
  bool TryLock() ORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// `MutexLock` holds an innermost lock for a scope. Nothing that can fail fatally runs under it.
class ORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ORVANE_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() ORVANE_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// `CondVar` is a condition variable for a `Mutex`. The caller holds the mutex and tests its
// condition in a loop around the wait, where the analysis sees the lock held:
//   MutexLock l(mu_);
//   while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  // `Wait` gives up `mu` until notified (or woken spuriously), then takes it again.
  void Wait(Mutex& mu) ORVANE_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    (void)l.release();  // still held, by the caller
  }

  // `WaitUntil` is `Wait` that also returns at `deadline`; false when the deadline has passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      ORVANE_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    (void)l.release();
    return notified;
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// `SharedMutex` is a reader/writer lock for a window that many threads may be in at once and
// one rare operation must exclude (the page layer's fork lock).
class ORVANE_CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ORVANE_ACQUIRE() { mu_.lock(); }
  void Unlock() ORVANE_RELEASE() { mu_.unlock(); }
  void LockShared() ORVANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() ORVANE_RELEASE_SHARED() { mu_.unlock_shared(); }

  // `RemakeInChild` gives a fork child a fresh, unlocked lock in place of one that the forking
  // thread held exclusively: the C library records a writer by its thread id, which differs in
  // the child, so such a lock cannot be unlocked there.
  void RemakeInChild() ORVANE_NO_THREAD_SAFETY_ANALYSIS { new (&mu_) std::shared_mutex(); }

 private:
  std::shared_mutex mu_;
};

// `SharedLock` holds the shared side of a `SharedMutex` for a scope.
class ORVANE_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) ORVANE_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~SharedLock() ORVANE_RELEASE_GENERIC() { mu_.UnlockShared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace orvane::base
