/*
 * Backs the public enclave handle with a heap state that holds the sealed core enclave. Opening
 * yields a frozen buffer handle, or a decryption error for the caller; other errors, and running
 * out of memory while making a handle, go to `core::Panic`. The scoped wrapper owns one such
 * buffer handle and destroys its buffer on leaving scope, unless `Release` handed it on first.
 */
#include "orvane/enclave.hpp"

#include <new>

#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "handles/handles.hpp"

namespace orvane {

constinit const FixedError& ErrDecryptionFailed = core::ErrDecryptionFailed;
constinit const FixedError& ErrSecretMemoryUnavailable = core::ErrSecretMemoryUnavailable;
constinit const FixedError& ErrSecretMemoryNoDescriptor = core::ErrSecretMemoryNoDescriptor;

// Ownership passes in steps: until `release()` the unique pointer frees the state if an allocation
// throws; afterwards the enclave's destructor deletes it, even if making the shared pointer
// throws.
std::shared_ptr<Enclave> Enclave::State::make(core::Enclave sealed) {
  auto state = std::make_unique<State>(State{std::move(sealed)});
  std::unique_ptr<Enclave> enclave(new Enclave(state.get()));
  state.release();  // the enclave's own from here
  return std::shared_ptr<Enclave>(std::move(enclave));
}

std::shared_ptr<Enclave> newEnclave(core::Enclave sealed) {
  try {
    return Enclave::State::make(std::move(sealed));
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

Enclave::~Enclave() { delete state_; }

std::int64_t Enclave::Size() const { return state_->sealed.Size(); }

std::shared_ptr<Enclave> NewEnclave(Plaintext src) {
  auto [sealed, err] = core::NewEnclave(src.region());
  if (err == core::ErrNullEnclave) return nullptr;
  if (err) core::Panic(err);
  return newEnclave(std::move(sealed));
}

Result<std::shared_ptr<LockedBuffer>> Enclave::Open() const {
  auto [buf, err] = state_->sealed.Open();
  if (err == core::ErrDecryptionFailed) return {nullptr, err};
  if (err) core::Panic(err);
  (void)buf->Freeze();  // its failures end the process
  return {newBuffer(std::move(buf)), {}};
}

Error UseSecretMemory() { return core::UseSecretMemory(); }

bool SecretMemoryActive() { return core::SecretMemoryActive(); }

}  // namespace orvane

namespace orvane {

Result<ScopedBuffer> Enclave::OpenScoped() const {
  auto [buffer, err] = Open();
  // On failure the handle is null, and the wrapper's `Destroy` then does nothing.
  return {ScopedBuffer(std::move(buffer)), err};
}

ScopedBuffer::ScopedBuffer(std::shared_ptr<LockedBuffer> buffer) noexcept
    : buffer_(std::move(buffer)) {}

ScopedBuffer::ScopedBuffer(ScopedBuffer&& other) noexcept : buffer_(std::move(other.buffer_)) {}

ScopedBuffer& ScopedBuffer::operator=(ScopedBuffer&& other) noexcept {
  // Without this test, assigning an object to itself would destroy the buffer it is meant to keep.
  if (this != &other) {
    Destroy();
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

ScopedBuffer::~ScopedBuffer() { Destroy(); }

void ScopedBuffer::Destroy() noexcept {
  if (buffer_ == nullptr) return;
  // Destroyed here, before the handle goes: its drop then finds the buffer dead and queues
  // nothing.
  buffer_->Destroy();
  buffer_.reset();
}

// Moving out leaves the member null, so the destructor does nothing and the buffer's life follows
// the returned handle.
std::shared_ptr<LockedBuffer> ScopedBuffer::Release() noexcept { return std::move(buffer_); }

}  // namespace orvane
