// The handles made without an enclave: NewLockedBuffer, NewLockedBufferFromRandom and
// NewLockedBufferFromReader, and LockedBuffer::Seal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/crypto.hpp"
#include "core/registry.hpp"
#include "handles/handles.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the view into a vector, so a result can still be compared after its handle is destroyed.
// Vector equality also checks the length.
Bytes bytesOf(std::span<const std::uint8_t> r) { return Bytes(r.begin(), r.end()); }

// Byte i is seed + 13 * i, cut to 8 bits: seed 7 gives 7, 20, 33 and so on. Since 13 is odd, no
// value repeats within 256 bytes, so a shifted, repeated or dropped piece shows up in a
// comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// Loops because write may accept only part of the data. A failed ASSERT returns from this helper
// alone, not from the calling test. The pipe tests send 40 bytes at most, so a write does not have
// to wait for a reader.
void writeAll(int fd, const Bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = write(fd, b.data() + off, b.size() - off);
    ASSERT_GT(n, 0) << "write: " << errno;
    off += static_cast<std::size_t>(n);
  }
}

// Bytes waiting in a pipe.
int pending(int fd) {
  // A failed ioctl gives -1, which cannot be mistaken for 0, an empty pipe.
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Owns both ends and closes whatever is still open when it goes out of scope. Pass it by
// reference: a copy would close the same descriptors again. A constructor cannot use ASSERT, so a
// failed pipe2 is recorded with ADD_FAILURE and both ends stay at -1.
struct Pipe {
  Pipe(int flags = 0) {  // NOLINT
    if (pipe2(fd, O_CLOEXEC | flags) != 0) ADD_FAILURE() << "pipe2: " << errno;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fd[0] >= 0) close(fd[0]);
    // Resetting to -1 makes a second close a no-op. Otherwise the destructor could close a number
    // that the process has since reused for another descriptor.
    fd[0] = -1;
  }
  void closeWrite() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

// Joins a reader thread however the test ends: a failed assertion first ends the reader's
// input, so that the thread cannot block for ever.
struct ReaderThread {
  // The thread starts here, so whatever the body captures by reference must be declared before the
  // ReaderThread. It is then destroyed only after the destructor has joined.
  ReaderThread(Pipe& p, std::function<void()> body) : pipe(p), thread(std::move(body)) {}
  ~ReaderThread() { join(); }
  // Tests call it before they look at the thread's result; the destructor's later call then finds
  // nothing to join. Closing the write end has to come before thread.join(), since end of input is
  // what releases a read that is still waiting.
  void join() {
    if (!thread.joinable()) return;
    if (testing::Test::HasFatalFailure()) pipe.closeWrite();
    thread.join();
  }
  Pipe& pipe;
  std::thread thread;
};

// Checks for leaked buffers: the registry's size is recorded before each test and must be reached
// again afterwards. Tests therefore compare against baseline plus the handles they hold, not
// against absolute counts.
class LockedBufferTest : public testing::Test {
 protected:
  void SetUp() override { baseline = core::buffers->size(); }
  void TearDown() override {
    EXPECT_TRUE(test::Eventually([this] { return core::buffers->size() == baseline; }))
        << core::buffers->size() << " registered, " << baseline << " before";
  }
  std::size_t baseline = 0;
};

// --- Sizes ---------------------------------------------------------------------------------

TEST_F(LockedBufferTest, SizesBelowOneAreRefusedByEveryConstructor) {
  Pipe p;
  // Eight bytes are already waiting, so a constructor that read before checking its size would
  // lower the count tested at the end.
  writeAll(p.fd[1], pattern(8, 1));
  const std::function<Result<std::shared_ptr<LockedBuffer>>(std::int64_t)> makers[] = {
      NewLockedBuffer,
      NewLockedBufferFromRandom,
      [&](std::int64_t n) { return NewLockedBufferFromReader(p.fd[0], n); },
  };
  for (std::size_t m = 0; m < std::size(makers); ++m) {
    // Zero is the nearest refused value, and INT64_MIN is the extreme one, which cannot even be
    // negated without overflow.
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{INT64_MIN}}) {
      SCOPED_TRACE("constructor " + std::to_string(m) + ", size " + std::to_string(size));
      auto [h, err] = makers[m](size);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(err, core::ErrNullBuffer);
      EXPECT_EQ(core::buffers->size(), baseline);
    }
  }
  EXPECT_EQ(pending(p.fd[0]), 8) << "a refused size read from the descriptor";
}

