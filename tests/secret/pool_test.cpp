// The page layer's pool of secret memory: slots reused and wiped, chunks kept from forks with no
// descriptor left open, given back when free beyond one per class, the lock limit's charges, a
// file of its own beyond the largest class, and every failure of the calls that make a chunk, a
// slot or a file of its own. Each test runs in a death-test child: a fresh start-up of this
// binary, whose pool is still empty.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fault/fatal_expect.hpp"
#include "fault/fault.hpp"
#include "pagelet/pagelet.hpp"
#include "support/proc.hpp"

namespace orvane::test {
namespace {

using base::Region;
using fault::Call;
using testing::ExitedWithCode;

std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// A chunk of the pool: 64 pages.
std::size_t chunk() { return 64 * page(); }

// A buffer's mapping as the guarded buffer makes it: one guard page at each end of `pages`
// secret pages.
Region mustAlloc(std::size_t pages) {
  auto [r, err] = pagelet::AllocSecret(static_cast<std::int64_t>((pages + 2) * page()),
                                       static_cast<std::int64_t>(page()));
  if (err) fault::WriteErr(std::string(err.message()) + "\n");
  ORVANE_CHILD_CHECK(!err && r.data() != nullptr);
  return r;
}

Region middleOf(Region r) { return r.sub(page(), r.size() - 2 * page()); }

// The secret-memory mappings of a process, from its maps: first byte, file offset, inode, length.
struct SecretMapping {
  std::uintptr_t begin = 0;
  std::size_t len = 0;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
};

std::vector<SecretMapping> secretMappings(const std::string& pid = "self") {
  std::vector<SecretMapping> out;
  std::ifstream maps("/proc/" + pid + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/secretmem") == std::string::npos) continue;
    std::istringstream in(line);
    std::string range, perms, dev;
    SecretMapping m;
    in >> range >> perms >> std::hex >> m.offset >> dev >> std::dec >> m.inode;
    const std::size_t dash = range.find('-');
    m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    m.len = std::stoull(range.substr(dash + 1), nullptr, 16) - m.begin;
    out.push_back(m);
  }
  return out;
}

SecretMapping secretAt(const void* p) {
  for (const SecretMapping& m : secretMappings()) {
    if (m.begin == reinterpret_cast<std::uintptr_t>(p)) return m;
  }
  return {};
}

// The descriptors of this process that refer to secret memory.
int secretDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().find("secretmem") != std::string::npos) ++n;
  }
  return n;
}

// The unmappings the library made, as the interposer saw them (the hook allocates nothing).
struct Unmapped {
  void* addr = nullptr;
  std::size_t len = 0;
};
Unmapped unmappings[16];
int unmappingCount = 0;

void watchUnmaps(Call call, const void* addr, std::size_t len, void*) {
  if (call == Call::Munmap && unmappingCount < 16) {
    unmappings[unmappingCount++] = {const_cast<void*>(addr), len};
  }
}

std::uint64_t lockedKb() { return StatusKb("VmLck").value_or(~std::uint64_t{0}); }
std::uint64_t kb(std::size_t bytes) { return bytes / 1024; }

bool allBytes(Region r, std::uint8_t v) {
  for (std::uint8_t b : r) {
    if (b != v) return false;
  }
  return true;
}

void wipeAndFree(Region r) {
  pagelet::wipe(middleOf(r));
  ORVANE_CHILD_CHECK(!pagelet::unmapWiped(r));
}

