// Fuzz target: `Decrypt` with an arbitrary sealed text, key and output region.
//
// Input layout (short inputs are padded with zeros where a field is missing):
//   byte 0      mode: bit 0 set = "seal": the target seals the plaintext below with libsodium's
//               secret box under the input's key and nonce, then optionally flips one bit, so that
//               authentic texts are reached as well as forgeries
//   byte 1      key length: below 0xc0 means 32, otherwise (byte - 0xc0), 0..63
//   byte 2      capacity of `output`, as a signed offset from len(sealed text) - 40 (floor 0)
//   byte 3      length of `output` as a fraction of its capacity (x/255)
//   key bytes   as many as the key length asks for (fewer when the input runs out)
//   raw mode:   the rest is the sealed text
//   seal mode:  24 nonce bytes, a 16-bit position and an 8-bit mask of the bit flip (mask 0: no
//               flip), then the plaintext
//
// Invariants: nothing crashes or reads or writes out of bounds (ASan); the refusals come in the
// documented order (key length, then capacity); a text is accepted exactly when it authenticates
// by an independent reference opening, and then the plaintext lands at the start of `output` and
// the count is len - 40; on every failure the count is 0 and `output` is untouched over its whole
// capacity.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "check.hpp"
#include "core/crypto.hpp"
#include "reference.hpp"

namespace {

using orvane::base::Region;

struct Reader {
  std::span<const std::uint8_t> in;
  std::uint8_t byte() {
    if (in.empty()) return 0;
    const std::uint8_t b = in.front();
    in = in.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, in.size());
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }
};

std::uint8_t fill(std::size_t i) { return static_cast<std::uint8_t>(0xa5 ^ (i * 131)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{{data, size}};
  const bool sealMode = (r.byte() & 1) != 0;
  const std::uint8_t keySel = r.byte();
  const auto capDelta = static_cast<std::int8_t>(r.byte());
  const std::uint8_t lenFrac = r.byte();
  const std::size_t keyLen = keySel < 0xc0 ? 32 : keySel - 0xc0;
  // The key gets a heap block of its own size, so that any read past it is caught.
  const std::span<const std::uint8_t> keyIn = r.take(keyLen);
  std::vector<std::uint8_t> key(keyIn.begin(), keyIn.end());

  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> plaintext;
  bool flipped = false;
  if (!sealMode) {
    sealed.assign(r.in.begin(), r.in.end());
  } else {
    std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    const auto n = r.take(nonce.size());
    std::copy(n.begin(), n.end(), nonce.begin());
    const std::size_t pos = r.byte() | (std::size_t{r.byte()} << 8);
    const std::uint8_t mask = r.byte();
    plaintext.assign(r.in.begin(), r.in.end());
    std::array<std::uint8_t, crypto_secretbox_KEYBYTES> sealKey{};
    std::copy_n(key.begin(), std::min(key.size(), sealKey.size()), sealKey.begin());
    sealed.resize(nonce.size() + crypto_secretbox_MACBYTES + plaintext.size());
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    crypto_secretbox_easy(sealed.data() + nonce.size(), plaintext.data(), plaintext.size(),
                          nonce.data(), sealKey.data());
    if (mask != 0) {
      sealed[pos % sealed.size()] ^= mask;
      flipped = true;
    }
  }

  const auto length = static_cast<std::int64_t>(sealed.size());
  const std::int64_t capWanted = length - orvane::core::Overhead + capDelta;
  const std::size_t cap = capWanted < 0 ? 0 : static_cast<std::size_t>(capWanted);
  const std::size_t len = cap * lenFrac / 255;
  // Exactly `cap` bytes of heap: a write past the capacity is an ASan report.
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[cap == 0 ? 1 : cap]);
  for (std::size_t i = 0; i < cap; ++i) out[i] = fill(i);

  auto [count, err] = orvane::core::Decrypt(sealed, key, Region(out.get(), len, cap));

  std::optional<std::vector<std::uint8_t>> reference;
  if (key.size() == 32)
    reference =
        orvane::fuzz::ReferenceOpen(sealed, std::span<const std::uint8_t, 32>(key.data(), 32));

  if (key.size() != 32) {
    FUZZ_CHECK(err == orvane::core::ErrInvalidKeyLength);
  } else if (static_cast<std::int64_t>(cap) < length - orvane::core::Overhead) {
    FUZZ_CHECK(err == orvane::core::ErrBufferTooSmall);
  } else if (reference) {
    FUZZ_CHECK(!err);
    FUZZ_CHECK(count == length - orvane::core::Overhead);
    FUZZ_CHECK(std::equal(reference->begin(), reference->end(), out.get()));
    for (std::size_t i = reference->size(); i < cap; ++i) FUZZ_CHECK(out[i] == fill(i));
    if (sealMode) FUZZ_CHECK(*reference == plaintext);
  } else if (length >= static_cast<std::int64_t>(orvane::core::kNonceSize)) {
    FUZZ_CHECK(err == orvane::core::ErrDecryptionFailed);
  } else {
    // Texts shorter than a nonce are outside the contract, but must still be refused.
    FUZZ_CHECK(static_cast<bool>(err));
  }

  // A sealed text that we made and left alone must open; one with a flipped bit must not.
  if (sealMode && key.size() == 32 &&
      static_cast<std::int64_t>(cap) >= length - orvane::core::Overhead) {
    FUZZ_CHECK(!err == !flipped);
  }
  if (err) {
    FUZZ_CHECK(count == 0);
    for (std::size_t i = 0; i < cap; ++i) FUZZ_CHECK(out[i] == fill(i));
  }
  return 0;
}
