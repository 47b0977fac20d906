// Public handles (namespace `orvane`): the public enclave. Top layer of the library.
#pragma once

#include <cstdint>
#include <memory>

#include "orvane/buffer.hpp"
#include "orvane/core/enclave.hpp"

namespace orvane {

// `ErrDecryptionFailed` is the one error value an open hands back to its caller.
using core::ErrDecryptionFailed;

// `Enclave` holds a secret at rest, sealed under the process's key. It has no states and no
// lock: any number of threads may open one enclave at once. Callers hold it by shared reference.
class Enclave {
 public:
  explicit Enclave(core::Enclave sealed) : core_(std::move(sealed)) {}

  // `Open` unseals the secret into a new read-only `LockedBuffer` that the caller owns. A sealed
  // text that does not authenticate (changed, or sealed before a purge) gives null and
  // `ErrDecryptionFailed`, and the process goes on. Every other failure purges and ends the
  // process with status 2.
  [[nodiscard]] base::Result<std::shared_ptr<LockedBuffer>> Open() const;

  // `Size` is the length of the sealed secret.
  std::int64_t Size() const { return core_.Size(); }

 private:
  core::Enclave core_;
};

// `NewEnclave` seals `src` into a new enclave and wipes `src`'s length. An empty `src` gives null,
// with `src` untouched and no error reported. Every other failure purges and ends the process
// with status 2.
std::shared_ptr<Enclave> NewEnclave(Region src);

}  // namespace orvane
