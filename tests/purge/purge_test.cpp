// The purge and the fatal exit. A purge changes the whole process (and usually ends it), so
// every test runs in a death-test child: a fresh start-up of this binary, bounded in time.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/fatal.hpp"
#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/registry.hpp"
#include "fault/alloc.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"

namespace orvane::core {
namespace {

using fault::Call;
using testing::ExitedWithCode;

using Bytes = std::array<std::uint8_t, 32>;

Bytes keyView() {
  auto [v, err] = key->View();
  ORVANE_CHILD_CHECK(!err && v != nullptr);
  Bytes out{};
  std::copy(v->Data().begin(), v->Data().end(), out.begin());
  v->Destroy();
  return out;
}

std::shared_ptr<Buffer> newBuffer(std::int64_t size) {
  auto [b, err] = NewBuffer(size);
  ORVANE_CHILD_CHECK(!err && b != nullptr);
  return b;
}

bool allZero(Region r) {
  return std::all_of(r.begin(), r.end(), [](std::uint8_t x) { return x == 0; });
}

// The page layer's messages for the faults these tests inject.
std::string unmapFailure(const Buffer& b) {
  return "<pagelet> could not deallocate " + fault::Hex(b.memory().data()) +
         " [Err: cannot allocate memory]";
}
std::string protectFailure(Region r, int prot) {
  return "<pagelet> could not set " + std::to_string(prot) + " on " + fault::Hex(r.data()) +
         " [Err: permission denied]";
}

TEST(PurgeTest, RightAfterStartUpDestroysNothingAndRenewsTheKey) {
  EXPECT_EXIT(
      {
        fault::Bound();
        const std::vector<std::shared_ptr<Buffer>> listed = buffers->entries();
        ORVANE_CHILD_CHECK(listed.size() == 3);
        ORVANE_CHILD_CHECK(listed[0] == key->left && listed[1] == key->right &&
                           listed[2] == key->rand);
        Bytes before = keyView();

        for (int purge = 0; purge < 2; ++purge) {
          // The second purge finds the registry empty and only renews the key.
          const long unmapped = fault::Calls(Call::Munmap);
          Purge();
          ORVANE_CHILD_CHECK(fault::Calls(Call::Munmap) == unmapped);
          ORVANE_CHILD_CHECK(buffers->size() == 0);
          ORVANE_CHILD_CHECK(key->left->Alive() && key->right->Alive() && key->rand->Alive());
          const Bytes after = keyView();
          ORVANE_CHILD_CHECK(after != before);
          ORVANE_CHILD_CHECK(buffers->size() == 0);  // the view was destroyed, not left behind
          before = after;
        }
        _exit(0);
      },
      ExitedWithCode(0), "");
}

TEST(PurgeTest, DestroysEveryOtherBufferAndReturns) {
  EXPECT_EXIT(
      {
        fault::Bound();
        auto a = newBuffer(1);
        auto b = newBuffer(5000);
        ORVANE_CHILD_CHECK(b->Freeze() == Error());
        Purge();
        ORVANE_CHILD_CHECK(!a->Alive() && !b->Alive());
        ORVANE_CHILD_CHECK(buffers->size() == 0);
        _exit(0);
      },
      ExitedWithCode(0), "");
}

TEST(PurgeTest, TwoFailedDestroysEndTheProcessWithBothMessagesInOrder) {
  EXPECT_EXIT(
      {
        fault::Bound();
        auto first = newBuffer(64);
        auto clean = newBuffer(64);
        auto second = newBuffer(64);
        // In the purge's order: `first` fails at its first step, making the mapping writable (the
        // purge's first mprotect); `clean` is destroyed (the purge's first munmap); `second`
        // fails at its munmap, the second one.
        fault::FailNthHere(Call::Mprotect, 1, EACCES);
        fault::FailNthHere(Call::Munmap, 2, EINVAL);
        fault::Announce(fault::FatalLine(
            protectFailure(first->memory(), 3) + "; <pagelet> could not deallocate " +
            fault::Hex(second->memory().data()) + " [Err: invalid argument]"));
        Purge();
        _exit(0);
      },
      ExitedWithCode(2), fault::RestIsAnnounced());
}

// Once a purge has returned, every lock it took is free again: the coffer's, the registry's and
// that of each buffer it visited, the coffer's own parts among them, whether it destroyed the
// buffer or passed it by. A lock left held would hang the next view, destroy or purge; here
// another thread tries each one, which waits on nothing.
void locksFreeChild() {
  fault::Bound();
  auto mutableOne = newBuffer(32);
  auto frozenOne = newBuffer(5000);
  ORVANE_CHILD_CHECK(frozenOne->Freeze() == Error());
  const std::vector<std::shared_ptr<Buffer>> visited = buffers->entries();
  ORVANE_CHILD_CHECK(visited.size() == 5);
  struct Lock {
    std::string name;
    Mutex* mu;
  };
  std::vector<Lock> locks = {{"the coffer's", &key->lock()}, {"the registry's", &buffers->lock()}};
  for (std::size_t i = 0; i < visited.size(); ++i) {
    locks.push_back({"buffer " + std::to_string(i) + "'s", &visited[i]->lock()});
  }
  Purge();
  std::thread([&locks] {
    for (const Lock& l : locks) {
      if (!l.mu->TryLock()) {
        fault::WriteErr(l.name + " lock is held\n");
        _exit(1);
      }
      l.mu->Unlock();
    }
  }).join();
  ORVANE_CHILD_CHECK(!mutableOne->Alive() && !frozenOne->Alive());
  (void)keyView();  // and the next view goes through
  _exit(0);
}

TEST(PurgeTest, AfterAReturningPurgeEveryLockItTookIsFree) {
  EXPECT_EXIT(locksFreeChild(), ExitedWithCode(0), "");
}

// A purge that runs out of memory keeps each failure's own message, however many there are: the
// purge writes them into room of its own and not onto the heap, where only a few could go before
// they all read "out of memory".
TEST(PurgeTest, EveryFailedDestroyOfAnOutOfMemoryPurgeKeepsItsMessage) {
  EXPECT_EXIT(
      {
        fault::Bound();
        constexpr int kFailing = 20;  // more than the heap's fallback has room for
        std::vector<std::shared_ptr<Buffer>> failing;
        std::string messages;
        for (int i = 0; i < kFailing; ++i) {
          failing.push_back(newBuffer(64));
          if (i > 0) messages += "; ";
          messages += "<pagelet> could not deallocate " +
                      fault::Hex(failing.back()->memory().data()) + " [Err: invalid argument]";
        }
        fault::Announce(fault::FatalLine(messages));
        fault::FailFromHere(Call::Munmap, 1, EINVAL);
        fault::FailAllocations();
        Purge();
        _exit(0);
      },
      ExitedWithCode(2), fault::RestIsAnnounced());
}

// A buffer whose destroy fails is wiped before the purge moves on. The hook looks at the
// failed buffer's bytes when the purge reaches the next buffer.
struct Witness {
  const Buffer* failed;
  const void* next;
  std::atomic<bool> reported{false};
};

void reportWipe(Call call, const void* addr, std::size_t, void* ctx) {
  auto* w = static_cast<Witness*>(ctx);
  if (call != Call::Mprotect || addr != w->next || w->reported.exchange(true)) return;
  fault::WriteErr(allZero(w->failed->Data()) ? "wiped before the next buffer\n"
                                             : "NOT wiped before the next buffer\n");
}

void failedDestroyChild(bool frozen) {
  fault::Bound();
  auto failed = newBuffer(100);
  auto next = newBuffer(100);
  std::fill(failed->Data().begin(), failed->Data().end(), 0xa5);
  if (frozen) ORVANE_CHILD_CHECK(failed->Freeze() == Error());
  // The destroy's first step, making the mapping writable, fails; the purge's own protection
  // change of a frozen buffer goes through.
  fault::FailNthHere(Call::Mprotect, 1, EACCES);
  Witness w{failed.get(), next->memory().data(), {}};
  fault::SetHook(reportWipe, &w);
  fault::Announce("wiped before the next buffer\n" +
                  fault::FatalLine(protectFailure(failed->memory(), 3)));
  Purge();
  _exit(0);
}

TEST(PurgeTest, FailedDestroyStillWipesTheData) {
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "mutable");
    EXPECT_EXIT(failedDestroyChild(frozen), ExitedWithCode(2), fault::RestIsAnnounced());
  }
}

