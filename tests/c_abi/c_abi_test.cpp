// The C interface's own behaviour: its statuses and messages, its argument checks, its views and
// lengths, and what freeing a handle does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_api/c_handles.hpp"
#include "core/exit.hpp"
#include "core/registry.hpp"
#include "orvane/enclave.hpp"
#include "orvane/memory.hpp"
#include "orvane/orvane.h"
#include "orvane/reader.hpp"
#include "orvane/secret_memory.hpp"
#include "support/wait.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using orvane::test::Eventually;

// Calls the C functions as a caller would and compares the results with the C++ library beneath:
// messages with its error values, views with the handle's own bytes, and buffer counts with the
// process registry. Failure tests often preset an out-handle to a junk address, so a null
// afterwards must have been written by the call. Fixture tests count buffers from a baseline and
// have to release what they make. Purging, fatal errors and the switch of memory mode run in a
// child process that reports through its exit code, in some cases with text on stderr.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

Bytes bytesOf(const orvane_buffer* buf) {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(orvane_buffer_bytes(buf, &data, &len), ORVANE_OK);
  // A destroyed buffer gives a null view, which becomes an empty vector here.
  return data == nullptr ? Bytes() : Bytes(data, data + len);
}

int aliveOf(const orvane_buffer* buf) {
  // Starts at neither answer, so a call that returns without writing is not taken for "dead" or
  // "alive".
  int alive = -1;
  EXPECT_EQ(orvane_buffer_alive(buf, &alive), ORVANE_OK);
  return alive;
}

int mutableOf(const orvane_buffer* buf) {
  // As in aliveOf, -1 exposes a call that reports success but writes nothing.
  int m = -1;
  EXPECT_EQ(orvane_buffer_mutable(buf, &m), ORVANE_OK);
  return m;
}

// A pipe whose read end holds `input`, its write end closed when `close` is set.
struct Pipe {
  // -1 marks an end that is not open.
  int fds[2] = {-1, -1};
  Pipe(const Bytes& input, bool close) {
    EXPECT_EQ(::pipe(fds), 0);
    // Written in one go before anything reads, so the input has to fit the pipe's own capacity or
    // the constructor would block.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the writer closed, the reader meets the end of input after the last byte. Left open, a
    // read for more than was written would wait.
    if (close) closeWriter();
  }
  ~Pipe() {
    closeWriter();
    ::close(fds[0]);
  }
  void closeWriter() {
    // May be called twice, by the constructor and again by the destructor. Resetting the
    // descriptor to -1 keeps the second call from closing a number that the process has since
    // reused.
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // The pipe keeps ownership: its destructor closes this descriptor, so the object must outlive
  // the call that reads from it.
  int reader() const { return fds[0]; }
};

// Every test leaves the registry as it found it, dropped handles included once released.
class CApiTest : public testing::Test {
 protected:
  // The registry also lists buffers that do not belong to the test, such as the key's, so only the
  // difference from this count means anything.
  void SetUp() override { baseline = orvane::core::buffers->size(); }
  void TearDown() override {
    // Waits instead of comparing once, because freeing the handle of a live buffer releases it
    // later on another thread.
    EXPECT_TRUE(Eventually([this] { return orvane::core::buffers->size() == baseline; }))
        << orvane::core::buffers->size() << " registered, " << baseline << " before";
  }
  // The buffers this test has made and not yet released. The subtraction is unsigned, so a
  // registry below the baseline would give a huge number, not a negative one.
  std::size_t registered() const { return orvane::core::buffers->size() - baseline; }
  std::size_t baseline = 0;
};

// The status messages of the fixed values are the C++ values' own; every code has its own text
// and an unknown one is said to be unknown.
TEST(CApiStatusTest, MessagesAreTheLibrarysOwn) {
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_NULL_BUFFER), orvane::ErrNullBuffer.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_BUFFER_EXPIRED), orvane::ErrBufferExpired.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_DECRYPTION_FAILED),
            orvane::ErrDecryptionFailed.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_SECRET_MEMORY_UNAVAILABLE),
            orvane::ErrSecretMemoryUnavailable.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_SECRET_MEMORY_NO_DESCRIPTOR),
            orvane::ErrSecretMemoryNoDescriptor.message());

  // Collects the texts met so far in the loop below, which fails as soon as one repeats.
  std::vector<std::string> seen;
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_LOCK_LIMIT), orvane::ErrLockLimit.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_ADDRESS_SPACE), orvane::ErrAddressSpace.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_SIZE_TOO_LARGE), orvane::ErrSizeTooLarge.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_INPUT_TOO_LONG), orvane::ErrInputTooLong.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_INPUT_EMPTY), orvane::ErrInputEmpty.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_READ_TIMEOUT), orvane::ErrReadTimeout.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_DATAGRAM_TOO_LONG),
            orvane::ErrDatagramTooLong.message());
  EXPECT_EQ(orvane_status_message(ORVANE_ERR_NO_TERMINAL), orvane::ErrNoTerminal.message());

  // The loop relies on the statuses being consecutive from ORVANE_OK up to this one. If a status
  // is added after it, this constant has to move along, or kLast + 1 stops being unknown.
  constexpr int kLast = ORVANE_ERR_NO_TERMINAL;
  for (int s = ORVANE_OK; s <= kLast; ++s) {
    const std::string text = orvane_status_message(s);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << s << ": " << text;
    EXPECT_NE(text, "<orvane> unknown status") << s;
    seen.push_back(text);
  }
  // Just below the range, just above it, and far outside.
  for (int s : {-1, kLast + 1, 1000}) {
    EXPECT_STREQ(orvane_status_message(s), "<orvane> unknown status") << s;
  }
}

