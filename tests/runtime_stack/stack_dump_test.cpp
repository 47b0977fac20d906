// Tests of the all-thread stack dump: threads parked in a mutex, a condition variable and a sleep
// are named, their kernel states and blocking frames shown; the caller comes first; every live
// thread is present; the text is cut exactly at the region's end; dumps repeat, run concurrently
// and survive threads that exit, block the signal or are born meanwhile. Under ThreadSanitizer,
// which holds signals back from some blocked threads, a "did not answer" label is accepted in
// place of frames; nowhere else.
#include "orvane_runtime/stack_dump.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane/buffer.hpp"
#include "stack_dump_internal.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
using stack_dump::kUnderThreadSanitizer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRegion = 1 << 20;

pid_t Tid() { return static_cast<pid_t>(gettid()); }

std::string ReadProc(pid_t tid, const char* leaf) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + leaf);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string OwnName() {
  std::string name = ReadProc(Tid(), "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::set<pid_t> TaskIds() {
  std::set<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tids.insert(std::atoi(entry->d_name));
  }
  closedir(dir);
  return tids;
}

// One entry of a dump, split as a reader would.
struct Entry {
  pid_t tid = 0;
  std::string name;
  std::string state;              // the text between the brackets
  std::vector<std::string> body;  // the lines below the header

