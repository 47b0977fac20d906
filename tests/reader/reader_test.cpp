// NewLockedBufferFromReaderUpTo on pipes, files and sockets, and the edges both readers share:
// a descriptor's receive timeout and datagrams that do not fit.
#include "orvane/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/registry.hpp"
#include "orvane/buffer.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"

// Guard-page faults must reach the death tests as SIGSEGV, not as a sanitizer's report.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:allow_user_segv_handler=1";
}
// Each sanitizer's runtime looks up a hook of its own name, so ThreadSanitizer needs this second
// one; a build without it leaves the function uncalled.
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }

namespace orvane {
namespace {

// Dereferences `h` without a check, so callers assert that there was no error first.
std::string text(const std::shared_ptr<LockedBuffer>& h) { return std::string(h->String()); }

// Loops because write may take only part of the bytes; an empty `s` writes nothing. A failed
// assertion leaves this helper only, and the calling test goes on.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    ASSERT_GT(n, 0) << "write: " << errno;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything left to read on `fd`, up to its end (the writer has closed).
std::string drain(int fd) {
  std::string out;
  char buf[256];
  // Both the end of input and an error stop the loop. With a writer still open, read would block
  // here instead of ending.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A source that holds `input` and then ends, read through `fd`; `rest` is what is left unread.
class Source {
 public:
  // The values index `kNames` and bound the loop over kinds, which runs from kPipe to kSocket, so
  // a new kind needs a name at the same position and a place inside that range.
  enum Kind { kPipe, kFile, kSocket };
  static constexpr const char* kNames[] = {"pipe", "file", "stream socket"};

  Source(Kind kind, std::string_view input) {
    int fds[2] = {-1, -1};
    if (kind == kFile) {
      // mkstemp replaces the X's in place, so the template has to be a writable array and not a
      // literal.
      char path[] = "/tmp/orvane-upto-XXXXXX";
      fd_ = mkstemp(path);
      EXPECT_GE(fd_, 0);
      // The name goes at once; the file lives on through `fd_` alone and disappears when that is
      // closed.
      unlink(path);
      writeAll(fd_, input);
      // Writing left the offset behind the input; without the rewind the reader would meet the end
      // of the file at once.
      EXPECT_EQ(lseek(fd_, 0, SEEK_SET), 0);
      return;
    }
    if (kind == kPipe) {
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    } else {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    }
    fd_ = fds[0];
    writeAll(fds[1], input);
    // Closing the writer is what gives the source its end. Otherwise a read to the end, and
    // `rest`, would wait for more.
    close(fds[1]);
  }
  ~Source() { close(fd_); }
  int fd() const { return fd_; }
  // Consumes what it returns, so a second call gives an empty string.
  std::string rest() const { return drain(fd_); }

 private:
  int fd_ = -1;
};

// Compares the number of registered buffers before and after each test, so that a buffer which a
// reader forgets, on success or on failure, fails the test. Tests destroy the buffers they receive
// for the same reason.
class ReaderTest : public testing::Test {
 protected:
  void SetUp() override { baseline = core::buffers->size(); }
  void TearDown() override {
    // Polled rather than read once, so that a count which settles shortly after the test body does
    // not fail it.
    EXPECT_TRUE(test::Eventually([this] { return core::buffers->size() == baseline; }))
        << core::buffers->size() << " registered, " << baseline << " before";
  }
  std::size_t baseline = 0;
};

// A negative delimiter stands for reading to the end, which the tests below rely on when they
// check `options.delimiter`. The second member drops one trailing LF or CRLF from the secret.
constexpr ReadOptions kToEnd{};
constexpr ReadOptions kToEndNoNewline{-1, true};
constexpr ReadOptions kLine = ReadOptions::Line();
constexpr ReadOptions kColon{':', false};

struct Case {
  const char* name;
  std::string input;
  std::int64_t max;
  ReadOptions options;
  std::string want;  // the secret, when `err` is empty
  const Error* err;  // the error, or null
  std::string rest;  // what the reader leaves unread
};

TEST_F(ReaderTest, ReadsExactlyTheSecretAndNothingPastIt) {
  const Error& tooLong = ErrInputTooLong;
  const Error& empty = ErrInputEmpty;
  // The maximum bounds the secret, not the bytes consumed: with a maximum of 5, "12345\r\nx" still
  // yields "12345", because the CRLF is taken and dropped, and "x" stays unread. With the colon as
  // delimiter, "12345:x" behaves alike.
  const Case cases[] = {
      {"to the end", "token", 64, kToEnd, "token", nullptr, ""},
      {"to the end, newline kept", "token\n", 64, kToEnd, "token\n", nullptr, ""},
      {"to the end, newline dropped", "token\n", 64, kToEndNoNewline, "token", nullptr, ""},
      {"to the end, CRLF dropped", "token\r\n", 64, kToEndNoNewline, "token", nullptr, ""},
      {"to the end, only one newline dropped", "token\n\n", 64, kToEndNoNewline, "token\n", nullptr,
       ""},
      {"a lone CR stays", "token\r", 64, kToEndNoNewline, "token\r", nullptr, ""},
      {"a line", "pass\nnext line\n", 64, kLine, "pass", nullptr, "next line\n"},
      {"a CRLF line", "pass\r\nnext", 64, kLine, "pass", nullptr, "next"},
      {"a line without its newline", "pass", 64, kLine, "pass", nullptr, ""},
      {"a colon", "user:rest", 64, kColon, "user", nullptr, "rest"},
      {"exactly the maximum", "12345", 5, kToEnd, "12345", nullptr, ""},
      {"exactly the maximum, then CRLF", "12345\r\nx", 5, kLine, "12345", nullptr, "x"},
      {"exactly the maximum, then the delimiter", "12345:x", 5, kColon, "12345", nullptr, "x"},
      {"one byte too long", "123456", 5, kToEnd, "", &tooLong, ""},
      {"one byte too long, a line", "123456\nx", 5, kLine, "", &tooLong, "x"},
      {"empty", "", 64, kToEnd, "", &empty, ""},
      {"an empty line", "\nnext", 64, kLine, "", &empty, "next"},
      {"only a CRLF", "\r\n", 64, kToEndNoNewline, "", &empty, ""},
  };
  // The same table runs over a pipe, a file and a stream socket, since the result and the unread
  // rest must not depend on the kind of descriptor.
  for (int kind = Source::kPipe; kind <= Source::kSocket; ++kind) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Source::kNames[kind]) + ": " + c.name);
      Source src(static_cast<Source::Kind>(kind), c.input);
      auto [h, err] = NewLockedBufferFromReaderUpTo(src.fd(), c.max, c.options);
      if (c.err != nullptr) {
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err, *c.err) << err.message();
        // Checked without waiting: the buffer used for reading has to be gone by the time the
        // error is returned.
        EXPECT_EQ(core::buffers->size(), baseline) << "a buffer was left behind";
      } else {
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(text(h), c.want);
        // The buffer has the secret's size, not the maximum's: "token" read with a maximum of 64
        // gives 5.
        EXPECT_EQ(h->Size(), static_cast<std::int64_t>(c.want.size()));
        EXPECT_TRUE(h->Mutable());
        // The one extra entry is `h` itself; a second would be the room used while reading.
        EXPECT_EQ(core::buffers->size(), baseline + 1) << "the larger buffer was left behind";
        h->Destroy();
      }
      // Only the lines "too long" leave bytes that the reader had to consume; their rest is the
      // next line.
      if (c.err != &tooLong || c.options.delimiter >= 0) {
        // For example "123456\nx" with a maximum of 5 is refused, yet input is consumed through
        // the newline, leaving "x". Without a delimiter there is no such place to stop, so the
        // rest is not compared.
        EXPECT_EQ(src.rest(), c.rest);
      }
    }
  }
}