// What each failure a caller can meet returns: its status, the thread's message, and no handle.
TEST_F(CApiTest, EachFailureHasItsStatusAndMessage) {
  struct Case {
    const char* name;
    // Takes the out-handle from the loop, so one set of checks after the call serves every row.
    std::function<int(orvane_buffer**)> call;
    int status;
    std::string message;
  };
  const std::string nullBuffer(orvane::ErrNullBuffer.message());
  const Case cases[] = {
      {"new of size 0", [](orvane_buffer** b) { return orvane_buffer_new(0, b); },
       ORVANE_ERR_NULL_BUFFER, nullBuffer},
      {"new of size -1", [](orvane_buffer** b) { return orvane_buffer_new(-1, b); },
       ORVANE_ERR_NULL_BUFFER, nullBuffer},
      {"new_random of size 0", [](orvane_buffer** b) { return orvane_buffer_new_random(0, b); },
       ORVANE_ERR_NULL_BUFFER, nullBuffer},
      {"new_from_reader of size 0",
       [](orvane_buffer** b) {
         // The pipe has four bytes to give, so the refusal comes from the size and not from
         // missing input.
         Pipe p(pattern(4, 1), true);
         return orvane_buffer_new_from_reader(p.reader(), 0, b);
       },
       ORVANE_ERR_NULL_BUFFER, nullBuffer},
      {"new_from_reader, input ends early",
       [](orvane_buffer** b) {
         // Three bytes and then the end of input, with eight wanted: the message reports both
         // numbers, and no partly filled buffer is handed out.
         Pipe p(pattern(3, 1), true);
         return orvane_buffer_new_from_reader(p.reader(), 8, b);
       },
       ORVANE_ERR_OTHER, "<orvane> input ended after 3 of 8 bytes"},
      {"new_from_reader of no descriptor",
       [](orvane_buffer** b) { return orvane_buffer_new_from_reader(-1, 8, b); }, ORVANE_ERR_OTHER,
       "<pagelet> could not read from descriptor -1 [Err: bad file descriptor]"},
      {"try_new larger than the machine",
       [](orvane_buffer** b) { return orvane_buffer_try_new(std::int64_t{1} << 40, b); },
       ORVANE_ERR_SIZE_TOO_LARGE, std::string(orvane::ErrSizeTooLarge.message())},
      {"try_new_from_reader, input ends early",
       [](orvane_buffer** b) {
         Pipe p(pattern(3, 1), true);
         return orvane_buffer_try_new_from_reader(p.reader(), 8, b);
       },
       ORVANE_ERR_OTHER, "<orvane> input ended after 3 of 8 bytes"},
      {"up_to, too long",
       [](orvane_buffer** b) {
         // One byte over the limit is enough: the input is refused, not cut to 8 bytes.
         Pipe p(pattern(9, 1), true);
         return orvane_buffer_new_from_reader_up_to(p.reader(), 8, -1, 0, b);
       },
       ORVANE_ERR_INPUT_TOO_LONG, std::string(orvane::ErrInputTooLong.message())},
      {"up_to, an empty line",
       [](orvane_buffer** b) {
         // The line ends at the newline and its '\r' is dropped, so nothing remains. The 'x'
         // belongs to what follows and does not make the input nonempty.
         Pipe p(Bytes{'\r', '\n', 'x'}, true);
         return orvane_buffer_new_from_reader_up_to(p.reader(), 8, '\n', 1, b);
       },
       ORVANE_ERR_INPUT_EMPTY, std::string(orvane::ErrInputEmpty.message())},
      {"passphrase without a prompt",
       [](orvane_buffer** b) { return orvane_passphrase_read(nullptr, 8, 1, b); },
       ORVANE_ERR_INVALID_ARGUMENT, "<orvane> orvane_passphrase_read: argument `prompt` is null"},
      {"seal of a destroyed buffer",
       [](orvane_buffer** b) {
         // This row makes its own buffer and destroys it first, so that the seal meets a valid
         // handle whose buffer is gone.
         orvane_buffer* dead = nullptr;
         EXPECT_EQ(orvane_buffer_new(16, &dead), ORVANE_OK);
         EXPECT_EQ(orvane_buffer_destroy(dead), ORVANE_OK);
         orvane_enclave* e = reinterpret_cast<orvane_enclave*>(&e);  // must be overwritten
         // The status is kept while the handle is freed. The loop reads the message only after
         // that free, so the text it checks must still be the seal's.
         const int status = orvane_buffer_seal(dead, &e);
         EXPECT_EQ(e, nullptr);
         orvane_buffer_free(dead);
         *b = nullptr;
         return status;
       },
       ORVANE_ERR_BUFFER_EXPIRED, std::string(orvane::ErrBufferExpired.message())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable's own address serves as a non-null value that no call would return as a handle.
    orvane_buffer* b = reinterpret_cast<orvane_buffer*>(&b);  // must be overwritten
    EXPECT_EQ(c.call(&b), c.status);
    // Read before any other library call in the loop that could fail and replace the message.
    EXPECT_EQ(orvane_error_message(), c.message);
    EXPECT_EQ(b, nullptr);
    // Checked at once, without waiting: a failed call may not leave a buffer behind, not even one
    // it made before failing.
    EXPECT_EQ(registered(), 0u);
  }
}

// A sealed text from before a purge does not authenticate; the process goes on. The purge
// destroys every buffer of the process, so it runs in a child.
TEST(CApiDeathTest, EnclaveSealedBeforeAPurgeGivesDecryptionFailed) {
  const auto child = [] {
    Bytes src = pattern(32, 3);
    orvane_enclave* e = nullptr;
    // The enclave has to exist before the purge. Exit code 10 means this setup failed, 11 that a
    // failed open still gave a handle.
    if (orvane_enclave_new(src.data(), src.size(), &e) != ORVANE_OK) _exit(10);
    orvane::core::Purge();
    orvane_buffer* b = reinterpret_cast<orvane_buffer*>(&b);
    const int status = orvane_enclave_open(e, &b);
    if (b != nullptr) _exit(11);
    orvane_enclave_free(e);
    // The parent sees only the exit code and stderr, so status and message go there. The 3 in the
    // expected text is the number of ORVANE_ERR_DECRYPTION_FAILED, so renumbering the statuses
    // breaks this match.
    std::fprintf(stderr, "%d %s\n", status, orvane_error_message());
    // Getting here shows that the failed open returned to its caller and did not end the process.
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0),
              "^3 <orvane::core::ErrDecryptionFailed> decryption failed\n$");
}

