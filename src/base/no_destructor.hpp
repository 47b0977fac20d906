// `NoDestructor<T>` holds a T that is constructed in place and never destroyed.
//
// Process-wide objects that a library thread may touch (the registry, the key coffer, the page
// layer's record of mappings) live in one, so that `exit` cannot run their destructors while a
// rekey or release thread is still using them.
#pragma once

#include <new>
#include <utility>

namespace orvane::base {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  // Deliberately trivial: the T is never destroyed.
  ~NoDestructor() = default;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace orvane::base
