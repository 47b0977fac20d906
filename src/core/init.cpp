// Start-up of the core, in one place.
//
// Every global of the core is defined here and set by `startup`, which the loader runs before
// any C++ static initialiser of a program that links the library (constructor priority 101) and
// before `main`. The order of its steps is the order of dependencies: the page size and the
// registry before the first buffer, the error values before the key coffer, the coffer before
// core dumps are switched off. Nothing made here is ever destroyed: the rekey task and release
// tasks may still use it while the process exits.
#include <sodium.h>
#include <unistd.h>

#include <new>

#include "base/fatal.hpp"
#include "base/random.hpp"
#include "base/scrub.hpp"
#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/enclave.hpp"
#include "core/fork.hpp"
#include "core/registry.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane::core {

std::int64_t pageSize = 0;
bufferList* buffers = nullptr;
Coffer* key = nullptr;

FixedError ErrNullBuffer;
FixedError ErrBufferExpired;
FixedError ErrCofferExpired;
FixedError ErrInvalidKeyLength;
FixedError ErrBufferTooSmall;
FixedError ErrDecryptionFailed;
FixedError ErrNullEnclave;
FixedError ErrSecretMemoryUnavailable;
FixedError ErrSecretMemoryNoDescriptor;

namespace {

// The random source's states come from the page layer (base/random.hpp).
void* mapRandomStates(std::size_t bytes, int prot, int flags) noexcept {
  auto [r, err] = pagelet::allocRandomStates(static_cast<std::int64_t>(bytes), prot, flags);
  return err ? nullptr : r.data();
}

void startup() {
  // Before the first computation on key material (the key coffer's first hash).
  (void)base::SelectVectorRegisters();
  pageSize = sysconf(_SC_PAGESIZE);
  buffers = new (std::nothrow) bufferList();
  if (buffers == nullptr) base::Fatal("<orvane::core> out of memory");

  ErrNullBuffer.Init("<orvane::core::ErrNullBuffer> buffer size must be greater than zero");
  ErrBufferExpired.Init(
      "<orvane::core::ErrBufferExpired> buffer has been purged from memory and can no longer be "
      "used");
  ErrCofferExpired.Init("<orvane::core::ErrCofferExpired> attempted usage of destroyed key object");
  ErrInvalidKeyLength.Init("<orvane::core::ErrInvalidKeyLength> key must be exactly 32 bytes");
  ErrBufferTooSmall.Init(
      "<orvane::core::ErrBufferTooSmall> the given buffer is too small to hold the plaintext");
  ErrDecryptionFailed.Init("<orvane::core::ErrDecryptionFailed> decryption failed");
  ErrNullEnclave.Init("<orvane::core::ErrNullEnclave> enclave size must be greater than zero");
  ErrSecretMemoryUnavailable.Init(
      "<orvane::core::ErrSecretMemoryUnavailable> the kernel provides no secret memory to this "
      "process");
  ErrSecretMemoryNoDescriptor.Init(
      "<orvane::core::ErrSecretMemoryNoDescriptor> no file descriptor is left to ask the kernel "
      "for secret memory");

  // Before the first draw (the key coffer's): from here on draws take the vDSO path, where the
  // kernel has one.
  base::SetRandomStateMapper(mapRandomStates);

  // libsodium picks its fastest implementations once, before the first hash or seal.
  if (sodium_init() < 0) base::Fatal("<orvane::core> could not initialise libsodium");
  key = NewCoffer();
  if (Error err = installForkHandlers()) base::Fatal(err.message());

  (void)pagelet::DisableCoreDumps();
}

}  // namespace
}  // namespace orvane::core

// The loader runs this before every ordinary static initialiser and before `main`. The exported
// target asks the linker to keep this symbol, so the start-up is part of every program that links
// the library, whether or not it calls into the core.
// It stays a global symbol of the static library (which keeps only the public API global
// otherwise); the shared library's version script leaves it out of the dynamic symbols.
extern "C" __attribute__((constructor(101), used, visibility("default"))) void
orvane_core_startup() {
  static bool done = false;
  if (done) return;
  done = true;
  orvane::core::startup();
}