// The secret is the last thing in its buffer: one byte past it is the rear guard page.
TEST(ReaderDeathTest, TheSecretEndsAtTheGuardPage) {
  const auto child = [] {
    Source src(Source::kPipe, "secret\n");
    // The maximum is far above the 6 bytes that remain once the newline is dropped. A buffer left
    // at that size would have readable bytes after the secret, and the read of index 6 would not
    // fault.
    auto [h, err] = NewLockedBufferFromReaderUpTo(src.fd(), 4096, kLine);
    // A failed setup exits with a code, which the death test tells apart from the expected signal.
    if (err || h->Size() != 6) _exit(1);
    // Volatile keeps the compiler from removing a read whose value is unused.
    volatile const std::uint8_t* p = h->Bytes().data();
    (void)p[6];
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(ReaderTest, RefusesSizesBelowOneAndReadsNothing) {
  Source src(Source::kPipe, "abc");
  // INT64_MIN is the edge at which arithmetic on the size before the check could overflow.
  for (const std::int64_t max : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto [h, err] = NewLockedBufferFromReaderUpTo(src.fd(), max);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, core::ErrNullBuffer);
  }
  // The three calls shared one source, so this single check shows that none of them took a byte.
  EXPECT_EQ(src.rest(), "abc");
}

// The writer goes away while the reader waits for more: what came before the end is the secret.
TEST_F(ReaderTest, InputClosedMidReadEndsTheSecret) {
  for (const ReadOptions options : {kToEnd, kLine}) {
    // Type 0 selects the pipe; any other value is passed to socketpair.
    for (const int type : {0, static_cast<int>(SOCK_STREAM)}) {
      SCOPED_TRACE(std::string(type == 0 ? "pipe" : "socket") +
                   (options.delimiter < 0 ? ", to the end" : ", a line"));
      int fds[2];
      ASSERT_EQ(type == 0 ? pipe2(fds, O_CLOEXEC) : socketpair(AF_UNIX, type, 0, fds), 0);
      writeAll(fds[1], "par");
      // Zero means that the thread has not stored its id yet; no thread has that id.
      std::atomic<pid_t> tid{0};
      // Written by the reader thread and looked at only after the join, so it needs no lock.
      Result<std::shared_ptr<LockedBuffer>> got{nullptr, {}};
      std::thread reader([&] {
        tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        got = NewLockedBufferFromReaderUpTo(fds[0], 64, options);
      });
      // Watches which system call the thread is in, so that the second part is sent while it is
      // reading. Either call counts, as the descriptor may be a pipe or a socket.
      const bool waiting = test::Eventually([&] {
        if (tid.load() == 0) return false;
        const long call = test::TaskSyscall(tid.load());
        return call == SYS_read || call == SYS_recvfrom;
      });
      // Sent even if the wait failed, and the checks come after the join: returning early with a
      // joinable thread would terminate the whole test program.
      writeAll(fds[1], "tial");
      // No newline was ever sent, so even the line read can finish only through this end: "par"
      // and "tial" make "partial".
      close(fds[1]);
      reader.join();
      close(fds[0]);
      EXPECT_TRUE(waiting) << "the reader never waited for more input";
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(text(got.value), "partial");
      got.value->Destroy();
    }
  }
}

// Runs `read` on a thread and waits for its result. A reader that never returns is released by
// `unblock` once the wait has failed, so that a broken timeout fails the test instead of
// hanging it.
Result<std::shared_ptr<LockedBuffer>> awaitRead(
    const std::function<Result<std::shared_ptr<LockedBuffer>>()>& read,
    const std::function<void()>& unblock) {
  Result<std::shared_ptr<LockedBuffer>> got{nullptr, {}};
  std::atomic<bool> done{false};
  std::thread t([&] {
    got = read();
    // Stored after the result. `got` itself is read only after the join, which makes the thread's
    // write visible.
    done.store(true);
  });
  if (!test::Eventually([&] { return done.load(); })) {
    ADD_FAILURE() << "the read did not return";
    // Has to make the pending read return, or the join below would hang.
    unblock();
  }
  t.join();
  return got;
}

void setTimeout(int fd, long usec) {
  // The seconds are fixed at 0, so `usec` must stay below 1000000; a value of 0 would mean no
  // timeout at all.
  const struct timeval tv = {0, usec};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

// SO_RCVTIMEO makes a blocking socket's read fail with EAGAIN: the caller's timeout, returned.
// A non-blocking socket with a receive timeout is waited on for that long.
TEST_F(ReaderTest, BothReadersHonourTheReceiveTimeout) {
  struct Case {
    const char* name;
    bool nonBlocking;
    std::string before;  // what arrives before the wait
    std::function<Result<std::shared_ptr<LockedBuffer>>(int)> read;
  };
  // Each read has to wait: "abc" is short of the 8 bytes wanted, holds no newline and is not
  // followed by an end of input.
  const Case cases[] = {
      {"exact, nothing sent", false, "", [](int fd) { return NewLockedBufferFromReader(fd, 8); }},
      {"exact, part sent", false, "abc", [](int fd) { return NewLockedBufferFromReader(fd, 8); }},
      {"exact, non-blocking", true, "abc", [](int fd) { return NewLockedBufferFromReader(fd, 8); }},
      {"exact Try form", false, "abc", [](int fd) { return TryNewLockedBufferFromReader(fd, 8); }},
      {"up to, to the end", false, "abc",
       [](int fd) { return NewLockedBufferFromReaderUpTo(fd, 64); }},
      {"up to, a line", false, "abc",
       [](int fd) { return NewLockedBufferFromReaderUpTo(fd, 64, kLine); }},
      {"up to, a line, non-blocking", true, "abc",
       [](int fd) { return NewLockedBufferFromReaderUpTo(fd, 64, kLine); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // 50 ms, set on the reading end before the read starts.
    setTimeout(fds[0], 50000);
    if (c.nonBlocking) {
      ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    }
    writeAll(fds[1], c.before);
    // The writing end stays open during the read, so only the timeout should end it. Shutting down
    // that end is the fallback, which the reader sees as end of input.
    auto [h, err] =
        awaitRead([&] { return c.read(fds[0]); }, [&] { (void)shutdown(fds[1], SHUT_WR); });
    // Bytes that came before the timeout are not handed out as a shorter secret: there is no
    // buffer, and the registry is back at its baseline.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, ErrReadTimeout) << err.message();
    EXPECT_EQ(core::buffers->size(), baseline);
    close(fds[0]);
    close(fds[1]);
  }
}

// Takes a single datagram, whatever else is queued. MSG_DONTWAIT turns an empty queue into
// "<nothing>" instead of a hang, and keeps it distinct from an empty datagram.
std::string recvAll(int fd) {
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
}

// A datagram is never cut: its length is looked at first, and one that does not fit stays in
// the socket, whole, for whoever reads it next.
TEST_F(ReaderTest, DatagramsAreTakenWholeOrLeftUnread) {
  struct Case {
    const char* name;
    int type;
    std::vector<std::string> sent;
    std::function<Result<std::shared_ptr<LockedBuffer>>(int)> read;
    std::string want;  // the secret, or the error's message
    bool failed;
    std::string next;  // the datagram that is read next
  };
  const std::string tooLong(ErrDatagramTooLong.message());
  const std::string inputTooLong(ErrInputTooLong.message());
  // With room for 4, "012" leaves room for 1, so the 7 bytes of "3456789" are refused and stay
  // queued, while "012" is already consumed. In "ab\ncd" the line would end after 3 of 5 bytes;
  // taking it would lose "cd", so the datagram is refused whole. A read to the end takes one
  // datagram: "token" is complete although "x" waits behind it.
  const Case cases[] = {
      {"exact, longer than the room",
       SOCK_DGRAM,
       {"0123456789", "x"},
       [](int fd) { return NewLockedBufferFromReader(fd, 4); },
       tooLong,
       true,
       "0123456789"},
      {"exact, the second one longer than the room left",
       SOCK_DGRAM,
       {"012", "3456789"},
       [](int fd) { return NewLockedBufferFromReader(fd, 4); },
       tooLong,
       true,
       "3456789"},
      {"exact, two that fit",
       SOCK_DGRAM,
       {"0123", "456789", "x"},
       [](int fd) { return NewLockedBufferFromReader(fd, 10); },
       "0123456789",
       false,
       "x"},
      {"exact, a sequenced packet too long",
       SOCK_SEQPACKET,
       {"0123456789"},
       [](int fd) { return NewLockedBufferFromReader(fd, 4); },
       tooLong,
       true,
       "0123456789"},
      {"up to, one datagram",
       SOCK_DGRAM,
       {"token", "x"},
       [](int fd) { return NewLockedBufferFromReaderUpTo(fd, 64); },
       "token",
       false,
       "x"},
      {"up to, a line in a datagram",
       SOCK_DGRAM,
       {"token\r\n", "x"},
       [](int fd) { return NewLockedBufferFromReaderUpTo(fd, 64, kLine); },
       "token",
       false,
       "x"},
      {"up to, exactly the maximum",
       SOCK_DGRAM,
       {"12345", "x"},
       [](int fd) { return NewLockedBufferFromReaderUpTo(fd, 5); },
       "12345",
       false,
       "x"},
      {"up to, one byte too long",
       SOCK_DGRAM,
       {"123456"},
       [](int fd) { return NewLockedBufferFromReaderUpTo(fd, 5); },
       inputTooLong,
       true,
       "123456"},
      {"up to, past the delimiter",
       SOCK_DGRAM,
       {"ab\ncd"},
       [](int fd) { return NewLockedBufferFromReaderUpTo(fd, 64, kLine); },
       "<orvane> datagram of 5 bytes goes on past the delimiter",
       true,
       "ab\ncd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, fds), 0);
    for (const std::string& d : c.sent) {
      // One send per string keeps the message boundaries, and all are queued before the read
      // begins.
      ASSERT_EQ(send(fds[1], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
    auto [h, err] = awaitRead([&] { return c.read(fds[0]); }, [&] { close(fds[1]); });
    if (c.failed) {
      EXPECT_EQ(h, nullptr);
      // Compared as text, because one case spells out a message that contains the datagram's size.
      EXPECT_EQ(err.message(), c.want);
      EXPECT_EQ(core::buffers->size(), baseline);
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(text(h), c.want);
      h->Destroy();
    }
    // After a refusal this is the refused datagram, uncut; after a success it is the one behind
    // those taken, which shows that the reader took no more than it needed.
    EXPECT_EQ(recvAll(fds[0]), c.next);
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace orvane