  bool HasFrame(std::string_view text) const {
    for (const std::string& line : body) {
      if (line.starts_with("  #") && line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::string* FrameWith(std::string_view text) const {
    for (const std::string& line : body) {
      if (line.starts_with("  #") && line.find(text) != std::string::npos) return &line;
    }
    return nullptr;
  }
  bool Labelled(std::string_view prefix) const {
    return body.size() == 1 && body[0].starts_with("  <" + std::string(prefix));
  }
  // Under ThreadSanitizer a blocked thread may not answer in time: it is then labelled.
  bool HeldBackBySanitizer() const {
    return kUnderThreadSanitizer && Labelled("thread did not answer within");
  }
};

struct Dump {
  std::string text;
  std::vector<Entry> entries;

  const Entry* Find(pid_t tid) const {
    for (const Entry& e : entries) {
      if (e.tid == tid) return &e;
    }
    return nullptr;
  }
  const Entry* FindName(std::string_view name) const {
    for (const Entry& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

// Splits a whole (uncut) dump, failing the test on any line out of format.
Dump Parse(std::string text) {
  static const std::regex header(R"re(thread (\d+) "([^"]*)" \[([^\]]*)\]:)re");
  static const std::regex frame(R"(  #\d+ +0x[0-9a-f]{16} in .+)");
  static const std::regex label(R"(  <[^>]+>|  \.\.\. deeper frames not taken)");
  Dump dump{std::move(text), {}};
  EXPECT_TRUE(dump.text.empty() || dump.text.back() == '\n');
  std::istringstream lines(dump.text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, header)) {
      dump.entries.push_back({std::stoi(m[1]), m[2], m[3], {}});
    } else if (!dump.entries.empty() &&
               (std::regex_match(line, frame) || std::regex_match(line, label))) {
      dump.entries.back().body.push_back(line);
    } else {
      ADD_FAILURE() << "line out of format: \"" << line << "\"";
    }
  }
  for (const Entry& e : dump.entries) EXPECT_FALSE(e.body.empty()) << "thread " << e.tid;
  return dump;
}

Dump TakeDump() {
  std::vector<char> region(kRegion);
  const std::size_t n = DumpAllStacks(region);
  EXPECT_LT(n, kRegion);
  return Parse(std::string(region.data(), n));
}

Dump TakeDumpWith(const stack_dump::DumpOptions& options) {
  std::vector<char> region(kRegion);
  const std::size_t n = stack_dump::DumpAllStacksWith(region, options);
  EXPECT_LT(n, kRegion);
  return Parse(std::string(region.data(), n));
}

// Awaits the kernel's word that `tid` sleeps in one of `syscalls`: a thread that is about to
// block cannot say so itself.
void AwaitBlocked(pid_t tid, std::initializer_list<long> syscalls) {
  const Clock::time_point give_up = Clock::now() + 20s;
  while (Clock::now() < give_up) {
    const std::string stat = ReadProc(tid, "stat");
    const std::size_t close = stat.rfind(')');
    const bool sleeping = close != std::string::npos && stat.compare(close, 4, ") S ") == 0;
    const long nr = std::strtol(ReadProc(tid, "syscall").c_str(), nullptr, 10);
    for (long want : syscalls) {
      if (sleeping && nr == want) return;
    }
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "thread " << tid << " never blocked";
}

constexpr long kFutex = SYS_futex;
constexpr long kNanosleep = SYS_nanosleep;
constexpr long kClockNanosleep = SYS_clock_nanosleep;

// The functions that park the subjects; their frames must show in the dump.
[[gnu::noinline]] void ParkOnMutex(std::mutex& m) {
  m.lock();  // held by the sleeper for good
  m.unlock();
}

[[gnu::noinline]] void ParkOnCondition(std::mutex& m, std::condition_variable& cv) {
  std::unique_lock<std::mutex> hold(m);
  cv.wait(hold, [] { return false; });
}

[[gnu::noinline]] void ParkInSleep() {
  for (;;) std::this_thread::sleep_for(1h);
}

// Three named threads blocked for the rest of the process: one in a mutex that the sleeper
// holds, one in a condition variable nobody signals, one in a sleep. Started on first use and
// never stopped (they outlive every test of the process).
struct Parked {
  std::mutex held;
  std::mutex waitLock;
  std::condition_variable never;
  pid_t mutexTid = 0;
  pid_t condTid = 0;
  pid_t sleepTid = 0;
};

// Starts `fn` on a detached thread named `name` and returns its thread id.
template <typename Fn>
pid_t StartNamed(const char* name, Fn fn) {
  auto started = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> tid = started->get_future();
  std::thread([name, fn, started] {
    pthread_setname_np(pthread_self(), name);
    fn([started] { started->set_value(Tid()); });
  }).detach();
  return tid.get();
}

// `ParkedThreads` returns the parked threads once each of them is blocked: a dump that has just
// taken a thread's stack leaves it running for a moment on its way back into the kernel.
const Parked& ParkedThreads() {
  static const Parked* const parked = [] {
    auto* p = new Parked;
    p->sleepTid = StartNamed("park-sleep", [p](auto ready) {
      p->held.lock();
      ready();
      ParkInSleep();
    });
    p->mutexTid = StartNamed("park-mutex", [p](auto ready) {
      ready();
      ParkOnMutex(p->held);
    });
    p->condTid = StartNamed("park-cond", [p](auto ready) {
      ready();
      ParkOnCondition(p->waitLock, p->never);
    });
    return p;
  }();
  AwaitBlocked(parked->sleepTid, {kNanosleep, kClockNanosleep});
  AwaitBlocked(parked->mutexTid, {kFutex});
  AwaitBlocked(parked->condTid, {kFutex});
  return *parked;
}

struct ParkedCase {
  const char* name;
  pid_t Parked::*tid;
  const char* state;
  const char* parkedIn;  // the test's own function, as its frame names it
  const char* blocking;  // the C library function it blocks in
};

// The blocking functions are named as both libc's debug information and its dynamic symbol table
// call them, so that they show in every build, with or without libc's debug symbols.
constexpr ParkedCase kParkedCases[] = {
    {"park-mutex", &Parked::mutexTid, "S sleeping: futex wait",
     "in orvane::runtime::(anonymous namespace)::ParkOnMutex(", "pthread_mutex_lock"},
    {"park-cond", &Parked::condTid, "S sleeping: futex wait",
     "in orvane::runtime::(anonymous namespace)::ParkOnCondition(", "pthread_cond_wait"},
    {"park-sleep", &Parked::sleepTid, "S sleeping: sleep",
     "in orvane::runtime::(anonymous namespace)::ParkInSleep(", "nanosleep"},
};

// How a parked thread's state is checked: exactly when nothing else disturbed it just before the
// dump; when another dump ran just before (concurrent dumps), it may still be on its way back.
enum class State { kExact, kMayBeRunning };

// Checks the parked threads' entries in `dump`.
void ExpectParked(const Dump& dump, State check = State::kExact) {
  static const Parked& parked = ParkedThreads();
  for (const ParkedCase& c : kParkedCases) {
    SCOPED_TRACE(c.name);
    const Entry* e = dump.Find(parked.*c.tid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, c.name);
    if (check == State::kExact || e->state != "R running") {
      EXPECT_EQ(e->state, c.state);
    }
    if (e->HeldBackBySanitizer()) continue;
    EXPECT_TRUE(e->HasFrame(c.blocking)) << dump.text;
    const std::string* own = e->FrameWith(c.parkedIn);
    ASSERT_NE(own, nullptr) << dump.text;
    EXPECT_NE(own->find("stack_dump_test.cpp:"), std::string::npos) << *own;
  }
}

TEST(StackDump, NamesBlockedThreadsWithTheirStatesAndBlockingFrames) {
  ParkedThreads();
  ExpectParked(TakeDump());
}

// True once the key coffer's rekey thread sleeps between two rekeys: right after start-up on a
// busy machine it may not have run at all yet, and a thread being born blocks every signal.
bool RekeyThreadSleeps() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "orvane-rekey") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 1, 3, " S ") == 0;
  }
  return false;
}

TEST(StackDump, ShowsTheLibraryRekeyThread) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!RekeyThreadSleeps() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(RekeyThreadSleeps());
  const Dump dump = TakeDump();
  const Entry* rekey = dump.FindName("orvane-rekey");
  ASSERT_NE(rekey, nullptr) << dump.text;
  if (!rekey->HeldBackBySanitizer()) {
    EXPECT_TRUE(rekey->HasFrame("rekeyLoop")) << dump.text;
  }
}

[[gnu::noinline]] Dump DumpFromHere() {
  Dump dump = TakeDump();
  asm volatile("" ::: "memory");  // keeps this frame out of a tail call
  return dump;
}

void ExpectCallerFirst(const Dump& dump) {
  ASSERT_FALSE(dump.entries.empty());
  const Entry& first = dump.entries.front();
  EXPECT_EQ(first.tid, Tid());
  EXPECT_EQ(first.name, OwnName());
  EXPECT_EQ(first.state, "R running");
  ASSERT_FALSE(first.body.empty());
  EXPECT_TRUE(first.body[0].starts_with("  #0  0x")) << first.body[0];
  EXPECT_NE(first.body[0].find("orvane::runtime::DumpAllStacks"), std::string::npos)
      << first.body[0];
  EXPECT_TRUE(first.HasFrame("DumpFromHere")) << dump.text;
}

TEST(StackDump, PutsTheCallingThreadFirst) {
  ParkedThreads();
  ExpectCallerFirst(DumpFromHere());
  std::thread([] {
    pthread_setname_np(pthread_self(), "dumper");
    const Dump dump = DumpFromHere();
    ExpectCallerFirst(dump);
    EXPECT_EQ(dump.entries.front().name, "dumper");
  }).join();
}

TEST(StackDump, ListsEveryLiveThreadOnce) {
  ParkedThreads();
  const std::set<pid_t> before = TaskIds();
  const Dump dump = TakeDump();
  const std::set<pid_t> after = TaskIds();
  std::set<pid_t> listed;
  for (const Entry& e : dump.entries) EXPECT_TRUE(listed.insert(e.tid).second) << e.tid;
  for (pid_t tid : before) {
    if (after.contains(tid)) {
      EXPECT_TRUE(listed.contains(tid)) << "thread " << tid << dump.text;
    }
  }
  EXPECT_GE(listed.size(), 5u);  // this one, the rekey task, the three parked ones
}

class StackDumpCut : public testing::TestWithParam<std::size_t> {};

TEST_P(StackDumpCut, WritesExactlyTheRegion) {
  ParkedThreads();
  const std::size_t size = GetParam();
  std::vector<char> region(size + 64, '\x5a');
  const std::size_t n = DumpAllStacks(std::span<char>(region.data(), size));
  EXPECT_EQ(n, size);
  for (std::size_t i = size; i < region.size(); ++i) ASSERT_EQ(region[i], '\x5a') << i;
  const std::string start =
      "thread " + std::to_string(Tid()) + " \"" + OwnName() + "\" [R running]:\n  #0  0x";
  const std::size_t compared = std::min(size, start.size());
  EXPECT_EQ(std::string_view(region.data(), compared), std::string_view(start).substr(0, compared));
}

// Every size is well below one dump of this process (more than 8 KiB with the parked threads).
INSTANTIATE_TEST_SUITE_P(Sizes, StackDumpCut, testing::Values(0, 1, 7, 40, 100, 4096, 8191));

TEST(StackDump, WholeDumpIsLargerThanTheCutSizes) {
  ParkedThreads();
  EXPECT_GT(TakeDump().text.size(), 8191u);
}

TEST(StackDump, RepeatsWithSameResult) {
  ParkedThreads();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ParkedThreads();
    const Dump dump = DumpFromHere();
    ExpectCallerFirst(dump);
    ExpectParked(dump);
  }
}