// A freed slot is the next one taken, and comes wiped although its last user left its bytes (two
// pages: a size that the key's parts, which a main switched to secret memory has moved, do not
// use);
// the chunk is mapped once (offset 0, 64 pages) and each buffer's middle is a second mapping of
// its slot; no descriptor of secret memory stays open; the limit is charged the chunk once and
// each live middle once more.
void SlotsAreReusedWipedAndChargedWithNoDescriptorOpenChild() {
  fault::Bound();
  const std::uint64_t lockedBefore = lockedKb();
  const std::size_t mappingsBefore = secretMappings().size();
  Region a = mustAlloc(2);
  const SecretMapping slotA = secretAt(middleOf(a).data());
  ORVANE_CHILD_CHECK(slotA.inode != 0 && slotA.len == 2 * page());
  // The chunk and the slot's second mapping.
  ORVANE_CHILD_CHECK(secretMappings().size() == mappingsBefore + 2);
  int chunks = 0;
  for (const SecretMapping& m : secretMappings()) {
    if (m.inode != slotA.inode || m.begin == slotA.begin) continue;
    ORVANE_CHILD_CHECK(m.offset == 0 && m.len == chunk());
    ++chunks;
  }
  ORVANE_CHILD_CHECK(chunks == 1);
  ORVANE_CHILD_CHECK(secretDescriptors() == 0);
  ORVANE_CHILD_CHECK(lockedKb() == lockedBefore + kb(chunk() + 2 * page()));

  // Left unwiped on purpose: the pool wipes a slot before it hands it out again.
  std::memset(middleOf(a).data(), 0xa5, 2 * page());
  ORVANE_CHILD_CHECK(!pagelet::unmapWiped(a));
  ORVANE_CHILD_CHECK(lockedKb() == lockedBefore + kb(chunk()));
  Region b = mustAlloc(2);
  const SecretMapping slotB = secretAt(middleOf(b).data());
  ORVANE_CHILD_CHECK(slotB.inode == slotA.inode && slotB.offset == slotA.offset);
  ORVANE_CHILD_CHECK(allBytes(middleOf(b), 0));
  ORVANE_CHILD_CHECK(allBytes(b, 0));

  // A second buffer takes another slot of the same chunk.
  Region c = mustAlloc(2);
  const SecretMapping slotC = secretAt(middleOf(c).data());
  ORVANE_CHILD_CHECK(slotC.inode == slotA.inode && slotC.offset != slotA.offset);
  ORVANE_CHILD_CHECK(secretDescriptors() == 0);
  wipeAndFree(b);
  wipeAndFree(c);
  _exit(0);
}

TEST(SecretPool, SlotsAreReusedWipedAndChargedWithNoDescriptorOpen) {
  EXPECT_EXIT(SlotsAreReusedWipedAndChargedWithNoDescriptorOpenChild(), ExitedWithCode(0), "");
}

// Middles of 1 to 16 pages take a slot of the smallest class that holds them (1, 2, 4, 8, 16
// pages), each class in chunks of its own; 17 pages take a file of their own, charged once and
// gone with the buffer.
void ClassesHoldUpToSixteenPagesAndLargerMiddlesGetAFileOfTheirOwnChild() {
  fault::Bound();
  const struct {
    std::size_t pages, slot;
  } kCases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {9, 16}, {16, 16}};
  std::vector<Region> live;
  std::vector<std::uint64_t> chunkInodes;
  for (const auto& c : kCases) {
    Region r = mustAlloc(c.pages);
    live.push_back(r);
    const SecretMapping m = secretAt(middleOf(r).data());
    ORVANE_CHILD_CHECK(m.inode != 0 && m.len == c.pages * page());
    ORVANE_CHILD_CHECK(m.offset % (c.slot * page()) == 0);
    bool known = false;
    for (std::uint64_t i : chunkInodes) known = known || i == m.inode;
    // Each class has its chunk: the same inode for 3 and 4 pages, and for 9 and 16.
    ORVANE_CHILD_CHECK(known == (c.pages == 4 || c.pages == 16));
    if (!known) chunkInodes.push_back(m.inode);
  }
  ORVANE_CHILD_CHECK(chunkInodes.size() == 5);

  const std::size_t mappingsBefore = secretMappings().size();
  const std::uint64_t lockedBefore = lockedKb();
  Region own = mustAlloc(17);
  const SecretMapping m = secretAt(middleOf(own).data());
  ORVANE_CHILD_CHECK(m.offset == 0 && m.len == 17 * page());
  for (std::uint64_t i : chunkInodes) ORVANE_CHILD_CHECK(i != m.inode);
  ORVANE_CHILD_CHECK(secretMappings().size() == mappingsBefore + 1);
  ORVANE_CHILD_CHECK(lockedKb() == lockedBefore + kb(17 * page()));
  ORVANE_CHILD_CHECK(secretDescriptors() == 0);
  wipeAndFree(own);
  ORVANE_CHILD_CHECK(secretMappings().size() == mappingsBefore);
  ORVANE_CHILD_CHECK(lockedKb() == lockedBefore);
  for (Region r : live) wipeAndFree(r);
  _exit(0);
}

TEST(SecretPool, ClassesHoldUpToSixteenPagesAndLargerMiddlesGetAFileOfTheirOwn) {
  EXPECT_EXIT(ClassesHoldUpToSixteenPagesAndLargerMiddlesGetAFileOfTheirOwnChild(),
              ExitedWithCode(0), "");
}

