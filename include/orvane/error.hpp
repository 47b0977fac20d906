// Public handles (namespace `orvane`): error values. The vocabulary every layer of the library
// shares, installed because callers receive and compare them.
//
// An `Error` is empty on success. A set error carries a message and is compared by identity:
// two errors are equal only when they are copies of the same value. The library's fixed values
// (`ErrNullBuffer`, ...) are made once at start-up and never destroyed; every other failure makes
// a new value where it occurs, so it equals nothing but its own copies.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "orvane/export.h"

namespace orvane {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // `New` makes a fresh error value carrying `message`, equal to nothing but its own copies. It
  // never throws: when the heap refuses the message, it is kept in static storage instead.
  ORVANE_API static Error New(std::string_view message) noexcept;

  // True when this is a failure.
  explicit operator bool() const { return text_ != nullptr; }

  // The failure's message; empty for the empty error.
  std::string_view message() const { return text_ ? std::string_view(text_.get(), len_) : ""; }

  // Identity, not message equality.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  Error(std::shared_ptr<const char> text, std::size_t len) : text_(std::move(text)), len_(len) {}
  // The first byte of the message. A message kept outside the heap is not owned: the pointer has
  // no control block, so copying such an error allocates nothing.
  std::shared_ptr<const char> text_;
  std::size_t len_ = 0;
};

// `FixedError` is one of the library's fixed error values (`ErrNullBuffer`, ...): set once by the
// library's start-up, before `main`, and never destroyed, so that it can be read from any thread
// at any time, including while the process exits. Callers compare errors against it; they cannot
// make, copy or change one.
class FixedError {
 public:
  FixedError(const FixedError&) = delete;
  FixedError& operator=(const FixedError&) = delete;

  operator const Error&() const { return *value_; }  // NOLINT: the value itself
  std::string_view message() const { return value_->message(); }

  friend bool operator==(const Error& a, const FixedError& b) { return a == *b.value_; }
  friend bool operator==(const FixedError& a, const FixedError& b) {
    return *a.value_ == *b.value_;
  }

 protected:
  // For the library's own store of the values, which sets `value_` at start-up.
  constexpr FixedError() = default;
  ~FixedError() = default;
  const Error* value_ = nullptr;
};

// `Result` is what an operation that can fail returns: its value beside an error. Use it with
// structured bindings: `auto [buf, err] = NewLockedBuffer(32);`.
template <class T>
struct [[nodiscard]] Result {
  T value;
  Error err;
};

}  // namespace orvane
