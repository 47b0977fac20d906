// Test support: waiting for a condition with a deadline, so that a test that would hang fails.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::test {

// `kWaitLimit` is generous: a loaded machine running a sanitizer build is slow.
inline constexpr std::chrono::seconds kWaitLimit{30};

// `Eventually` polls `done` every millisecond until it holds or `limit` has passed, and returns
// its last answer.
template <class F>
bool Eventually(F&& done, std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvane::test
