#include "base/task.hpp"

#include <cerrno>
#include <new>

#include "base/system.hpp"
#include "base/text.hpp"

namespace orvane::base {
namespace {

// Made without the heap: thread creation often fails for want of memory.
Error startFailure(const char* name, int err) {
  Message m;
  m << "<orvane> could not start task \"" << name << "\" [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

}  // namespace

Error StartTask(const char* name, std::function<void()> fn) {
  int rc;
  try {
    // Library tasks never handle signals: the process's signals are left to the program's threads.
    rc = StartThread(name, std::move(fn), ThreadSignals::kBlockProcessSignals);
  } catch (const std::bad_alloc&) {
    rc = ENOMEM;
  }
  if (rc != 0) return startFailure(name, rc);
  return {};
}

}  // namespace orvane::base