// A chunk whose slots are all free is given back unless it is its class's only free chunk: 33
// two-page buffers take two chunks, and once all are freed one chunk stays, and is used again.
void FreeChunksBeyondOnePerClassAreGivenBackChild() {
  fault::Bound();
  const std::uint64_t lockedBefore = lockedKb();
  const std::size_t mappingsBefore = secretMappings().size();
  std::vector<Region> live;
  for (int i = 0; i < 33; ++i) live.push_back(mustAlloc(2));
  ORVANE_CHILD_CHECK(secretMappings().size() == mappingsBefore + 2 + 33);
  ORVANE_CHILD_CHECK(lockedKb() == lockedBefore + kb(2 * chunk() + 33 * 2 * page()));
  for (Region r : live) wipeAndFree(r);
  ORVANE_CHILD_CHECK(secretMappings().size() == mappingsBefore + 1);
  ORVANE_CHILD_CHECK(lockedKb() == lockedBefore + kb(chunk()));
  Region again = mustAlloc(2);
  // Its slot is the kept chunk's: no chunk more.
  ORVANE_CHILD_CHECK(secretMappings().size() == mappingsBefore + 2);
  wipeAndFree(again);
  _exit(0);
}

TEST(SecretPool, FreeChunksBeyondOnePerClassAreGivenBack) {
  EXPECT_EXIT(FreeChunksBeyondOnePerClassAreGivenBackChild(), ExitedWithCode(0), "");
}

// A child made by the fork system call itself, which runs no fork handler, has no mapping of
// secret memory at all (neither the chunks nor the buffers' middles, nor a file of its own), no
// descriptor to map one, and faults where the parent's middles are.
void ARawForkChildHasNoSecretMemoryAndFaultsOnTheMiddlesChild() {
  fault::Bound();
  Region pooled = mustAlloc(1);
  Region own = mustAlloc(17);
  std::memset(middleOf(pooled).data(), 0x5c, page());
  std::memset(middleOf(own).data(), 0x5c, page());
  ORVANE_CHILD_CHECK(secretAt(middleOf(pooled).data()).inode != 0);
  ORVANE_CHILD_CHECK(secretAt(middleOf(own).data()).inode != 0);
  for (Region r : {pooled, own}) {
    const long pid = syscall(SYS_fork);
    ORVANE_CHILD_CHECK(pid >= 0);
    if (pid == 0) {
      if (!secretMappings().empty() || secretDescriptors() != 0) _exit(3);
      signal(SIGSEGV, SIG_DFL);
      volatile std::uint8_t x = middleOf(r)[0];
      (void)x;
      _exit(4);  // read the parent's page
    }
    int status = 0;
    ORVANE_CHILD_CHECK(waitpid(static_cast<pid_t>(pid), &status, 0) == pid);
    ORVANE_CHILD_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  }
  wipeAndFree(pooled);
  wipeAndFree(own);
  _exit(0);
}

TEST(SecretPool, ARawForkChildHasNoSecretMemoryAndFaultsOnTheMiddles) {
  EXPECT_EXIT(ARawForkChildHasNoSecretMemoryAndFaultsOnTheMiddlesChild(), ExitedWithCode(0), "");
}

// Every failure on the way to a buffer's secret memory: its message, nothing left mapped, locked
// or open, and the next buffer made as if nothing had happened. The n-th call of a kind counts
// from the start of `AllocSecret`: its reservation is the first mmap and its fork advice the
// first madvise.
struct FailCase {
  const char* name;
  std::size_t pages;  // 2: a slot, from a chunk still to be made; 17: a file of its own
  Call call;
  long n;
  int err;
  const char* message;     // a pattern; empty where the buffer is made anyway
  bool chunkMade = false;  // the slot's chunk made before, by a buffer made and freed
};

