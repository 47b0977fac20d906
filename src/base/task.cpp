#include "orvane/base/task.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/text.hpp"

namespace orvane::base {
namespace {

// Thread names hold 15 characters and a terminating zero.
struct ThreadName {
  explicit ThreadName(const char* name) { std::snprintf(text, sizeof text, "%s", name); }
  char text[16];
};

struct Start {
  ThreadName name;
  std::function<void()> fn;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  (void)pthread_setname_np(pthread_self(), start->name.text);
  std::function<void()> fn = std::move(start->fn);
  start.reset();
  fn();
  return nullptr;
}

}  // namespace

Error StartTask(const char* name, std::function<void()> fn) {
  const ThreadName shortName(name);
  auto start = std::unique_ptr<Start>(new Start{shortName, std::move(fn)});

  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, run, start.get());
  if (rc != 0) {
    return Error::New(std::string("<orvane> could not start task \"") + name + "\" [Err: " +
                      ErrnoText(rc) + "]");
  }
  start.release();  // the thread owns it now
  // Named here as well as by the thread itself, so that the name is in place when this returns,
  // however late the new thread first runs. It is detached only afterwards, while its handle is
  // sure to be valid.
  (void)pthread_setname_np(thread, shortName.text);
  (void)pthread_detach(thread);
  return {};
}

}  // namespace orvane::base