// Where a child's buffers are, written before its purge: the record (the `Buffer` object, as
// its owner holds it), the first data byte and the mapping, for `WarnsInsideTheRecords`.
constexpr std::string_view kPlaces = "@places:";

void tellPlaces(std::initializer_list<const Buffer*> records) {
  std::string text(kPlaces);
  for (const Buffer* r : records) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(r);
    text += fault::Hex(first) + " " + fault::Hex(first + sizeof(Buffer)) + " " +
            fault::Hex(r->Data().data()) + " " + fault::Hex(r->memory().data()) + " ";
  }
  fault::WriteErr(text + "\n");
}

// Matches a child's standard error that, after its places, holds one warning per buffer and
// then the fatal report of both failed protection changes. Each warning's address must lie in
// its buffer's record, and must not be the first data byte, which the warning may not disclose.
MATCHER(WarnsInsideTheRecords, "warns once per buffer with an address inside its record") {
  const std::string& err = arg;
  const std::size_t at = err.rfind(kPlaces);
  const std::size_t eol = at == std::string::npos ? at : err.find('\n', at);
  if (eol == std::string::npos) {
    *result_listener << "with no places";
    return false;
  }
  struct Place {
    std::uintptr_t begin = 0, end = 0, data = 0, memory = 0;
  } places[2];
  std::istringstream in(err.substr(at + kPlaces.size(), eol - at - kPlaces.size()));
  for (Place& p : places) in >> std::hex >> p.begin >> p.end >> p.data >> p.memory;
  if (!in) {
    *result_listener << "whose places do not parse";
    return false;
  }
  static const std::regex shape(
      "!WARNING: failed to wipe immutable data at address (0x[0-9a-f]+)"
      "!WARNING: failed to wipe immutable data at address (0x[0-9a-f]+)"
      "orvane: fatal error \\[thread [0-9]+ \"[^\"]*\"\\]: "
      "<pagelet> could not set 3 on (0x[0-9a-f]+) \\[Err: permission denied\\]; "
      "<pagelet> could not set 3 on (0x[0-9a-f]+) \\[Err: permission denied\\]\n");
  std::smatch m;
  const std::string rest = err.substr(eol + 1);
  if (!std::regex_match(rest, m, shape)) {
    *result_listener << "whose rest is out of shape: \"" << rest << "\"";
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    const Place& p = places[i];
    const std::uintptr_t warned = std::stoull(m[1 + i].str(), nullptr, 16);
    if (warned < p.begin || warned >= p.end || warned == p.data) {
      *result_listener << "whose warning " << i << " names " << m[1 + i].str()
                       << ", not a place in its record";
      return false;
    }
    if (std::stoull(m[3 + i].str(), nullptr, 16) != p.memory) {
      *result_listener << "whose failure " << i << " names " << m[3 + i].str()
                       << ", not its buffer's mapping";
      return false;
    }
  }
  return true;
}

