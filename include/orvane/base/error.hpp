// Error values, shared by every layer.
//
// An `Error` is empty on success. A set error carries a message and is compared by identity:
// two errors are equal only when they are copies of the same value. The library's fixed values
// (`ErrNullBuffer`, ...) are made once at start-up and never destroyed; every other failure makes
// a new value where it occurs, so it equals nothing but its own copies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvane::base {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // `New` makes a fresh error value carrying `message`.
  static Error New(std::string message);

  // True when this is a failure.
  explicit operator bool() const { return rep_ != nullptr; }

  // The failure's message; empty for the empty error.
  std::string_view message() const { return rep_ ? std::string_view(*rep_) : std::string_view(); }

  // Identity, not message equality.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  explicit Error(std::shared_ptr<const std::string> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const std::string> rep_;
};

// `FixedError` names one of the library's fixed error values. It is a trivially destructible
// handle, set once at start-up to an `Error` that is never destroyed, so that it can be read from
// any thread at any time, including while the process exits.
class FixedError {
 public:
  constexpr FixedError() = default;

  // `Init` is called once, by start-up, before any thread but the main one exists.
  void Init(std::string message) { value_ = new Error(Error::New(std::move(message))); }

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
