// Guarded memory core (namespace `orvane::core`): shared helpers for sizes and regions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/region.hpp"

namespace orvane::core {

using base::Error;
using base::FixedError;
using base::Region;
using base::Result;

// `pageSize` is the system page size in bytes, read once at start-up.
extern std::int64_t pageSize;

// `roundToPageSize` is the smallest multiple of `pageSize` that is not below `n` (n >= 0). The sum
// wraps instead of overflowing: sizes within a page of the top of the range come out negative.
inline std::int64_t roundToPageSize(std::int64_t n) {
  const auto page = static_cast<std::uint64_t>(pageSize);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(n) + page - 1) & ~(page - 1));
}

// `getBytes` views `n` bytes at `address`; length and capacity are both `n`.
inline Region getBytes(std::uint8_t* address, std::size_t n) { return Region(address, n); }

}  // namespace orvane::core