TEST(PurgeTest, FrozenBuffersThatCannotBeMadeWritableWarnOnOneLine) {
  EXPECT_EXIT(
      {
        fault::Bound();
        auto a = newBuffer(10);
        auto b = newBuffer(10);
        ORVANE_CHILD_CHECK(a->Freeze() == Error() && b->Freeze() == Error());
        fault::FailFromHere(Call::Mprotect, 1, EACCES);
        tellPlaces({a.get(), b.get()});
        Purge();
        _exit(0);
      },
      ExitedWithCode(2), WarnsInsideTheRecords());
}

// A record listed twice is destroyed once, and the purge ends: it never takes that record's
// lock a second time. A purge that hangs is ended by the child's alarm.
TEST(PurgeTest, RecordListedTwiceIsDestroyedOnceAndThePurgeEnds) {
  EXPECT_EXIT(
      {
        fault::Bound();
        auto twice = newBuffer(64);
        auto other = newBuffer(64);
        buffers->add(twice);  // listed again, after `other`
        const long unmapped = fault::Calls(Call::Munmap);
        Purge();
        ORVANE_CHILD_CHECK(!twice->Alive() && !other->Alive());
        ORVANE_CHILD_CHECK(fault::Calls(Call::Munmap) == unmapped + 2);
        ORVANE_CHILD_CHECK(buffers->size() == 0);
        _exit(0);
      },
      ExitedWithCode(0), "");
}

