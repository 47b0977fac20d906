#include "core/lock.hpp"

#include "base/fatal.hpp"

namespace orvane::core {
namespace {

// No exported operation nests another one's lock, so one entry would do; the slack is cheap.
constexpr int kMaxHeld = 4;

// Constant-initialised and trivially destructible: safe in every thread, including those that
// exist before `main` and those still running at exit.
thread_local Mutex* held[kMaxHeld];
thread_local int depth = 0;

}  // namespace

TaskLock::TaskLock(Mutex& mu) : mu_(mu) {
  Checkpoint();
  if (depth == kMaxHeld) base::Fatal("<orvane::core> too many library locks held by one thread");
  mu_.Lock();
  held[depth++] = &mu_;
}

TaskLock::~TaskLock() {
  // Scoped holds nest, so this lock is the last one recorded.
  --depth;
  mu_.Unlock();
  // The operation's answer may be made of what a purge left (a renewed key, a wiped view).
  Checkpoint();
}

// Opts out: it unlocks what this thread's list holds at run time, which no annotation can name.
void ReleaseTaskLocks() noexcept ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  while (depth > 0) held[--depth]->Unlock();
}

void Checkpoint() noexcept {
  if (depth == 0) base::ParkIfEnding();
}

int HeldTaskLocks() noexcept { return depth; }

}  // namespace orvane::core