// A size larger than the machine's memory ends the process through the purge, saying so.
TEST(LockedBufferDeathTest, HugeSizesEndTheProcess) {
  // Nothing is written and the write end stays open, so a read attempted before the size check
  // would block instead of exiting.
  Pipe p;
  const std::function<void()> calls[] = {
      [] { (void)NewLockedBuffer(INT64_MAX); },
      [] { (void)NewLockedBufferFromRandom(INT64_MAX / 2); },
      [&] { (void)NewLockedBufferFromReader(p.fd[0], INT64_MAX - 4096); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    // EXPECT_EXIT runs the call in a child process, so ending it leaves this one running. Both the
    // exit code 2 and the text on the child's stderr must match.
    EXPECT_EXIT(calls[i](), testing::ExitedWithCode(2),
                "<orvane::ErrSizeTooLarge> buffer size is larger than the machine's memory");
  }
}

// --- NewLockedBuffer and NewLockedBufferFromRandom ------------------------------------------

TEST_F(LockedBufferTest, NewLockedBufferIsZeroWritableAndFreezes) {
  // Covers both sides of a page boundary: with 4096-byte pages the sizes are 1, 32, 4096, 4097 and
  // 12288.
  for (const std::int64_t size : {std::int64_t{1}, std::int64_t{32}, core::pageSize,
                                  core::pageSize + 1, 3 * core::pageSize}) {
    SCOPED_TRACE(size);
    auto [h, err] = NewLockedBuffer(size);
    ASSERT_FALSE(err) << err.message();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Size(), size);
    EXPECT_EQ(bytesOf(h->Bytes()), Bytes(static_cast<std::size_t>(size), 0));
    EXPECT_TRUE(h->Alive());
    EXPECT_TRUE(h->Mutable());
    EXPECT_EQ(core::buffers->size(), baseline + 1);

    const Bytes want = pattern(static_cast<std::size_t>(size), 7);
    std::copy(want.begin(), want.end(), h->MutableBytes().begin());
    EXPECT_EQ(bytesOf(h->Bytes()), want);
    EXPECT_EQ(bytesOf(h->Data()), want);
    EXPECT_EQ(h->String(), std::string(want.begin(), want.end()));
    // Equal addresses show that the writable and read-only accessors view the same memory, not
    // copies of it.
    EXPECT_EQ(static_cast<const void*>(h->MutableBytes().data()), h->Bytes().data());

    // Freeze returns an error value, so false means success.
    EXPECT_FALSE(h->Freeze());
    EXPECT_FALSE(h->Mutable());
    EXPECT_EQ(bytesOf(h->Bytes()), want);
    // Destroying inside the loop keeps the baseline + 1 check true for the next size. The handle
    // object outlives its buffer and then reports size 0 and an empty span.
    h->Destroy();
    EXPECT_EQ(h->Size(), 0);
    EXPECT_TRUE(h->MutableBytes().empty());
  }
}