// Freezing a destroyed buffer is one of the failures that end the process, as in C++.
TEST(CApiDeathTest, FreezeOfADestroyedBufferEndsTheProcess) {
  const auto child = [] {
    orvane_buffer* b = nullptr;
    if (orvane_buffer_new(16, &b) != ORVANE_OK) _exit(10);
    (void)orvane_buffer_destroy(b);
    (void)orvane_buffer_freeze(b);
    // Reached only if the freeze returns. The code 0 then differs from the expected 2 and fails
    // the test.
    _exit(0);
  };
  // The pattern has no ^ at its start, so other text may come before the message, but nothing may
  // follow it.
  EXPECT_EXIT(child(), testing::ExitedWithCode(2),
              "<orvane::core::ErrBufferExpired> buffer has been purged from memory and can no "
              "longer be used\n$");
}

// The message is the failing thread's own: another thread's failure does not change it, and a
// thread that has not failed has none.
TEST(CApiStatusTest, ErrorMessageIsPerThread) {
  orvane_buffer* b = nullptr;
  // Gives this thread a message of its own before the other thread starts.
  ASSERT_EQ(orvane_buffer_new(0, &b), ORVANE_ERR_NULL_BUFFER);
  // A start value other than "", so that an empty result must have come from the thread.
  std::string other = "unset";
  std::thread t([&] {
    // Read before this thread fails, when it should have no message. The failing comparison comes
    // after it, while the main thread's message is still set.
    other = orvane_error_message();
    int equal = 0;
    (void)orvane_bytes_equal(nullptr, 1, nullptr, 0, &equal);
  });
  t.join();
  EXPECT_EQ(other, "");
  // Read after the join, so the other thread's failure has certainly happened by now.
  EXPECT_EQ(orvane_error_message(), orvane::ErrNullBuffer.message());

  // A success leaves the last failure's message as it was.
  ASSERT_EQ(orvane_buffer_new(8, &b), ORVANE_OK);
  EXPECT_EQ(orvane_error_message(), orvane::ErrNullBuffer.message());
  ASSERT_EQ(orvane_buffer_destroy(b), ORVANE_OK);
  orvane_buffer_free(b);
}

