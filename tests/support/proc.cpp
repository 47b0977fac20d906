/*
 * Turns the text of /proc files into mappings, thread lists and numbers, and reads or writes
 * memory through /proc/self/mem. Text comes in through `slurp`, and its callers turn a failed open
 * into an empty list, '?', -1 or nullopt. `ReadSmaps` builds the areas that `MapRange` narrows to
 * one range, relying on the address order in which the kernel prints them. Nothing is cached.
 * `DenyMemoryLocking` stands apart: it changes process and thread state.
 */
#include "support/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::test {
namespace {

// The whole of a /proc file. Read with plain read(2): these files are generated as they are read
// and report no useful size.
std::optional<std::string> slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the loop just as end of file does, so the text read up to then is returned;
    // nullopt means only that the open failed.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The digits must fill the whole of `s`, since from_chars stops quietly at the first other
// character. Empty input fails, and so does a 0x prefix.
bool parseHex(std::string_view s, std::uintptr_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// A header line: "begin-end perms offset dev inode [path]".
bool parseHeader(std::string_view line, Mapping& m) {
  const std::size_t dash = line.find('-');
  const std::size_t sp = line.find(' ');
  // Permissions such as "rw-p" hold dashes too, so a dash separates the range only when it stands
  // before the first space.
  if (dash == std::string_view::npos || sp == std::string_view::npos || dash > sp) return false;
  if (!parseHex(line.substr(0, dash), m.begin)) return false;
  if (!parseHex(line.substr(dash + 1, sp - dash - 1), m.end)) return false;
  std::string_view rest = line.substr(sp + 1);
  m.perms = std::string(rest.substr(0, rest.find(' ')));
  // Skip perms, offset, dev and inode; what remains is the path.
  for (int field = 0; field < 4; ++field) {
    const std::size_t next = rest.find(' ');
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    // Drops the run of spaces that pads the path. Only four fields are cut, so a path with spaces
    // stays whole and an anonymous area ends up with an empty one.
    rest = trim(rest);
  }
  m.path = std::string(rest);
  return true;
}

}  // namespace

bool Mapping::has(std::string_view flag) const {
  return std::find(vmFlags.begin(), vmFlags.end(), flag) != vmFlags.end();
}

std::uint64_t Mapping::field(std::string_view name) const {
  auto it = kb.find(name);
  return it == kb.end() ? 0 : it->second;
}

std::string Describe(const Mapping& m) {
  char range[64];
  std::snprintf(range, sizeof range, "%lx-%lx ", static_cast<unsigned long>(m.begin),
                static_cast<unsigned long>(m.end));
  std::string s = range + m.perms + " [";
  for (std::size_t i = 0; i < m.vmFlags.size(); ++i) s += (i ? " " : "") + m.vmFlags[i];
  s += "]";
  if (!m.path.empty()) s += " " + m.path;
  return s;
}

std::vector<Mapping> ReadSmaps(pid_t pid) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/smaps") : "/proc/" + std::to_string(pid) + "/smaps";
  std::vector<Mapping> out;
  std::optional<std::string> text = slurp(path);
  if (!text) return out;

  std::string_view all(*text);
  while (!all.empty()) {
    const std::size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.empty()) continue;

    const std::size_t colon = line.find(':');
    const std::size_t space = line.find(' ');
    // Field lines are "Name: value"; a header's first ':' (in the device) comes after a space.
    const bool isField = colon != std::string_view::npos && colon < space;
    if (!isField) {
      Mapping m;
      if (parseHeader(line, m)) out.push_back(std::move(m));
      continue;
    }
    if (out.empty()) continue;
    Mapping& m = out.back();
    const std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "VmFlags") {
      while (!value.empty()) {
        const std::size_t sp = value.find(' ');
        m.vmFlags.emplace_back(value.substr(0, sp));
        value = sp == std::string_view::npos ? std::string_view() : trim(value.substr(sp + 1));
      }
    } else if (value.size() > 3 && value.substr(value.size() - 3) == " kB") {
      // Of "Rss:   12 kB" the trimmed value is "12 kB", and from_chars gets "12". If a name comes
      // twice in one area, `emplace` keeps the first value.
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size() - 3, n);
      if (ec == std::errc()) m.kb.emplace(std::string(name), n);
    }
  }
  return out;
}

bool RangeMap::all(const std::function<bool(const Mapping&)>& pred) const {
  // `all_of` holds for an empty list, so without `complete` an unmapped range would satisfy any
  // predicate. A range of length 0 is complete and yields true.
  return complete && std::all_of(areas.begin(), areas.end(), pred);
}

std::string RangeMap::describe() const {
  char head[64];
  std::snprintf(head, sizeof head, "range %lx-%lx%s:\n", static_cast<unsigned long>(begin),
                static_cast<unsigned long>(end), complete ? "" : " (not completely mapped)");
  std::string s = head;
  for (const Mapping& m : areas) s += "  " + Describe(m) + "\n";
  return s;
}

