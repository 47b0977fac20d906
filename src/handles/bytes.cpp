/*
 * Forwards the public byte comparison to `core::Equal`, adding nothing of its own.
 */
#include "orvane/bytes.hpp"

#include "core/crypto.hpp"

namespace orvane {

bool Equal(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) noexcept {
  return core::Equal(x, y);
}

}  // namespace orvane
