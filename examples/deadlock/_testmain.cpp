// Program entry of the stress program: the table of cases and the call of the runner. The
// command-line options are the runner's (GoogleTest's).
#include <gtest/gtest.h>
#include <signal.h>

#include "poc.hpp"

namespace {

// The program's first code, run by the loader before any initialiser, the library's start-up
// (which starts the rekey task) among them. An interrupt or termination signal from here on
// stays pending until the case registers its handling and lets it in (`TestPanicsPoC`): every
// thread started meanwhile inherits the mask. Writes to a closed standard output or error fail
// with EPIPE instead of ending the process: their outcome is ignored.
void holdSignals(int, char**, char**) {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  (void)pthread_sigmask(SIG_BLOCK, &held, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);
}

__attribute__((section(".preinit_array"), used)) void (*const kHoldSignals)(int, char**,
                                                                            char**) = holdSignals;

// The package path handed to the runner; nothing in the run reads it.
constexpr char kPackagePath[] = "orvane/examples/deadlock";

struct Case {
  const char* name;
  void (*fn)(testing::Test*);
};

constexpr Case kTests[] = {
    {"TestPanicsPoC", deadlock::TestPanicsPoC},
};

class CaseTest : public testing::Test {
 public:
  explicit CaseTest(void (*fn)(testing::Test*)) : fn_(fn) {}
  void TestBody() override { fn_(this); }

 private:
  void (*fn_)(testing::Test*);
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::Test::RecordProperty("package", kPackagePath);
  for (const Case& c : kTests) {
    testing::RegisterTest("deadlock", c.name, nullptr, nullptr, __FILE__, __LINE__,
                          [fn = c.fn]() -> testing::Test* { return new CaseTest(fn); });
  }
  return RUN_ALL_TESTS();
}
