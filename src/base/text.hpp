// Small text helpers for error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::base {

// `ErrnoText` is the system's text for `err`, in lower case ("invalid argument").
std::string ErrnoText(int err);

// `HexAddress` is "0x" followed by the address in lower-case hexadecimal, without padding.
std::string HexAddress(const void* p);

// `FormatHex` writes `HexAddress(p)` into `out` (at least 19 bytes) without allocating and
// returns the number of bytes written; for use on fatal paths.
std::size_t FormatHex(const void* p, char* out) noexcept;

// `FormatDecimal` writes `v` in decimal into `out` (at least 20 bytes) without allocating and
// returns the number of bytes written; for use on fatal paths.
std::size_t FormatDecimal(long v, char* out) noexcept;

// `Message` assembles an error message in storage of its own, without the heap, so that a
// failure can be described where memory is short (the purge, an exhausted heap). Text beyond an
// error slot's capacity is cut.
class Message {
 public:
  Message& operator<<(std::string_view text) noexcept;
  // "0x" and the address in lower-case hexadecimal.
  Message& Hex(const void* p) noexcept;
  Message& Decimal(long v) noexcept;
  // `ErrnoText(err)`.
  Message& Errno(int err) noexcept;

  std::string_view view() const noexcept { return {text_, len_}; }
  // `Error::New` of the text.
  Error error() const noexcept { return Error::New(view()); }

 private:
  char text_[ErrorSlot::kCapacity];
  std::size_t len_ = 0;
};

}  // namespace orvane::base
