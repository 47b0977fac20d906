// Fuzz support: an independent opening of a sealed text, built from the secret box's parts.
//
// `ReferenceOpen` checks the Poly1305 tag with the one-time key taken from the first 32 bytes of
// the XSalsa20 stream, and deciphers with the stream from byte 32 on. It shares no code path with
// the library's `Decrypt` beyond the stream and MAC primitives, so a fault in how the library
// composes them (offsets, order of checks, lengths) shows as a disagreement.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane::fuzz {

// The plaintext when `sealed` (nonce, tag, ciphertext) authenticates under the 32-byte `key`.
inline std::optional<std::vector<std::uint8_t>> ReferenceOpen(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t, 32> key) {
  constexpr std::size_t kNonce = crypto_stream_xsalsa20_NONCEBYTES;  // 24
  constexpr std::size_t kTag = crypto_onetimeauth_poly1305_BYTES;    // 16
  if (sealed.size() < kNonce + kTag) return std::nullopt;
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* tag = sealed.data() + kNonce;
  const std::span<const std::uint8_t> c = sealed.subspan(kNonce + kTag);

  std::array<std::uint8_t, crypto_onetimeauth_poly1305_KEYBYTES> macKey{};
  crypto_stream_xsalsa20(macKey.data(), macKey.size(), nonce, key.data());
  const bool authentic =
      crypto_onetimeauth_poly1305_verify(tag, c.data(), c.size(), macKey.data()) == 0;
  sodium_memzero(macKey.data(), macKey.size());
  if (!authentic) return std::nullopt;

  std::vector<std::uint8_t> stream(32 + c.size(), 0);
  std::copy(c.begin(), c.end(), stream.begin() + 32);
  crypto_stream_xsalsa20_xor(stream.data(), stream.data(), stream.size(), nonce, key.data());
  return std::vector<std::uint8_t>(stream.begin() + 32, stream.end());
}

}  // namespace orvane::fuzz
