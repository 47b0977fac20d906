// Public handles, inside: what the layer keeps out of its installed headers.
//
// A handle's state is a type of this layer's own (`LockedBuffer::State`, `Enclave::State`), known
// to the installed headers only by name: callers hold a pointer to it they cannot follow, and
// every accessor is compiled here. `newBuffer` and `newEnclave` are how every handle is made.
#pragma once

#include <memory>

#include "core/buffer.hpp"
#include "core/enclave.hpp"
#include "handles/release.hpp"
#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"

namespace orvane {

// A `LockedBuffer`'s state: the guarded buffer it stands for, inside the destroy that the
// handle's drop queues. The queued destroy is made together with the handle, so that a drop
// allocates nothing.
struct LockedBuffer::State {
  std::unique_ptr<ReleasePool::Release> release;

  const std::shared_ptr<core::Buffer>& buffer() const { return release->buffer; }

  // `of` is the state of handle `h`.
  static const State& of(const LockedBuffer& h) { return *h.state_; }

  // `make` wraps `buf` in a new handle. It throws `std::bad_alloc` and then has released what it
  // made; `buf` is left to the caller.
  static std::shared_ptr<LockedBuffer> make(std::shared_ptr<core::Buffer> buf);
};

// An `Enclave`'s state: the core's record of the sealed secret.
struct Enclave::State {
  core::Enclave sealed;

  static const State& of(const Enclave& e) { return *e.state_; }

  // `make` wraps `sealed` in a new enclave; it throws `std::bad_alloc`, having released what it
  // made.
  static std::shared_ptr<Enclave> make(core::Enclave sealed);
};

// `newBuffer` wraps `buf` in a new handle. When the handle is dropped (its last reference
// released) and `buf` is still alive, the handle's destructor hands `buf` to the release pool
// (release.hpp), which destroys it on a release thread, and returns at once. A buffer that is
// dead by then is left alone. Running out of memory ends the process.
std::shared_ptr<LockedBuffer> newBuffer(std::shared_ptr<core::Buffer> buf);

// `newEnclave` wraps `sealed` in a new enclave; running out of memory ends the process.
std::shared_ptr<Enclave> newEnclave(core::Enclave sealed);

// `makeBuffer` is the core's `NewBuffer` for the fatal constructors, which end the process with
// the message of `ErrSizeTooLarge` for a size larger than the machine's memory; `tryMakeBuffer`
// is the core's `TryNewBuffer` with its shortages turned into `ErrLockLimit`, `ErrAddressSpace`
// and `ErrSizeTooLarge` (memory.hpp).
[[nodiscard]] Result<std::shared_ptr<core::Buffer>> makeBuffer(std::int64_t size);
[[nodiscard]] Result<std::shared_ptr<core::Buffer>> tryMakeBuffer(std::int64_t size);

// `fillFromReader` fills all of `buf` (fresh, nobody else's) from `fd` and wraps it, or destroys
// it and returns the reason: the work of `NewLockedBufferFromReader` once its buffer is made.
[[nodiscard]] Result<std::shared_ptr<LockedBuffer>> fillFromReader(
    std::shared_ptr<core::Buffer> buf, int fd, std::int64_t size);

// `HandleAccess` reaches what the handles keep to themselves: for this layer's own tests.
struct HandleAccess {
  static const std::shared_ptr<core::Buffer>& buffer(const LockedBuffer& h) {
    return LockedBuffer::State::of(h).buffer();
  }
  static const core::Enclave& sealed(const Enclave& e) { return Enclave::State::of(e).sealed; }
  static std::shared_ptr<Enclave> wrap(core::Enclave sealed) {
    return newEnclave(std::move(sealed));
  }
};

}  // namespace orvane
