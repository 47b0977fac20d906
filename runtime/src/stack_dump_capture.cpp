#include "stack_dump_capture.hpp"

#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <new>
#include <vector>

namespace orvane::runtime::stack_dump {
namespace {

// Slot memory, mapped once and never freed (a late handler may still write into it):
//
//   slot 0 .. kSlots-1, each on its own cache lines:
//   +------+-------+-----------+----------------------+-------------------+
//   | word | count | truncated | pcs[kCapacity]       | exact[kCapacity]  |
//   +------+-------+-----------+----------------------+-------------------+
//   word = sequence number << 3 | phase. The collector moves Free/Done -> Requested and
//   withdraws Requested -> Free; the handler claims Requested -> Filling and publishes
//   Filling -> Done. Only the thread that claimed a slot writes the fields after `word`.
constexpr std::uint64_t kFree = 0;
constexpr std::uint64_t kRequested = 1;
constexpr std::uint64_t kFilling = 2;
constexpr std::uint64_t kDone = 3;
constexpr std::uint64_t kPhaseMask = 7;

// Frames of the handler itself (and of a sanitizer's signal trampoline) above the interrupted one.
constexpr int kSlack = 8;
constexpr int kCapacity = kMaxFrames + kSlack;
constexpr std::size_t kSlots = 64;
// The slot index travels in the low bits of the signal's value, the sequence number above it.
constexpr int kIndexBits = 16;

constexpr std::chrono::milliseconds kProbeInterval{2};

struct alignas(64) Slot {
  std::atomic<std::uint64_t> word{0};
  int count = 0;
  bool truncated = false;
  std::uintptr_t pcs[kCapacity];
  bool exact[kCapacity];
};

constexpr std::uint64_t wordOf(std::uint64_t seq, std::uint64_t phase) { return seq << 3 | phase; }

// Set once before the handler is installed; read by the handler.
std::atomic<Slot*> slots{nullptr};
// Bumped by every answer; the collector sleeps on it as a futex.
std::atomic<std::uint32_t> answers{0};
// Handlers between entry and return: a thread still inside one looks running, with the signal
// blocked, to the next dump's reading of /proc.
std::atomic<int> handlersRunning{0};

// Touched only by the thread that holds the dump lock.
int signalInUse = 0;
std::uint64_t lastSeq = 0;

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// One unwinding, into caller-provided arrays; used by the handler and by `CaptureHere`.
struct Walk {
  std::uintptr_t* pcs;
  bool* exact;
  int capacity;
  int skip;
  int count = 0;
  bool truncated = false;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  int beforeInsn = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  if (walk->count == walk->capacity) {
    walk->truncated = true;
    return _URC_END_OF_STACK;
  }
  walk->pcs[walk->count] = ip;
  walk->exact[walk->count] = beforeInsn != 0;
  ++walk->count;
  return _URC_NO_REASON;
}

// The handler allocates nothing and takes no lock: `_Unwind_Backtrace` finds unwind tables
// through `_dl_find_object` (no loader lock), and its one-time set-up was done by the collector
// before the handler was installed. Signals from other processes, stale requests and withdrawn
// ones fail the claim and are ignored.
void onSignal(int, siginfo_t* info, void*) {
  handlersRunning.fetch_add(1, std::memory_order_relaxed);
  const int savedErrno = errno;
  Slot* all = slots.load(std::memory_order_acquire);
  if (all != nullptr && info->si_code == SI_QUEUE && info->si_pid == getpid()) {
    const auto value = reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr);
    const std::size_t index = value & ((std::uintptr_t{1} << kIndexBits) - 1);
    const std::uint64_t seq = value >> kIndexBits;
    if (index < kSlots) {
      Slot& slot = all[index];
      std::uint64_t expected = wordOf(seq, kRequested);
      if (slot.word.compare_exchange_strong(expected, wordOf(seq, kFilling),
                                            std::memory_order_acquire, std::memory_order_relaxed)) {
        Walk walk{slot.pcs, slot.exact, kCapacity, 0};
        _Unwind_Backtrace(onFrame, &walk);
        slot.count = walk.count;
        slot.truncated = walk.truncated;
        slot.word.store(wordOf(seq, kDone), std::memory_order_release);
        answers.fetch_add(1, std::memory_order_release);
        (void)futex(&answers, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
      }
    }
  }
  errno = savedErrno;
  handlersRunning.fetch_sub(1, std::memory_order_release);
}

bool mapSlots() {
  void* memory = mmap(nullptr, sizeof(Slot) * kSlots, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto* all = static_cast<Slot*>(memory);
  for (std::size_t i = 0; i < kSlots; ++i) new (&all[i]) Slot;
  slots.store(all, std::memory_order_release);
  return true;
}

bool isOurs(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
         current.sa_sigaction == onSignal;
}

bool isDefault(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// Takes `sig` when nobody handles it and the calling thread does not block it (a signal blocked
// here is likely consumed with sigwait by another part of the process).
bool tryInstall(int sig) {
  sigset_t blocked;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, sig) == 1) {
    return false;
  }
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0 || !isDefault(current)) return false;
  struct sigaction ours {};
  ours.sa_sigaction = onSignal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  struct sigaction previous {};
  if (sigaction(sig, &ours, &previous) != 0) return false;
  if (!isDefault(previous)) {  // someone installed a handler between the look and the install
    (void)sigaction(sig, &previous, nullptr);
    return false;
  }
  return true;
}

// Reads a slot that its handler has published.
void copyOut(const Slot& slot, Stack& out) {
  // The interrupted frame is the first one the unwinder marks as exact (the caller of the kernel's
  // signal trampoline). A sanitizer that defers the handler leaves no such frame: then only the
  // handler's own frame is dropped.
  int begin = 1;
  for (int i = 0; i < std::min(slot.count, kSlack + 1); ++i) {
    if (slot.exact[i]) {
      begin = i;
      break;
    }
  }
  begin = std::min(begin, slot.count);
  out.count = std::min(slot.count - begin, kMaxFrames);
  out.truncated = slot.truncated || slot.count - begin > kMaxFrames;
  std::copy_n(slot.pcs + begin, out.count, out.pcs.begin());
  std::copy_n(slot.exact + begin, out.count, out.exact.begin());
}

using Clock = std::chrono::steady_clock;

struct Request {
  Target* target;
  Slot* slot;
  std::uint64_t seq;
  Clock::time_point deadline;
  Clock::time_point nextProbe;
  bool open;
};

bool withdraw(const Request& r) {
  std::uint64_t expected = wordOf(r.seq, kRequested);
  return r.slot->word.compare_exchange_strong(expected, wordOf(r.seq, kFree),
                                              std::memory_order_acq_rel);
}

bool reusable(const Slot& slot) {
  const std::uint64_t phase = slot.word.load(std::memory_order_acquire) & kPhaseMask;
  return phase == kFree || phase == kDone;
}

// Sends the batch's signals, at most one per slot, then collects the answers.
void captureBatch(std::span<Target> batch, int sig, std::chrono::milliseconds deadline) {
  Slot* all = slots.load(std::memory_order_acquire);
  const pid_t pid = getpid();
  const uid_t uid = getuid();
  std::vector<Request> requests;
  requests.reserve(batch.size());
  std::size_t nextSlot = 0;
  for (Target& target : batch) {
    while (nextSlot < kSlots && !reusable(all[nextSlot])) ++nextSlot;
    if (nextSlot == kSlots) {
      target.outcome = Outcome::kNoSlot;
      continue;
    }
    Slot& slot = all[nextSlot];
    const std::uint64_t seq = ++lastSeq;
    slot.word.store(wordOf(seq, kRequested), std::memory_order_release);

    siginfo_t info{};
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = pid;
    info.si_uid = uid;
    info.si_value.sival_ptr =
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(seq << kIndexBits | nextSlot));
    const Clock::time_point now = Clock::now();
    Request request{&target, &slot, seq, now + deadline, now + kProbeInterval, true};
    if (syscall(SYS_rt_tgsigqueueinfo, pid, target.tid, sig, &info) != 0) {
      target.error = errno;
      target.outcome = target.error == ESRCH ? Outcome::kExited : Outcome::kNotSent;
      (void)withdraw(request);  // nothing was queued, so nothing can have claimed it
      continue;
    }
    ++nextSlot;
    requests.push_back(request);
  }

