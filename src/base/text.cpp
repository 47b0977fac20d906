#include "base/text.hpp"

#include <string.h>

#include <cctype>
#include <cstdint>

namespace orvane::base {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "unknown error " + std::to_string(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::size_t FormatHex(const void* p, char* out) noexcept {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  out[0] = '0';
  out[1] = 'x';
  for (std::size_t i = 0; i < n; ++i) out[2 + i] = digits[n - 1 - i];
  return n + 2;
}

std::string HexAddress(const void* p) {
  char buf[24];
  return std::string(buf, FormatHex(p, buf));
}

}  // namespace orvane::base
