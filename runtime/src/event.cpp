/*
 * Blocks a thread until one of two events can be claimed. `FirstOf` tries both at once, then
 * subscribes one stack-held `Waiter` to both and repeats reset, claim attempt and sleep until a
 * claim succeeds. A wake is only a hint, since another thread may take a queue's value first.
 */
#include "orvane_runtime/event.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

#include "orvane_runtime/select.hpp"

namespace orvane::runtime {

void Waiter::Reset() {
  base::MutexLock l(mu_);
  woken_ = false;
}

void Waiter::Wake() {
  {
    base::MutexLock l(mu_);
    woken_ = true;
  }
  cv_.NotifyAll();
}

void Waiter::WaitUntil(std::optional<Clock::time_point> deadline) {
  base::MutexLock l(mu_);
  while (!woken_) {
    if (!deadline) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, *deadline)) {
      return;  // the deadline has passed
    }
  }
}

void WaiterList::Add(Waiter* w) {
  base::MutexLock l(mu_);
  waiters_.push_back(w);
}

void WaiterList::Remove(Waiter* w) {
  base::MutexLock l(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::WakeAll() {
  // Held through the wakes, so that `Remove` cannot return, and its caller's waiter cannot die,
  // while `Wake` still uses it.
  base::MutexLock l(mu_);
  for (Waiter* w : waiters_) w->Wake();
}

namespace {

// One fair coin per thread, seeded from the system's random source.
bool coin() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

// A missing time means no deadline, so the other is returned; two missing ones give an untimed
// sleep.
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> x,
                                         std::optional<Clock::time_point> y) {
  if (!x) return y;
  if (!y) return x;
  return std::min(*x, *y);
}

// A random one of the two is tried first, so that when both are ready each wins half the time.
int tryBoth(const Event& a, const Event& b) {
  const int first = coin() ? 1 : 0;
  const Event* ev[2] = {&a, &b};
  if (ev[first]->TryClaim()) return first;
  if (ev[1 - first]->TryClaim()) return 1 - first;
  return -1;
}

}  // namespace

int TryFirstOf(const Event& a, const Event& b) { return tryBoth(a, b); }

int FirstOf(const Event& a, const Event& b) {
  if (int got = tryBoth(a, b); got >= 0) return got;

  Waiter w;
  a.Subscribe(&w);
  b.Subscribe(&w);
  const auto deadline = earlier(a.Deadline(), b.Deadline());
  int got;
  for (;;) {
    w.Reset();
    // Looking again after subscribing catches an event that became ready since the first try,
    // whose wake came too early or was cleared by `Reset`.
    if ((got = tryBoth(a, b)) >= 0) break;
    w.WaitUntil(deadline);
  }
  b.Unsubscribe(&w);
  a.Unsubscribe(&w);
  return got;
}

}  // namespace orvane::runtime
