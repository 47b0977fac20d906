// The all-thread dump: reads what the kernel says of each thread, captures every stack
// (stack_dump_capture), symbolises (stack_dump_symbols) and formats into the caller's region.
#include "orvane_runtime/stack_dump.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "base/text.hpp"
#include "stack_dump_capture.hpp"
#include "stack_dump_internal.hpp"
#include "stack_dump_symbols.hpp"

namespace orvane::runtime {
namespace stack_dump {
namespace {

// Held for a whole dump: the slots' sequence numbers, the chosen signal and the symbol cache
// belong to one dump at a time. Never destroyed, so a dump may run while `exit` runs.
base::Mutex& dumpLock() {
  static base::Mutex* const lock = new base::Mutex;
  return *lock;
}

// Held across a fork, so that a dump that another thread runs at the fork has finished (a dump
// waits for no thread longer than its deadline) and the child, where that thread does not exist,
// gets a fresh lock. The handlers run outside the library's locks: the dump takes none of them.
void lockForFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS { dumpLock().Lock(); }
void unlockAfterFork() ORVANE_NO_THREAD_SAFETY_ANALYSIS { dumpLock().Unlock(); }
void remakeInChild() { new (&dumpLock()) base::Mutex(); }
__attribute__((constructor)) void installForkHandlers() {
  (void)pthread_atfork(lockForFork, unlockAfterFork, remakeInChild);
}

// What /proc says of one thread, read before it is signalled (the signal wakes it).
struct Facts {
  pid_t tid = 0;
  bool present = false;  // its /proc directory could be read
  std::string name = "?";
  char state = '?';
  bool running = false;       // /proc/.../syscall said "running"
  long syscall = -2;          // -1: blocked outside a syscall; -2: not known
  std::string wchan;          // empty when the kernel gives none
  std::uint64_t blocked = 0;  // SigBlk: bit n-1 set when signal n is blocked
};

// Reads a small /proc file into `text`; false when it cannot be opened.
bool readFile(pid_t tid, const char* leaf, std::string& text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), leaf);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  text.clear();
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

Facts readFacts(pid_t tid) {
  Facts facts;
  facts.tid = tid;
  std::string text;
  if (readFile(tid, "comm", text)) {
    facts.present = true;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // A name may hold any byte but NUL; keep each entry on its lines and the quotes unambiguous.
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) c = '?';
    }
    facts.name = text;
  }
  if (readFile(tid, "stat", text)) {
    // "tid (comm) S ...": the name may contain ") ", so look for the last one.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) facts.state = text[close + 2];
  }
  if (readFile(tid, "wchan", text) && text != "0") facts.wchan = text;
  if (readFile(tid, "syscall", text)) {
    if (text.starts_with("running")) {
      facts.running = true;
    } else {
      char* end = nullptr;
      const long nr = std::strtol(text.c_str(), &end, 10);
      if (end != text.c_str()) facts.syscall = nr;
    }
  }
  if (readFile(tid, "status", text)) {
    const std::size_t at = text.find("\nSigBlk:");
    if (at != std::string::npos) {
      facts.blocked = std::strtoull(text.c_str() + at + 8, nullptr, 16);
    }
  }
  return facts;
}

std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

const char* stateWord(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    case 'P':
      return "parked";
    default:
      return "unknown";
  }
}

// What a thread blocked in system call `nr` (the number /proc/<tid>/syscall gives) waits for.
const char* waitWord(long nr) {
  switch (nr) {
    case SYS_futex:
    case SYS_futex_waitv:
      return "futex wait";
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
      return "sleep";
    case SYS_read:
    case SYS_write:
    case SYS_pread64:
    case SYS_pwrite64:
    case SYS_readv:
    case SYS_writev:
    case SYS_preadv:
    case SYS_pwritev:
    case SYS_preadv2:
    case SYS_pwritev2:
    case SYS_sendto:
    case SYS_recvfrom:
    case SYS_sendmsg:
    case SYS_recvmsg:
    case SYS_recvmmsg:
    case SYS_sendmmsg:
      return "IO wait";
    case SYS_poll:
    case SYS_select:
    case SYS_epoll_wait:
    case SYS_pselect6:
    case SYS_ppoll:
    case SYS_epoll_pwait:
    case SYS_epoll_pwait2:
      return "poll wait";
    case SYS_wait4:
    case SYS_waitid:
      return "child wait";
    case SYS_pause:
    case SYS_rt_sigtimedwait:
    case SYS_rt_sigsuspend:
      return "signal wait";
    case SYS_accept:
    case SYS_accept4:
      return "accept wait";
    case SYS_connect:
      return "connect wait";
    case SYS_fcntl:  // record locks
    case SYS_flock:
      return "file lock wait";
    default:
      return nullptr;
  }
}

// "futex wait", "syscall 61 in do_wait", "in folio_wait_bit_common", or "" for a thread that
// runs or of which nothing is known.
std::string waitText(const Facts& facts) {
  if (facts.state == 'R' || facts.running || facts.syscall == -2) return {};
  if (facts.syscall == -1) return facts.wchan.empty() ? std::string() : "in " + facts.wchan;
  if (const char* word = waitWord(facts.syscall)) return word;
  std::string text = "syscall " + std::to_string(facts.syscall);
  if (!facts.wchan.empty()) text += " in " + facts.wchan;
  return text;
}

