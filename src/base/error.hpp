// Error values, shared by every layer.
//
// `Error`, `FixedError` and `Result` are public (orvane/error.hpp, which says how errors compare);
// the layers below name them through this header. What stays inside the library is how errors
// are made without the heap and how the fixed values are set at start-up.
//
// Making an error never throws. Its message normally goes to the heap; when the heap refuses, it
// goes to one of a few slots of static storage, and a thread that must not allocate at all (the
// purge) names a slot of its own for the errors it makes (`ScopedErrorSlot`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orvane/error.hpp"

namespace orvane::base {

using orvane::Error;
using orvane::Result;

// `ErrorSlot` is storage for one error message that needs no heap. Longer messages are cut.
struct ErrorSlot {
  static constexpr std::size_t kCapacity = 192;
  char text[kCapacity];
};

// `ScopedErrorSlot` makes every `Error::New` on this thread, while it lives, write its message
// into `slot` instead of the heap; each one replaces the previous one's text, so the caller
// keeps at most one error made meanwhile. `slot` must outlive every copy of that error.
class ScopedErrorSlot {
 public:
  explicit ScopedErrorSlot(ErrorSlot& slot) noexcept;
  ~ScopedErrorSlot();
  ScopedErrorSlot(const ScopedErrorSlot&) = delete;
  ScopedErrorSlot& operator=(const ScopedErrorSlot&) = delete;

 private:
  ErrorSlot* previous_;
};

// `FixedError` is the library's store of one fixed error value: a trivially destructible object,
// set once at start-up to an `Error` that is never destroyed. Callers see it as the public
// `orvane::FixedError`, which can be compared and read but not set.
class FixedError final : public orvane::FixedError {
 public:
  constexpr FixedError() = default;

  // `Init` is called once, by start-up, before any thread but the main one exists.
  void Init(std::string_view message) { value_ = new Error(Error::New(message)); }
};

}  // namespace orvane::base
