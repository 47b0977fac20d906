// Guarded memory core: sealing, and the byte helpers every part of the core uses.
//
// Sealing is XSalsa20-Poly1305 (the NaCl secret box), as implemented by libsodium. A sealed text
// of an n-byte plaintext is n + `Overhead` bytes: a 24-byte random nonce, then the secret box in
// its combined form (16-byte Poly1305 tag, then the n-byte ciphertext).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/auxiliary.hpp"

namespace orvane::core {

// "<orvane::core::ErrInvalidKeyLength> key must be exactly 32 bytes"
extern FixedError ErrInvalidKeyLength;
// "<orvane::core::ErrBufferTooSmall> the given buffer is too small to hold the plaintext"
extern FixedError ErrBufferTooSmall;
// "<orvane::core::ErrDecryptionFailed> decryption failed"
extern FixedError ErrDecryptionFailed;

// `Overhead` is what sealing adds to a plaintext: the nonce and the tag.
inline constexpr std::int64_t Overhead = 40;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// A sealed text lives in ordinary memory: it is not secret.
using SealedText = std::vector<std::uint8_t>;

// A BLAKE2b-256 digest. Holders keep it in a local and `Wipe` it before returning.
using Digest = std::array<std::uint8_t, 32>;

// `Wipe` zeroes every byte of `buf`'s length; the optimiser may not drop it.
void Wipe(Region buf) noexcept;
inline void Wipe(std::span<std::uint8_t> buf) noexcept { Wipe(Region(buf)); }

// `Copy` copies min(len(dst), len(src)) bytes to the start of `dst`, in time that depends only on
// the length.
void Copy(Region dst, std::span<const std::uint8_t> src) noexcept;

// `Move` is `Copy`, then `Wipe` of all of `src`.
void Move(Region dst, Region src) noexcept;

// `Equal` is true only for regions of equal length and contents; two empty regions are equal.
// Its time depends on the lengths alone, never on where the contents differ.
bool Equal(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) noexcept;

// `Scramble` fills `buf` from the kernel's random source (the vDSO getrandom where there is one,
// else the system call), retrying short reads and interruptions, and returns the source's error.
// An empty region draws nothing. For canaries and nonces.
[[nodiscard]] Error Scramble(Region buf);
[[nodiscard]] inline Error Scramble(std::span<std::uint8_t> buf) { return Scramble(Region(buf)); }

// `ScrambleKey` is `Scramble` for key material (the coffer's halves and its rekeys' random
// values): always the getrandom system call, never a generator state in this process's memory
// (base/random.hpp), and the same error.
[[nodiscard]] Error ScrambleKey(Region buf);

// `Hash` writes the unkeyed BLAKE2b-256 digest of `b` into `out`, then clears the vector registers
// and the stack that the hash worked in (so do `seal` and `Decrypt` after their secret box). The
// caller clears the registers again after its own work on the digest (base/scrub.hpp).
void Hash(std::span<const std::uint8_t> b, Digest& out) noexcept;

// `Encrypt` seals `plaintext` under `key` with a fresh random nonce. A key that is not 32 bytes is
// refused with `ErrInvalidKeyLength` before anything else. A failing random source ends the
// process through `Panic`. Neither argument is changed.
[[nodiscard]] Result<SealedText> Encrypt(std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> key);

// `seal` is `Encrypt` with the caller's nonce (known-answer tests). The key must be 32 bytes.
[[nodiscard]] SealedText seal(std::span<const std::uint8_t> plaintext,
                              std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t, kNonceSize> nonce);

// `Decrypt` authenticates `ciphertext` under `key` and opens it straight into `output`, which may
// be written up to its capacity. The tests run in this order: a key that is not 32 bytes gives
// `ErrInvalidKeyLength`; a capacity below len(ciphertext) - 40 gives `ErrBufferTooSmall`; a text
// that does not authenticate (or is too short to hold a nonce and a tag) gives
// `ErrDecryptionFailed`. On every failure the count is 0 and `output` is untouched; on success
// the plaintext is at the start of `output`, the bytes after it keep their contents, and the
// count is len(ciphertext) - 40. No copy of the plaintext is made anywhere else.
[[nodiscard]] Result<std::int64_t> Decrypt(std::span<const std::uint8_t> ciphertext,
                                           std::span<const std::uint8_t> key, Region output);

// The authenticated encryption with associated data that chunked secrets are sealed with:
// XChaCha20-Poly1305 (IETF), as implemented by libsodium. A sealed chunk of an n-byte plaintext
// is n + `kChunkOverhead` bytes: a 24-byte random nonce, the n-byte ciphertext, the 16-byte tag.
inline constexpr std::size_t kChunkOverhead = kNonceSize + kTagSize;

// `DeriveKey` writes the 32-byte BLAKE2b-256 digest of `context` keyed with `key` (32 bytes)
// into `out` (32 bytes): a key for one use that reveals nothing of `key`.
void DeriveKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> context,
               Region out) noexcept;

// `SealChunk` seals `plaintext` (which may be empty) with `ad` as associated data under `key`
// (32 bytes) and a fresh random nonce into `out`, which holds exactly len(plaintext) +
// `kChunkOverhead` bytes. A failing random source ends the process through `Panic`.
void SealChunk(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
               std::span<const std::uint8_t> key, std::span<std::uint8_t> out);

// `OpenChunk` authenticates `sealed` with `ad` under `key` (32 bytes) and opens it into `out`,
// which holds exactly len(sealed) - `kChunkOverhead` bytes. A text that does not authenticate
// (or is too short, or does not fit `out`) gives `ErrDecryptionFailed`, with `out` untouched.
[[nodiscard]] Error OpenChunk(std::span<const std::uint8_t> sealed,
                              std::span<const std::uint8_t> ad, std::span<const std::uint8_t> key,
                              Region out) noexcept;

}  // namespace orvane::core
