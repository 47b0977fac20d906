// Traces of key material in a running process, seen from outside it: a target process
// (trace_target.cpp) reports its own key halves over a pipe, and the test, as a second process,
// stops one of its threads with ptrace and reads that thread's vector registers (the XSAVE area,
// PTRACE_GETREGSET NT_X86_XSTATE, laid out by the offsets CPUID gives) and its whole stack
// (through /proc/PID/mem). Neither may hold any 8 consecutive bytes of `left`, `right`,
// BLAKE2b(right), or BLAKE2b of the right half as it was before the last rekey (with the old
// left half, that digest is the key too). A thread cannot trace a thread of its own process,
// hence the second process.
//
// Cases: right after start-up, with the loader's lazy binding (the default) and with
// LD_BIND_NOW=1, the main thread (which made the key) and the rekey thread (before its first
// rekey); and after a rekey, the rekey thread while it sleeps outside the coffer's lock, in
// anonymous and in secret memory.
#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/proc.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace orvane::test {
namespace {

using Half = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWindow = 8;

// ---- The target --------------------------------------------------------------------------------

// The target process, with its standard input and output on pipes. Ended (input closed, then
// killed if it lingers) when the handle goes.
class Target {
 public:
  static std::optional<Target> Start(bool bindNow) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("LD_BIND_NOW=", 0) != 0) vars.emplace_back(*e);
    }
    if (bindNow) vars.emplace_back("LD_BIND_NOW=1");
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    char path[] = ORVANE_TRACE_TARGET;
    char* argv[] = {path, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      return std::nullopt;
    }
    return Target(pid, in[1], out[0]);
  }

  Target(Target&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_) {
    o.pid_ = o.in_ = o.out_ = -1;
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() {
    if (pid_ <= 0) return;
    close(in_);
    close(out_);
    int status;
    const bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                  std::chrono::seconds(10));
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // `Read` fills `n` bytes at `p` from the target's output, or fails after 60 s.
  bool Read(void* p, std::size_t n) {
    auto* at = static_cast<std::uint8_t*>(p);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    while (n > 0) {
      pollfd f{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || poll(&f, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t k = read(out_, at, n);
      if (k <= 0) return false;
      at += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }

  // `Ask` sends one command and reads its one-byte answer.
  bool Ask(char command, char* answer) { return write(in_, &command, 1) == 1 && Read(answer, 1); }

  // `Halves` asks for `left`, `right` and `rand` as they are now.
  bool Halves(Half& l, Half& r, Half& x) {
    const char h = 'h';
    return write(in_, &h, 1) == 1 && Read(l.data(), 32) && Read(r.data(), 32) && Read(x.data(), 32);
  }

  // `RekeyThread` is the id of the target's rekey thread, once it exists.
  pid_t RekeyThread() const {
    for (const Task& t : Tasks(pid_)) {
      if (t.name == "orvane-rekey") return t.tid;
    }
    return 0;
  }

 private:
  Target(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
};

// `StartUpReport` is what the target writes before anything else.
struct StartUpReport {
  Half left{}, right{}, rand{};
  std::uint64_t address[3] = {};  // of the first byte of left, right, rand
};

// ---- Seizing a thread ---------------------------------------------------------------------------

// The number of the system call that thread `tid` of `pid` is blocked in, or -1.
long blockedIn(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return -1;
  return nr;
}

// A thread of the target held in a ptrace stop, released when the handle goes.
class Seized {
 public:
  // `At` waits until thread `tid` is blocked in system call `nr`, seizes and stops it there;
  // nullopt when it could not within 30 s.
  static std::optional<Seized> At(pid_t pid, pid_t tid, long nr) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (!Eventually([&] { return blockedIn(pid, tid) == nr; }, until - Clock::now())) break;
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return std::nullopt;
      int status = 0;
      if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
          waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) {
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return std::nullopt;
      }
      Seized s(tid);
      if (ptrace(PTRACE_GETREGS, tid, nullptr, &s.regs) == 0 &&
          static_cast<long>(s.regs.orig_rax) == nr) {
        return s;
      }
      // It had woken up meanwhile: let it go and wait for it to block again.
    }
    return std::nullopt;
  }

  Seized(Seized&& o) noexcept : regs(o.regs), tid_(o.tid_) { o.tid_ = 0; }
  Seized(const Seized&) = delete;
  Seized& operator=(const Seized&) = delete;
  ~Seized() {
    if (tid_ > 0) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }

  // `XState` is the thread's XSAVE area in the standard (not compacted) layout.
  std::vector<std::uint8_t> XState() const {
    std::vector<std::uint8_t> area(64 * 1024);
    iovec iov{area.data(), area.size()};
    if (ptrace(PTRACE_GETREGSET, tid_, reinterpret_cast<void*>(NT_X86_XSTATE), &iov) != 0) {
      return {};
    }
    area.resize(iov.iov_len);
    return area;
  }

  user_regs_struct regs{};

 private:
  explicit Seized(pid_t tid) : tid_(tid) {}
  pid_t tid_;
};

// ---- Where registers are in the XSAVE area ------------------------------------------------------

// A state component's place in the standard layout: CPUID leaf 0xD, sub-leaf `i`.
struct Component {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

Component component(unsigned i) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(0xd, i, &a, &b, &c, &d)) return {};
  return {b, a};
}

