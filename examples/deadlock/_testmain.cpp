// Program entry of the stress program: the table of cases and the call of the runner. The
// command-line options are the runner's (GoogleTest's).
#include <gtest/gtest.h>

#include "poc.hpp"

namespace {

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
