// Threads, their names, sleeping, and a pool of reusable threads. Platform facilities of the
// stress program.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace orvane::runtime {

// `SetThreadName` names the calling thread (the first 15 characters are kept).
void SetThreadName(const char* name) noexcept;

// `StartThread` runs `fn` on a new detached thread named `name` and returns at once; nobody waits
// for the thread. Returns 0, or the error number of the failed thread creation.
[[nodiscard]] int StartThread(const char* name, std::function<void()> fn);

// `SleepFor` sleeps for `d`, resuming after signal handlers, so that it never returns early.
void SleepFor(std::chrono::nanoseconds d) noexcept;

// `TaskPool` runs tasks on reused threads that all carry one name. A task never waits for a busy
// thread: when no thread is idle, a new one is started, so a task that blocks delays no other.
// Threads are never ended; an idle thread waits for its next task. The pool may be destroyed
// while its tasks still run.
class TaskPool {
 public:
  explicit TaskPool(const char* name);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // `Run` starts `fn` at once on an idle or a new thread. Returns 0, or the error number of the
  // failed thread creation (then `fn` does not run).
  [[nodiscard]] int Run(std::function<void()> fn);

  // `Threads` is the number of threads started so far.
  [[nodiscard]] std::size_t Threads() const;

  // `Idle` is the number of threads waiting for a task right now.
  [[nodiscard]] std::size_t Idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::runtime
