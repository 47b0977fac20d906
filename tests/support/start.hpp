// Test support: the memory a test process starts in.
//
// Built with ORVANE_TEST_SECRET_MEMORY (the `secret` preset), the shared test main switches every
// process to secret memory before its first test, death-test children included. A test of the
// switch itself needs a process that starts in anonymous memory: the death tests it runs while an
// `AnonymousStart` lives start that way in every preset.
#pragma once

#include <stdlib.h>

namespace orvane::test {

// `kAnonymousStart` is the environment variable that keeps the test main from switching.
inline constexpr const char* kAnonymousStart = "ORVANE_TEST_ANONYMOUS_START";

class AnonymousStart {
 public:
  AnonymousStart() { setenv(kAnonymousStart, "1", 1); }
  ~AnonymousStart() { unsetenv(kAnonymousStart); }
  AnonymousStart(const AnonymousStart&) = delete;
  AnonymousStart& operator=(const AnonymousStart&) = delete;
};

}  // namespace orvane::test
