/*
 * Turns error numbers, addresses and integers into text, with the core of the work done without
 * the heap. The two Format functions write digits into the caller's array; `Message` appends them,
 * or other text, to its fixed storage. `ErrnoText` and `HexAddress` wrap the result in a
 * std::string, so those two may allocate.
 */
#include "base/text.hpp"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace orvane::base {

std::string ErrnoText(int err) {
  Message m;
  m.Errno(err);
  return std::string(m.view());
}

std::size_t FormatHex(const void* p, char* out) noexcept {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  char digits[16];
  std::size_t n = 0;
  // Digits come out lowest first (0x1f gives 'f', then '1') and are reversed below. A null address
  // still yields one digit: "0x0".
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  out[0] = '0';
  out[1] = 'x';
  for (std::size_t i = 0; i < n; ++i) out[2 + i] = digits[n - 1 - i];
  return n + 2;
}

std::size_t FormatDecimal(long v, char* out) noexcept {
  char digits[24];
  std::size_t n = 0;
  // Negated as unsigned, because -v would overflow for LONG_MIN.
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  std::size_t k = 0;
  if (v < 0) out[k++] = '-';
  while (n > 0) out[k++] = digits[--n];
  return k;
}

std::string HexAddress(const void* p) {
  char buf[24];
  return std::string(buf, FormatHex(p, buf));
}

Message& Message::operator<<(std::string_view text) noexcept {
  // `len_` never passes the capacity; a full message ignores further text.
  const std::size_t n = std::min(text.size(), sizeof text_ - len_);
  std::memcpy(text_ + len_, text.data(), n);
  len_ += n;
  return *this;
}

Message& Message::Hex(const void* p) noexcept {
  char buf[24];
  return *this << std::string_view(buf, FormatHex(p, buf));
}

Message& Message::Decimal(long v) noexcept {
  char buf[24];
  return *this << std::string_view(buf, FormatDecimal(v, buf));
}

Message& Message::Errno(int err) noexcept {
  // strerrordesc_np returns static text: no locale, no buffer, no allocation.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return (*this << "unknown error ").Decimal(err);
  const std::size_t from = len_;
  *this << desc;
  // Only the text just appended is lowered.
  for (std::size_t i = from; i < len_; ++i) {
    text_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text_[i])));
  }
  return *this;
}

}  // namespace orvane::base
