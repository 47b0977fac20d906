// Public handles (namespace `orvane`): hex and base64, from guarded memory into guarded memory.
// Top layer of the library.
//
// Keys and tokens often arrive encoded. These calls decode one `LockedBuffer` into a new one,
// and encode the other way, with libsodium's constant-time codecs: neither the text nor the bytes
// pass through ordinary memory, and the time taken depends on the lengths, not on the bytes.
// The source is left as it is; the caller destroys it. The result is a new writable handle of
// exactly the decoded or encoded length, as `NewLockedBuffer` makes (seal it with `Seal`, or
// `Freeze` it).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "orvane/buffer.hpp"
#include "orvane/error.hpp"
#include "orvane/export.h"

namespace orvane {

// "<orvane::ErrInvalidHex> the text is not hexadecimal": a character that is neither a hex digit
// nor one of those to ignore, or an odd number of digits.
ORVANE_API extern const FixedError& ErrInvalidHex;
// "<orvane::ErrInvalidBase64> the text is not base64 of the chosen variant"
ORVANE_API extern const FixedError& ErrInvalidBase64;
// "<orvane::ErrEmptyEncoding> the text decodes to no bytes": only characters to ignore.
ORVANE_API extern const FixedError& ErrEmptyEncoding;

// `Base64Variant` is libsodium's four: the original alphabet (+/) or the URL-safe one (-_),
// each with or without '=' padding.
enum class Base64Variant { kOriginal, kOriginalNoPadding, kUrlSafe, kUrlSafeNoPadding };

// `HexDecode` decodes the hex digits of `text` (either case) into a new handle. Characters listed
// in `ignore` (for example ": \n") may stand between pairs of digits and are skipped. It returns
// null and `ErrInvalidHex` for any other character or an odd number of digits,
// `ErrEmptyEncoding` for a text of nothing but ignored characters, and `ErrBufferExpired` for a
// destroyed `text`; whatever was decoded before the fault is wiped and destroyed first. Failures
// to make a buffer end the process, as in `NewLockedBuffer`.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> HexDecode(
    const LockedBuffer& text, std::string_view ignore = {});

// `HexEncode` writes the bytes of `bytes` as lower-case hex digits into a new handle of twice
// their length. A destroyed `bytes` gives null and `ErrBufferExpired`.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> HexEncode(const LockedBuffer& bytes);

// `Base64Decode` decodes `text` in `variant` into a new handle, skipping the characters in
// `ignore`. It returns null and `ErrInvalidBase64` for a character outside the variant's alphabet
// and `ignore`, missing or misplaced padding, or a text cut short; `ErrEmptyEncoding` and
// `ErrBufferExpired` as for `HexDecode`. Whatever was decoded before the fault is wiped and
// destroyed first.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> Base64Decode(
    const LockedBuffer& text, Base64Variant variant = Base64Variant::kOriginal,
    std::string_view ignore = {});

// `Base64Encode` writes the bytes of `bytes` in `variant` into a new handle. A destroyed
// `bytes` gives null and `ErrBufferExpired`.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> Base64Encode(
    const LockedBuffer& bytes, Base64Variant variant = Base64Variant::kOriginal);

}  // namespace orvane