const FailCase kFailCases[] = {
    {"reservation", 2, Call::Mmap, 1, ENOMEM,
     "<pagelet> could not allocate \\[Err: cannot allocate memory\\]"},
    {"fork advice", 2, Call::Madvise, 1, EINVAL,
     "<pagelet> could not wipe H on fork \\[Err: invalid argument\\]"},
    {"chunk file", 2, Call::MemfdSecret, 1, EMFILE,
     "<pagelet> could not create secret memory \\[Err: too many open files\\]"},
    {"chunk size", 2, Call::Ftruncate, 1, ENOMEM,
     "<pagelet> could not size secret memory \\[Err: cannot allocate memory\\]"},
    {"chunk mapping", 2, Call::Mmap, 2, ENOMEM,
     "<pagelet> could not map secret memory on H \\[Err: cannot allocate memory\\]"},
    {"chunk at the limit", 2, Call::Mmap, 2, EAGAIN, ""},  // a file of its own instead
    {"chunk fork advice", 2, Call::Madvise, 2, EINVAL,
     "<pagelet> could not keep H from forks \\[Err: invalid argument\\]"},
    {"slot mapping", 2, Call::Mremap, 1, ENOMEM,
     "<pagelet> could not map secret memory on H \\[Err: cannot allocate memory\\]", true},
    {"slot at the limit", 2, Call::Mremap, 1, EAGAIN,
     "<pagelet> could not acquire lock on H, limit reached\\? \\[Err: resource temporarily "
     "unavailable\\]",
     true},
    {"slot opened", 2, Call::Mprotect, 1, EACCES,
     "<pagelet> could not set 3 on H \\[Err: permission denied\\]", true},
    {"own file", 17, Call::MemfdSecret, 1, EMFILE,
     "<pagelet> could not create secret memory \\[Err: too many open files\\]"},
    {"own size", 17, Call::Ftruncate, 1, EFBIG,
     "<pagelet> could not size secret memory \\[Err: file too large\\]"},
    {"own mapping", 17, Call::Mmap, 2, ENOMEM,
     "<pagelet> could not map secret memory on H \\[Err: cannot allocate memory\\]"},
    {"own at the limit", 17, Call::Mmap, 2, EAGAIN,
     "<pagelet> could not acquire lock on H, limit reached\\? \\[Err: resource temporarily "
     "unavailable\\]"},
    {"own dump advice", 17, Call::Madvise, 2, ENOMEM,
     "<pagelet> could not advise H out of core dumps \\[Err: cannot allocate memory\\]"},
    {"own fork advice", 17, Call::Madvise, 3, EINVAL,
     "<pagelet> could not keep H from forks \\[Err: invalid argument\\]"},
};

void failCaseChild(const FailCase& c) {
  const std::string hex = "0x[0-9a-f]+";
  fault::Bound();
  if (c.chunkMade) wipeAndFree(mustAlloc(c.pages));
  const std::size_t mappings = secretMappings().size();
  const std::uint64_t locked = lockedKb();
  unmappingCount = 0;
  fault::SetHook(watchUnmaps, nullptr);
  fault::FailNthHere(c.call, c.n, c.err);
  auto [r, err] = pagelet::AllocSecret(static_cast<std::int64_t>((c.pages + 2) * page()),
                                       static_cast<std::int64_t>(page()));
  fault::Reset();
  // The reservation, once made, is unmapped again where the buffer was not made (looked at
  // before anything else can map the range again).
  if (c.message[0] != '\0' && !(c.call == Call::Mmap && c.n == 1)) {
    const std::size_t want = (c.pages + 2) * page();
    bool found = false;
    for (int i = 0; i < unmappingCount; ++i) {
      if (unmappings[i].len != want) continue;
      unsigned char vec[32];  // no allocation: it could map the range again
      found = mincore(unmappings[i].addr, want, vec) != 0 && errno == ENOMEM;
    }
    ORVANE_CHILD_CHECK(found);
  }
  ORVANE_CHILD_CHECK(fault::Failures(c.call) == 0);  // counted afresh: the plan fired
  ORVANE_CHILD_CHECK(secretDescriptors() == 0);
  if (c.message[0] == '\0') {
    ORVANE_CHILD_CHECK(!err && r.data() != nullptr);
    // The kernel would not charge a chunk: the middle is a file of its own.
    const SecretMapping m = secretAt(middleOf(r).data());
    ORVANE_CHILD_CHECK(m.offset == 0 && m.len == c.pages * page());
    ORVANE_CHILD_CHECK(secretMappings().size() == mappings + 1);
    wipeAndFree(r);
  } else {
    std::string pattern = c.message;
    pattern = std::regex_replace(pattern, std::regex("H"), hex);
    if (!std::regex_match(std::string(err.message()), std::regex(pattern))) {
      fault::WriteErr("message: " + std::string(err.message()) + "\n");
      _exit(1);
    }
    ORVANE_CHILD_CHECK(r.data() == nullptr);
  }
  ORVANE_CHILD_CHECK(secretMappings().size() == mappings);
  ORVANE_CHILD_CHECK(lockedKb() == locked);
  // Nothing of the failure stays in the way.
  Region next = mustAlloc(c.pages);
  ORVANE_CHILD_CHECK(allBytes(next, 0));
  wipeAndFree(next);
  _exit(0);
}

TEST(SecretPool, EachFailedCallReportsItselfAndLeavesNothingBehind) {
  for (const FailCase& c : kFailCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(failCaseChild(c), ExitedWithCode(0), "");
  }
}
}  // namespace
}  // namespace orvane::test