// The child ends in one of three distinct ways: exit 1 if setup failed, exit 0 if the write
// succeeded, or SIGSEGV, the only outcome accepted.
TEST(LockedBufferDeathTest, WritingAFrozenHandleFaults) {
  const auto child = [] {
    auto [h, err] = NewLockedBuffer(32);
    if (err) _exit(1);
    h->MutableBytes()[0] = 1;  // still writable
    (void)h->Freeze();
    // volatile keeps the compiler from dropping a store whose result is never read.
    volatile std::uint8_t* p = h->MutableBytes().data();
    p[1] = 2;
    _exit(0);  // the write went through
  };
  EXPECT_EXIT(child(), testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(LockedBufferTest, FromRandomDrawsFreshBytes) {
  auto [a, errA] = NewLockedBufferFromRandom(64);
  auto [b, errB] = NewLockedBufferFromRandom(64);
  ASSERT_FALSE(errA) << errA.message();
  ASSERT_FALSE(errB) << errB.message();
  EXPECT_EQ(a->Size(), 64);
  EXPECT_TRUE(a->Mutable());
  // For 64 random bytes, being all zero or equal to another draw has a chance of 1 in 2^512, so
  // neither check fails by bad luck in practice.
  EXPECT_NE(bytesOf(a->Bytes()), Bytes(64, 0));
  EXPECT_NE(bytesOf(a->Bytes()), bytesOf(b->Bytes()));
  EXPECT_EQ(core::buffers->size(), baseline + 2);
  a->Destroy();
  b->Destroy();
}

// --- NewLockedBufferFromReader --------------------------------------------------------------

TEST_F(LockedBufferTest, ReaderTakesExactlySizeBytes) {
  Pipe p;
  // 40 bytes are sent and 32 asked for, so the last 8 must remain in the pipe for whoever reads
  // next.
  const Bytes sent = pattern(40, 3);
  writeAll(p.fd[1], sent);
  auto [h, err] = NewLockedBufferFromReader(p.fd[0], 32);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(bytesOf(h->Bytes()), Bytes(sent.begin(), sent.begin() + 32));
  EXPECT_TRUE(h->Mutable());
  EXPECT_EQ(pending(p.fd[0]), 8) << "read past the size asked for";
  h->Destroy();
}

TEST_F(LockedBufferTest, ReaderReadsAFile) {
  char path[] = "/tmp/orvane-reader-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Unlinking at once removes the name while the open descriptor keeps the file usable, so no file
  // is left behind however the test ends.
  unlink(path);
  const Bytes sent = pattern(5000, 9);
  writeAll(fd, sent);
  // Writing left the offset at the end of the file; without the rewind the reader would meet end
  // of input at once.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);

  auto [h, err] = NewLockedBufferFromReader(fd, 5000);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(bytesOf(h->Bytes()), sent);
  h->Destroy();

  // Starting at offset 1000 leaves 4000 of the 5000 bytes, the figure the error message must
  // report.
  ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
  auto [shortH, shortErr] = NewLockedBufferFromReader(fd, 5000);
  EXPECT_EQ(shortH, nullptr);
  EXPECT_EQ(shortErr.message(), "<orvane> input ended after 4000 of 5000 bytes");
  EXPECT_EQ(core::buffers->size(), baseline);
  close(fd);
}

// The rest of the bytes arrives only after the reader has taken the first part: the short read
// must be followed by another.
TEST_F(LockedBufferTest, ReaderRetriesShortReads) {
  Pipe p;
  const Bytes sent = pattern(32, 5);
  writeAll(p.fd[1], Bytes(sent.begin(), sent.begin() + 10));
  // Written by the reader thread and read here only after join, which orders the two accesses
  // without a lock.
  Result<std::shared_ptr<LockedBuffer>> got{nullptr, {}};
  ReaderThread reader(p, [&] { got = NewLockedBufferFromReader(p.fd[0], 32); });
  // The pipe becomes empty only once the reader has taken the first 10 bytes, so the other 22 must
  // come from a later read.
  ASSERT_TRUE(test::Eventually([&] { return pending(p.fd[0]) == 0; }));
  writeAll(p.fd[1], Bytes(sent.begin() + 10, sent.end()));
  reader.join();
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(bytesOf(got.value->Bytes()), sent);
  got.value->Destroy();
}

// Signal handlers receive no user context, so the counter lives at namespace scope. The handler
// does nothing but this atomic increment, and the test uses the count to know that a signal was
// handled.
std::atomic<int> interruptions{0};
void onInterrupt(int) { interruptions.fetch_add(1); }

// A signal without SA_RESTART makes the blocked read fail with EINTR; the reader reads again.
TEST_F(LockedBufferTest, ReaderRetriesInterruptedReads) {
  struct sigaction sa = {};
  struct sigaction old = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  // Declared before the pipe and the reader, so it is destroyed after the thread has been joined.
  // Restoring sooner could let a late SIGUSR1 meet its default action, which ends the process.
  struct Restore {
    ~Restore() { sigaction(SIGUSR1, &old, nullptr); }
    struct sigaction& old;
  } restore{old};

  Pipe p;
  std::atomic<pid_t> tid{0};
  Result<std::shared_ptr<LockedBuffer>> got{nullptr, {}};
  ReaderThread reader(p, [&] {
    // Stored before the read begins, because the test needs the kernel's thread id both to watch
    // the thread's system call and to signal it.
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    got = NewLockedBufferFromReader(p.fd[0], 16);
  });
  ASSERT_TRUE(test::Eventually([&] { return tid.load() != 0; }));
  interruptions.store(0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A signal sent before the thread is inside read would run the handler without interrupting
    // anything, so each round waits for the call first.
    ASSERT_TRUE(test::Eventually([&] { return test::TaskSyscall(tid.load()) == SYS_read; }));
    // tgkill names the thread; a signal sent to the whole process could be handled by another
    // thread and leave the read undisturbed.
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1), 0);
    ASSERT_TRUE(test::Eventually([&] { return interruptions.load() == i + 1; }));
  }
  // Data is sent only after all three interruptions, so the pipe was empty during each of them and
  // no read could return early with bytes.
  const Bytes sent = pattern(16, 11);
  writeAll(p.fd[1], sent);
  reader.join();
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(bytesOf(got.value->Bytes()), sent);
  got.value->Destroy();
}

