// The C interface where the system refuses: a handle that cannot be allocated fails the call
// before anything has happened, and a kernel without secret memory gives its status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/registry.hpp"
#include "fault/alloc.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "orvane/orvane.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t registered() { return orvane::core::buffers->size(); }

// Runs `call` with the first allocation it makes failing.
template <class F>
int withFirstAllocationFailing(F&& call) {
  fault::AllocationScope inLibrary;
  fault::FailNthScoped(1);
  return call();
}

// The handle is allocated first: its failure leaves the source unsealed and unwiped, makes no
// buffer, and leaves a buffer to be sealed alive.
TEST(CApiFaultTest, AHandleThatCannotBeAllocatedChangesNothing) {
  const std::size_t before = registered();
  const Bytes secret(32, 0x5a);
  Bytes src = secret;
  orvane_enclave* e = reinterpret_cast<orvane_enclave*>(&e);
  EXPECT_EQ(withFirstAllocationFailing([&] { return orvane_enclave_new(src.data(), 32, &e); }),
            ORVANE_ERR_OTHER);
  EXPECT_STREQ(orvane_error_message(), "<orvane> out of memory");
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(src, secret) << "the source was sealed and wiped, and its enclave lost";

  orvane_buffer* b = reinterpret_cast<orvane_buffer*>(&b);
  EXPECT_EQ(withFirstAllocationFailing([&] { return orvane_buffer_new_random(32, &b); }),
            ORVANE_ERR_OTHER);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(registered(), before) << "a buffer was made for a handle that failed";

  ASSERT_EQ(orvane_enclave_new(src.data(), 32, &e), ORVANE_OK);
  b = reinterpret_cast<orvane_buffer*>(&b);
  EXPECT_EQ(withFirstAllocationFailing([&] { return orvane_enclave_open(e, &b); }),
            ORVANE_ERR_OTHER);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(registered(), before);

  ASSERT_EQ(orvane_enclave_open(e, &b), ORVANE_OK);
  orvane_enclave* sealed = reinterpret_cast<orvane_enclave*>(&sealed);
  EXPECT_EQ(withFirstAllocationFailing([&] { return orvane_buffer_seal(b, &sealed); }),
            ORVANE_ERR_OTHER);
  EXPECT_EQ(sealed, nullptr);
  int alive = 0;
  ASSERT_EQ(orvane_buffer_alive(b, &alive), ORVANE_OK);
  EXPECT_EQ(alive, 1) << "the buffer was destroyed by a seal whose enclave was lost";

  ASSERT_EQ(orvane_buffer_destroy(b), ORVANE_OK);
  orvane_buffer_free(b);
  orvane_enclave_free(e);
}

// A kernel without memfd_secret: the status says so, and the process has not switched.
TEST(CApiFaultDeathTest, WithoutTheCallTheSwitchGivesUnavailable) {
  int active = 0;
  ASSERT_EQ(orvane_secret_memory_active(&active), ORVANE_OK);
  if (active) GTEST_SKIP() << "this process has switched already";
  const auto child = [] {
    fault::Bound();
    fault::FailFrom(fault::Call::MemfdSecret, 1, ENOSYS);
    ORVANE_CHILD_CHECK(orvane_secret_memory_use() == ORVANE_ERR_SECRET_MEMORY_UNAVAILABLE);
    int now = -1;
    ORVANE_CHILD_CHECK(orvane_secret_memory_active(&now) == ORVANE_OK && now == 0);
    fault::WriteErr(std::string(orvane_error_message()) + "\n");
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0),
              "^<orvane::core::ErrSecretMemoryUnavailable> the kernel provides no secret memory "
              "to this process\n$");
}

// Out of descriptors: its own status, and the process has not switched.
TEST(CApiFaultDeathTest, AtTheDescriptorLimitTheSwitchGivesNoDescriptor) {
  int active = 0;
  ASSERT_EQ(orvane_secret_memory_active(&active), ORVANE_OK);
  if (active) GTEST_SKIP() << "this process has switched already";
  const auto child = [] {
    fault::Bound();
    fault::FailFrom(fault::Call::MemfdSecret, 1, EMFILE);
    ORVANE_CHILD_CHECK(orvane_secret_memory_use() == ORVANE_ERR_SECRET_MEMORY_NO_DESCRIPTOR);
    int now = -1;
    ORVANE_CHILD_CHECK(orvane_secret_memory_active(&now) == ORVANE_OK && now == 0);
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