// Panic reports its own value only after a clean purge; after a failed one, on the line after the
// purge's message.
TEST(PanicTest, ReportsItsValueOrThePurgesFailure) {
  enum Value { kText, kError };
  struct Case {
    const char* name;
    Value value;
    bool destroyFails;
  };
  const Case cases[] = {
      {"text, clean purge", kText, false},
      {"error value, clean purge", kError, false},
      {"text, failed destroy", kText, true},
      {"error value, failed destroy", kError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          fault::Bound();
          auto b = newBuffer(32);
          if (c.destroyFails) fault::FailNthHere(Call::Munmap, 1, ENOMEM);
          const std::string v = c.value == kText ? std::string("the caller's own words")
                                                 : std::string(ErrBufferTooSmall.message());
          // After a failed destroy, the first line is the purge's message, exactly, and the
          // next one names the failure that started the purge.
          fault::Announce(c.destroyFails
                              ? fault::FatalLine(unmapFailure(*b)) +
                                    "orvane: the failure that started the purge: " + v + "\n"
                              : fault::FatalLine(v));
          if (c.value == kText) Panic(v);
          Panic(ErrBufferTooSmall);
        },
        ExitedWithCode(2), fault::RestIsAnnounced());
  }
}

// Standard error is a pipe whose reader has gone: every write of the fatal path fails (EPIPE),
// and the process still ends with status 2 instead of being killed by SIGPIPE. Once after a clean
// purge, once after one that warns and reports a failed destroy piece by piece.
TEST(PanicTest, EndsWithStatus2WhenStandardErrorIsAClosedPipe) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failed destroy" : "clean purge");
    EXPECT_EXIT(
        {
          fault::Bound();
          auto b = newBuffer(32);
          ORVANE_CHILD_CHECK(b->Freeze() == Error());
          int p[2];
          ORVANE_CHILD_CHECK(pipe(p) == 0);
          ORVANE_CHILD_CHECK(close(p[0]) == 0 && dup2(p[1], STDERR_FILENO) == STDERR_FILENO);
          ORVANE_CHILD_CHECK(signal(SIGPIPE, SIG_DFL) != SIG_ERR);
          // The destroy and the purge's own protection change fail: a warning and a report.
          if (failing) fault::FailFromHere(Call::Mprotect, 1, EACCES);
          Panic("the caller's own words");
        },
        ExitedWithCode(2), "");
  }
}

// A failure inside an operation that holds a lock the purge takes: the purge still renews the
// key, still reaches the buffer, and the process ends with the failure. The hook reports the
// renewal (the random fill of `left`) and the release of the buffer's mapping.
struct Watch {
  const void* left;
  const void* mapping;
};

void reportPurge(Call call, const void* addr, std::size_t, void* ctx) {
  const auto* w = static_cast<const Watch*>(ctx);
  if (call == Call::Getrandom && addr == w->left) fault::WriteErr("key renewed\n");
  if (call == Call::Munmap && addr == w->mapping) fault::WriteErr("buffer released\n");
}

enum Op { kView, kFreeze, kDestroy };

