// Secret memory: what the switch changes and what it keeps. The switch is for good, so every
// test that makes it runs in a death-test child (a fresh start-up of this binary) that starts in
// anonymous memory also where the test main switches every process first (support/start.hpp).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "orvane/enclave.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"
#include "support/start.hpp"

namespace orvane::test {
namespace {

using core::Buffer;
using fault::Call;
using testing::ExitedWithCode;

std::shared_ptr<Buffer> mustNew(std::int64_t size) {
  auto [b, err] = core::NewBuffer(size);
  ORVANE_CHILD_CHECK(!err && b != nullptr);
  return b;
}

// The errno of a one-byte read at `p` through /proc/PID/mem, or 0 when it read.
int readErrno(pid_t pid, const void* p) {
  const std::string path = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::uint8_t byte;
  const ssize_t n = pread(fd, &byte, 1, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(p)));
  const int err = n == 1 ? 0 : errno;
  close(fd);
  return err;
}

// The errno of a one-byte process_vm_readv at `p` of process `pid`, or 0 when it read.
int vmReadErrno(pid_t pid, const void* p) {
  std::uint8_t byte;
  iovec local{&byte, 1};
  iovec remote{const_cast<void*>(p), 1};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1 ? 0 : errno;
}

// The errno of a PTRACE_PEEKDATA at `p` of process `pid` (its main thread seized and stopped for
// the read), or 0 when it read; -1 when the thread could not be stopped.
int peekErrno(pid_t pid, const void* p) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return -1;
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 ||
      waitpid(pid, &status, __WALL) != pid) {
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return -1;
  }
  errno = 0;
  (void)ptrace(PTRACE_PEEKDATA, pid, const_cast<void*>(p), nullptr);
  const int err = errno;
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return err;
}

// How another process reads this one's memory, and what each gives for secret memory, as the
// README states it.
struct Reader {
  const char* name;
  int (*errnoAt)(pid_t, const void*);
  int secretErrno;
};
constexpr Reader kReaders[] = {
    {"/proc/PID/mem", readErrno, EIO},
    {"process_vm_readv", vmReadErrno, EFAULT},
    {"PTRACE_PEEKDATA", peekErrno, EIO},
};

// What smaps must show for a live buffer: inner pages locked and not dumped (secret memory
// shared, "rw-s", and locked by the kernel itself; anonymous pages locked by mlock, which the
// interposer sends to the kernel even under the sanitizers), both guard pages no-access, private
// and neither locked nor advised.
void checkPages(const Buffer& b) {
  const RangeMap in = MapRange(b.inner());
  const bool locked = true;
  const std::string perms = b.secret() ? "rw-s" : "rw-p";
  ORVANE_CHILD_CHECK(in.all([&](const Mapping& m) {
    return m.perms == perms && m.locked() == locked && m.dontDump() &&
           (m.path.rfind("/secretmem", 0) == 0) == b.secret();
  }));
  for (base::Region guard : {b.preguard(), b.postguard()}) {
    ORVANE_CHILD_CHECK(MapRange(guard).all(
        [](const Mapping& m) { return m.perms == "---p" && !m.locked() && !m.dontDump(); }));
  }
}

TEST(SecretMemory, ErrorValueHasItsMessage) {
  EXPECT_EQ(ErrSecretMemoryUnavailable.message(),
            "<orvane::core::ErrSecretMemoryUnavailable> the kernel provides no secret memory to "
            "this process");
  EXPECT_EQ(ErrSecretMemoryNoDescriptor.message(),
            "<orvane::core::ErrSecretMemoryNoDescriptor> no file descriptor is left to ask the "
            "kernel for secret memory");
}