TEST(StackDump, RunsFromSeveralThreadsAtOnce) {
  ParkedThreads();
  constexpr int kDumpers = 4;
  std::vector<std::thread> dumpers;
  for (int d = 0; d < kDumpers; ++d) {
    dumpers.emplace_back([d] {
      const std::string name = "dumper-" + std::to_string(d);
      pthread_setname_np(pthread_self(), name.c_str());
      for (int i = 0; i < 5; ++i) {
        const Dump dump = DumpFromHere();
        ExpectCallerFirst(dump);
        ExpectParked(dump, State::kMayBeRunning);
      }
    });
  }
  for (std::thread& t : dumpers) t.join();
}

// A thread that waits for its orders; each order is acknowledged once carried out.
class Subject {
 public:
  explicit Subject(const char* name) {
    thread_ = std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      Run();
    });
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return tid_ != 0; });
  }
  ~Subject() {
    Order(kExit);
    if (thread_.joinable()) thread_.join();
  }

  pid_t tid() const { return tid_; }

  enum Step { kWait, kBlockSignals, kUnblockSignals, kExit };

  // Has the thread carry out `step` and waits until it has (for kExit: until it is joined).
  void Order(Step step) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (done_ == kExit) return;
      order_ = step;
      changed_.notify_all();
      changed_.wait(hold, [this, step] { return done_ == step; });
    }
    if (step == kExit) thread_.join();
  }

 private:
  [[gnu::noinline]] void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    tid_ = Tid();
    changed_.notify_all();
    sigset_t saved;
    for (;;) {
      changed_.wait(hold, [this] { return order_ != done_; });
      if (order_ == kBlockSignals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
      } else if (order_ == kUnblockSignals) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);  // the withdrawn request arrives now
      }
      done_ = order_;
      changed_.notify_all();
      if (done_ == kExit) return;
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  Step order_ = kWait;  // guarded by lock_
  Step done_ = kWait;   // guarded by lock_
  pid_t tid_ = 0;       // guarded by lock_
  std::thread thread_;
};

