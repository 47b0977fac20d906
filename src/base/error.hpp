// Error values, shared by every layer.
//
// An `Error` is empty on success. A set error carries a message and is compared by identity:
// two errors are equal only when they are copies of the same value. The library's fixed values
// (`ErrNullBuffer`, ...) are made once at start-up and never destroyed; every other failure makes
// a new value where it occurs, so it equals nothing but its own copies.
//
// Making an error never throws. Its message normally goes to the heap; when the heap refuses, it
// goes to one of a few slots of static storage, and a thread that must not allocate at all (the
// purge) names a slot of its own for the errors it makes (`ScopedErrorSlot`).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::base {

// `ErrorSlot` is storage for one error message that needs no heap. Longer messages are cut.
struct ErrorSlot {
  static constexpr std::size_t kCapacity = 192;
  char text[kCapacity];
};

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // `New` makes a fresh error value carrying `message`. It never throws: see the banner.
  static Error New(std::string_view message) noexcept;

  // True when this is a failure.
  explicit operator bool() const { return text_ != nullptr; }

  // The failure's message; empty for the empty error.
  std::string_view message() const { return text_ ? std::string_view(text_.get(), len_) : ""; }

  // Identity, not message equality.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  Error(std::shared_ptr<const char> text, std::size_t len) : text_(std::move(text)), len_(len) {}
  // The first byte of the message. Messages in an `ErrorSlot` are not owned: the pointer has no
  // control block, so copying such an error allocates nothing.
  std::shared_ptr<const char> text_;
  std::size_t len_ = 0;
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

// `FixedError` names one of the library's fixed error values. It is a trivially destructible
// handle, set once at start-up to an `Error` that is never destroyed, so that it can be read from
// any thread at any time, including while the process exits.
class FixedError {
 public:
  constexpr FixedError() = default;

  // `Init` is called once, by start-up, before any thread but the main one exists.
  void Init(std::string_view message) { value_ = new Error(Error::New(message)); }

  operator const Error&() const { return *value_; }  // NOLINT: the value itself
  std::string_view message() const { return value_->message(); }

  friend bool operator==(const Error& a, const FixedError& b) { return a == *b.value_; }

 private:
  const Error* value_ = nullptr;
};

// `Result` is what an operation that can fail returns: its value beside an error. Use it with
// structured bindings: `auto [buf, err] = NewBuffer(32);`.
template <class T>
struct [[nodiscard]] Result {
  T value;
  Error err;
};

}  // namespace orvane::base
