// The example programs, run as a user would run them, with scripted input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::Finished;

// `TempDir` is a fresh directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvane-examples-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Finished run(const std::vector<std::string>& argv) {
  auto child = Child::Start(argv);
  EXPECT_TRUE(child.has_value()) << argv[0];
  if (!child) return {};
  Finished f = child->Finish(120s);
  EXPECT_FALSE(f.timedOut) << argv[0];
  return f;
}

int exitStatus(const Finished& f) { return WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1; }

// A 6 MiB keyring: each key asked for is printed, the keys at chunk edges among them.
TEST(ExamplesTest, KeyFileServesAnyKey) {
  TempDir dir;
  std::string ring(6 << 20, '\0');
  std::mt19937_64 rng(7);
  for (char& c : ring) c = static_cast<char>(rng());
  writeFile(dir.file("keys"), ring);
  const std::vector<long> indices = {0, 1, 2047, 2048, 100000, 196607, 5};
  std::vector<std::string> argv = {ORVANE_KEY_FILE, dir.file("keys")};
  std::string want;
  for (long i : indices) {
    argv.push_back(std::to_string(i));
    want += hex(ring.substr(static_cast<std::size_t>(i) * 32, 32)) + "\n";
  }
  const Finished f = run(argv);
  EXPECT_EQ(exitStatus(f), 0) << f.err;
  EXPECT_EQ(f.out, want);
  EXPECT_EQ(f.err, "key_file: 196608 keys sealed in 65536-byte chunks\n");
}

TEST(ExamplesTest, KeyFileRefusesWhatIsNotThere) {
  TempDir dir;
  writeFile(dir.file("keys"), std::string(64, 'k'));
  Finished f = run({ORVANE_KEY_FILE, dir.file("keys"), "2"});
  EXPECT_EQ(exitStatus(f), 1);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("key_file: no key 2 (the file holds 2)"), std::string::npos) << f.err;

  writeFile(dir.file("empty"), "");
  f = run({ORVANE_KEY_FILE, dir.file("empty"), "0"});
  EXPECT_EQ(exitStatus(f), 1);
  EXPECT_EQ(f.err,
            "key_file: reading the key file: <orvane::ErrStreamEmpty> the input holds no bytes to "
            "seal\n");
}

#ifdef ORVANE_TOKEN_SERVICE
// Eight workers, ten requests each; every helper gets exactly the header with the token, on its
// standard input. The token file ends with a newline, which is not part of the token.
TEST(ExamplesTest, TokenServiceHandsTheTokenToHelpers) {
  TempDir dir;
  const std::string token = "tok_3f9c2a7b81d04e6a95c1";
  writeFile(dir.file("token"), token + "\n");
  writeFile(dir.file("expected"), "Authorization: Bearer " + token + "\n");
  writeFile(dir.file("other"), "Authorization: Bearer " + token + "x\n");
  Finished f =
      run({ORVANE_TOKEN_SERVICE, dir.file("token"), "cmp", "-s", "-", dir.file("expected")});
  EXPECT_EQ(exitStatus(f), 0) << f.err;
  EXPECT_EQ(f.out, "token_service: 80 requests served, 0 failed\n");

  // The control: a helper that expects another token fails every request.
  f = run({ORVANE_TOKEN_SERVICE, dir.file("token"), "cmp", "-s", "-", dir.file("other")});
  EXPECT_EQ(exitStatus(f), 1);
  EXPECT_EQ(f.out, "token_service: 0 requests served, 80 failed\n");

  writeFile(dir.file("empty"), "\n");
  f = run({ORVANE_TOKEN_SERVICE, dir.file("empty"), "true"});
  EXPECT_EQ(exitStatus(f), 1);
  EXPECT_EQ(f.err, "token_service: <orvane::ErrInputEmpty> input is empty\n");
}
#endif

#ifdef ORVANE_PASSPHRASE
// `readUntil` reads the terminal's output into `seen` until it holds `want`, or until the other
// side closes (EIO) or the deadline passes; true when `want` was seen.
bool readUntil(int master, std::string& seen, const std::string& want,
               std::chrono::steady_clock::time_point deadline) {
  while (seen.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return seen.find(want) != std::string::npos;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The passphrase is typed on a real pseudo-terminal: the prompt comes, echo is off while it is
// typed (the terminal shows nothing of it), and the key derived from it is the one libsodium
// derives from the same passphrase and salt.
TEST(ExamplesTest, PassphraseIsReadFromTheTerminalAndDerived) {
  const std::string salt = "000102030405060708090a0b0c0d0e0f";
  const std::string pass = "correct horse battery staple";
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(ORVANE_PASSPHRASE, ORVANE_PASSPHRASE, salt.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::string seen;
  ASSERT_TRUE(readUntil(master, seen, "Passphrase: ", deadline)) << seen;
  termios t{};
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_EQ(t.c_lflag & ECHO, 0u) << "echo is on while the passphrase is typed";
  EXPECT_NE(t.c_lflag & ICANON, 0u) << "the terminal edits the line";
  const std::string typed = pass + "\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_TRUE(readUntil(master, seen, "key fingerprint: ", deadline)) << seen;
  (void)readUntil(master, seen, "\n\n\n", deadline);  // to the end of its output
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << seen;

  unsigned char saltBytes[crypto_pwhash_SALTBYTES];
  ASSERT_EQ(sodium_hex2bin(saltBytes, sizeof saltBytes, salt.data(), salt.size(), nullptr, nullptr,
                           nullptr),
            0);
  unsigned char key[32], print[16];
  ASSERT_EQ(crypto_pwhash(key, sizeof key, pass.data(), pass.size(), saltBytes,
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                          crypto_pwhash_ALG_DEFAULT),
            0);
  crypto_generichash(print, sizeof print, key, sizeof key, nullptr, 0);
  char hexPrint[33];
  sodium_bin2hex(hexPrint, sizeof hexPrint, print, sizeof print);
  EXPECT_NE(seen.find(std::string("key fingerprint: ") + hexPrint), std::string::npos) << seen;
  EXPECT_EQ(seen.find("correct horse"), std::string::npos) << "the passphrase was echoed";
}
#endif

}  // namespace
}  // namespace orvane