// A non-blocking descriptor with nothing in it yet is waited on, not failed with EAGAIN.
TEST_F(LockedBufferTest, ReaderWaitsOnANonBlockingDescriptor) {
  Pipe p(O_NONBLOCK);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  Result<std::shared_ptr<LockedBuffer>> got{nullptr, {}};
  ReaderThread reader(p, [&] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    got = NewLockedBufferFromReader(p.fd[0], 24);
    done.store(true);
  });
  ASSERT_TRUE(test::Eventually([&] {
    // Stops waiting if the reader has already returned, so that a wrong early error is reported by
    // its message further down. Until the thread id is known, it answers false.
    if (done.load() || tid.load() == 0) return done.load();
    const long call = test::TaskSyscall(tid.load());
    // The C library may use either system call to wait, so both count.
    return call == SYS_poll || call == SYS_ppoll;
  }));
  const Bytes sent = pattern(24, 17);
  // The reader may wake with only 8 of its 24 bytes and then has to wait again for the other 16.
  writeAll(p.fd[1], Bytes(sent.begin(), sent.begin() + 8));
  writeAll(p.fd[1], Bytes(sent.begin() + 8, sent.end()));
  reader.join();
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(bytesOf(got.value->Bytes()), sent);
  got.value->Destroy();
}

