/*
 * Seals a region into a shared enclave and opens it into a frozen buffer; a null-enclave error
 * becomes a null pointer, a failed decryption is returned, and other errors go to `core::Panic`.
 */
#include "orvane/enclave.hpp"

#include "orvane/core/exit.hpp"

namespace orvane {

std::shared_ptr<Enclave> NewEnclave(Region src) {
  auto [sealed, err] = core::NewEnclave(src);
  if (err == core::ErrNullEnclave) return nullptr;
  if (err) core::Panic(err);
  return std::make_shared<Enclave>(std::move(sealed));
}

base::Result<std::shared_ptr<LockedBuffer>> Enclave::Open() const {
  auto [buf, err] = core_.Open();
  if (err == core::ErrDecryptionFailed) return {nullptr, err};
  if (err) core::Panic(err);
  (void)buf->Freeze();  // its failures end the process
  return {newBuffer(std::move(buf)), {}};
}

}  // namespace orvane
