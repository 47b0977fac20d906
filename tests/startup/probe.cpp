// orvane_startup_probe: a program that links the library and reports, from `main`, what its
// start-up left behind: the core-file limits and the key coffer's registered buffers. One line
// on standard output, "core SOFT HARD registered N key K\n" (limits as numbers, "inf" for
// unlimited); status 0.
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/registry.hpp"

namespace {

std::string limit(rlim_t v) { return v == RLIM_INFINITY ? "inf" : std::to_string(v); }

}  // namespace

int main() {
  using namespace orvane::core;
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) != 0) return 1;
  const auto listed = buffers->entries();
  const bool ownsAll = key != nullptr && listed.size() == 3 && key->owns(listed[0].get()) &&
                       key->owns(listed[1].get()) && key->owns(listed[2].get());
  const std::string line = "core " + limit(core.rlim_cur) + " " + limit(core.rlim_max) +
                           " registered " + std::to_string(listed.size()) + " key " +
                           (ownsAll ? "owns-all" : "no") + "\n";
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                               : 1;
}