// Every NULL where a handle, an out-parameter or bytes are needed gives a status naming the
// argument, and changes nothing.
TEST_F(CApiTest, NullArgumentsGiveInvalidArgument) {
  // Real handles, so that each row below has one bad argument and everything else valid.
  orvane_buffer* buf = nullptr;
  ASSERT_EQ(orvane_buffer_new(16, &buf), ORVANE_OK);
  Bytes src = pattern(16, 5);
  orvane_enclave* enc = nullptr;
  ASSERT_EQ(orvane_enclave_new(src.data(), src.size(), &enc), ORVANE_OK);
  // Taken after the setup, so that it includes the buffer just made.
  const std::size_t before = registered();

  orvane_buffer* ob = nullptr;
  orvane_enclave* oe = nullptr;
  const std::uint8_t* cdata = nullptr;
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::int64_t size = 0;
  int flag = 0;
  // The source of the enclave_new row without an out-parameter. That call must be refused before
  // it seals, since sealing wipes the source.
  Bytes plain = pattern(8, 9);
  struct Case {
    // Function and argument names together form the expected message. Each pair occurs once in the
    // table, so a message left over from the previous row cannot pass.
    const char* function;
    const char* argument;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"orvane_buffer_new", "out", [&] { return orvane_buffer_new(16, nullptr); }},
      {"orvane_buffer_new_random", "out", [&] { return orvane_buffer_new_random(16, nullptr); }},
      {"orvane_buffer_new_from_reader", "out",
       [&] { return orvane_buffer_new_from_reader(0, 16, nullptr); }},
      {"orvane_buffer_bytes", "buf", [&] { return orvane_buffer_bytes(nullptr, &cdata, &len); }},
      {"orvane_buffer_bytes", "data", [&] { return orvane_buffer_bytes(buf, nullptr, &len); }},
      {"orvane_buffer_bytes", "len", [&] { return orvane_buffer_bytes(buf, &cdata, nullptr); }},
      {"orvane_buffer_mutable_bytes", "buf",
       [&] { return orvane_buffer_mutable_bytes(nullptr, &data, &len); }},
      {"orvane_buffer_mutable_bytes", "data",
       [&] { return orvane_buffer_mutable_bytes(buf, nullptr, &len); }},
      {"orvane_buffer_mutable_bytes", "len",
       [&] { return orvane_buffer_mutable_bytes(buf, &data, nullptr); }},
      {"orvane_buffer_size", "buf", [&] { return orvane_buffer_size(nullptr, &size); }},
      {"orvane_buffer_size", "size", [&] { return orvane_buffer_size(buf, nullptr); }},
      {"orvane_buffer_alive", "buf", [&] { return orvane_buffer_alive(nullptr, &flag); }},
      {"orvane_buffer_alive", "alive", [&] { return orvane_buffer_alive(buf, nullptr); }},
      {"orvane_buffer_mutable", "buf", [&] { return orvane_buffer_mutable(nullptr, &flag); }},
      {"orvane_buffer_mutable", "is_mutable", [&] { return orvane_buffer_mutable(buf, nullptr); }},
      {"orvane_buffer_freeze", "buf", [&] { return orvane_buffer_freeze(nullptr); }},
      {"orvane_buffer_destroy", "buf", [&] { return orvane_buffer_destroy(nullptr); }},
      {"orvane_buffer_seal", "buf", [&] { return orvane_buffer_seal(nullptr, &oe); }},
      {"orvane_buffer_seal", "out", [&] { return orvane_buffer_seal(buf, nullptr); }},
      {"orvane_enclave_new", "src", [&] { return orvane_enclave_new(nullptr, 8, &oe); }},
      {"orvane_enclave_new", "out",
       [&] { return orvane_enclave_new(plain.data(), plain.size(), nullptr); }},
      {"orvane_enclave_open", "enclave", [&] { return orvane_enclave_open(nullptr, &ob); }},
      {"orvane_enclave_open", "out", [&] { return orvane_enclave_open(enc, nullptr); }},
      {"orvane_enclave_size", "enclave", [&] { return orvane_enclave_size(nullptr, &size); }},
      {"orvane_enclave_size", "size", [&] { return orvane_enclave_size(enc, nullptr); }},
      {"orvane_secret_memory_active", "active",
       [&] { return orvane_secret_memory_active(nullptr); }},
      {"orvane_bytes_equal", "equal",
       [&] { return orvane_bytes_equal(plain.data(), 8, plain.data(), 8, nullptr); }},
      {"orvane_bytes_equal", "x",
       [&] { return orvane_bytes_equal(nullptr, 1, plain.data(), 1, &flag); }},
      {"orvane_bytes_equal", "y",
       [&] { return orvane_bytes_equal(plain.data(), 1, nullptr, 1, &flag); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.argument);
    EXPECT_EQ(c.call(), ORVANE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvane_error_message(),
              "<orvane> " + std::string(c.function) + ": argument `" + c.argument + "` is null");
  }
  // None of the refused calls delivered anything through the out-parameters that were valid.
  EXPECT_EQ(ob, nullptr);
  EXPECT_EQ(oe, nullptr);
  EXPECT_EQ(cdata, nullptr);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(plain, pattern(8, 9)) << "a refused seal wiped its source";
  EXPECT_EQ(registered(), before);
  // The row that seals `buf` with no out-parameter matters most here: had it gone ahead, the
  // buffer would be destroyed and its enclave lost.
  EXPECT_EQ(aliveOf(buf), 1);
  EXPECT_EQ(mutableOf(buf), 1);

  ASSERT_EQ(orvane_buffer_destroy(buf), ORVANE_OK);
  orvane_buffer_free(buf);
  orvane_enclave_free(enc);
}

