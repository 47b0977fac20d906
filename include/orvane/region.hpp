// Public handles (namespace `orvane`): byte regions, the vocabulary type for memory that every
// layer of the library shares, installed because `Plaintext` is made from one.
//
// A `Region` is a non-owning view of memory: the address of its first byte, a length and a
// capacity. The capacity is real: writers may fill a region up to its capacity (sealing does),
// and the page layer refuses to unmap a region whose length differs from its capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane {

class Region {
 public:
  // An empty region: no address, length 0, capacity 0.
  constexpr Region() = default;

  // A region of `len` bytes at `first` that may be written up to `cap` bytes. `len` <= `cap`.
  constexpr Region(std::uint8_t* first, std::size_t len, std::size_t cap)
      : first_(first), len_(len), cap_(cap) {}

  // A region whose length and capacity are both `len`.
  constexpr Region(std::uint8_t* first, std::size_t len) : Region(first, len, len) {}

  // A region over a whole span (length and capacity both the span's size).
  constexpr Region(std::span<std::uint8_t> s) : Region(s.data(), s.size()) {}  // NOLINT

  constexpr std::uint8_t* data() const { return first_; }
  constexpr std::size_t size() const { return len_; }
  constexpr std::size_t capacity() const { return cap_; }
  constexpr bool empty() const { return len_ == 0; }

  // `sub(offset, n)` views `n` bytes starting at `offset`; its capacity is `n` too, so a writer of
  // the sub-region cannot reach past it. The caller keeps `offset + n` within the capacity.
  constexpr Region sub(std::size_t offset, std::size_t n) const { return {first_ + offset, n}; }

  // The same memory taken over its whole capacity (its length becomes its capacity).
  constexpr Region whole() const { return {first_, cap_, cap_}; }

  constexpr std::uint8_t& operator[](std::size_t i) const { return first_[i]; }
  constexpr std::uint8_t* begin() const { return first_; }
  constexpr std::uint8_t* end() const { return first_ + len_; }

  // A region is a contiguous range of bytes, so that `std::span<const std::uint8_t> s = r;` and
  // `std::span<std::uint8_t> s = r;` need no conversion of its own.
  constexpr std::span<std::uint8_t> span() const { return {first_, len_}; }

  // The bytes viewed as text; no copy.
  std::string_view text() const { return {reinterpret_cast<const char*>(first_), len_}; }

 private:
  std::uint8_t* first_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace orvane
