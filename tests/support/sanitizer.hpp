// Test support: which sanitizer this build runs under, for tests whose expectations differ there.
#pragma once

#include "base/sanitizer.hpp"

namespace orvane::test {

inline constexpr bool kAddressSanitizer = base::kAddressSanitizer;
inline constexpr bool kThreadSanitizer = base::kThreadSanitizer;

// `kSanitized` is true under either.
inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

// `kMlockWorks` is false under AddressSanitizer and ThreadSanitizer: their runtimes replace
// mlock and munlock with calls that succeed and do nothing, so no page is ever locked ("lo"
// never shows) and no locked-memory limit is ever reached. The fault interposer's mlock and
// munlock go to the kernel in every build.
inline constexpr bool kMlockWorks = !kSanitized;

}  // namespace orvane::test