// The views are the guarded bytes themselves, of the buffer's length, through each state.
TEST_F(CApiTest, ViewsAndLengthsThroughTheLifeOfABuffer) {
  // Lengths on both sides of 32 and of 4096, the smallest possible one, and one of 65536 bytes.
  for (std::int64_t n : {1, 31, 32, 4095, 4096, 4097, 65536}) {
    SCOPED_TRACE(n);
    orvane_buffer* b = nullptr;
    ASSERT_EQ(orvane_buffer_new(n, &b), ORVANE_OK);
    ASSERT_NE(b, nullptr);
    const std::uint8_t* ro = nullptr;
    std::uint8_t* rw = nullptr;
    std::size_t roLen = 0, rwLen = 0;
    // Starts at -1, which no buffer has as its size.
    std::int64_t size = -1;
    ASSERT_EQ(orvane_buffer_bytes(b, &ro, &roLen), ORVANE_OK);
    ASSERT_EQ(orvane_buffer_mutable_bytes(b, &rw, &rwLen), ORVANE_OK);
    ASSERT_EQ(orvane_buffer_size(b, &size), ORVANE_OK);
    EXPECT_EQ(size, n);
    EXPECT_EQ(roLen, static_cast<std::size_t>(n));
    EXPECT_EQ(rwLen, static_cast<std::size_t>(n));
    // In place: both views are the C++ handle's own bytes, not a copy.
    EXPECT_EQ(ro, b->handle->Bytes().data());
    EXPECT_EQ(rw, ro);
    // A new buffer starts out as zeros.
    EXPECT_EQ(bytesOf(b), Bytes(static_cast<std::size_t>(n), 0));
    EXPECT_EQ(aliveOf(b), 1);
    EXPECT_EQ(mutableOf(b), 1);

    const Bytes secret = pattern(static_cast<std::size_t>(n), 11);
    std::copy(secret.begin(), secret.end(), rw);
    // Written through the mutable view and read through a fresh read-only one, so the write must
    // have reached the buffer itself.
    EXPECT_EQ(bytesOf(b), secret);

    ASSERT_EQ(orvane_buffer_freeze(b), ORVANE_OK);
    ASSERT_EQ(orvane_buffer_freeze(b), ORVANE_OK);  // again: nothing
    // Freezing changes this answer alone: the buffer stays alive and its contents stay readable.
    EXPECT_EQ(mutableOf(b), 0);
    EXPECT_EQ(aliveOf(b), 1);
    EXPECT_EQ(bytesOf(b), secret);

    ASSERT_EQ(orvane_buffer_destroy(b), ORVANE_OK);
    // An explicit destroy is complete when it returns, so the count is compared without
    // Eventually.
    EXPECT_EQ(registered(), 0u) << "destroy released the buffer at once";
    EXPECT_EQ(aliveOf(b), 0);
    // Views of a destroyed buffer are no error. The calls succeed and replace the old pointers,
    // which led to released memory, with null and length 0.
    ASSERT_EQ(orvane_buffer_bytes(b, &ro, &roLen), ORVANE_OK);
    ASSERT_EQ(orvane_buffer_mutable_bytes(b, &rw, &rwLen), ORVANE_OK);
    ASSERT_EQ(orvane_buffer_size(b, &size), ORVANE_OK);
    EXPECT_EQ(ro, nullptr);
    EXPECT_EQ(rw, nullptr);
    EXPECT_EQ(roLen, 0u);
    EXPECT_EQ(rwLen, 0u);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(orvane_buffer_destroy(b), ORVANE_OK);  // again: nothing
    // Destroying left the handle itself in place, which is why the queries above still worked.
    // This call ends it.
    orvane_buffer_free(b);
  }
}

