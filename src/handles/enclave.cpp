#include "orvane/enclave.hpp"

#include <new>

#include "core/exit.hpp"
#include "handles/handles.hpp"

namespace orvane {

std::shared_ptr<Enclave> NewEnclave(Plaintext src) {
  auto [sealed, err] = core::NewEnclave(src.region());
  if (err == core::ErrNullEnclave) return nullptr;
  if (err) core::Panic(err);
  try {
    return HandleAccess::wrap(std::move(sealed));
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

Result<std::shared_ptr<LockedBuffer>> Enclave::Open() const {
  auto [buf, err] = core_.Open();
  if (err == core::ErrDecryptionFailed) return {nullptr, err};
  if (err) core::Panic(err);
  (void)buf->Freeze();  // its failures end the process
  return {newBuffer(std::move(buf)), {}};
}

}  // namespace orvane