TEST(StackDump, ThreadThatExitsBeforeItIsSignalledIsLabelledWithoutWaiting) {
  Subject leaver("leaver");
  const pid_t tid = leaver.tid();
  (void)TakeDump();  // loads the symbols, so that the timed dump measures the capture
  stack_dump::DumpOptions options;
  options.deadline = 5s;
  options.beforeSignals = [&] { leaver.Order(Subject::kExit); };
  const Clock::time_point start = Clock::now();
  const Dump dump = TakeDumpWith(options);
  const auto took = Clock::now() - start;

  const Entry* e = dump.Find(tid);
  ASSERT_NE(e, nullptr) << dump.text;
  EXPECT_EQ(e->name, "leaver");
  EXPECT_TRUE(e->Labelled("thread exited before its stack could be taken>")) << dump.text;
  // Under ThreadSanitizer another blocked thread of the process may use up the whole deadline.
  EXPECT_LT(took, kUnderThreadSanitizer ? options.deadline + 3s : 2s);
}

TEST(StackDump, ThreadThatDoesNotAnswerIsLabelledAtItsDeadlineAndItsLateAnswerIgnored) {
  Subject mute("mute");
  const pid_t tid = mute.tid();
  (void)TakeDump();
  stack_dump::DumpOptions options;
  options.deadline = 300ms;
  // Its signal mask was read open; it blocks every signal before the request reaches it.
  options.beforeSignals = [&] { mute.Order(Subject::kBlockSignals); };
  const Clock::time_point start = Clock::now();
  const Dump dump = TakeDumpWith(options);
  const auto took = Clock::now() - start;

  const Entry* e = dump.Find(tid);
  ASSERT_NE(e, nullptr) << dump.text;
  EXPECT_EQ(e->name, "mute");
  EXPECT_TRUE(e->Labelled("thread did not answer within 300 ms")) << dump.text;
  EXPECT_GE(took, options.deadline);
  EXPECT_LT(took, options.deadline + 3s);

  // The withdrawn request is delivered when the mask opens, and changes nothing.
  mute.Order(Subject::kUnblockSignals);
  const Dump later = TakeDump();
  const Entry* again = later.Find(tid);
  ASSERT_NE(again, nullptr) << later.text;
  if (!again->HeldBackBySanitizer()) {
    EXPECT_TRUE(again->HasFrame("Subject::Run")) << later.text;
  }

  // While the mask stays shut the dump says so, and does not signal.
  mute.Order(Subject::kBlockSignals);
  const Dump shut = TakeDump();
  const Entry* blocked = shut.Find(tid);
  ASSERT_NE(blocked, nullptr) << shut.text;
  EXPECT_TRUE(blocked->Labelled("thread blocks signal ")) << shut.text;
  mute.Order(Subject::kUnblockSignals);
}