// `VectorRegisters` puts each of zmm0-31 together, 64 bytes each in order (xmm part, then the
// upper halves of the ymm and zmm registers), followed by k0-7, from the components the area
// holds; a component that XSTATE_BV marks as in its initial state reads as zeros. `problem` is
// set when the area does not hold what CPUID says it should.
std::vector<std::uint8_t> VectorRegisters(const std::vector<std::uint8_t>& area,
                                          std::string& problem) {
  constexpr std::size_t kLegacyXmm = 160;  // in the legacy region
  constexpr std::size_t kHeader = 512;     // XSTATE_BV
  std::vector<std::uint8_t> file(32 * 64 + 8 * 8, 0);
  if (area.size() < kHeader + 64) {
    problem = "XSAVE area of " + std::to_string(area.size()) + " bytes";
    return file;
  }
  std::uint64_t present;
  std::memcpy(&present, area.data() + kHeader, sizeof present);
  const auto take = [&](unsigned bit, std::size_t from, std::size_t n, std::size_t to) {
    if ((present >> bit & 1) == 0) return;
    if (from + n > area.size()) {
      problem = "component " + std::to_string(bit) + " lies beyond the area";
      return;
    }
    std::memcpy(file.data() + to, area.data() + from, n);
  };
  const Component ymmHi = component(2), opmask = component(5), zmmHi = component(6),
                  hi16 = component(7);
  for (std::size_t r = 0; r < 16; ++r) {
    take(1, kLegacyXmm + 16 * r, 16, 64 * r);
    if (ymmHi.size != 0) take(2, ymmHi.offset + 16 * r, 16, 64 * r + 16);
    if (zmmHi.size != 0) take(6, zmmHi.offset + 32 * r, 32, 64 * r + 32);
  }
  for (std::size_t r = 16; r < 32 && hi16.size != 0; ++r) {
    take(7, hi16.offset + 64 * (r - 16), 64, 64 * r);
  }
  for (std::size_t k = 0; k < 8 && opmask.size != 0; ++k) {
    take(5, opmask.offset + 8 * k, 8, 32 * 64 + 8 * k);
  }
  return file;
}

// ---- Looking for the patterns ---------------------------------------------------------------

struct Pattern {
  std::string name;
  Half bytes;
};

Half digest(const Half& b) {
  Half d;
  crypto_generichash(d.data(), d.size(), b.data(), b.size(), nullptr, 0);
  return d;
}

