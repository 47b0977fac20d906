// Public handles, inside: what the layer keeps out of its installed headers.
//
// `newBuffer` is how every handle is made. The sentinel's type and its notice live here, so that
// the installed header only knows the sentinel as an untyped shared reference.
#pragma once

#include <cstdint>
#include <memory>

#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"

namespace orvane {

// `drop` is the handle's sentinel: 16 bytes that nobody reads or writes, owned by one handle
// alone. Its release is the notice that the handle has become unreachable.
struct drop {
  std::uint8_t bytes[16] = {};
};

// `newBuffer` wraps `buf` in a new handle and arms its notice on a new sentinel. The notice
// refers to `buf`, never to the handle: when it fires and `buf` is still alive, it hands `buf`
// to the release pool (release.hpp), which destroys it on a release thread, and returns at once.
// A buffer that is dead by then is left alone.
std::shared_ptr<LockedBuffer> newBuffer(std::shared_ptr<core::Buffer> buf);

// `HandleAccess` reaches what the handles keep private: for this layer's own code and its tests.
struct HandleAccess {
  static const std::shared_ptr<core::Buffer>& buffer(const LockedBuffer& h) { return h.buffer_; }
  static const core::Enclave& sealed(const Enclave& e) { return e.core_; }
  static std::shared_ptr<Enclave> wrap(core::Enclave sealed) {
    return std::shared_ptr<Enclave>(new Enclave(std::move(sealed)));
  }
  static std::shared_ptr<LockedBuffer> wrap(std::shared_ptr<core::Buffer> buf,
                                            std::shared_ptr<void> sentinel) {
    return std::shared_ptr<LockedBuffer>(new LockedBuffer(std::move(buf), std::move(sentinel)));
  }
};

}  // namespace orvane
