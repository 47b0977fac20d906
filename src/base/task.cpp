#include "orvane/base/task.hpp"

#include <string>

#include "base/system.hpp"
#include "base/text.hpp"

namespace orvane::base {

Error StartTask(const char* name, std::function<void()> fn) {
  // Library tasks never handle signals: the process's signals are left to the program's threads.
  const int rc = StartThread(name, std::move(fn), ThreadSignals::kBlockProcessSignals);
  if (rc != 0) {
    return Error::New(std::string("<orvane> could not start task \"") + name +
                      "\" [Err: " + ErrnoText(rc) + "]");
  }
  return {};
}

}  // namespace orvane::base