// Appends to the caller's region and drops whatever does not fit, so the text is cut exactly at
// the region's end.
class Writer {
 public:
  explicit Writer(std::span<char> out) : out_(out) {}

  void Put(std::string_view text) {
    const std::size_t n = std::min(text.size(), out_.size() - used_);
    std::memcpy(out_.data() + used_, text.data(), n);
    used_ += n;
  }

  [[gnu::format(printf, 2, 3)]] void Format(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) Put({line, std::min(static_cast<std::size_t>(n), sizeof line - 1)});
  }

  bool Full() const { return used_ == out_.size(); }
  std::size_t Used() const { return used_; }

 private:
  std::span<char> out_;
  std::size_t used_ = 0;
};

void writeHeader(Writer& w, const Facts& facts) {
  const std::string wait = waitText(facts);
  w.Put("thread " + std::to_string(facts.tid) + " \"" + facts.name + "\" [" + facts.state + " " +
        stateWord(facts.state) + (wait.empty() ? "" : ": " + wait) + "]:\n");
}

void writeFrames(Writer& w, const Stack& stack) {
  if (stack.count == 0) w.Put("  <no frames>\n");
  int number = 0;
  for (int i = 0; i < stack.count && !w.Full(); ++i) {
    for (const std::string& line : Describe(stack.pcs[i], stack.exact[i])) {
      char prefix[48];
      std::snprintf(prefix, sizeof prefix, "  #%-2d 0x%016" PRIxPTR " in ", number++, stack.pcs[i]);
      w.Put(prefix);
      w.Put(line);
      w.Put("\n");
    }
  }
  if (stack.truncated) w.Put("  ... deeper frames not taken\n");
}

// Why a thread was not signalled, or that it was.
enum class Plan { kSignal, kGone, kBlocksSignal, kNoSignal };

struct Entry {
  Facts facts;
  Plan plan = Plan::kSignal;
  std::size_t target = 0;  // index into the targets when signalled
};

constexpr std::string_view kExitedLabel = "  <thread exited before its stack could be taken>\n";

void writeOutcome(Writer& w, const Target& target, std::chrono::milliseconds deadline) {
  switch (target.outcome) {
    case Outcome::kTaken:
      writeFrames(w, target.stack);
      return;
    case Outcome::kExited:
      w.Put(kExitedLabel);
      return;
    case Outcome::kNoAnswer:
      w.Format(
          "  <thread did not answer within %lld ms%s>\n", static_cast<long long>(deadline.count()),
          kUnderThreadSanitizer ? "; ThreadSanitizer holds signals back from blocked threads" : "");
      return;
    case Outcome::kNotSent:
      w.Format("  <thread could not be signalled: %s>\n", base::ErrnoText(target.error).c_str());
      return;
    case Outcome::kNoSlot:
      w.Put("  <no free capture slot: stack not taken>\n");
      return;
  }
}

std::size_t dump(std::span<char> out, const Stack& self, const DumpOptions& options) {
  if (out.empty()) return 0;
  base::MutexLock hold(dumpLock());

  AwaitHandlersDone(options.deadline);
  const pid_t me = gettid();
  const Facts selfFacts = readFacts(me);
  std::vector<Entry> entries;
  for (pid_t tid : listThreads()) {
    if (tid != me) entries.push_back({readFacts(tid)});
  }

  const int sig = PrepareSignal();
  std::vector<Target> targets;
  for (Entry& e : entries) {
    if (!e.facts.present || e.facts.state == 'Z' || e.facts.state == 'X') {
      e.plan = Plan::kGone;
    } else if (sig == 0) {
      e.plan = Plan::kNoSignal;
    } else if ((e.facts.blocked >> (sig - 1) & 1) != 0) {
      // It would stay pending, or be taken by the thread's sigwait.
      e.plan = Plan::kBlocksSignal;
    } else {
      e.target = targets.size();
      targets.emplace_back().tid = e.facts.tid;
    }
  }
  if (options.beforeSignals) options.beforeSignals();
  Capture(targets, sig, options.deadline);

  RefreshSymbols();
  Writer w(out);
  writeHeader(w, selfFacts);
  writeFrames(w, self);
  for (const Entry& e : entries) {
    if (w.Full()) break;
    writeHeader(w, e.facts);
    switch (e.plan) {
      case Plan::kSignal:
        writeOutcome(w, targets[e.target], options.deadline);
        break;
      case Plan::kGone:
        w.Put(kExitedLabel);
        break;
      case Plan::kBlocksSignal:
        w.Format("  <thread blocks signal %d: stack not taken>\n", sig);
        break;
      case Plan::kNoSignal:
        w.Put("  <no real-time signal is free for the dump: stack not taken>\n");
        break;
    }
  }
  return w.Used();
}

}  // namespace

std::size_t DumpAllStacksWith(std::span<char> out, const DumpOptions& options) {
  Stack self;
  CaptureHere(self, 1);
  return dump(out, self, options);
}

}  // namespace stack_dump

std::size_t DumpAllStacks(std::span<char> out) {
  stack_dump::Stack self;
  stack_dump::CaptureHere(self, 1);
  return stack_dump::dump(out, self, {});
}

}  // namespace orvane::runtime
