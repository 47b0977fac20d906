#include "orvane/base/task.hpp"

#include <pthread.h>

#include <atomic>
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
  std::function<void()> fn;
  // Set by the starter once it has named and detached the thread; shared, because the starter
  // still touches it after the thread may have gone on.
  std::shared_ptr<std::atomic<int>> released;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Until the starter lets go, this thread must not finish: its handle is still in use.
  start->released->wait(0);
  std::function<void()> fn = std::move(start->fn);
  start.reset();
  fn();
  return nullptr;
}

}  // namespace

Error StartTask(const char* name, std::function<void()> fn) {
  const ThreadName shortName(name);
  auto released = std::make_shared<std::atomic<int>>(0);
  auto start = std::unique_ptr<Start>(new Start{std::move(fn), released});

  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, run, start.get());
  if (rc != 0) {
    return Error::New(std::string("<orvane> could not start task \"") + name +
                      "\" [Err: " + ErrnoText(rc) + "]");
  }
  start.release();  // the thread owns it now
  // The thread is named here, so that the name is in place when this returns, however late the
  // new thread first runs; it waits until then, so its handle stays valid until it is detached.
  (void)pthread_setname_np(thread, shortName.text);
  (void)pthread_detach(thread);
  released->store(1);
  released->notify_one();
  return {};
}

}  // namespace orvane::base
