// Heap exhaustion: an allocation inside a library call fails while the process holds opened
// handles. The library must purge and end the process with status 2 and "<orvane::core> out of
// memory", the purge itself needing no heap: the key is renewed and every handle's buffer is
// released, and a failed destroy is reported with its page-layer message. Each case is a death-test
// child; the fault interposer's hook watches the purge from inside the exit path.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/coffer.hpp"
#include "core/exit.hpp"
#include "fault/alloc.hpp"
#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "handles/handles.hpp"
#include "orvane/enclave.hpp"
#include "support/proc.hpp"
#include "support/sanitizer.hpp"

namespace orvane::test {
namespace {

using fault::Call;
using testing::ExitedWithCode;

constexpr int kHandles = 3;

// What the purge must reach, and what the hook has seen of it. Filled before the hook is set;
// the hook itself allocates nothing.
struct Watch {
  const void* left = nullptr;
  const void* mapping[kHandles] = {};
  Region data[kHandles];
  const void* failing[kHandles] = {};  // mappings whose destroy is made to fail
  std::atomic<int> released{0};
  std::atomic<bool> renewed{false};
  std::atomic<bool> firstWiped{false};
};

Watch watch;

bool allZero(Region r) {
  return std::all_of(r.begin(), r.end(), [](std::uint8_t x) { return x == 0; });
}

void watchPurge(Call call, const void* addr, std::size_t, void*) {
  if (call == Call::Getrandom && addr == watch.left && !watch.renewed.exchange(true)) {
    fault::WriteErr("key renewed\n");
  }
  for (int i = 0; i < kHandles; ++i) {
    if (addr != watch.mapping[i]) continue;
    if (call == Call::Mprotect && watch.failing[i] == addr) fault::FailNthHere(call, 1, EACCES);
    // The purge visits the handles in order: when it reaches the second, the first, whose
    // destroy failed, must have been wiped.
    if (call == Call::Mprotect && i == 1 && watch.failing[0] != nullptr && allZero(watch.data[0]) &&
        !watch.firstWiped.exchange(true)) {
      fault::WriteErr("failed handle wiped\n");
    }
    if (call == Call::Munmap && watch.released.fetch_add(1) + 1 == kHandles) {
      fault::WriteErr("every handle released\n");
    }
  }
}

// Seals a secret and opens it kHandles times; the handles stay live until the end.
std::vector<std::shared_ptr<LockedBuffer>> openHandles(std::shared_ptr<Enclave>& enclave) {
  std::vector<std::uint8_t> secret(32, 0x5c);
  enclave = NewEnclave(Region(secret.data(), secret.size()));
  ORVANE_CHILD_CHECK(enclave != nullptr);
  std::vector<std::shared_ptr<LockedBuffer>> handles;
  for (int i = 0; i < kHandles; ++i) {
    auto [h, err] = enclave->Open();
    ORVANE_CHILD_CHECK(!err && h != nullptr && h->Bytes()[0] == 0x5c);
    watch.mapping[i] = HandleAccess::buffer(*h)->memory().data();
    watch.data[i] = HandleAccess::buffer(*h)->Data();
    handles.push_back(std::move(h));
  }
  watch.left = core::key->left->Data().data();
  return handles;
}

// The blocks that fill the heap, chained through their first bytes. The chain's head is written
// through a volatile: an optimiser may drop allocations whose results are unused, and then the
// heap would not be full at any -O level but -O0.
void* volatile heapFill = nullptr;

// The address space is limited to a little above what the process uses, and the heap is then
// filled until malloc refuses even the smallest block: the next allocation anywhere fails.
void exhaustTheHeap() {
  const std::optional<std::uint64_t> kb = StatusKb("VmSize");
  ORVANE_CHILD_CHECK(kb.has_value());
  const std::uint64_t limit = *kb * 1024 + (16 << 20);
  const rlimit lim{limit, limit};
  ORVANE_CHILD_CHECK(setrlimit(RLIMIT_AS, &lim) == 0);
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{64} << 10, std::size_t{4096},
                           std::size_t{256}, std::size_t{16}}) {
    while (void* block = std::malloc(size)) {
      *static_cast<void**>(block) = heapFill;
      heapFill = block;
    }
  }
  ORVANE_CHILD_CHECK(heapFill != nullptr);
}

enum class Exhaust { AddressSpace, Hook };

void openWithoutMemory(Exhaust how, bool failDestroys) {
  fault::Bound();
  // Held where no unwinding reaches: an exception escaping the open must not end the process
  // through the handles' release instead.
  static std::shared_ptr<Enclave> enclave;
  static auto* handles = new std::vector<std::shared_ptr<LockedBuffer>>(openHandles(enclave));
  (void)handles;
  std::string message(core::kOutOfMemory);
  std::string before = "key renewed\n";
  if (failDestroys) {
    // The first and the last handle's destroys fail at their first step; the purge reports both,
    // in its order, then the failure that started it, and wipes them all the same.
    watch.failing[0] = watch.mapping[0];
    watch.failing[kHandles - 1] = watch.mapping[kHandles - 1];
    const auto failure = [](const void* m) {
      return "<pagelet> could not set 3 on " + fault::Hex(m) + " [Err: permission denied]";
    };
    message = failure(watch.mapping[0]) + "; " + failure(watch.mapping[kHandles - 1]);
    before += "failed handle wiped\n";
  } else {
    before += "every handle released\n";
  }
  std::string rest = before + fault::FatalLine(message);
  // The purge's failures replaced the open's: the next line names the open's.
  if (failDestroys) {
    rest += "orvane: the failure that started the purge: " + std::string(core::kOutOfMemory) + "\n";
  }
  fault::Announce(rest);
  fault::SetHook(watchPurge, nullptr);
  if (how == Exhaust::AddressSpace) {
    exhaustTheHeap();
  } else {
    fault::FailAllocations();
  }
  (void)enclave->Open();  // its first allocation fails
  _exit(0);
}

