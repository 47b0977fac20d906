// key_file: a large key file kept sealed, with random access to the keys in it.
//
//   key_file FILE INDEX...
//
// FILE (or "-" for standard input) is a keyring of 32-byte keys, megabytes of them. It is read
// into a sealed stream one chunk at a time, so the whole file is never in memory in the clear;
// then each INDEX is served by opening only the chunk that holds key INDEX. The example prints
// each key in hex, one a line, straight from guarded memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <orvane/encoding.hpp>
#include <orvane/stream.hpp>
#include <string>

namespace {

constexpr std::int64_t kKeySize = 32;
constexpr std::int64_t kMaxFile = 256 << 20;

int fail(const char* what, const orvane::Error& err) {
  std::fprintf(stderr, "key_file: %s: %.*s\n", what, static_cast<int>(err.message().size()),
               err.message().data());
  return 1;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: key_file FILE INDEX...\n");
    return 2;
  }
  const bool useStdin = std::strcmp(argv[1], "-") == 0;
  const int fd = useStdin ? 0 : open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("key_file: open");
    return 1;
  }
  auto [keys, err] = orvane::NewSealedStreamFromReader(fd, kMaxFile);
  if (!useStdin) close(fd);
  if (err) return fail("reading the key file", err);
  const std::int64_t count = keys->Size() / kKeySize;
  std::fprintf(stderr, "key_file: %lld keys sealed in %lld-byte chunks\n",
               static_cast<long long>(count), static_cast<long long>(keys->ChunkSize()));

  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    const long long index = std::strtoll(argv[i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || index < 0 || index >= count) {
      std::fprintf(stderr, "key_file: no key %s (the file holds %lld)\n", argv[i],
                   static_cast<long long>(count));
      return 1;
    }
    // Only this key's chunk is opened; the key and its hex live in guarded memory, each destroyed
    // at the end of the scope.
    auto [key, readErr] = keys->Read(index * kKeySize, kKeySize);
    if (readErr) return fail("reading a key", readErr);
    orvane::ScopedBuffer k(key);
    auto [hex, hexErr] = orvane::HexEncode(*k);
    if (hexErr) return fail("encoding a key", hexErr);
    orvane::ScopedBuffer h(hex);
    if (!writeAll(1, h->String().data(), h->String().size()) || !writeAll(1, "\n", 1)) return 1;
  }
  return 0;
}