TEST_F(CApiTest, RandomAndReaderBuffersHoldTheirBytes) {
  orvane_buffer* r1 = nullptr;
  orvane_buffer* r2 = nullptr;
  ASSERT_EQ(orvane_buffer_new_random(64, &r1), ORVANE_OK);
  ASSERT_EQ(orvane_buffer_new_random(64, &r2), ORVANE_OK);
  // A correct draw fails this or the next check with a chance of 2^-512.
  EXPECT_NE(bytesOf(r1), Bytes(64, 0));
  EXPECT_NE(bytesOf(r1), bytesOf(r2));
  EXPECT_EQ(mutableOf(r1), 1);

  const Bytes input = pattern(40, 13);
  // The write end stays open with 40 bytes waiting. The read must stop at 32 by itself, because
  // waiting for the end of input would hang.
  Pipe p(input, false);
  orvane_buffer* rd = nullptr;
  ASSERT_EQ(orvane_buffer_new_from_reader(p.reader(), 32, &rd), ORVANE_OK);
  EXPECT_EQ(bytesOf(rd), Bytes(input.begin(), input.begin() + 32));
  EXPECT_EQ(mutableOf(rd), 1);

  for (orvane_buffer* b : {r1, r2, rd}) {
    ASSERT_EQ(orvane_buffer_destroy(b), ORVANE_OK);
    orvane_buffer_free(b);
  }
}

TEST_F(CApiTest, SealOpenRoundTrip) {
  const Bytes secret = pattern(32, 17);
  // The bytes are passed as a copy, since sealing wipes its source and `secret` is needed for the
  // comparisons below.
  Bytes src = secret;
  orvane_enclave* e = nullptr;
  ASSERT_EQ(orvane_enclave_new(src.data(), src.size(), &e), ORVANE_OK);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(src, Bytes(32, 0)) << "the source is wiped";
  std::int64_t size = 0;
  ASSERT_EQ(orvane_enclave_size(e, &size), ORVANE_OK);
  // The length of the secret, not that of its sealed form.
  EXPECT_EQ(size, 32);

  orvane_buffer* a = nullptr;
  orvane_buffer* b = nullptr;
  ASSERT_EQ(orvane_enclave_open(e, &a), ORVANE_OK);
  // Opening does not use the enclave up: the second open gives another buffer with the same
  // contents at its own address.
  ASSERT_EQ(orvane_enclave_open(e, &b), ORVANE_OK);
  EXPECT_EQ(bytesOf(a), secret);
  EXPECT_EQ(mutableOf(a), 0) << "an opened buffer is read-only";
  EXPECT_NE(b->handle->Bytes().data(), a->handle->Bytes().data());
  // Only the two opened buffers count; the enclave adds no entry to the registry.
  EXPECT_EQ(registered(), 2u);

  // The opened buffers outlive their enclave.
  orvane_enclave_free(e);
  EXPECT_EQ(bytesOf(b), secret);

  // A buffer sealed where it is (frozen, as opened ones are) is destroyed by the seal.
  orvane_enclave* again = nullptr;
  ASSERT_EQ(orvane_buffer_seal(a, &again), ORVANE_OK);
  EXPECT_EQ(aliveOf(a), 0);
  orvane_buffer* c = nullptr;
  // The secret has now been sealed, opened, sealed again from the opened buffer and opened once
  // more, and must be unchanged.
  ASSERT_EQ(orvane_enclave_open(again, &c), ORVANE_OK);
  EXPECT_EQ(bytesOf(c), secret);

  // `a` was already destroyed by the seal. Destroying it again does nothing and still succeeds, so
  // all three can share the loop.
  for (orvane_buffer* h : {a, b, c}) {
    ASSERT_EQ(orvane_buffer_destroy(h), ORVANE_OK);
    orvane_buffer_free(h);
  }
  orvane_enclave_free(again);
}

