// The byte helpers under every guarded buffer: page rounding, Wipe, Copy, Move, Equal, Scramble.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/auxiliary.hpp"
#include "core/crypto.hpp"

namespace {

using orvane::core::pageSize;
using orvane::core::Region;
using Bytes = std::vector<std::uint8_t>;

// Runs the byte helpers over vectors prefilled with a known byte and then inspects whole vectors,
// so a write outside the requested length shows up as a changed filler byte. Several regions start
// inside their vector or have a capacity larger than their length, which separates the two limits.
// Source bytes come from a counting sequence that wraps after 255, so a shifted copy does not
// compare equal. The tests share no state and can run in any order.
Bytes counting(std::size_t n, std::uint8_t from = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

// True for n == 0 as well, so a check proves something only when its range is not empty.
bool allBytes(const std::uint8_t* p, std::size_t n, std::uint8_t v) {
  return std::all_of(p, p + n, [v](std::uint8_t b) { return b == v; });
}

TEST(PageSize, IsTheSystemPageSize) {
  EXPECT_EQ(pageSize, sysconf(_SC_PAGESIZE));
  // Zero is ruled out first because it would pass the next check: 0 & -1 is 0.
  ASSERT_GT(pageSize, 0);
  EXPECT_EQ(pageSize & (pageSize - 1), 0) << "not a power of two";
}

TEST(RoundToPageSize, IsTheSmallestMultipleNotBelow) {
  const std::int64_t p = pageSize;
  // Values on both sides of a multiple, and 0, which stays 0 instead of becoming one page. With
  // 4096-byte pages, 4097 gives 8192 and 20483 gives 24576.
  const std::int64_t cases[][2] = {
      {0, 0}, {1, p}, {p - 1, p}, {p, p}, {p + 1, 2 * p}, {2 * p - 1, 2 * p}, {5 * p + 3, 6 * p}};
  for (const auto& c : cases) {
    EXPECT_EQ(orvane::core::roundToPageSize(c[0]), c[1]) << "n = " << c[0];
  }
}

TEST(Wipe, ZeroesTheLengthOnly) {
  Bytes b(16, 0xee);
  // The region covers bytes 2 to 8. Bytes 9 to 13 lie within its capacity but past its length, so
  // they must keep 0xee like those outside.
  orvane::core::Wipe(Region(b.data() + 2, 7, 12));
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], (i >= 2 && i < 9) ? 0 : 0xee) << i;
  orvane::core::Wipe(Region());  // an empty region is left alone
}

// Copy moves min(len(dst), len(src)) bytes; a destination's capacity beyond its length is not
// written.
TEST(Copy, CopiesTheShorterLengthAndNothingElse) {
  struct Case {
    const char* name;
    std::size_t dstLen, dstCap, srcLen, copied;
  };
  const Case cases[] = {
      {"shorter destination", 4, 4, 10, 4},
      {"shorter source", 10, 10, 4, 4},
      {"equal", 6, 6, 6, 6},
      {"capacity is not length", 4, 12, 10, 4},
      {"empty destination", 0, 0, 10, 0},
      {"empty source", 6, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than the biggest capacity in the table, so a copy that runs too far lands in filler
    // and is seen.
    Bytes dst(16, 0xee);
    const Bytes src = counting(c.srcLen);
    const Bytes before = src;
    orvane::core::Copy(Region(dst.data(), c.dstLen, c.dstCap), src);
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + c.copied, dst.begin()));
    // The filler check starts at the copied count, not at the capacity: for length 4 and capacity
    // 12, bytes 4 to 11 must be untouched too.
    EXPECT_TRUE(allBytes(dst.data() + c.copied, dst.size() - c.copied, 0xee));
    EXPECT_EQ(src, before);
  }
}

TEST(Move, CopiesThenWipesAllOfTheSource) {
  struct Case {
    const char* name;
    std::size_t dstLen, srcLen;
  };
  const Case cases[] = {
      {"shorter destination", 3, 10}, {"longer destination", 10, 3}, {"empty destination", 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes dst(12, 0xee);
    Bytes src = counting(c.srcLen);
    // Kept because Move zeroes src, leaving nothing to compare the destination with.
    const Bytes original = src;
    orvane::core::Move(Region(dst.data(), c.dstLen), Region(src.data(), src.size()));
    const std::size_t n = std::min(c.dstLen, c.srcLen);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + n, dst.begin()));
    EXPECT_TRUE(allBytes(dst.data() + n, dst.size() - n, 0xee));
    // The wipe covers what did not fit as well: with 3 bytes of room and 10 of source, 3 are
    // copied and all 10 zeroed.
    EXPECT_TRUE(allBytes(src.data(), src.size(), 0)) << "source not wiped";
  }
}