// `Finds` lists, for each place in `hay` that holds `kWindow` consecutive bytes of one of
// `patterns`, the pattern, the window's offset in it and the place (as `where(offset in hay)`).
std::vector<std::string> Finds(const std::vector<std::uint8_t>& hay,
                               const std::vector<Pattern>& patterns,
                               const std::function<std::string(std::size_t)>& where) {
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> windows;
  std::vector<bool> lead(1 << 16);
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (std::size_t o = 0; o + kWindow <= 32; ++o) {
      std::uint64_t w;
      std::memcpy(&w, patterns[p].bytes.data() + o, kWindow);
      windows[w].emplace_back(p, o);
      lead[w & 0xffff] = true;
    }
  }
  // A run of windows one byte apart in both is one find: its first and last byte.
  struct Run {
    std::size_t pattern, offset, at, length;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i + kWindow <= hay.size(); ++i) {
    const std::uint16_t first = static_cast<std::uint16_t>(hay[i] | hay[i + 1] << 8);
    if (!lead[first]) continue;
    std::uint64_t w;
    std::memcpy(&w, hay.data() + i, kWindow);
    auto it = windows.find(w);
    if (it == windows.end()) continue;
    for (const auto& [p, o] : it->second) {
      auto grows = std::find_if(runs.begin(), runs.end(), [&, p = p, o = o](const Run& r) {
        return r.pattern == p && r.at + r.length - kWindow + 1 == i &&
               r.offset + r.length - kWindow + 1 == o;
      });
      if (grows != runs.end()) {
        ++grows->length;
      } else {
        runs.push_back({p, o, i, kWindow});
      }
    }
  }
  std::vector<std::string> found;
  for (const Run& r : runs) {
    found.push_back(patterns[r.pattern].name + " bytes " + std::to_string(r.offset) + ".." +
                    std::to_string(r.offset + r.length - 1) + " at " + where(r.at));
  }
  return found;
}

// `ReadArea` is the whole mapping of `pid` that holds `address`, read through /proc/PID/mem, and
// its first byte; empty when it cannot be read.
std::pair<std::vector<std::uint8_t>, std::uintptr_t> ReadArea(pid_t pid, std::uintptr_t address) {
  for (const Mapping& m : ReadSmaps(pid)) {
    if (address < m.begin || address >= m.end) continue;
    std::vector<std::uint8_t> bytes(m.end - m.begin);
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t k =
          pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(m.begin + got));
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    close(fd);
    if (got != bytes.size()) return {};
    return {std::move(bytes), m.begin};
  }
  return {};
}

std::string hex(std::uintptr_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%lx", static_cast<unsigned long>(v));
  return s;
}

// `ExpectNoTrace` checks the stopped thread's registers and stack for `patterns`.
void ExpectNoTrace(pid_t pid, const Seized& thread, const std::string& name,
                   const std::vector<Pattern>& patterns) {
  SCOPED_TRACE(name);
  const std::vector<std::uint8_t> area = thread.XState();
  ASSERT_FALSE(area.empty()) << "no XSAVE area";
  std::string problem;
  const std::vector<std::uint8_t> registers = VectorRegisters(area, problem);
  EXPECT_EQ(problem, "");
  for (const std::string& f : Finds(registers, patterns, [](std::size_t i) {
         return i < 32 * 64 ? "zmm" + std::to_string(i / 64) + " byte " + std::to_string(i % 64)
                            : "k" + std::to_string((i - 32 * 64) / 8);
       })) {
    ADD_FAILURE() << f;
  }
  for (const std::string& f : Finds(area, patterns, [](std::size_t i) {
         return "XSAVE area offset " + std::to_string(i);
       })) {
    ADD_FAILURE() << f;
  }

  const std::uintptr_t sp = thread.regs.rsp;
  const auto [stack, first] = ReadArea(pid, sp);
  ASSERT_FALSE(stack.empty()) << "stack at " << hex(sp) << " unreadable";
  for (const std::string& f : Finds(stack, patterns, [&, first = first](std::size_t i) {
         const auto at = first + i;
         return hex(at) +
                (at < sp ? " (" + hex(sp - at) + " below" : " (" + hex(at - sp) + " above") +
                " the stack pointer)";
       })) {
    ADD_FAILURE() << f;
  }
}

// ---- The cases ----------------------------------------------------------------------------------