  std::size_t open = requests.size();
  while (open > 0) {
    const std::uint32_t seen = answers.load(std::memory_order_acquire);
    const Clock::time_point now = Clock::now();
    for (Request& r : requests) {
      if (!r.open) continue;
      const std::uint64_t word = r.slot->word.load(std::memory_order_acquire);
      const auto finish = [&](Outcome outcome) {
        r.target->outcome = outcome;
        r.open = false;
        --open;
      };
      if (word == wordOf(r.seq, kDone)) {
        copyOut(*r.slot, r.target->stack);
        finish(Outcome::kTaken);
        continue;
      }
      if (word == wordOf(r.seq, kFilling)) {
        // The handler is unwinding; give it one more deadline, then leave the slot to it.
        if (now >= r.deadline + deadline) finish(Outcome::kNoAnswer);
        continue;
      }
      if (now >= r.nextProbe) {
        r.nextProbe = now + kProbeInterval;
        if (syscall(SYS_tgkill, pid, r.target->tid, 0) != 0 && errno == ESRCH && withdraw(r)) {
          finish(Outcome::kExited);
          continue;
        }
      }
      if (now >= r.deadline && withdraw(r)) finish(Outcome::kNoAnswer);
    }
    if (open == 0) break;
    const timespec pause{0, std::chrono::nanoseconds(kProbeInterval).count()};
    (void)futex(&answers, FUTEX_WAIT_PRIVATE, seen, &pause);
  }
}

}  // namespace

void CaptureHere(Stack& out, int skip) {
  Walk walk{out.pcs.data(), out.exact.data(), kMaxFrames, skip};
  _Unwind_Backtrace(onFrame, &walk);
  out.count = walk.count;
  out.truncated = walk.truncated;
}

int PrepareSignal() {
  if (slots.load(std::memory_order_acquire) == nullptr) {
    // The unwinder's one-time set-up runs here, outside any handler.
    Stack warm;
    CaptureHere(warm, 0);
    if (!mapSlots()) return 0;
  }
  if (signalInUse != 0 && isOurs(signalInUse)) return signalInUse;
  const int lost = signalInUse;
  signalInUse = 0;
  for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
    if (sig != lost && tryInstall(sig)) {
      signalInUse = sig;
      break;
    }
  }
  return signalInUse;
}

void AwaitHandlersDone(std::chrono::milliseconds limit) {
  const Clock::time_point giveUp = Clock::now() + limit;
  while (handlersRunning.load(std::memory_order_acquire) > 0 && Clock::now() < giveUp) {
    const timespec pause{0, 50'000};
    nanosleep(&pause, nullptr);
  }
}

void Capture(std::span<Target> targets, int sig, std::chrono::milliseconds deadline) {
  for (std::size_t first = 0; first < targets.size(); first += kSlots) {
    captureBatch(targets.subspan(first, std::min(kSlots, targets.size() - first)), sig, deadline);
  }
}

}  // namespace orvane::runtime::stack_dump
