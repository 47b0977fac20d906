#include "orvane_runtime/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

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
  std::condition_variable cv;
  std::function<void()> task;  // guarded by State::mu
};

struct TaskPool::State {
  char name[16];
  std::mutex mu;
  std::vector<Slot*> idle;  // guarded by mu; threads waiting for a task
  std::size_t threads = 0;  // guarded by mu
};

namespace {

void poolLoop(std::shared_ptr<TaskPool::State> state, Slot* slot) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> l(state->mu);
      slot->cv.wait(l, [&] { return static_cast<bool>(slot->task); });
      task = std::move(slot->task);
      slot->task = nullptr;
    }
    task();
    task = nullptr;  // release what the task held before waiting again
    std::lock_guard<std::mutex> l(state->mu);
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
    std::lock_guard<std::mutex> l(state_->mu);
    if (!state_->idle.empty()) {
      Slot* slot = state_->idle.back();
      state_->idle.pop_back();
      slot->task = std::move(fn);
      slot->cv.notify_one();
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
  std::lock_guard<std::mutex> l(state_->mu);
  ++state_->threads;
  return 0;
}

std::size_t TaskPool::Threads() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->threads;
}

std::size_t TaskPool::Idle() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->idle.size();
}

}  // namespace orvane::runtime
