#include "stack_dump_symbols.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace orvane::runtime::stack_dump {
namespace {

// One inline level as libbacktrace reports it.
struct Level {
  std::string function;
  std::string file;
  int line = 0;
};

// `name` demangled; empty when it is a C++ name that the demangler cannot read.
std::string demangled(const char* name) {
  if (name == nullptr || std::strncmp(name, "_Z", 2) != 0) return name != nullptr ? name : "";
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return {};
  std::string result(text);
  std::free(text);
  return result;
}

std::string hex(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}

// "MODULE+0xREL" for `pc`, found with `_dl_find_object`, which takes no loader lock (a thread
// stuck inside dlopen must not stall the dump); `dladdr` would.
std::string moduleOffset(std::uintptr_t pc) {
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0 || found.dlfo_link_map == nullptr) {
    return "?";
  }
  const char* path = found.dlfo_link_map->l_name;
  std::string name;
  if (path != nullptr && *path != '\0') {
    const char* slash = std::strrchr(path, '/');
    name = slash != nullptr ? slash + 1 : path;
  } else {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    const char* slash = std::strrchr(exe, '/');
    name = slash != nullptr ? slash + 1 : exe;
  }
  return name + "+" + hex(pc - found.dlfo_link_map->l_addr);
}

// Missing debug information is no error here: such frames fall back to the symbol table.
void ignoreError(void*, const char*, int) {}

int onLevel(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  if (file == nullptr && function == nullptr) return 0;
  std::string name = demangled(function);
  if (name.empty() && function != nullptr) name = function;
  static_cast<std::vector<Level>*>(data)->push_back({name, file != nullptr ? file : "", line});
  return 0;
}

struct Symbol {
  std::string name;
  bool readable = false;  // demangled, or not a C++ name
  std::uintptr_t start = 0;
};

void onSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t start, std::uintptr_t) {
  if (name == nullptr) return;
  std::string text = demangled(name);
  const bool readable = !text.empty();
  *static_cast<Symbol*>(data) = {readable ? text : name, readable, start};
}

std::vector<std::string> lookUp(backtrace_state* state, std::uintptr_t pc) {
  std::vector<Level> levels;
  Symbol symbol;
  if (state != nullptr) {
    (void)backtrace_pcinfo(state, pc, onLevel, ignoreError, &levels);
    (void)backtrace_syminfo(state, pc, onSymbol, ignoreError, &symbol);
  }
  std::vector<std::string> lines;
  if (levels.empty()) {
    std::string line = symbol.name.empty() ? "??" : symbol.name + "+" + hex(pc - symbol.start);
    lines.push_back(line + " (" + moduleOffset(pc) + ")");
    return lines;
  }
  // The symbol table names the function that holds `pc` in full (namespaces, parameters), where
  // the debug information often gives only its short name; inline levels have only the latter.
  if (symbol.readable) levels.back().function = symbol.name;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const Level& level = levels[i];
    std::string line = level.function.empty() ? "??" : level.function;
    if (!level.file.empty()) line += " at " + level.file + ":" + std::to_string(level.line);
    if (i + 1 < levels.size()) line += " [inlined]";
    lines.push_back(std::move(line));
  }
  return lines;
}

// The loader's counts of modules added and removed, to tell when cached symbols went stale.
struct ModuleCounts {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  bool operator==(const ModuleCounts&) const = default;
};

ModuleCounts moduleCounts() {
  ModuleCounts counts;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* data) {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          *static_cast<ModuleCounts*>(data) = {info->dlpi_adds, info->dlpi_subs};
        }
        return 1;
      },
      &counts);
  return counts;
}

// Process-wide and never destroyed: libbacktrace's state cannot be freed, and a dump may run
// while `exit` destroys statics.
struct Symbols {
  backtrace_state* state = nullptr;
  ModuleCounts counts;
  std::unordered_map<std::uintptr_t, std::vector<std::string>> cache;
};

Symbols& symbols() {
  static Symbols* const instance = new Symbols;
  return *instance;
}

}  // namespace

void RefreshSymbols() {
  Symbols& s = symbols();
  const ModuleCounts counts = moduleCounts();
  if (s.state != nullptr && counts == s.counts) return;
  // libbacktrace reads the module list once per state; a new state sees the current one. The old
  // state's memory stays mapped (libbacktrace cannot free it): loading modules is rare.
  s.state = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  s.counts = counts;
  s.cache.clear();
}

const std::vector<std::string>& Describe(std::uintptr_t pc, bool exact) {
  Symbols& s = symbols();
  // A return address points after the call; the call itself is one byte back.
  const std::uintptr_t key = exact ? pc : pc - 1;
  auto it = s.cache.find(key);
  if (it == s.cache.end()) it = s.cache.emplace(key, lookUp(s.state, key)).first;
  return it->second;
}

}  // namespace orvane::runtime::stack_dump
