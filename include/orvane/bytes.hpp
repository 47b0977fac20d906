// Public handles (namespace `orvane`): helpers for bytes in the caller's own memory. Top layer of
// the library.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/export.h"

namespace orvane {

// `Equal` is true only for byte ranges of equal length and contents; two empty ones are equal.
// Its time depends on the lengths alone, never on where the contents differ: use it to compare a
// secret in place (a buffer's `Bytes()`) with an expected value.
[[nodiscard]] ORVANE_API bool Equal(std::span<const std::uint8_t> x,
                                    std::span<const std::uint8_t> y) noexcept;

}  // namespace orvane
