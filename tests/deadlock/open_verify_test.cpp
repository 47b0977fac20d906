// `openVerify` and `immediateOpen`: equal plaintexts, the mismatch line, failed opens, and the end
// of the run before the open's result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/exit.hpp"
#include "core/registry.hpp"
#include "orvane/enclave.hpp"
#include "orvane_runtime/context.hpp"
#include "poc.hpp"
#include "support/wait.hpp"

namespace deadlock {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<const orvane::Enclave> seal(Bytes plain) {
  auto e = orvane::NewEnclave(orvane::base::Region(plain.data(), plain.size()));
  EXPECT_NE(e, nullptr);
  return e;
}

Secret secret(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

std::size_t liveBuffers() { return orvane::core::buffers->size(); }

// Standard output (fd 1) goes to a memory file for the capture's lifetime. Keep assertions
// outside a capture: gtest reports failures on standard output too.
class StdoutCapture {
 public:
  StdoutCapture() : file_(memfd_create("stdout", 0)), saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(file_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    Restore();
    close(file_);
  }
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int file_;
  int saved_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenVerify, ComparesAndWritesTheMismatchLine) {
  struct Case {
    const char* name;
    Bytes plain;
    Bytes exp;
    const char* line;  // null: equal, nothing written
  } const kCases[] = {
      {"equal", Bytes(32, 7), Bytes(32, 7), nullptr},
      {"last byte differs", {1, 2, 3}, {1, 2, 4}, "[1 2 3] [1 2 4]\n"},
      {"first byte differs", {9, 2, 3}, {1, 2, 3}, "[9 2 3] [1 2 3]\n"},
      {"expected shorter", {1, 2, 3}, {1, 2}, "[1 2 3] [1 2]\n"},
      {"expected longer", {1, 2}, {1, 2, 0}, "[1 2] [1 2 0]\n"},
      {"expected empty", {0, 255, 10}, {}, "[0 255 10] []\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto lock = seal(c.plain);
    const std::size_t before = liveBuffers();
    StdoutCapture out;
    const orvane::base::Error err = openVerify(*lock, c.exp);
    out.Restore();
    EXPECT_EQ(liveBuffers(), before) << "the opened buffer must be destroyed";
    if (c.line == nullptr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(out.Text(), "");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), kVerifyFail);
      EXPECT_EQ(out.Text(), c.line);
    }
  }
}

TEST(OpenVerify, EachMismatchIsANewError) {
  auto lock = seal({1});
  const Bytes exp = {2};
  StdoutCapture out;
  const orvane::base::Error a = openVerify(*lock, exp);
  const orvane::base::Error b = openVerify(*lock, exp);
  out.Restore();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(a == b);
}

// A purge renews the key, so an enclave sealed before it no longer authenticates.
TEST(OpenVerify, AFailedOpenIsReturnedUnchanged) {
  auto lock = seal(Bytes(32, 1));
  orvane::core::Purge();
  const std::size_t before = liveBuffers();
  StdoutCapture out;
  const orvane::base::Error err = openVerify(*lock, Bytes(32, 1));
  out.Restore();
  EXPECT_TRUE(err == orvane::ErrDecryptionFailed);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(liveBuffers(), before);
}

TEST(ImmediateOpen, AnEqualResultReturnsSilently) {
  auto [ctx, cancel] = orvane::runtime::WithTimeout(std::chrono::hours(1));
  const Bytes plain(32, 42);
  auto lock = seal(plain);
  StdoutCapture out;
  for (int i = 0; i < 20; ++i) immediateOpen(ctx, lock, secret(plain));
  out.Restore();
  EXPECT_EQ(out.Text(), "");
}

// The result arrives before the end of the run: a mismatch or a failed open ends the process from
// the calling thread, and only a mismatch writes a line. The child writes its standard output to
// a file that the parent reads afterwards.
class ImmediateOpenDeathTest : public testing::Test {
 protected:
  // The child of a death test runs SetUp again in a new process: it finds the parent's path in
  // the environment.
  void SetUp() override {
    static constexpr char kVar[] = "DEADLOCK_TEST_STDOUT";
    if (const char* inherited = std::getenv(kVar)) {
      path_ = inherited;
      return;
    }
    path_ = testing::TempDir() + "immediate_open_" + std::to_string(getpid()) + ".out";
    setenv(kVar, path_.c_str(), 1);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void redirectStdout() const {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  std::string path_;
};

TEST_F(ImmediateOpenDeathTest, AMismatchEndsTheProcess) {
  auto [ctx, cancel] = orvane::runtime::WithTimeout(std::chrono::hours(1));
  auto lock = seal({1, 2, 3});
  EXPECT_EXIT(
      {
        redirectStdout();
        immediateOpen(ctx, lock, secret({1, 2, 4}));
      },
      testing::ExitedWithCode(2),
      "^orvane: fatal error \\[thread [0-9]+ \"[^\"]*\"\\]: open verify fail\n$");
  EXPECT_EQ(readFile(path_), "[1 2 3] [1 2 4]\n");
}

TEST_F(ImmediateOpenDeathTest, AFailedOpenEndsTheProcessWithItsMessage) {
  auto [ctx, cancel] = orvane::runtime::WithTimeout(std::chrono::hours(1));
  auto lock = seal(Bytes(32, 5));
  EXPECT_EXIT(
      {
        redirectStdout();
        orvane::core::Purge();
        immediateOpen(ctx, lock, secret(Bytes(32, 5)));
      },
      testing::ExitedWithCode(2),
      "^orvane: fatal error \\[thread [0-9]+ \"[^\"]*\"\\]: <orvane::core::ErrDecryptionFailed> "
      "decryption failed\n$");
  EXPECT_EQ(readFile(path_), "");
}

// The run ends while the open is blocked (the test holds the key coffer's lock, which every open
// needs): exactly one timeout line. Once the open can go on, the left-behind open task finds the
// mismatch, writes its line after the timeout line and destroys its buffer, and the process goes
// on.
TEST(ImmediateOpen, TheEndOfTheRunBeforeTheResultWritesOneTimeoutLine) {
  auto lock = seal({1, 2, 3});
  const std::size_t before = liveBuffers();
  auto [ctx, cancel] = orvane::runtime::WithTimeout(std::chrono::hours(1));
  cancel();
  std::string afterTimeout, all;
  bool lateSeen = false;
  {
    StdoutCapture out;
    orvane::core::key->lock().Lock();
    immediateOpen(ctx, lock, secret({1, 2, 4}));
    afterTimeout = out.Text();
    orvane::core::key->lock().Unlock();
    const std::string want = std::string(kTimeoutLine) + "[1 2 3] [1 2 4]\n";
    lateSeen = orvane::test::Eventually(
        [&] { return out.Text() == want && liveBuffers() == before; }, 20s);
    all = out.Text();
    out.Restore();
  }
  EXPECT_EQ(afterTimeout, "### timeout \n");
  EXPECT_EQ(afterTimeout.size(), 13u);
  EXPECT_TRUE(lateSeen) << "the left-behind open did not finish as expected: wrote \"" << all
                        << "\", " << liveBuffers() - before << " buffers left";
}

}  // namespace
}  // namespace deadlock
