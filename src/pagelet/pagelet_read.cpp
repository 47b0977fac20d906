// The page layer's reads into memory it handed out (Linux).
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "base/text.hpp"
#include "pagelet/pagelet.hpp"

namespace pagelet {
namespace {

// Made without the heap, like the other page-layer messages.
Error failure(const char* what, int fd, int err) {
  orvane::base::Message m;
  m << "<pagelet> " << what << " ";
  m.Decimal(fd) << " [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

}  // namespace

Result<std::int64_t> Read(int fd, Region b) {
  for (;;) {
    const ssize_t n = read(fd, b.data(), b.size());
    if (n >= 0) return {static_cast<std::int64_t>(n), {}};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      return {0, failure("could not read from descriptor", fd, err)};
    // Nothing there yet: wait until the descriptor has bytes, an end or an error to report, and
    // let the next read say which.
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
      const int perr = errno;
      if (perr != EINTR) return {0, failure("could not wait for descriptor", fd, perr)};
    }
  }
}

}  // namespace pagelet
