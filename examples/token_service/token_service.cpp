// token_service: a service that holds an API token and hands it to helper processes.
//
//   token_service TOKEN-FILE HELPER [ARG...]
//
// The token is read from TOKEN-FILE ("-" for standard input; a pipe, or a systemd credentials
// file such as $CREDENTIALS_DIRECTORY/token) up to its end, without its trailing newline,
// straight into guarded memory, and sealed. Eight worker threads then serve requests: each opens
// the token for that one use, starts HELPER with a pipe as its standard input and writes
// "Authorization: Bearer TOKEN" down it from guarded memory, then destroys its copy. The helper
// (curl --config -, say) sees the token on its input only, never in its arguments or its
// environment. The service prints how many requests it served and how many helpers failed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <orvane/enclave.hpp>
#include <orvane/reader.hpp>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kWorkers = 8;
constexpr int kRequestsEach = 10;
constexpr std::int64_t kMaxToken = 4096;

bool writeAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// `Request` starts the helper and writes the header down its standard input; true when the
// helper took it and ended with status 0.
bool Request(char** helper, std::span<const std::uint8_t> token) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, helper[0], &actions, nullptr, helper, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  bool sent = false;
  if (rc == 0) {
    constexpr std::string_view kHeader = "Authorization: Bearer ";
    sent = writeAll(in[1], kHeader.data(), kHeader.size()) &&
           writeAll(in[1], token.data(), token.size()) && writeAll(in[1], "\n", 1);
  }
  close(in[1]);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: token_service TOKEN-FILE HELPER [ARG...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a helper that ends without reading is a failed request
  const bool useStdin = std::strcmp(argv[1], "-") == 0;
  const int fd = useStdin ? 0 : open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("token_service: open");
    return 1;
  }
  // To the end of input, a trailing newline dropped; the token exists only in guarded memory.
  auto [read, readErr] = orvane::NewLockedBufferFromReaderUpTo(fd, kMaxToken, {-1, true});
  if (!useStdin) close(fd);
  if (readErr) {
    std::fprintf(stderr, "token_service: %.*s\n", static_cast<int>(readErr.message().size()),
                 readErr.message().data());
    return 1;
  }
  auto [token, sealErr] = read->Seal();  // sealed at rest; `read` is destroyed
  if (sealErr) return 1;

  std::atomic<int> served{0}, failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&served, &failed, enclave = token, helper = argv + 2] {
      for (int i = 0; i < kRequestsEach; ++i) {
        // Open for this use only: the plaintext is destroyed when `With` returns.
        const orvane::Error err = enclave->With(
            [&](std::span<const std::uint8_t> t) { (Request(helper, t) ? served : failed)++; });
        if (err) failed++;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  std::printf("token_service: %d requests served, %d failed\n", served.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}
