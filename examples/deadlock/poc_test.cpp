// The program's one case, `TestPanicsPoC`.
#include "poc.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "orvane_runtime/signal.hpp"
#include "orvane_runtime/thread.hpp"

namespace deadlock {

void TestPanicsPoC(testing::Test* /*t*/) {
  orvane::runtime::SetThreadName("poc-case");

  // The queue is never destroyed: the handler may post to it until the process ends.
  auto* sigs = new orvane::runtime::SignalQueue;
  if (int rc = orvane::runtime::NotifySignals(sigs, {SIGINT, SIGTERM}); rc != 0) {
    orvane::base::Fatal(std::string("<deadlock> could not register signals [Err: ") +
                        orvane::base::ErrnoText(rc) + "]");
  }
  // Held pending since the program's start (_testmain.cpp): one that came early ends the run now.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  (void)pthread_sigmask(SIG_UNBLOCK, &held, nullptr);

  auto [ctx, cancel] = orvane::runtime::WithTimeout(duration);

  // The signal task: the first signal ends the run; later ones stay in `sigs` or are dropped.
  const int rc = orvane::runtime::StartThread("poc-signal", [sigs, cancel = cancel] {
    (void)sigs->Take();
    cancel();
  });
  if (rc != 0) {
    orvane::base::Fatal(std::string("<deadlock> could not start signal task [Err: ") +
                        orvane::base::ErrnoText(rc) + "]");
  }

  OpenEnclave(ctx);
}

}  // namespace deadlock
