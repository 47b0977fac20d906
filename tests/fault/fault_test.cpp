// The interposer itself: which call fails, with which errno, on which threads, and what is
// counted.
#include "fault/fault.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "core/buffer.hpp"
#include "fault/fatal_expect.hpp"

namespace {

using fault::Call;

class FaultTest : public testing::Test {
 protected:
  void SetUp() override { fault::Reset(); }
  void TearDown() override { fault::Reset(); }
};

// One real call of each kind on a scratch page of its own; returns the errno of a failure or 0.
int Invoke(Call call) {
  const long page = sysconf(_SC_PAGESIZE);
  const auto len = static_cast<std::size_t>(page);
  if (call == Call::Mmap) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return errno;
    munmap(p, len);
    return 0;
  }
  if (call == Call::Getrandom) {
    std::uint8_t buf[16];
    return getrandom(buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf) ? 0 : errno;
  }
  if (call == Call::MemfdSecret) {
    const long fd = syscall(SYS_memfd_secret, O_CLOEXEC);
    if (fd < 0) return errno;
    close(static_cast<int>(fd));
    return 0;
  }
  if (call == Call::Ftruncate) {
    const int fd = memfd_create("fault-test", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const int err = ftruncate(fd, page) == 0 ? 0 : errno;
    close(fd);
    return err;
  }
  // Set up without the interposer's counters seeing the scratch page's own mmap as the call.
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1;
  int rc = 0;
  switch (call) {
    case Call::Munmap:
      rc = munmap(p, len);
      break;
    case Call::Mprotect:
      rc = mprotect(p, len, PROT_READ);
      break;
    case Call::Mlock:
      rc = mlock(p, len);
      break;
    case Call::Munlock:
      rc = munlock(p, len);
      break;
    case Call::Madvise:
      rc = madvise(p, len, MADV_NORMAL);
      break;
    case Call::Mremap:
      rc = mremap(p, len, len, 0) == MAP_FAILED ? -1 : 0;
      break;
    default:
      break;
  }
  const int err = rc == 0 ? 0 : errno;
  if (call != Call::Munmap) munmap(p, len);  // a page whose munmap failed is left behind
  return err;
}

constexpr Call kAll[] = {Call::Mmap,    Call::Munmap,    Call::Mprotect,    Call::Mlock,
                         Call::Munlock, Call::Getrandom, Call::MemfdSecret, Call::Ftruncate,
                         Call::Madvise, Call::Mremap};

TEST_F(FaultTest, NthCallOfEachKindFailsOnceWithTheGivenErrno) {
  for (Call call : kAll) {
    SCOPED_TRACE(fault::Name(call));
    fault::Reset();
    fault::FailNthHere(call, 2, EBUSY);
    const long before = fault::Calls(call);
    EXPECT_EQ(Invoke(call), 0);
    EXPECT_EQ(Invoke(call), EBUSY);
    EXPECT_EQ(Invoke(call), 0);
    // Counters are process-wide: the rekey task's getrandom calls count as well.
    EXPECT_GE(fault::Calls(call) - before, 3);
    EXPECT_EQ(fault::Failures(call), 1);
  }
}

TEST_F(FaultTest, FailFromFailsEveryLaterCallUntilCleared) {
  fault::FailFromHere(Call::Munlock, 2, ENOMEM);
  EXPECT_EQ(Invoke(Call::Munlock), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Invoke(Call::Munlock), ENOMEM);
  fault::Clear(Call::Munlock);
  EXPECT_EQ(Invoke(Call::Munlock), 0);
  EXPECT_EQ(fault::Failures(Call::Munlock), 3);
}

TEST_F(FaultTest, ProcessWidePlanCountsEveryThreadsCalls) {
  // munmap: the library's own threads never make one here.
  fault::FailNth(Call::Munmap, 2, EINVAL);
  int first = -1;
  std::thread([&] { first = Invoke(Call::Munmap); }).join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(Invoke(Call::Munmap), EINVAL);
  int third = -1;
  std::thread([&] { third = Invoke(Call::Munmap); }).join();
  EXPECT_EQ(third, 0);
}

TEST_F(FaultTest, ThreadPlanLeavesOtherThreadsAlone) {
  fault::FailFromHere(Call::Mprotect, 1, EACCES);
  int other = -1;
  std::thread([&] { other = Invoke(Call::Mprotect); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Invoke(Call::Mprotect), EACCES);
}

struct Seen {
  Call call;
  const void* addr;
  std::size_t len;
};

TEST_F(FaultTest, HookSeesEveryCallWithItsArguments) {
  Seen seen{Call::Mmap, nullptr, 0};
  fault::SetHook(
      [](Call call, const void* addr, std::size_t len, void* ctx) {
        if (call == Call::Mprotect) *static_cast<Seen*>(ctx) = {call, addr, len};
      },
      &seen);
  const auto len = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  fault::FailNthHere(Call::Mprotect, 1, EPERM);
  EXPECT_NE(mprotect(p, len, PROT_READ), 0);  // the hook runs for failed calls too
  EXPECT_EQ(seen.addr, p);
  EXPECT_EQ(seen.len, len);
  munmap(p, len);
}

// Only memfd_secret is counted among the numbers that go through syscall(2).
TEST_F(FaultTest, SyscallWrapCountsOnlyMemfdSecret) {
  fault::FailFromHere(Call::MemfdSecret, 1, ENOSYS);
  const long pid = syscall(SYS_getpid);
  EXPECT_EQ(pid, static_cast<long>(getpid()));
  EXPECT_EQ(fault::Calls(Call::MemfdSecret), 0);
  EXPECT_EQ(Invoke(Call::MemfdSecret), ENOSYS);
  EXPECT_EQ(fault::Calls(Call::MemfdSecret), 1);
}

// Plans from ORVANE_FAULT apply from the first call of the process on; the death-test child
// re-executes this binary with the parent's environment. Start-up makes none of these calls,
// and no fixture resets the child's plans. A main that switches to secret memory makes every
// kind of call but mlock before the first test (it moves the coffer's parts and destroys the old
// ones), so that mode's run plans only mlock calls, after the three of start-up (one per part).
TEST(FaultEnvironmentTest, ArmsPlansBeforeMain) {
  if (orvane::core::SecretMemoryActive()) {
    ASSERT_EQ(setenv("ORVANE_FAULT", "mlock:5:EBUSY,bogus:1:EIO,mlock:x:EIO", 1), 0);
    EXPECT_EXIT(
        {
          ORVANE_CHILD_CHECK(Invoke(Call::Mlock) == 0);
          ORVANE_CHILD_CHECK(Invoke(Call::Mlock) == EBUSY);
          ORVANE_CHILD_CHECK(Invoke(Call::Mlock) == 0);
          _exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("ORVANE_FAULT");
    return;
  }
  ASSERT_EQ(setenv("ORVANE_FAULT", "munmap:2:EBUSY,bogus:1:EIO,munlock:1+:1,mlock:x:EIO", 1), 0);
  EXPECT_EXIT(
      {
        ORVANE_CHILD_CHECK(Invoke(Call::Munmap) == 0);
        ORVANE_CHILD_CHECK(Invoke(Call::Munmap) == EBUSY);
        ORVANE_CHILD_CHECK(Invoke(Call::Munmap) == 0);
        ORVANE_CHILD_CHECK(Invoke(Call::Munlock) == EPERM);
        ORVANE_CHILD_CHECK(Invoke(Call::Munlock) == EPERM);
        ORVANE_CHILD_CHECK(Invoke(Call::Mlock) == 0);  // its entry does not parse
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("ORVANE_FAULT");
}

}  // namespace