TEST(StackDump, KeepsUpWithThreadsBornAndEndingDuringTheDump) {
  ParkedThreads();
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    pthread_setname_np(pthread_self(), "churn");
    for (int i = 0; !stop.load(); ++i) {
      std::thread([] { pthread_setname_np(pthread_self(), "brief"); }).join();
      if (i >= 200) continue;
      // A dropped handle starts an "orvane-release" task that destroys its buffer.
      auto [buffer, err] = core::NewBuffer(32);
      ASSERT_FALSE(err);
      (void)newBuffer(buffer);
    }
  });
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ParkedThreads();
    const Clock::time_point start = Clock::now();
    const Dump dump = DumpFromHere();
    const auto took = Clock::now() - start;
    ExpectCallerFirst(dump);
    ExpectParked(dump);
    EXPECT_LT(took, stack_dump::kDefaultDeadline + 3s);
  }
  stop = true;
  churn.join();
}

// Another part of the process takes the dump's signal: the next dump notices, moves to another
// real-time signal, and never runs the other handler.
std::atomic<int> usurperCalls{0};
void usurper(int) { usurperCalls.fetch_add(1); }

int HighestSiginfoHandler() {
  for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0) return sig;
  }
  return 0;
}

TEST(StackDump, MovesToAnotherSignalWhenItsOwnIsTaken) {
  ParkedThreads();
  (void)TakeDump();
  const int first = HighestSiginfoHandler();
  ASSERT_NE(first, 0);
  struct sigaction other {};
  other.sa_handler = usurper;
  sigemptyset(&other.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(first, &other, &saved), 0);

  ParkedThreads();
  const Dump dump = TakeDump();
  ExpectParked(dump);
  // ThreadSanitizer may still hold back a request of the first dump, which then reaches the new
  // handler when its thread wakes: only there can the other handler have run.
  if (!kUnderThreadSanitizer) {
    EXPECT_EQ(usurperCalls.load(), 0);
  }
  const int second = HighestSiginfoHandler();
  EXPECT_NE(second, 0);
  EXPECT_LT(second, first);
  ASSERT_EQ(sigaction(first, &saved, nullptr), 0);  // so that repeated runs do not use them all up
}

// Not a check: one dump in the test log, to show the format.
TEST(StackDumpDemo, PrintsOneDump) {
  ParkedThreads();
  std::vector<char> region(kRegion);
  const std::size_t n = DumpAllStacks(region);
  std::printf("---- DumpAllStacks: %zu bytes ----\n%.*s---- end of dump ----\n", n,
              static_cast<int>(n), region.data());
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace orvane::runtime