// Input that ends early, and descriptors that cannot be read, give an error value and leave no
// buffer behind: the partly filled one is destroyed before the call returns.
TEST_F(LockedBufferTest, ReaderErrorsLeaveNoBuffer) {
  struct Case {
    const char* name;
    std::function<int(Pipe&)> prepare;  // the descriptor to read
    std::string message;                // %d: the descriptor
  };
  const Case cases[] = {
      {"end of input after a partial read",
       [](Pipe& p) {
         writeAll(p.fd[1], pattern(5, 1));
         p.closeWrite();
         return p.fd[0];
       },
       "<orvane> input ended after 5 of 32 bytes"},
      {"end of input at once",
       [](Pipe& p) {
         p.closeWrite();
         return p.fd[0];
       },
       "<orvane> input ended after 0 of 32 bytes"},
      {"closed descriptor",
       [](Pipe& p) {
         // The number is saved first because closeRead replaces it with -1.
         const int fd = p.fd[0];
         p.closeRead();
         return fd;
       },
       "<pagelet> could not read from descriptor %d [Err: bad file descriptor]"},
      {"write-only descriptor (a pipe's write end)", [](Pipe& p) { return p.fd[1]; },
       "<pagelet> could not read from descriptor %d [Err: bad file descriptor]"},
      {"negative descriptor", [](Pipe&) { return -1; },
       "<pagelet> could not read from descriptor -1 [Err: bad file descriptor]"},
      {"directory", [](Pipe&) { return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
       "<pagelet> could not read from descriptor %d [Err: is a directory]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pipe, since the preparations close ends or leave bytes behind.
    Pipe p;
    const int fd = c.prepare(p);
    auto [h, err] = NewLockedBufferFromReader(fd, 32);
    EXPECT_EQ(h, nullptr);
    std::string want = c.message;
    // Descriptor numbers are known only at run time: with descriptor 7, "descriptor %d" becomes
    // "descriptor 7". Messages without the marker are compared as they stand.
    if (const auto at = want.find("%d"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(fd));
    }
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(core::buffers->size(), baseline);
    // Only the directory was opened outside the Pipe, so only it has to be closed here.
    if (std::string(c.name) == "directory") close(fd);
  }

  // A write-only file as well.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  auto [h, err] = NewLockedBufferFromReader(devNull, 32);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err.message(), "<pagelet> could not read from descriptor " + std::to_string(devNull) +
                               " [Err: bad file descriptor]");
  EXPECT_EQ(core::buffers->size(), baseline);
  close(devNull);
}

// --- Seal ----------------------------------------------------------------------------------

TEST_F(LockedBufferTest, SealDestroysTheBufferAndTheEnclaveOpensToTheSameBytes) {
  struct Case {
    const char* name;
    bool freeze;
  };
  for (const Case c : {Case{"writable", false}, Case{"frozen", true}}) {
    SCOPED_TRACE(c.name);
    auto [h, err] = NewLockedBuffer(48);
    ASSERT_FALSE(err);
    const Bytes want = pattern(48, 21);
    std::copy(want.begin(), want.end(), h->MutableBytes().begin());
    if (c.freeze) {
      ASSERT_FALSE(h->Freeze());
    }
    // Keeps the underlying buffer reachable after sealing, so the test can check that the buffer
    // itself is dead and not merely that the handle has let go of it.
    const std::shared_ptr<core::Buffer> b = HandleAccess::buffer(*h);

    auto [e, sealErr] = h->Seal();
    ASSERT_FALSE(sealErr) << sealErr.message();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Size(), 48);
    EXPECT_FALSE(h->Alive());
    EXPECT_FALSE(b->Alive());
    EXPECT_EQ(h->Size(), 0);
    // A sealed enclave keeps no buffer registered; Open below registers a new one, which must be
    // destroyed before the next case.
    EXPECT_EQ(core::buffers->size(), baseline);

    auto [opened, openErr] = e->Open();
    ASSERT_FALSE(openErr) << openErr.message();
    EXPECT_EQ(bytesOf(opened->Bytes()), want);
    opened->Destroy();
  }
}

// A handle from `Open` is frozen from the start: sealing it again gives the same secret.
TEST_F(LockedBufferTest, SealOfAnOpenedHandle) {
  Bytes src = pattern(32, 31);
  // Copied first, because NewEnclave wipes its source.
  const Bytes want = src;
  std::shared_ptr<Enclave> first = NewEnclave(src);
  ASSERT_NE(first, nullptr);
  auto [h, err] = first->Open();
  ASSERT_FALSE(err);
  auto [second, sealErr] = h->Seal();
  ASSERT_FALSE(sealErr) << sealErr.message();
  EXPECT_FALSE(h->Alive());
  auto [again, againErr] = second->Open();
  ASSERT_FALSE(againErr);
  EXPECT_EQ(bytesOf(again->Bytes()), want);
  again->Destroy();
}