// An empty source seals nothing, as in C++: no enclave, no status, the bytes left alone.
TEST_F(CApiTest, EmptySourceGivesNoEnclave) {
  Bytes src = pattern(8, 19);
  orvane_enclave* e = reinterpret_cast<orvane_enclave*>(&e);
  // ORVANE_OK together with a null handle: a caller whose source may be empty has to look at the
  // handle as well as the status.
  EXPECT_EQ(orvane_enclave_new(src.data(), 0, &e), ORVANE_OK);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(src, pattern(8, 19));
  e = reinterpret_cast<orvane_enclave*>(&e);
  // A null source is accepted because the length is 0. With a length of 8 the same null is an
  // invalid argument.
  EXPECT_EQ(orvane_enclave_new(nullptr, 0, &e), ORVANE_OK);
  EXPECT_EQ(e, nullptr);
}

TEST(CApiBytesTest, EqualComparesLengthsAndContents) {
  const Bytes a = pattern(100, 23);
  // The same contents at another address, so equality cannot come from comparing pointers.
  const Bytes copy = a;
  Bytes firstDiffers = a, lastDiffers = a;
  // The lowest bit of the first byte here and the highest bit of the last byte next: the
  // differences that a comparison stopping early or skipping a bit would miss.
  firstDiffers.front() ^= 1;
  lastDiffers.back() ^= 0x80;
  struct Case {
    const char* name;
    const std::uint8_t* x;
    // Lengths are given apart from the pointers, so a prefix or an empty range can share storage
    // with the full one. In the prefix row both pointers are the same, and only 100 against 99
    // makes them unequal.
    std::size_t xlen;
    const std::uint8_t* y;
    std::size_t ylen;
    int equal;
  };
  const Case cases[] = {
      {"same contents", a.data(), a.size(), copy.data(), a.size(), 1},
      {"first byte differs", a.data(), a.size(), firstDiffers.data(), a.size(), 0},
      {"last byte differs", a.data(), a.size(), lastDiffers.data(), a.size(), 0},
      {"a prefix", a.data(), a.size(), a.data(), a.size() - 1, 0},
      {"one empty", a.data(), a.size(), a.data(), 0, 0},
      {"both empty", a.data(), 0, lastDiffers.data(), 0, 1},
      {"both null and empty", nullptr, 0, nullptr, 0, 1},
      {"null and empty against bytes", nullptr, 0, a.data(), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int equal = -1;
    // The status says only that the comparison took place. Unequal bytes are a success too, with
    // the answer in `equal`.
    ASSERT_EQ(orvane_bytes_equal(c.x, c.xlen, c.y, c.ylen, &equal), ORVANE_OK);
    EXPECT_EQ(equal, c.equal);
  }
}

// Freeing a handle drops it: a live buffer is destroyed soon after on a release thread, a
// destroyed one causes nothing more; an enclave holds no guarded memory.
// A line of unknown length, exactly its length, and the usage figures around it.
TEST_F(CApiTest, UpToReadsALineAndUsageCountsIt) {
  // The figures cover the whole process, so the test compares differences and not absolute values.
  orvane_usage before = {};
  ASSERT_EQ(orvane_usage_get(&before), ORVANE_OK);
  Pipe p(Bytes{'p', 'a', 's', 's', '\r', '\n', 'x'}, true);
  orvane_buffer* b = nullptr;
  // The limit of 64 is only an upper bound: the buffer ends up with the 4 bytes of the line,
  // without its '\r' and newline.
  ASSERT_EQ(orvane_buffer_new_from_reader_up_to(p.reader(), 64, '\n', 1, &b), ORVANE_OK)
      << orvane_error_message();
  const uint8_t* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(orvane_buffer_bytes(b, &data, &len), ORVANE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), "pass");
  orvane_usage during = {};
  ASSERT_EQ(orvane_usage_get(&during), ORVANE_OK);
  EXPECT_EQ(during.buffers, before.buffers + 1);
  // Memory is locked by whole pages, so a 4-byte buffer counts as a full one. Its guard pages are
  // not part of the figure.
  EXPECT_EQ(during.locked_bytes, before.locked_bytes + sysconf(_SC_PAGESIZE));
  EXPECT_EQ(during.lock_limit, orvane::Usage().lockLimit);
  EXPECT_EQ(orvane_buffer_destroy(b), ORVANE_OK);
  orvane_buffer_free(b);
  char rest = 0;
  // The byte after the newline must still be in the pipe, so that whoever reads the descriptor
  // next loses nothing.
  EXPECT_EQ(::read(p.reader(), &rest, 1), 1);
  EXPECT_EQ(rest, 'x') << "read past the line";
  EXPECT_EQ(orvane_usage_get(nullptr), ORVANE_ERR_INVALID_ARGUMENT);
}

