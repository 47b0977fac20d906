// Small text helpers for error messages.
#pragma once

#include <string>

namespace orvane::base {

// `ErrnoText` is the system's text for `err`, in lower case ("invalid argument").
std::string ErrnoText(int err);

// `HexAddress` is "0x" followed by the address in lower-case hexadecimal, without padding.
std::string HexAddress(const void* p);

// `FormatHex` writes `HexAddress(p)` into `out` (at least 19 bytes) without allocating and
// returns the number of bytes written; for use on fatal paths.
std::size_t FormatHex(const void* p, char* out) noexcept;

}  // namespace orvane::base