void lockedOperationChild(Op op) {
  fault::Bound();
  auto b = newBuffer(32);
  Watch w{key->left->Data().data(), b->memory().data()};
  std::string message;
  if (op == kView) {
    fault::FailNthHere(Call::Mmap, 1, ENOMEM);
    message = "<pagelet> could not allocate [Err: cannot allocate memory]";
  } else if (op == kFreeze) {
    fault::FailNthHere(Call::Mprotect, 1, EACCES);
    message = protectFailure(b->inner(), 1);
  } else {
    // The destroy's first step; the purge's destroy of the same buffer then releases it.
    fault::FailNthHere(Call::Mprotect, 1, EACCES);
    message = protectFailure(b->memory(), 3);
  }
  fault::SetHook(reportPurge, &w);
  fault::Announce("key renewed\nbuffer released\n" + fault::FatalLine(message));
  if (op == kView) (void)key->View();
  if (op == kFreeze) (void)b->Freeze();
  if (op == kDestroy) b->Destroy();
  _exit(0);
}

TEST(PanicTest, FromInsideLockedOperationsPurgesAndEnds) {
  for (Op op : {kView, kFreeze, kDestroy}) {
    SCOPED_TRACE(op == kView ? "View" : op == kFreeze ? "Freeze" : "Destroy");
    EXPECT_EXIT(lockedOperationChild(op), ExitedWithCode(2), fault::RestIsAnnounced());
  }
}

// True once thread `tid` of this process sleeps in pause(2), where a thread that may not end
// the process waits for the one that does.
bool pausing(pid_t tid) {
  return test::TaskState(tid) == 'S' && test::TaskSyscall(tid) == SYS_pause;
}

// Once another thread has claimed the end of the process, a Panic neither purges nor reports: it
// waits for that end. While it waits, the claimer finds its buffer untouched, then reports alone.
TEST(PanicTest, WaitsWithoutPurgingWhileAnotherThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        fault::Bound();
        auto b = newBuffer(32);
        std::fill(b->Data().begin(), b->Data().end(), 0x3c);
        const std::size_t listed = buffers->size();
        base::ClaimFatalExit();
        std::atomic<pid_t> tid{0};
        std::thread([&tid] {
          tid.store(static_cast<pid_t>(gettid()));
          Panic("the second failure");
        }).detach();
        ORVANE_CHILD_CHECK(test::Eventually([&tid] { return tid.load() != 0 && pausing(tid); }));
        ORVANE_CHILD_CHECK(b->Alive() && buffers->size() == listed);
        ORVANE_CHILD_CHECK(std::all_of(b->Data().begin(), b->Data().end(),
                                       [](std::uint8_t x) { return x == 0x3c; }));
        fault::Announce(fault::FatalLine("the first failure"));
        base::Fatal("the first failure");
      },
      ExitedWithCode(2), fault::RestIsAnnounced());
}

// Two tasks fail at once, one in Freeze holding a buffer's lock, one in View holding the key
// coffer's lock. Whichever purge runs must finish and end the process; a deadlock shows as a
// child killed by its alarm. Repeated, since the interleaving varies from run to run.
TEST(PanicTest, TwoTasksFailingAtOnceNeverDeadlock) {
  constexpr int kRounds = 20;
  const char* const kEither =
      "^orvane: fatal error \\[thread [0-9]+ \"[^\"]*\"\\]: <pagelet> could not "
      "(allocate \\[Err: cannot allocate memory\\]|set 1 on 0x[0-9a-f]+ \\[Err: permission "
      "denied\\])\n$";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(
        {
          fault::Bound();
          auto b = newBuffer(32);
          std::atomic<int> ready{0};
          std::atomic<bool> go{false};
          auto release = [&] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
          };
          std::thread freezer([&] {
            fault::FailNthHere(Call::Mprotect, 1, EACCES);
            release();
            (void)b->Freeze();
          });
          std::thread viewer([&] {
            fault::FailNthHere(Call::Mmap, 1, ENOMEM);
            release();
            (void)key->View();
          });
          while (ready.load() != 2) {
          }
          go.store(true);
          freezer.join();  // never returns: the process ends first
          viewer.join();
          _exit(0);
        },
        ExitedWithCode(2), kEither);
    if (HasFailure()) break;  // one hung round says it all; do not wait out the others
  }
}

}  // namespace
}  // namespace orvane::core
