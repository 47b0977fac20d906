#include "core/crypto.hpp"

#include <sodium.h>

#include <cstring>
#include <new>

#include "base/scrub.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "core/exit.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane::core {

static_assert(crypto_secretbox_KEYBYTES == kKeySize);
static_assert(crypto_secretbox_NONCEBYTES == kNonceSize);
static_assert(crypto_secretbox_MACBYTES == kTagSize);
static_assert(Overhead == kNonceSize + kTagSize);
static_assert(crypto_generichash_BYTES == std::tuple_size_v<Digest>);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);

namespace {

// The random source's error as the core reports it. Made without the heap: the purge draws a new
// key.
Error drawFailure(int err) {
  base::Message m;
  m << "<orvane::core> could not read the random source [Err: ";
  m.Errno(err) << "]";
  return m.error();
}

}  // namespace

// libsodium keeps its working state in vector registers and on the calling thread's stack, and
// leaves it there: the hash's state holds BLAKE2b(right), which with `left` is the key, and a
// secret box leaves its subkey and keystream. So each call below is followed at once, before any
// other call, by `base::ScrubStack`, which clears the registers and then the stack below the
// caller's frame (base/scrub.hpp).

void Wipe(Region buf) noexcept { pagelet::wipe(buf); }

void Copy(Region dst, std::span<const std::uint8_t> src) noexcept {
  // memcpy's running time depends on the length alone, never on the bytes it moves.
  const std::size_t n = dst.size() < src.size() ? dst.size() : src.size();
  if (n != 0) std::memcpy(dst.data(), src.data(), n);
}

void Move(Region dst, Region src) noexcept {
  Copy(dst, src);
  Wipe(src);
}

bool Equal(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) noexcept {
  // The lengths are public; only the contents must not steer the time taken.
  if (x.size() != y.size()) return false;
  const std::uint8_t* a = x.data();
  const std::uint8_t* b = y.data();
  const std::size_t n = x.size();
  // Accumulate the difference eight bytes at a time with no early exit; the compiler may widen
  // the loop into vector operations, which keeps it branch-free on the data.
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t u, v;
    std::memcpy(&u, a + i, 8);
    std::memcpy(&v, b + i, 8);
    diff |= u ^ v;
  }
  for (; i < n; ++i) diff |= static_cast<std::uint64_t>(a[i] ^ b[i]);
  // Keep the optimiser from reasoning about `diff` and turning the loop into an early exit.
  __asm__ volatile("" : "+r"(diff));
  return diff == 0;
}

Error Scramble(Region buf) {
  if (const int err = base::ReadRandom(buf.span())) return drawFailure(err);
  return {};
}

Error ScrambleKey(Region buf) {
  if (const int err = base::ReadKernelRandom(buf.span())) return drawFailure(err);
  return {};
}

void Hash(std::span<const std::uint8_t> b, Digest& out) noexcept {
  crypto_generichash(out.data(), out.size(), b.data(), b.size(), nullptr, 0);
  base::ScrubStack();
}

SealedText seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                std::span<const std::uint8_t, kNonceSize> nonce) {
  SealedText sealed;
  try {
    sealed.resize(plaintext.size() + static_cast<std::size_t>(Overhead));
  } catch (const std::bad_alloc&) {
    Panic(kOutOfMemory);
  }
  std::memcpy(sealed.data(), nonce.data(), kNonceSize);
  crypto_secretbox_easy(sealed.data() + kNonceSize, plaintext.data(), plaintext.size(),
                        nonce.data(), key.data());
  base::ScrubStack();
  return sealed;
}

Result<SealedText> Encrypt(std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> key) {
  if (key.size() != kKeySize) return {{}, ErrInvalidKeyLength};
  std::array<std::uint8_t, kNonceSize> nonce;
  if (Error err = Scramble(nonce)) Panic(err);
  return {seal(plaintext, key, nonce), {}};
}

Result<std::int64_t> Decrypt(std::span<const std::uint8_t> ciphertext,
                             std::span<const std::uint8_t> key, Region output) {
  if (key.size() != kKeySize) return {0, ErrInvalidKeyLength};
  const auto length = static_cast<std::int64_t>(ciphertext.size());
  // Signed on purpose: for texts shorter than the overhead the right side is negative.
  if (static_cast<std::int64_t>(output.capacity()) < length - Overhead) {
    return {0, ErrBufferTooSmall};
  }
  if (length < Overhead) return {0, ErrDecryptionFailed};

  std::array<std::uint8_t, kNonceSize> nonce;
  Copy(Region(nonce), ciphertext.first(kNonceSize));
  // libsodium checks the tag before it writes a byte of plaintext, so `output` is untouched on
  // failure and the plaintext never exists outside it. An empty plaintext is verified only.
  const std::span<const std::uint8_t> box = ciphertext.subspan(kNonceSize);
  std::uint8_t* into = length == Overhead ? nullptr : output.data();
  const int opened =
      crypto_secretbox_open_easy(into, box.data(), box.size(), nonce.data(), key.data());
  base::ScrubStack();
  if (opened != 0) return {0, ErrDecryptionFailed};
  return {length - Overhead, {}};
}

void DeriveKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> context,
               Region out) noexcept {
  crypto_generichash(out.data(), out.size(), context.data(), context.size(), key.data(),
                     key.size());
  base::ScrubStack();
}

void SealChunk(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
               std::span<const std::uint8_t> key, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, kNonceSize> nonce;
  if (Error err = Scramble(nonce)) Panic(err);
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceSize, nullptr, plaintext.data(),
                                             plaintext.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
  base::ScrubStack();
}

Error OpenChunk(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> key, Region out) noexcept {
  if (sealed.size() < kChunkOverhead || out.size() != sealed.size() - kChunkOverhead) {
    return ErrDecryptionFailed;
  }
  // libsodium checks the tag before it writes a byte of plaintext: `out` is untouched on failure.
  const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
      out.data(), nullptr, nullptr, sealed.data() + kNonceSize, sealed.size() - kNonceSize,
      ad.data(), ad.size(), sealed.data(), key.data());
  base::ScrubStack();
  if (opened != 0) return ErrDecryptionFailed;
  return {};
}

}  // namespace orvane::core
