// The Try constructors at each call of a fresh buffer that a shortage can refuse: the shortage
// comes back, the fresh mapping is given back, and the process goes on.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/auxiliary.hpp"
#include "core/buffer.hpp"
#include "core/registry.hpp"
#include "fault/fault.hpp"
#include "orvane/memory.hpp"

namespace orvane {
namespace {

TEST(TryFaultTest, EachRefusedStepIsReturnedAndGivenBack) {
  if (core::SecretMemoryActive()) GTEST_SKIP() << "secret memory makes other calls";
  struct Case {
    const char* name;
    std::int64_t size;
    fault::Call call;
    long nth;
    int err;
    const Error* want;
    long unmaps;  // mappings given back
  };
  const Error& lock = ErrLockLimit;
  const Error& space = ErrAddressSpace;
  const std::int64_t page = core::pageSize;
  const Case cases[] = {
      {"32 B, the mapping", 32, fault::Call::Mmap, 1, ENOMEM, &space, 0},
      {"32 B, the lock", 32, fault::Call::Mlock, 1, ENOMEM, &lock, 1},
      {"32 B, the lock at a zero limit", 32, fault::Call::Mlock, 1, EPERM, &lock, 1},
      {"32 B, the front guard", 32, fault::Call::Mprotect, 1, ENOMEM, &space, 1},
      {"32 B, the rear guard", 32, fault::Call::Mprotect, 2, ENOMEM, &space, 1},
      {"a page, the mapping", page, fault::Call::Mmap, 1, ENOMEM, &space, 0},
      {"a page, its commit", page, fault::Call::Mprotect, 1, ENOMEM, &space, 1},
      {"a page, the lock", page, fault::Call::Mlock, 1, ENOMEM, &lock, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault::Reset();
    const std::size_t before = core::buffers->size();
    fault::FailNthHere(c.call, c.nth, c.err);
    auto [h, err] = TryNewLockedBuffer(c.size);
    const long unmaps = fault::Calls(fault::Call::Munmap);
    fault::Reset();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, *c.want) << err.message();
    EXPECT_EQ(unmaps, c.unmaps);
    EXPECT_EQ(core::buffers->size(), before);

    auto [again, againErr] = TryNewLockedBuffer(c.size);
    ASSERT_FALSE(againErr) << againErr.message();
    EXPECT_EQ(again->Size(), c.size);
    again->Destroy();
  }
}

// The canary's random source is not a shortage: it still ends the process.
TEST(TryFaultDeathTest, AFailingRandomSourceStillEndsTheProcess) {
  if (core::SecretMemoryActive()) GTEST_SKIP() << "secret memory makes other calls";
  const auto child = [] {
    fault::FailFromHere(fault::Call::Getrandom, 1, EIO);
    (void)TryNewLockedBuffer(32);
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace orvane
