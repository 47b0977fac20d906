// The enclave stress run: ten sealed secrets opened and verified by twenty workers, each open
// raced against the end of the run, then a dump of every thread's stack. Top layer: it uses the
// library's public handles only (orvane/enclave.hpp, orvane/buffer.hpp) and the platform
// facilities of orvane_runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "orvane/enclave.hpp"
#include "orvane_runtime/context.hpp"

namespace testing {
class Test;
}

namespace deadlock {

// `duration` is the run's deadline, counted from the moment the case makes its context.
inline constexpr std::chrono::nanoseconds duration{120'000'000'000};

inline constexpr int kSecrets = 10;                // `n`: secrets, and the modulus of each index
inline constexpr std::size_t kSecretSize = 32;     // bytes per secret
inline constexpr int kWorkers = 20;                // workers that open and verify
inline constexpr std::chrono::seconds kPause{1};   // between the end of the run and the dump
inline constexpr std::size_t kDumpSize = 1048576;  // bound of the dump text

// What a timed open writes when the run ends before its result: 13 bytes, with the space.
inline constexpr std::string_view kTimeoutLine = "### timeout \n";

// The message of the error a mismatch makes (a new value every time).
inline constexpr std::string_view kVerifyFail = "open verify fail";

// `Secret` is one expected value: shared by the run and every open task that may still read it.
using Secret = std::shared_ptr<const std::vector<std::uint8_t>>;

// `openVerify` opens `lock` and compares its plaintext with `exp`. It returns the empty error when
// they are equal; `Open`'s error unchanged (that is `ErrDecryptionFailed`) when the open fails;
// and a new "open verify fail" error when they differ, after writing the mismatch line
// "[<opened bytes>] [<expected bytes>]\n" (decimal byte values) to standard output in one write.
// The opened buffer is destroyed on every way out. Any thread may call it.
orvane::base::Error openVerify(const orvane::Enclave& lock, std::span<const std::uint8_t> exp);

// `immediateOpen` runs `openVerify(*lock, *exp)` on an open task of its own and waits for the
// first of its result and the end of `ctx`; when both are there, either may win. A failed result
// ends the process with its message (status 2); an empty result returns. The end of `ctx` writes
// `kTimeoutLine` and returns, leaving the open task to finish alone: its result is dropped, but a
// mismatch it finds still writes its line.
void immediateOpen(const std::shared_ptr<orvane::runtime::Context>& ctx,
                   std::shared_ptr<const orvane::Enclave> lock, Secret exp);

// `OpenEnclave` is the stress run: seeding, twenty workers until `ctx` ends, the pause, and the
// stack dump with one line feed after it on standard output.
void OpenEnclave(const std::shared_ptr<orvane::runtime::Context>& ctx);

// `TestPanicsPoC` is the program's one case (poc_test.cpp, not part of the poc library): it
// registers SIGINT and SIGTERM, makes the run's context with `duration`, starts the signal task
// that ends it at the first signal, and calls `OpenEnclave`. It never uses `t`.
void TestPanicsPoC(testing::Test* t);

}  // namespace deadlock
