// A dump into a region too small for it is cut exactly at the region's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_runtime/stack_dump.hpp"
#include "parked.hpp"

namespace orvane::runtime::stack_test {
namespace {

class StackDumpCut : public testing::TestWithParam<std::size_t> {};

TEST_P(StackDumpCut, WritesExactlyTheRegion) {
  ParkedThreads();
  const std::size_t size = GetParam();
  std::vector<char> region(size + 64, '\x5a');
  const std::size_t n = DumpAllStacks(std::span<char>(region.data(), size));
  EXPECT_EQ(n, size);
  for (std::size_t i = size; i < region.size(); ++i) ASSERT_EQ(region[i], '\x5a') << i;
  const std::string start =
      "thread " + std::to_string(Tid()) + " \"" + OwnName() + "\" [R running]:\n  #0  0x";
  const std::size_t compared = std::min(size, start.size());
  EXPECT_EQ(std::string_view(region.data(), compared), std::string_view(start).substr(0, compared));
}

// Every size is well below one dump of this process (more than 8 KiB with the parked threads).
INSTANTIATE_TEST_SUITE_P(Sizes, StackDumpCut, testing::Values(0, 1, 7, 40, 100, 4096, 8191));

TEST(StackDump, WholeDumpIsLargerThanTheCutSizes) {
  ParkedThreads();
  EXPECT_GT(TakeDump().text.size(), 8191u);
}

}  // namespace
}  // namespace orvane::runtime::stack_test
