// Main of every gtest binary: death tests re-execute the binary ("threadsafe"), because the
// library's rekey thread already runs when main starts, and fork alone would copy a process
// whose other threads are gone. Built with ORVANE_TEST_SECRET_MEMORY, it switches the process
// to secret memory first (so does every re-executed death-test child), and fails at once when
// the kernel refuses; a process started under an `AnonymousStart` (support/start.hpp) stays in
// anonymous memory, for the tests of the switch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvane/enclave.hpp"
#include "support/start.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(ORVANE_TEST_SECRET_MEMORY)
  if (std::getenv(orvane::test::kAnonymousStart) == nullptr) {
    if (orvane::Error err = orvane::UseSecretMemory()) {
      std::fprintf(stderr, "secret memory: %s\n", std::string(err.message()).c_str());
      return 1;
    }
  }
#endif
  return RUN_ALL_TESTS();
}
