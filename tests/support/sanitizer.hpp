// Test support: which sanitizer this build runs under, for tests whose expectations differ there.
#pragma once

namespace orvane::test {

// GCC says so with __SANITIZE_*__, Clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// `kSanitized` is true under either.
inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

// `kMlockWorks` is false under AddressSanitizer and ThreadSanitizer: their runtimes replace
// mlock and munlock with calls that succeed and do nothing, so no page is ever locked ("lo"
// never shows) and no locked-memory limit is ever reached. The fault interposer's mlock and
// munlock go to the kernel in every build.
inline constexpr bool kMlockWorks = !kSanitized;

}  // namespace orvane::test
