// Test support: what the kernel reports about this process's memory, read from /proc.
//
// `MapRange` answers "what is mapped here, with which permissions and VmFlags" for an address
// range (from /proc/<pid>/smaps), `PeekMemory`/`PokeMemory` read and write bytes through
// /proc/self/mem, which ignores page protection, so guard pages can be inspected or damaged
// without changing their protection. `DenyMemoryLocking` makes the next mlock on this thread
// fail the way an exhausted locked-memory limit does, also for root.
//
// Everything here allocates and reads files: call it from test code, never from a fatal path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/region.hpp"
#include "support/sanitizer.hpp"  // kMlockWorks, for the tests of locking

namespace orvane::test {

// `Mapping` is one entry of /proc/<pid>/smaps: one virtual memory area of the process.
struct Mapping {
  std::uintptr_t begin = 0;  // first byte
  std::uintptr_t end = 0;    // one past the last byte
  std::string perms;         // four letters as the kernel prints them: "rw-p", "r--p", "---p"
  std::string path;          // backing file or pseudo-name ("[stack]"); empty when anonymous
  std::vector<std::string> vmFlags;                      // two-letter VmFlags: "rd", "lo", "dd"
  std::map<std::string, std::uint64_t, std::less<>> kb;  // the size fields ("Rss", "Locked") in kB

  bool readable() const { return perms.size() == 4 && perms[0] == 'r'; }
  bool writable() const { return perms.size() == 4 && perms[1] == 'w'; }
  bool executable() const { return perms.size() == 4 && perms[2] == 'x'; }
  // No read, write or execute access: a guard page.
  bool noAccess() const { return !readable() && !writable() && !executable(); }

  // `has` tells whether VmFlags lists `flag`.
  bool has(std::string_view flag) const;
  bool locked() const { return has("lo"); }    // VM_LOCKED: mlock'ed
  bool dontDump() const { return has("dd"); }  // VM_DONTDUMP: left out of core dumps

  // `field` is the named size field in kB, or 0 when the kernel did not print it.
  std::uint64_t field(std::string_view name) const;
};

// `Describe` is a one-line summary ("7f..-7f.. rw-p [rd wr lo dd]") for failure messages.
std::string Describe(const Mapping& m);

// `ReadSmaps` parses /proc/<pid>/smaps (pid 0: this process), in address order. Empty when the
// file cannot be read.
std::vector<Mapping> ReadSmaps(pid_t pid = 0);

// `RangeMap` is what covers one address range: every area that intersects it, in address order.
// The areas are reported whole; the kernel merges neighbouring areas with equal attributes, so
// the first and the last may reach beyond the range.
struct RangeMap {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::vector<Mapping> areas;
  bool complete = false;  // every byte of the range lies in one of `areas`

  // `unmapped` is true when no byte of the range is mapped.
  bool unmapped() const { return areas.empty(); }

  // `all` is true when the range is completely mapped and `pred` holds for every area of it.
  bool all(const std::function<bool(const Mapping&)>& pred) const;

  // Several lines, one per area, for failure messages.
  std::string describe() const;
};

// `MapRange` reads the areas covering [first, first + len) from /proc/<pid>/smaps (pid 0: this
// process). An empty range maps to an empty, complete `RangeMap`.
RangeMap MapRange(const void* first, std::size_t len, pid_t pid = 0);
inline RangeMap MapRange(base::Region r, pid_t pid = 0) {
  return MapRange(r.data(), r.size(), pid);
}

// `PeekMemory` reads `len` bytes at `first` through /proc/self/mem, whatever their protection.
// Empty optional when the kernel refuses (the range is not mapped).
std::optional<std::vector<std::uint8_t>> PeekMemory(const void* first, std::size_t len);
inline std::optional<std::vector<std::uint8_t>> PeekMemory(base::Region r) {
  return PeekMemory(r.data(), r.size());
}

// `PokeMemory` writes `bytes` at `first` through /proc/self/mem, whatever the protection (a
// private mapping gets its own copy of the page). False when the kernel refuses.
bool PokeMemory(void* first, std::span<const std::uint8_t> bytes);

// `ReadText` is the whole of the file at `path`, read with plain read(2) (/proc files report no
// useful size), or nullopt when it cannot be opened.
std::optional<std::string> ReadText(const std::string& path);

// `Task` is one thread of a process as /proc/<pid>/task/<tid> shows it.
struct Task {
  pid_t tid = 0;
  std::string name;  // comm, without its line feed
  char state = '?';  // the state letter of stat: 'R', 'S', 'D', ...
};

// `Tasks` lists the threads of process `pid` (0: this process) in the order of their ids. A
// thread that ends while it is being read is left out.
std::vector<Task> Tasks(pid_t pid = 0);

// `TaskState` is the state letter of thread `tid` of this process, or '?' when it cannot be read.
char TaskState(pid_t tid);

// `TaskSyscall` is the number of the system call that thread `tid` of this process is in, from
// /proc/self/task/TID/syscall; -1 while it runs outside the kernel or when it cannot be read.
long TaskSyscall(pid_t tid);

// `TasksNamed` counts the threads of this process named `name`.
int TasksNamed(std::string_view name);

// `StatusKb` is a kB field of /proc/self/status ("VmSize", "VmLck"), or nullopt if missing.
std::optional<std::uint64_t> StatusKb(std::string_view name);

// `DenyMemoryLocking` sets this process's RLIMIT_MEMLOCK to `limitBytes` (soft and hard) and
// drops CAP_IPC_LOCK from the calling thread's effective capabilities, so that an mlock on this
// thread that would take the locked total above the limit fails with ENOMEM (EPERM for a limit
// of 0), also when running as root. Irreversible for the thread: use it in a child process only
// (a death test). Returns an empty string on success, otherwise what failed.
std::string DenyMemoryLocking(std::uint64_t limitBytes);

}  // namespace orvane::test
