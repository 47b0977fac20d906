// An annotated mutex, below every layer, so that Clang's -Wthread-safety can check which lock
// guards which field. The lock order of the library is written down in core/lock.hpp.
#pragma once

#include <mutex>

#include "orvane/base/thread_annotations.hpp"

namespace orvane::base {

// `Mutex` is the exclusive lock of one shared record. The design's reader/writer locks are only
// ever taken exclusively, so a plain mutex serves.
class ORVANE_CAPABILITY("mutex") Mutex {
 public:
  void Lock() ORVANE_ACQUIRE() { mu_.lock(); }
  void Unlock() ORVANE_RELEASE() { mu_.unlock(); }

 private:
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

}  // namespace orvane::base