RangeMap MapRange(const void* first, std::size_t len, pid_t pid) {
  RangeMap r;
  r.begin = reinterpret_cast<std::uintptr_t>(first);
  r.end = r.begin + len;
  if (len == 0) {
    r.complete = true;
    return r;
  }
  std::uintptr_t covered = r.begin;  // everything below this is known to be mapped
  bool gap = false;
  for (Mapping& m : ReadSmaps(pid)) {
    if (m.end <= r.begin || m.begin >= r.end) continue;
    // Needs the areas in rising order. For the range 1000-4000 with areas 0-2000 and 3000-5000,
    // `covered` becomes 2000 and the second area starts above it, so `gap` stays set although
    // `covered` then reaches 5000.
    if (m.begin > covered) gap = true;
    covered = std::max(covered, m.end);
    r.areas.push_back(std::move(m));
  }
  r.complete = !gap && !r.areas.empty() && covered >= r.end;
  return r;
}

std::optional<std::vector<std::uint8_t>> PeekMemory(const void* first, std::size_t len) {
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(len);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, bytes.data() + done, len - done,
                              static_cast<off_t>(reinterpret_cast<std::uintptr_t>(first) + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // All or nothing: when only the first part of the range could be read, those bytes are dropped.
  if (done != len) return std::nullopt;
  return bytes;
}

// Loops like `PeekMemory`, but a false result undoes nothing: bytes written before the point of
// refusal stay written.
bool PokeMemory(void* first, std::span<const std::uint8_t> bytes) {
  const int fd = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(reinterpret_cast<std::uintptr_t>(first) + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

std::optional<std::string> ReadText(const std::string& path) { return slurp(path); }

namespace {

// "tid (comm) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
char stateOf(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  // In "7 (a (b) c) S 1" a space follows the last ')', so the letter is two places on. Empty text
  // gives '?', which is how `TaskState` reports a file it could not open.
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

std::string taskPath(pid_t tid, const char* leaf) {
  return "/proc/self/task/" + std::to_string(tid) + "/" + leaf;
}

}  // namespace

char TaskState(pid_t tid) { return stateOf(slurp(taskPath(tid, "stat")).value_or("")); }

long TaskSyscall(pid_t tid) {
  const std::optional<std::string> text = slurp(taskPath(tid, "syscall"));
  long nr = -1;
  if (!text) return nr;
  // The text starts with the call number or with the word "running", which from_chars rejects,
  // giving -1. A number counts only when a separator or the end follows it.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), nr);
  return ec == std::errc() && (end == text->data() + text->size() || *end == ' ' || *end == '\n')
             ? nr
             : -1;
}

std::vector<Task> Tasks(pid_t pid) {
  const std::string dir =
      pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  std::vector<Task> tasks;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tasks;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string at = dir + "/" + e->d_name;
    std::optional<std::string> comm = slurp(at + "/comm");
    std::optional<std::string> stat = slurp(at + "/stat");
    if (!comm || !stat) continue;
    Task t;
    t.tid = static_cast<pid_t>(std::atoi(e->d_name));
    t.name = std::string(trim(*comm));
    t.state = stateOf(*stat);
    tasks.push_back(std::move(t));
  }
  ::closedir(d);
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.tid < b.tid; });
  return tasks;
}

// The kernel keeps at most 15 bytes of a thread's name, so a longer `name` matches no thread.
int TasksNamed(std::string_view name) {
  int n = 0;
  for (const Task& t : Tasks()) n += t.name == name;
  return n;
}

std::optional<std::uint64_t> StatusKb(std::string_view name) {
  std::optional<std::string> text = slurp("/proc/self/status");
  if (!text) return std::nullopt;
  // The line feed ties the name to the start of a line, so "Size" does not match inside "VmSize".
  // The text gets one in front too, for its first line.
  const std::string key = "\n" + std::string(name) + ":";
  const std::size_t at = ("\n" + *text).find(key);
  if (at == std::string::npos) return std::nullopt;
  // `at` was found in a copy with one extra character in front, so in `*text` it is the index of
  // the name itself. With the name at 8 and a 7-character key for "VmLck", 8 + 7 - 1 = 14 is just
  // after the colon.
  const char* p = text->c_str() + at + key.size() - 1;  // just after the colon
  while (*p == ' ' || *p == '\t') ++p;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(p, text->c_str() + text->size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string DenyMemoryLocking(std::uint64_t limitBytes) {
  // Both steps are needed, because CAP_IPC_LOCK exempts a thread from the limit. The limit stays
  // changed when one of the capability calls below fails.
  const struct rlimit lim = {limitBytes, limitBytes};
  if (::setrlimit(RLIMIT_MEMLOCK, &lim) != 0) {
    return std::string("setrlimit(RLIMIT_MEMLOCK): ") + std::strerror(errno);
  }
  // Capabilities are per thread: only the caller loses CAP_IPC_LOCK.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return std::string("capget: ") + std::strerror(errno);
  }
  // capset replaces whole sets, so the current ones were read first; only this bit is cleared, and
  // the permitted and inheritable sets go back unchanged.
  data[CAP_TO_INDEX(CAP_IPC_LOCK)].effective &= ~CAP_TO_MASK(CAP_IPC_LOCK);
  if (::syscall(SYS_capset, &header, data) != 0) {
    return std::string("capset: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace orvane::test
