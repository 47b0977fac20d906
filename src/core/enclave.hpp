// Guarded memory core: enclaves, secrets at rest sealed under the key coffer's key.
#pragma once

#include <cstdint>
#include <memory>

#include "core/buffer.hpp"
#include "core/crypto.hpp"

namespace orvane::core {

// "<orvane::core::ErrNullEnclave> enclave size must be greater than zero"
extern FixedError ErrNullEnclave;

// The text `Open` hands to `Panic` for a sealed text of 40 bytes or fewer.
inline constexpr std::string_view kInvalidCiphertextLength =
    "<orvane:core> ciphertext has invalid length";

// `Enclave` holds one sealed secret. Copies share the same sealed bytes, which are never written
// after `NewEnclave`. A default record (no sealed text) is not a valid enclave.
struct Enclave {
  std::shared_ptr<const SealedText> ciphertext;

  // `Open` returns a new registered, writable buffer of exactly `Size()` bytes holding the
  // secret, which the caller owns and destroys; or null and the error of `View`
  // (`ErrCofferExpired`) or `ErrDecryptionFailed`, leaving nothing allocated. A sealed text of 40
  // bytes or fewer (a default record among them) ends the process through `Panic`. Any number of
  // threads may open one enclave at once.
  [[nodiscard]] Result<std::shared_ptr<Buffer>> Open() const;

  // `Size` is the length of the sealed text minus `Overhead`: the secret's length.
  [[nodiscard]] std::int64_t Size() const;
};

// `NewEnclave` seals `buf` under the key and then wipes `buf`'s length. An empty `buf` gives
// `ErrNullEnclave`; a failing key view gives its error; in both cases `buf` is untouched.
[[nodiscard]] Result<Enclave> NewEnclave(Region buf);

}  // namespace orvane::core