TEST(Equal, LengthsDecideBeforeContents) {
  const Bytes a = counting(9);
  // The byte is 0 so that treating a missing byte as zero would wrongly make it equal to an empty
  // span.
  const std::uint8_t one = 0;
  EXPECT_TRUE(orvane::core::Equal({}, {}));
  EXPECT_TRUE(orvane::core::Equal(std::span(a.data(), 0), std::span(&one, 0)));
  EXPECT_FALSE(orvane::core::Equal({}, std::span(&one, 1)));
  EXPECT_FALSE(orvane::core::Equal(std::span(&one, 1), {}));
  // A prefix is not equal to the whole, in either order.
  EXPECT_FALSE(orvane::core::Equal(std::span(a.data(), 8), a));
  EXPECT_FALSE(orvane::core::Equal(a, std::span(a.data(), 8)));
}

// Every length around the 8-byte word size, both spans at odd offsets, one flipped bit (lowest or
// highest) at the first, middle or last byte.
TEST(Equal, FindsAOneBitDifferenceAnywhereAtAnyAlignment) {
  const std::size_t lengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 4095, 4096, 4097};
  const std::size_t offsets[][2] = {{0, 0}, {1, 0}, {3, 5}, {7, 1}};
  for (std::size_t n : lengths) {
    for (const auto& off : offsets) {
      SCOPED_TRACE(testing::Message() << "length " << n << ", offsets " << off[0] << "/" << off[1]);
      // Eight spare bytes leave room for the largest offset, 7.
      Bytes xs(n + 8), ys(n + 8);
      const Bytes value = counting(n, 7);
      std::copy(value.begin(), value.end(), xs.begin() + off[0]);
      std::copy(value.begin(), value.end(), ys.begin() + off[1]);
      const std::span<std::uint8_t> x(xs.data() + off[0], n), y(ys.data() + off[1], n);
      ASSERT_TRUE(orvane::core::Equal(x, y));
      // Short lengths repeat a position (for n = 1 all three are 0), which is harmless because
      // each flip is undone.
      for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
        for (std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
          y[at] ^= bit;
          EXPECT_FALSE(orvane::core::Equal(x, y)) << "byte " << at << " bit " << int(bit);
          EXPECT_FALSE(orvane::core::Equal(y, x)) << "byte " << at << " bit " << int(bit);
          // The same xor restores the bit, so the next round again differs in one bit only.
          y[at] ^= bit;
        }
      }
      ASSERT_TRUE(orvane::core::Equal(x, y));
    }
  }
}

TEST(Scramble, EmptyRegionDrawsNothing) {
  EXPECT_FALSE(orvane::core::Scramble(Region()));
  Bytes b(8, 0xee);
  // Real storage with length 0 and capacity 8: a fill that went by capacity would change the 0xee
  // bytes.
  EXPECT_FALSE(orvane::core::Scramble(Region(b.data(), 0, b.size())));
  EXPECT_TRUE(allBytes(b.data(), b.size(), 0xee));
}

// Random bytes cannot be checked for randomness here, only for being written: the chance that a
// fresh draw of 64 bytes is all zeros, or repeats the last one, is 2^-512.
TEST(Scramble, FillsExactlyTheLength) {
  Bytes b(80, 0);
  // Bytes 8 to 71 are to be filled. The last eight are inside the capacity, the first eight
  // outside the region.
  const Region r(b.data() + 8, 64, 72);
  ASSERT_FALSE(orvane::core::Scramble(r));
  EXPECT_FALSE(allBytes(r.data(), r.size(), 0));
  EXPECT_TRUE(allBytes(b.data(), 8, 0));
  EXPECT_TRUE(allBytes(b.data() + 72, 8, 0));
  // A copy, since the second draw overwrites the same bytes.
  const Bytes first(r.begin(), r.end());
  ASSERT_FALSE(orvane::core::Scramble(r));
  EXPECT_FALSE(std::equal(first.begin(), first.end(), r.begin()));
}

}  // namespace
