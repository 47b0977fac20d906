// The fatal path's number formatting, which cannot lean on the C library's printf family.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::base {
namespace {

TEST(Text, DecimalsAsPrintfWritesThem) {
  // LONG_MIN has no positive counterpart in long, so a formatter that simply negates its input
  // overflows there; 10 and -305 hold a zero at the end and in the middle.
  const long cases[] = {0, 7, -1, 10, -305, 1234567890L, LONG_MAX, LONG_MIN};
  for (long v : cases) {
    SCOPED_TRACE(v);
    // With a 64-bit long the longest text is LONG_MIN's, a sign and 19 digits. The array starts
    // uninitialised, so only the returned length tells where the text ends.
    char out[24];
    EXPECT_EQ(std::string(out, FormatDecimal(v, out)), std::to_string(v));
    Message m;
    m << "n=";
    m.Decimal(v);
    EXPECT_EQ(m.view(), "n=" + std::to_string(v));
  }
}

TEST(Text, AddressesInLowerCaseHexadecimalWithoutPadding) {
  const struct {
    std::uintptr_t address;
    std::string_view text;
  } cases[] = {
      {0, "0x0"},
      {0xa, "0xa"},
      {0x7ffd3a0bc010, "0x7ffd3a0bc010"},
      {UINTPTR_MAX, "0xffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const void* p = reinterpret_cast<const void*>(c.address);
    char out[24];
    EXPECT_EQ(std::string_view(out, FormatHex(p, out)), c.text);
    EXPECT_EQ(HexAddress(p), c.text);
  }
}

TEST(Text, ErrnoTextIsTheSystemsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOMEM), "cannot allocate memory");
  EXPECT_EQ(ErrnoText(EAGAIN), "resource temporarily unavailable");
  // No errno is negative: this pins the fallback text, which carries the number with its sign, in
  // glibc's wording.
  EXPECT_EQ(ErrnoText(-5), "unknown error -5");
}

}  // namespace
}  // namespace orvane::base
