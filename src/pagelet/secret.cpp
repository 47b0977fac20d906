// The page layer's secret memory (memfd_secret): buffers whose inner pages leave the kernel's
// direct map.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/mutex.hpp"
#include "pagelet/pagelet.hpp"
#include "pagelet/record.hpp"

namespace pagelet {
namespace {

// memfd_secret has no C library wrapper.
int memfdSecret() { return static_cast<int>(syscall(SYS_memfd_secret, O_CLOEXEC)); }

}  // namespace

using namespace internal;

Result<Region> AllocSecret(std::int64_t n, std::int64_t guard, Shortage* why) {
  const auto lacking = [why](Shortage s) {
    if (why != nullptr) *why = s;
  };
  if (n < 1 || guard < 0 || n - guard < guard + 1)
    return {{}, plainFailure("could not allocate", EINVAL)};
  const auto len = static_cast<std::size_t>(n);
  const auto ends = static_cast<std::size_t>(guard);
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    if (err == ENOMEM) lacking(Shortage::kAddressSpace);
    return {{}, plainFailure("could not allocate", err)};
  }
  Region region(static_cast<std::uint8_t*>(p), len);
  std::uint8_t* middle = region.data() + ends;
  const std::size_t middleLen = len - 2 * ends;

  // Every failure from here on gives the reservation back; nothing else refers to it yet.
  auto fail = [&](Error err) -> Result<Region> {
    (void)munmap(region.data(), region.size());
    return {{}, std::move(err)};
  };

  // The whole reservation is private anonymous memory still: its ends keep this advice when the
  // middle is replaced, and a child sees them zero-filled.
  if (madvise(region.data(), region.size(), MADV_WIPEONFORK) != 0) {
    const int err = errno;
    return fail(failure("could not wipe", region, err, "on fork"));
  }
  const int fd = memfdSecret();
  if (fd < 0) return fail(plainFailure("could not create secret memory", errno));
  if (ftruncate(fd, static_cast<off_t>(middleLen)) != 0) {
    const int err = errno;
    (void)close(fd);
    return fail(plainFailure("could not size secret memory", err));
  }
  {
    // From the fixed mapping until MADV_DONTFORK, a fork would share these pages with the child.
    orvane::base::SharedLock window(forkLock());
    void* q = mmap(middle, middleLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    const int mapErr = errno;
    (void)close(fd);  // the mapping holds the file from now on
    if (q == MAP_FAILED) {
      // The kernel charges secret memory to the locked-memory limit when it is mapped.
      if (mapErr == EAGAIN) {
        lacking(Shortage::kLockedMemory);
        return fail(lockFailure(middle, mapErr));
      }
      if (mapErr == ENOMEM) lacking(Shortage::kAddressSpace);
      return fail(failure("could not map secret memory on", Region(middle, middleLen), mapErr));
    }
    if (madvise(middle, middleLen, MADV_DONTDUMP) != 0) {
      const int err = errno;
      return fail(failure("could not advise", Region(middle, middleLen), err, "out of core dumps"));
    }
    if (madvise(middle, middleLen, MADV_DONTFORK) != 0) {
      const int err = errno;
      return fail(failure("could not keep", Region(middle, middleLen), err, "from forks"));
    }
  }

  if (Error err = record(region, ends)) return {{}, std::move(err)};
  commit(region);
  return {region, {}};
}

int ProbeSecretMemory() {
  const int fd = memfdSecret();
  if (fd < 0) return errno;
  (void)close(fd);
  return 0;
}

}  // namespace pagelet