// An anonymous buffer reads through /proc/self/mem, a secret one gives EIO, also for root; the
// layout is the same and both kinds show the kernel's locks, dump advice and guard pages.
TEST(SecretMemory, SecretBuffersCannotBeReadThroughProcAnonymousOnesCan) {
  const AnonymousStart anonymous;
  EXPECT_EXIT(
      {
        fault::Bound();
        ORVANE_CHILD_CHECK(!SecretMemoryActive());
        const long anonLocks = fault::Calls(Call::Mlock);
        auto anon = mustNew(48);
        ORVANE_CHILD_CHECK(!anon->secret() && fault::Calls(Call::Mlock) == anonLocks + 1);
        std::memset(anon->Data().data(), 0x3c, 48);
        ORVANE_CHILD_CHECK(readErrno(getpid(), anon->Data().data()) == 0);
        checkPages(*anon);
        ORVANE_CHILD_CHECK(!UseSecretMemory());
        ORVANE_CHILD_CHECK(SecretMemoryActive());
        const long locks = fault::Calls(Call::Mlock);
        auto secret = mustNew(48);
        ORVANE_CHILD_CHECK(secret->secret());
        ORVANE_CHILD_CHECK(fault::Calls(Call::Mlock) == locks);  // the kernel locks it itself
        std::memset(secret->Data().data(), 0x3c, 48);
        ORVANE_CHILD_CHECK(readErrno(getpid(), secret->Data().data()) == EIO);
        ORVANE_CHILD_CHECK(readErrno(getpid(), secret->canary().data()) == EIO);
        // The guard pages stay anonymous: readable through /proc, whatever their protection.
        ORVANE_CHILD_CHECK(readErrno(getpid(), secret->preguard().data()) == 0);
        ORVANE_CHILD_CHECK(readErrno(getpid(), secret->postguard().data()) == 0);
        ORVANE_CHILD_CHECK(secret->memory().size() ==
                           secret->inner().size() + 2 * static_cast<std::size_t>(core::pageSize));
        checkPages(*secret);
        ORVANE_CHILD_CHECK(secret->Freeze() == Error());
        ORVANE_CHILD_CHECK(
            MapRange(secret->inner()).all([](const Mapping& m) { return m.perms == "r--s"; }));
        anon->Destroy();
        secret->Destroy();
        ORVANE_CHILD_CHECK(!secret->Alive());
        _exit(0);
      },
      ExitedWithCode(0), "");
}

void switchChild() {
  fault::Bound();
  std::array<std::uint8_t, 24> plain;
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 24> copy = plain;
  auto sealed = NewEnclave(Region(copy.data(), copy.size()));
  ORVANE_CHILD_CHECK(sealed != nullptr);
  ORVANE_CHILD_CHECK(!SecretMemoryActive());
  const Buffer* oldLeft = core::key->left.get();
  ORVANE_CHILD_CHECK(!UseSecretMemory());
  ORVANE_CHILD_CHECK(!UseSecretMemory());  // a second call changes nothing
  ORVANE_CHILD_CHECK(SecretMemoryActive());
  ORVANE_CHILD_CHECK(core::key->left.get() != oldLeft);
  for (const auto* part : {&core::key->left, &core::key->right, &core::key->rand}) {
    ORVANE_CHILD_CHECK((*part)->secret() && (*part)->Alive());
    checkPages(**part);
  }
  auto [view, viewErr] = core::key->View();
  ORVANE_CHILD_CHECK(!viewErr && view->secret());

  const pid_t self = getpid();
  const void* parts[] = {core::key->left->Data().data(), core::key->right->Data().data(),
                         core::key->rand->Data().data(), view->Data().data()};
  const pid_t reader = fork();
  if (reader == 0) {
    // Another process: ordinary memory of the first reads, the key's pages do not, through any
    // of the interfaces, each with its own error.
    int status = 0;
    for (const Reader& r : kReaders) {
      const int plainErr = r.errnoAt(self, plain.data());
      if (plainErr != 0) {
        fault::WriteErr(std::string(r.name) + ": ordinary memory gave " + std::to_string(plainErr) +
                        "\n");
        status = 10;
      }
      for (const void* p : parts) {
        const int err = r.errnoAt(self, p);
        if (err != r.secretErrno) {
          fault::WriteErr(std::string(r.name) + ": secret memory gave " + std::to_string(err) +
                          "\n");
          status = 11;
        }
      }
    }
    _exit(status);
  }
  int status = -1;
  ORVANE_CHILD_CHECK(waitpid(reader, &status, 0) == reader);
  ORVANE_CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  view->Destroy();

  auto [opened, err] = sealed->Open();
  ORVANE_CHILD_CHECK(!err && opened != nullptr);
  ORVANE_CHILD_CHECK(
      std::equal(plain.begin(), plain.end(), opened->Bytes().begin(), opened->Bytes().end()));
  opened->Destroy();
  _exit(0);
}

