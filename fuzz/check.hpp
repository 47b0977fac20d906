// Fuzz support: invariant checks that stop the fuzzer with a readable reason.
#pragma once

#include <cstdio>
#include <cstdlib>

// `FUZZ_CHECK` aborts, so that libFuzzer records the input as a crash, when `cond` is false.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
