#include "orvane/base/task.hpp"

#include <pthread.h>

#include <memory>
#include <string>

#include "base/text.hpp"

namespace orvane::base {
namespace {

struct Start {
  char name[16];
  std::function<void()> fn;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  (void)pthread_setname_np(pthread_self(), start->name);
  std::function<void()> fn = std::move(start->fn);
  start.reset();
  fn();
  return nullptr;
}

}  // namespace

Error StartTask(const char* name, std::function<void()> fn) {
  auto start = std::make_unique<Start>();
  std::snprintf(start->name, sizeof start->name, "%s", name);
  start->fn = std::move(fn);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return Error::New(std::string("<orvane> could not start task \"") + name + "\" [Err: " +
                      ErrnoText(rc) + "]");
  }
  start.release();  // the thread owns it now
  return {};
}

}  // namespace orvane::base
