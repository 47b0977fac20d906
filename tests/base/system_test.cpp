// The base's system helpers that the task tests do not cover: writing everything to a descriptor
// through interruptions and partial writes.
#include "base/system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace orvane::base {
namespace {

void onUsr1(int) {}

// A writer interrupted again and again while a slow reader drains the pipe: write(2) returns
// short counts and EINTR, and every byte must still arrive once, in order.
TEST(WriteAll, ResumesAfterInterruptionsAndPartialWrites) {
  struct sigaction sa = {};
  sa.sa_handler = onUsr1;  // no SA_RESTART: interrupted writes return early
  sigemptyset(&sa.sa_mask);
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string text(4 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);

  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    ok = WriteAll(fds[1], text);
    done = true;
    close(fds[1]);
  });
  std::string got;
  char chunk[1024];
  for (;;) {
    (void)pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n == 0) break;
    ASSERT_GT(n, 0);
    got.append(chunk, static_cast<std::size_t>(n));
  }
  writer.join();
  close(fds[0]);
  ASSERT_EQ(sigaction(SIGUSR1, &old, nullptr), 0);
  EXPECT_TRUE(ok);
  ASSERT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "bytes lost, repeated or out of order";
}

TEST(WriteAll, SaysWhenAWriteFails) {
  EXPECT_FALSE(WriteAll(-1, "x"));  // EBADF
  EXPECT_TRUE(WriteAll(-1, ""));    // nothing to write, no call made
}

}  // namespace
}  // namespace orvane::base
