// The page layer's reads into memory it handed out (Linux).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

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

// One call's outcome: a count, or the end of the wait for one.
struct Call {
  ssize_t n = 0;
  bool timedOut = false;
  Error err;
};

// How long a non-blocking descriptor is waited on: its receive timeout in milliseconds when it
// is a socket that has one (rounded up, so that a wait never ends early), else for ever (-1).
int waitLimit(int fd) {
  struct timeval tv = {};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return -1;
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Makes `call` (a read-like system call) until it gives bytes, an end or a failure. An
// interrupted call is made again. EAGAIN on a blocking descriptor is its receive timeout passing
// (the kernel gives it for nothing else there); a non-blocking one is waited on, for at most its
// own receive timeout, and the call made again.
template <class F>
Call retry(int fd, F call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return {n, false, {}};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return {0, false, failure("could not read from descriptor", fd, err)};
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return {0, false, failure("could not wait for descriptor", fd, errno)};
    if ((flags & O_NONBLOCK) == 0) return {0, true, {}};
    struct pollfd p = {fd, POLLIN, 0};
    const int limit = waitLimit(fd);
    int ready;
    while ((ready = poll(&p, 1, limit)) < 0) {
      const int perr = errno;
      if (perr != EINTR) return {0, false, failure("could not wait for descriptor", fd, perr)};
    }
    if (ready == 0) return {0, true, {}};
  }
}

// The first `delimiter` in `b`, or -1.
std::int64_t find(Region b, int delimiter) {
  if (delimiter < 0 || b.empty()) return -1;
  const void* at = std::memchr(b.data(), delimiter, b.size());
  return at == nullptr ? -1 : static_cast<const std::uint8_t*>(at) - b.data();
}

}  // namespace

ReadResult ReadInto(int fd, Region b, int delimiter, bool oneDatagram) {
  // What the descriptor is decides how it can be read without taking a byte too many. A failed
  // query leaves it a plain stream, whose read then reports what is wrong with it.
  int type = 0;
  socklen_t typeLen = sizeof type;
  const bool socket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0;
  const bool datagram = socket && (type == SOCK_DGRAM || type == SOCK_SEQPACKET);
  bool seekable = false;
  if (!socket && delimiter >= 0) {
    struct stat st = {};
    seekable = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  }

  ReadResult r;
  std::size_t got = 0;
  const auto done = [&](ReadStop stop, std::size_t count) {
    r.count = static_cast<std::int64_t>(count);
    r.stop = stop;
    return r;
  };
  const auto failed = [&](Call c) {
    r.count = static_cast<std::int64_t>(got);
    r.stop = c.timedOut ? ReadStop::kTimeout : ReadStop::kFailed;
    r.err = std::move(c.err);
    return r;
  };

  while (got < b.size()) {
    const Region rest = b.sub(got, b.size() - got);
    if (datagram) {
      // The datagram's real length first: one that does not fit stays in the socket, whole.
      Call len = retry(fd, [&] { return recv(fd, rest.data(), 0, MSG_PEEK | MSG_TRUNC); });
      if (len.err || len.timedOut) return failed(std::move(len));
      if (len.n == 0) return done(ReadStop::kEnd, got);
      const auto n = static_cast<std::size_t>(len.n);
      r.datagram = len.n;
      // With `oneDatagram` a datagram that would fill `b` is too long, as filling it is for a
      // stream: the caller keeps the last byte to tell input that goes on.
      if (n > rest.size() || (oneDatagram && n == rest.size())) {
        return done(ReadStop::kDatagramTooLong, got);
      }
      if (delimiter >= 0) {
        Call peek = retry(fd, [&] { return recv(fd, rest.data(), n, MSG_PEEK); });
        if (peek.err || peek.timedOut) return failed(std::move(peek));
        const std::int64_t at = find(rest.sub(0, static_cast<std::size_t>(peek.n)), delimiter);
        if (at >= 0 && static_cast<std::size_t>(at) + 1 < n) {
          return done(ReadStop::kDatagramPastDelimiter, got);
        }
      }
      Call c = retry(fd, [&] { return recv(fd, rest.data(), rest.size(), MSG_TRUNC); });
      if (c.err || c.timedOut) return failed(std::move(c));
      // Longer than peeked only when another reader took the datagram in between.
      if (static_cast<std::size_t>(c.n) > rest.size()) {
        r.datagram = c.n;
        return done(ReadStop::kDatagramTooLong, got);
      }
      const auto m = static_cast<std::size_t>(c.n);
      const std::int64_t at = find(rest.sub(0, m), delimiter);
      if (at >= 0) return done(ReadStop::kDelimiter, got + static_cast<std::size_t>(at));
      got += m;
      if (oneDatagram || m == 0) return done(ReadStop::kEnd, got);
      continue;
    }

    if (delimiter < 0) {
      Call c = retry(fd, [&] { return read(fd, rest.data(), rest.size()); });
      if (c.err || c.timedOut) return failed(std::move(c));
      if (c.n == 0) return done(ReadStop::kEnd, got);
      got += static_cast<std::size_t>(c.n);
      continue;
    }

    if (socket) {
      // A stream socket is looked at first, and only what runs up to the delimiter taken.
      Call peek = retry(fd, [&] { return recv(fd, rest.data(), rest.size(), MSG_PEEK); });
      if (peek.err || peek.timedOut) return failed(std::move(peek));
      if (peek.n == 0) return done(ReadStop::kEnd, got);
      const std::int64_t at = find(rest.sub(0, static_cast<std::size_t>(peek.n)), delimiter);
      const std::size_t take =
          at >= 0 ? static_cast<std::size_t>(at) + 1 : static_cast<std::size_t>(peek.n);
      Call c = retry(fd, [&] { return recv(fd, rest.data(), take, 0); });
      if (c.err || c.timedOut) return failed(std::move(c));
      if (c.n == 0) return done(ReadStop::kEnd, got);
      const auto m = static_cast<std::size_t>(c.n);
      const std::int64_t found = find(rest.sub(0, m), delimiter);
      if (found >= 0) return done(ReadStop::kDelimiter, got + static_cast<std::size_t>(found));
      got += m;
      continue;
    }

    if (seekable) {
      // A file is read in blocks, and its offset set back to just after the delimiter.
      Call c = retry(fd, [&] { return read(fd, rest.data(), rest.size()); });
      if (c.err || c.timedOut) return failed(std::move(c));
      if (c.n == 0) return done(ReadStop::kEnd, got);
      const auto m = static_cast<std::size_t>(c.n);
      const std::int64_t at = find(rest.sub(0, m), delimiter);
      if (at < 0) {
        got += m;
        continue;
      }
      const auto over = static_cast<off_t>(m - static_cast<std::size_t>(at) - 1);
      if (over > 0 && lseek(fd, -over, SEEK_CUR) < 0) {
        return failed({0, false, failure("could not seek descriptor", fd, errno)});
      }
      return done(ReadStop::kDelimiter, got + static_cast<std::size_t>(at));
    }

    // A pipe, a terminal, a device: nothing can be given back, so one byte at a time.
    Call c = retry(fd, [&] { return read(fd, rest.data(), 1); });
    if (c.err || c.timedOut) return failed(std::move(c));
    if (c.n == 0) return done(ReadStop::kEnd, got);
    if (rest[0] == static_cast<std::uint8_t>(delimiter)) return done(ReadStop::kDelimiter, got);
    got += 1;
  }
  return done(ReadStop::kFull, got);
}

}  // namespace pagelet