// A handle expires in two ways, by Destroy and by an earlier Seal, and sealing must then give the
// same error and a null enclave.
TEST_F(LockedBufferTest, SealOfADestroyedHandleGivesErrBufferExpired) {
  auto [h, err] = NewLockedBuffer(16);
  ASSERT_FALSE(err);
  h->Destroy();
  auto [e, sealErr] = h->Seal();
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(sealErr, core::ErrBufferExpired);

  auto [g, gErr] = NewLockedBuffer(16);
  ASSERT_FALSE(gErr);
  auto [once, onceErr] = g->Seal();
  ASSERT_FALSE(onceErr);
  auto [twice, twiceErr] = g->Seal();
  EXPECT_EQ(twice, nullptr);
  EXPECT_EQ(twiceErr, core::ErrBufferExpired);
}

// From a pipe to an enclave and back, without the secret in ordinary memory on the way in.
TEST_F(LockedBufferTest, ReaderThenSeal) {
  Pipe p;
  const Bytes sent = pattern(32, 41);
  writeAll(p.fd[1], sent);
  auto [h, err] = NewLockedBufferFromReader(p.fd[0], 32);
  ASSERT_FALSE(err);
  // Seal destroys the reader's buffer, so only the handle opened later needs an explicit Destroy.
  auto [e, sealErr] = h->Seal();
  ASSERT_FALSE(sealErr);
  auto [opened, openErr] = e->Open();
  ASSERT_FALSE(openErr);
  EXPECT_EQ(bytesOf(opened->Bytes()), sent);
  opened->Destroy();
}

// --- NewEnclave's parameter ------------------------------------------------------------------

TEST_F(LockedBufferTest, NewEnclaveTakesRegionsSpansAndRanges) {
  // None of these 20 bytes is zero: they run 51, 64 and so on up to 246, then wrap to 3. An
  // all-zero source afterwards therefore proves that every byte was wiped.
  const Bytes want = pattern(20, 51);
  Bytes vec = want;
  std::array<std::uint8_t, 20> arr{};
  std::copy(want.begin(), want.end(), arr.begin());
  std::uint8_t raw[20];
  std::copy(want.begin(), want.end(), raw);
  // Each call needs a source of its own: with a shared one, the first call would wipe it and the
  // next would seal zeros.
  Bytes forSpan = want;
  Bytes forPair = want;
  Bytes forRegion = want;

  const std::shared_ptr<Enclave> enclaves[] = {
      NewEnclave(vec),
      NewEnclave(arr),
      NewEnclave(raw),
      NewEnclave(std::span<std::uint8_t>(forSpan)),
      NewEnclave({forPair.data(), forPair.size()}),
      NewEnclave(Region(forRegion.data(), forRegion.size())),
  };
  for (const Bytes* wiped : {&vec, &forSpan, &forPair, &forRegion}) {
    EXPECT_EQ(*wiped, Bytes(20, 0));
  }
  EXPECT_TRUE(std::all_of(arr.begin(), arr.end(), [](std::uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(std::begin(raw), std::end(raw), [](std::uint8_t v) { return v == 0; }));
  for (std::size_t i = 0; i < std::size(enclaves); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(enclaves[i], nullptr);
    auto [h, err] = enclaves[i]->Open();
    ASSERT_FALSE(err);
    EXPECT_EQ(bytesOf(h->Bytes()), want);
    h->Destroy();
  }

  // A writable handle's bytes seal straight from guarded memory.
  auto [h, err] = NewLockedBufferFromRandom(16);
  ASSERT_FALSE(err);
  // Taken before sealing, since the handle's bytes are about to be wiped in place.
  const Bytes drawn = bytesOf(h->Bytes());
  std::shared_ptr<Enclave> fromHandle = NewEnclave(h->MutableBytes());
  // Unlike Seal, NewEnclave clears the bytes but leaves the handle alive at its full 16 bytes, so
  // it still has to be destroyed.
  EXPECT_EQ(bytesOf(h->Bytes()), Bytes(16, 0));
  h->Destroy();
  auto [opened, openErr] = fromHandle->Open();
  ASSERT_FALSE(openErr);
  EXPECT_EQ(bytesOf(opened->Bytes()), drawn);
  opened->Destroy();
}

}  // namespace
}  // namespace orvane