TEST(CApiBytesTest, WipeZeroesTheCallersBytes) {
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Covers indexes 2 to 5. The neighbours on both sides keep their values.
  EXPECT_EQ(orvane_bytes_wipe(bytes + 2, 4), ORVANE_OK);
  const uint8_t want[8] = {1, 2, 0, 0, 0, 0, 7, 8};
  EXPECT_TRUE(std::equal(bytes, bytes + 8, want));
  // Null is accepted with length 0 and refused as soon as there is a byte to wipe.
  EXPECT_EQ(orvane_bytes_wipe(nullptr, 0), ORVANE_OK);
  EXPECT_EQ(orvane_bytes_wipe(nullptr, 1), ORVANE_ERR_INVALID_ARGUMENT);
}

TEST_F(CApiTest, FreeingAHandleReleasesItsBuffer) {
  // Freeing null does nothing, so cleanup code need not check its handles first.
  orvane_buffer_free(nullptr);
  orvane_enclave_free(nullptr);

  orvane_buffer* live = nullptr;
  ASSERT_EQ(orvane_buffer_new(32, &live), ORVANE_OK);
  EXPECT_EQ(registered(), 1u);
  // Freed without a destroy: the handle is gone at once, but the buffer goes only when the release
  // thread gets to it, hence the wait.
  orvane_buffer_free(live);
  EXPECT_TRUE(Eventually([this] { return registered() == 0; })) << "a freed buffer stays";

  orvane_buffer* dead = nullptr;
  ASSERT_EQ(orvane_buffer_new(32, &dead), ORVANE_OK);
  ASSERT_EQ(orvane_buffer_destroy(dead), ORVANE_OK);
  EXPECT_EQ(registered(), 0u);
  orvane_buffer_free(dead);
  // The destroy already took the buffer off the registry, so there is nothing to wait for and the
  // count stays at 0.
  EXPECT_EQ(registered(), 0u);
}

TEST(CApiSecretMemoryTest, ActiveFollowsTheLibrary) {
  int active = -1;
  ASSERT_EQ(orvane_secret_memory_active(&active), ORVANE_OK);
  // Compared with the library's own answer and not with a fixed value, so the test holds in either
  // mode.
  EXPECT_EQ(active, orvane::SecretMemoryActive() ? 1 : 0);
}

// The switch in a child, so that the rest of the suite keeps its mode.
TEST(CApiDeathTest, SecretMemorySwitchReportsItsOutcome) {
  const auto child = [] {
    const int status = orvane_secret_memory_use();
    int active = -1;
    if (orvane_secret_memory_active(&active) != ORVANE_OK) _exit(10);
    // Both outcomes are accepted because they depend on the kernel, but status and mode have to
    // agree. Success without the mode being active, or any other status, ends in code 11.
    if (status == ORVANE_OK && active == 1) _exit(0);
    if (status == ORVANE_ERR_SECRET_MEMORY_UNAVAILABLE && active == 0) _exit(0);
    _exit(11);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