// After the switch the coffer's parts are secret buffers of their own: a second process (this
// test runs as root) reads ordinary memory of this one but not a byte of the parts; key views are
// secret too, and the key itself is unchanged, so what was sealed before still opens.
TEST(SecretMemory, SwitchMovesTheKeysPartsOutOfReachAndKeepsTheKey) {
  const AnonymousStart anonymous;
  EXPECT_EXIT(switchChild(), ExitedWithCode(0), "");
}

void unavailableChild() {
  fault::Bound();
  const Buffer* parts[] = {core::key->left.get(), core::key->right.get(), core::key->rand.get()};
  fault::FailFrom(Call::MemfdSecret, 1, ENOSYS);
  const Error err = UseSecretMemory();
  ORVANE_CHILD_CHECK(err == ErrSecretMemoryUnavailable);
  ORVANE_CHILD_CHECK(!SecretMemoryActive());
  ORVANE_CHILD_CHECK(core::key->left.get() == parts[0] && core::key->right.get() == parts[1] &&
                     core::key->rand.get() == parts[2]);
  auto b = mustNew(16);
  ORVANE_CHILD_CHECK(!b->secret());
  b->Destroy();
  ORVANE_CHILD_CHECK(fault::Calls(Call::MemfdSecret) == 1);
  _exit(0);
}

// A kernel without memfd_secret: the switch reports so and nothing changes.
TEST(SecretMemory, WithoutTheCallTheSwitchFailsAndChangesNothing) {
  const AnonymousStart anonymous;
  EXPECT_EXIT(unavailableChild(), ExitedWithCode(0), "");
}

// The switch tells a kernel without secret memory from a process or system out of descriptors,
// which a later call may get past: each refusal of the probe changes nothing.
void refusedProbeChild(int refusal, const Error& want) {
  fault::Bound();
  fault::FailNth(Call::MemfdSecret, 1, refusal);
  ORVANE_CHILD_CHECK(UseSecretMemory() == want);
  ORVANE_CHILD_CHECK(!SecretMemoryActive());
  auto b = mustNew(16);
  ORVANE_CHILD_CHECK(!b->secret());
  b->Destroy();
  _exit(0);
}

TEST(SecretMemory, TheSwitchTellsADescriptorShortageFromAKernelWithoutTheCall) {
  const AnonymousStart anonymous;
  const struct {
    const char* name;
    int refusal;
    const Error& want;
  } cases[] = {
      {"no such call", ENOSYS, ErrSecretMemoryUnavailable},
      {"refused to this process", EPERM, ErrSecretMemoryUnavailable},
      {"the process's descriptor limit", EMFILE, ErrSecretMemoryNoDescriptor},
      {"the system's descriptor limit", ENFILE, ErrSecretMemoryNoDescriptor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(refusedProbeChild(c.refusal, c.want), ExitedWithCode(0), "");
  }
}

// The same at a real descriptor limit: every descriptor taken, the switch reports the shortage
// (on a kernel with secret memory) and succeeds once one is free again.
void descriptorLimitChild() {
  fault::Bound();
  const rlimit few{64, 64};
  ORVANE_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &few) == 0);
  const int probe = static_cast<int>(syscall(SYS_memfd_secret, 0));
  const bool kernelHasIt = probe >= 0;
  if (kernelHasIt) close(probe);
  std::vector<int> taken;
  for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) taken.push_back(fd);
  ORVANE_CHILD_CHECK(errno == EMFILE && !taken.empty());
  ORVANE_CHILD_CHECK(UseSecretMemory() ==
                     (kernelHasIt ? ErrSecretMemoryNoDescriptor : ErrSecretMemoryUnavailable));
  ORVANE_CHILD_CHECK(!SecretMemoryActive());
  close(taken.back());
  ORVANE_CHILD_CHECK(UseSecretMemory() == (kernelHasIt ? Error() : ErrSecretMemoryUnavailable));
  ORVANE_CHILD_CHECK(SecretMemoryActive() == kernelHasIt);
  _exit(0);
}

TEST(SecretMemory, AtTheDescriptorLimitTheSwitchReportsTheShortage) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the undefined-behaviour sanitizer's type checks need descriptors of their "
                    "own; the refusals are tested through the interposer above";
  }
  const AnonymousStart anonymous;
  EXPECT_EXIT(descriptorLimitChild(), ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::test
