// Main of every gtest binary: death tests re-execute the binary ("threadsafe"), because the
// library's rekey thread already runs when main starts, and fork alone would copy a process
// whose other threads are gone.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