TEST(HeapTest, AddressSpaceExhaustedInsideOpenPurgesAndEnds) {
  if (kSanitized) {
    GTEST_SKIP() << "AddressSanitizer aborts on an allocation it cannot serve instead of "
                    "throwing; ThreadSanitizer's runtime needs memory of its own at the exit";
  }
  EXPECT_EXIT(openWithoutMemory(Exhaust::AddressSpace, false), ExitedWithCode(2),
              fault::RestIsAnnounced());
}

// Every operator new fails from the open on: a purge or fatal exit that allocated would throw
// inside `Panic` and end with std::terminate instead.
TEST(HeapTest, EveryAllocationFailingPurgesAndEnds) {
  for (bool failDestroys : {false, true}) {
    SCOPED_TRACE(failDestroys ? "two destroys fail in the purge" : "clean purge");
    EXPECT_EXIT(openWithoutMemory(Exhaust::Hook, failDestroys), ExitedWithCode(2),
                fault::RestIsAnnounced());
  }
}

// Every allocation of each public operation, failed one at a time: the n-th allocation made
// inside the operation fails, for every n up to the number a clean run makes. Each ends the
// process with status 2 and "<orvane::core> out of memory", or the page layer's failed
// allocation where the failed one is the record of a new mapping; never with an exception.
// What an operation returns is kept until its scope has ended: a dropped handle's release may or
// may not start a thread, depending on the release threads that earlier drops left running.
struct Operation {
  const char* name;
  std::shared_ptr<void> (*run)(const std::shared_ptr<Enclave>& sealed,
                               const std::shared_ptr<LockedBuffer>& open);
};

const Operation kOperations[] = {
    {"Open",
     [](const auto& sealed, const auto&) -> std::shared_ptr<void> { return sealed->Open().value; }},
    {"NewEnclave",
     [](const auto&, const auto&) -> std::shared_ptr<void> {
       std::uint8_t bytes[32] = {1};
       return NewEnclave(Region(bytes, sizeof bytes));
     }},
    {"Seal",
     [](const auto&, const auto& open) -> std::shared_ptr<void> { return open->Seal().value; }},
    {"NewLockedBuffer",
     [](const auto&, const auto&) -> std::shared_ptr<void> { return NewLockedBuffer(64).value; }},
    {"NewLockedBufferFromRandom",
     [](const auto&, const auto&) -> std::shared_ptr<void> {
       return NewLockedBufferFromRandom(64).value;
     }},
};

struct Prepared {
  std::shared_ptr<Enclave> sealed;
  std::shared_ptr<LockedBuffer> open;  // mutable, for Seal
};

Prepared prepare() {
  Prepared p;
  std::uint8_t bytes[32] = {7};
  p.sealed = NewEnclave(Region(bytes, sizeof bytes));
  auto [b, err] = NewLockedBuffer(32);
  p.open = b;
  return p;
}

TEST(HeapTest, EachAllocationOfEachOperationFailingEndsTheProcess) {
  const std::string kEnd =
      std::string(R"(^orvane: fatal error \[thread [0-9]+ "[^"]*"\]: (<orvane::core> out of )") +
      R"(memory|<pagelet> could not allocate \[Err: cannot allocate memory\]))" + "\n$";
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    long made;
    {
      const Prepared p = prepare();
      ASSERT_TRUE(p.sealed != nullptr && p.open != nullptr);
      const long before = fault::ScopedAllocations();
      std::shared_ptr<void> result;
      {
        fault::AllocationScope inLibrary;
        result = op.run(p.sealed, p.open);
      }
      made = fault::ScopedAllocations() - before;
      EXPECT_NE(result, nullptr);
    }
    EXPECT_GT(made, 0);
    for (long n = 1; n <= made; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(made));
      EXPECT_EXIT(
          {
            fault::Bound();
            const Prepared p = prepare();
            ORVANE_CHILD_CHECK(p.sealed != nullptr && p.open != nullptr);
            std::shared_ptr<void> result;
            {
              fault::AllocationScope inLibrary;
              fault::FailNthScoped(n);
              result = op.run(p.sealed, p.open);
            }
            fault::WriteErr("the operation completed\n");
            _exit(0);
          },
          ExitedWithCode(2), kEnd);
    }
    std::printf("%s: %ld allocations, each failed once\n", op.name, made);
  }
}

}  // namespace
}  // namespace orvane::test
