#include "orvane_runtime/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <vector>

#include "base/mutex.hpp"
#include "base/system.hpp"

namespace orvane::runtime {

void SetThreadName(const char* name) noexcept {
  char shortName[16];
  std::snprintf(shortName, sizeof shortName, "%s", name);
  (void)pthread_setname_np(pthread_self(), shortName);
}

int StartThread(const char* name, std::function<void()> fn) {
  // The program's threads keep the starter's mask: the signal task waits for its signals.
  return base::StartThread(name, std::move(fn), base::ThreadSignals::kInherit);
}

void SleepFor(std::chrono::nanoseconds d) noexcept { base::SleepFor(d); }

// One thread of the pool: its slot for the next task, handed over under the pool's lock.
struct Slot {
  base::CondVar cv;
  std::function<void()> task;  // guarded by State::mu (another record's lock: not annotated)
};

struct TaskPool::State {
  char name[16];
  base::Mutex mu;
  std::vector<Slot*> idle ORVANE_GUARDED_BY(mu);  // threads waiting for a task
  std::size_t threads ORVANE_GUARDED_BY(mu) = 0;
};

namespace {

void poolLoop(std::shared_ptr<TaskPool::State> state, Slot* slot) {
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock l(state->mu);
      while (!slot->task) slot->cv.Wait(state->mu);
      task = std::move(slot->task);
      slot->task = nullptr;
    }
    task();
    task = nullptr;  // release what the task held before waiting again
    base::MutexLock l(state->mu);
    state->idle.push_back(slot);
  }
}

}  // namespace

TaskPool::TaskPool(const char* name) : state_(std::make_shared<State>()) {
  std::snprintf(state_->name, sizeof state_->name, "%s", name);
}

TaskPool::~TaskPool() = default;

int TaskPool::Run(std::function<void()> fn) {
  {
    base::MutexLock l(state_->mu);
    if (!state_->idle.empty()) {
      Slot* slot = state_->idle.back();
      state_->idle.pop_back();
      slot->task = std::move(fn);
      slot->cv.NotifyOne();
      return 0;
    }
  }
  // No idle thread: a new one, with the task already in its slot. The slot lives as long as its
  // thread, which is for the rest of the process.
  auto* slot = new Slot;
  slot->task = std::move(fn);
  const int rc = StartThread(state_->name, [state = state_, slot] { poolLoop(state, slot); });
  if (rc != 0) {
    delete slot;
    return rc;
  }
  base::MutexLock l(state_->mu);
  ++state_->threads;
  return 0;
}

std::size_t TaskPool::Threads() const {
  base::MutexLock l(state_->mu);
  return state_->threads;
}

std::size_t TaskPool::Idle() const {
  base::MutexLock l(state_->mu);
  return state_->idle.size();
}

}  // namespace orvane::runtime