struct Case {
  const char* name;
  bool startUp;  // right after start-up, before the first rekey; else after a rekey
  bool bindNow;  // LD_BIND_NOW=1
  bool secret;   // switched to secret memory before the rekey
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Case kCases[] = {
    {"StartUpLazyBinding", true, false, false},
    {"StartUpBindNow", true, true, false},
    {"AfterARekey", false, false, false},
    {"AfterARekeyInSecretMemory", false, false, true},
};

class TraceTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

std::vector<Pattern> halves(const std::string& when, const Half& l, const Half& r) {
  return {{"left " + when, l}, {"right " + when, r}, {"BLAKE2b(right) " + when, digest(r)}};
}

// Right after start-up: both threads, against the halves start-up made. A rekey before the seizure
// would leave nothing of these to find (and change `rand`), so such a run is repeated.
void startUpCase(const Case& c) {
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "the first rekey always came before the rekey thread was seized";
    std::optional<Target> target = Target::Start(c.bindNow);
    ASSERT_TRUE(target.has_value());
    StartUpReport report;
    ASSERT_TRUE(target->Read(&report, sizeof report)) << "no start-up report";
    ASSERT_EQ(report.rand, Half{}) << "a rekey came before main";
    pid_t rekeyTid = 0;
    ASSERT_TRUE(Eventually([&] { return (rekeyTid = target->RekeyThread()) != 0; }));

    std::optional<Seized> rekey = Seized::At(target->pid(), rekeyTid, SYS_clock_nanosleep);
    ASSERT_TRUE(rekey.has_value()) << "the rekey thread could not be seized asleep";
    const auto [randArea, randFirst] = ReadArea(target->pid(), report.address[2]);
    ASSERT_FALSE(randArea.empty());
    Half rand;
    std::memcpy(rand.data(), randArea.data() + (report.address[2] - randFirst), rand.size());
    if (rand != Half{}) continue;

    const std::vector<Pattern> patterns = halves("from start-up", report.left, report.right);
    ExpectNoTrace(target->pid(), *rekey, "the rekey thread before its first rekey", patterns);
    std::optional<Seized> main = Seized::At(target->pid(), target->pid(), SYS_read);
    ASSERT_TRUE(main.has_value()) << "the main thread could not be seized";
    ExpectNoTrace(target->pid(), *main, "the main thread right after start-up", patterns);
    return;
  }
}

// After a rekey: the rekey thread, asleep, against the halves as its last rekey left them and
// the digest of the right half before that rekey.
void rekeyedCase(const Case& c) {
  std::optional<Target> target = Target::Start(c.bindNow);
  ASSERT_TRUE(target.has_value());
  StartUpReport report;
  ASSERT_TRUE(target->Read(&report, sizeof report)) << "no start-up report";
  char answer = 0;
  if (c.secret) {
    ASSERT_TRUE(target->Ask('s', &answer));
    if (answer != '0') GTEST_SKIP() << "the kernel provides no secret memory";
  }
  ASSERT_TRUE(target->Ask('w', &answer));
  ASSERT_EQ(answer, '0') << "no rekey came";
  const pid_t rekeyTid = target->RekeyThread();
  ASSERT_NE(rekeyTid, 0);
  std::optional<Seized> rekey = Seized::At(target->pid(), rekeyTid, SYS_clock_nanosleep);
  ASSERT_TRUE(rekey.has_value()) << "the rekey thread could not be seized asleep";

  // It cannot rekey while stopped: these are the halves its last rekey made. That rekey mixed
  // `rand` into the right half, so the half before it was right XOR rand.
  Half l, r, x;
  ASSERT_TRUE(target->Halves(l, r, x));
  ASSERT_NE(x, Half{});
  Half before;
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = r[i] ^ x[i];
  std::vector<Pattern> patterns = halves("now", l, r);
  patterns.push_back({"BLAKE2b(right before the rekey)", digest(before)});
  for (Pattern& p : halves("from start-up", report.left, report.right)) {
    patterns.push_back(std::move(p));
  }
  ExpectNoTrace(target->pid(), *rekey, "the rekey thread after a rekey", patterns);
}

TEST_P(TraceTest, NoKeyMaterialInAThreadsRegistersOrStack) {
  const Case& c = GetParam();
  if (c.startUp) {
    startUpCase(c);
  } else {
    rekeyedCase(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace orvane::test
