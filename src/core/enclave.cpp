/*
 * Seals a caller's bytes under a short-lived view of the coffer's key and later opens them into a
 * new guarded buffer, destroying the view straight after each use.
 */
#include "core/enclave.hpp"

#include <new>

#include "core/coffer.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"

namespace orvane::core {

Result<Enclave> NewEnclave(Region buf) {
  if (buf.empty()) return {{}, ErrNullEnclave};

  auto [view, viewErr] = key->View();
  if (viewErr) return {{}, viewErr};

  auto [sealed, sealErr] = Encrypt(buf, view->Data());
  // The view goes before the error is looked at, so neither path leaves a copy of the key behind.
  view->Destroy();
  if (sealErr) Panic(sealErr);

  Wipe(buf);
  Checkpoint();
  try {
    return {Enclave{std::make_shared<const SealedText>(std::move(sealed))}, {}};
  } catch (const std::bad_alloc&) {
    Panic(kOutOfMemory);
  }
}

Result<std::shared_ptr<Buffer>> Enclave::Open() const {
  auto [b, sizeErr] = NewBuffer(Size());
  if (sizeErr) Panic(kInvalidCiphertextLength);

  auto [view, viewErr] = key->View();
  if (viewErr) {
    b->Destroy();
    return {nullptr, viewErr};
  }

  // The buffer fits exactly: a 72-byte text got 32 bytes above, the 72 - 40 that `Decrypt` asks
  // for.
  auto [n, openErr] = Decrypt(*ciphertext, view->Data(), b->Data());
  view->Destroy();
  if (openErr) {
    b->Destroy();
    Checkpoint();  // a key the purge renewed or wiped makes any text fail to open
    return {nullptr, openErr};
  }
  Checkpoint();
  return {std::move(b), {}};
}

std::int64_t Enclave::Size() const {
  // A default record counts as 0 bytes, so the result is -40 and `Open` ends in `Panic`.
  const std::int64_t length = ciphertext ? static_cast<std::int64_t>(ciphertext->size()) : 0;
  return length - Overhead;
}

}  // namespace orvane::core
