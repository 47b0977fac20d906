// Public handles (namespace `orvane`): the locked-buffer handle. Top layer of the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "orvane/core/buffer.hpp"

namespace orvane {

using base::Error;
using base::Region;

// `drop` is the handle's sentinel: 16 bytes that nobody reads or writes, owned by one handle
// alone. Its release is the notice that the handle has become unreachable.
struct drop {
  std::uint8_t bytes[16] = {};
};

// `DropNotice` is what the sentinel's release runs. It refers to the core buffer, never to the
// handle: when the buffer is still alive it starts a task named "orvane-release" that destroys
// it, and returns at once without waiting; when the buffer is already dead there is nothing to
// do and no task is started.
struct DropNotice {
  std::shared_ptr<core::Buffer> buffer;
  void operator()(drop* sentinel) const noexcept;
};

// `LockedBuffer` stands for one guarded buffer. Callers receive it by shared reference from
// `Enclave::Open`; when the last reference goes away without `Destroy`, the buffer is destroyed
// soon after on a task of its own. All members may be called from any thread; `Bytes`, `String`
// and `Size` take no lock and are valid only while the buffer is alive.
class LockedBuffer {
 public:
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;

  // `Bytes` is the buffer's data region itself (no copy); empty once destroyed. The bytes of a
  // handle from `Open` are read-only: writing them faults.
  Region Bytes() const { return Buffer->Data(); }

  // `Size` is the length of `Bytes()`: 0 once destroyed.
  std::int64_t Size() const { return static_cast<std::int64_t>(Bytes().size()); }

  // `String` views the same memory as text (no copy); empty once destroyed. The text is valid
  // only while the buffer is alive.
  std::string_view String() const { return Bytes().text(); }

  // `Destroy` wipes and releases the buffer (core `Destroy`); later calls do nothing. A failure,
  // such as a damaged canary, ends the process.
  void Destroy() const { Buffer->Destroy(); }

  // The core buffer's own operations, callable on the handle.
  Error Freeze() const { return Buffer->Freeze(); }
  bool Alive() const { return Buffer->Alive(); }
  bool Mutable() const { return Buffer->Mutable(); }
  Region Data() const { return Buffer->Data(); }

  // The guarded buffer this handle stands for.
  const std::shared_ptr<core::Buffer> Buffer;

 private:
  friend std::shared_ptr<LockedBuffer> newBuffer(std::shared_ptr<core::Buffer> buf);
  LockedBuffer(std::shared_ptr<core::Buffer> buf, std::unique_ptr<drop, DropNotice> sentinel)
      : Buffer(std::move(buf)), drop_(std::move(sentinel)) {}

  // The sentinel; its release is the handle's unreachable notice.
  std::unique_ptr<drop, DropNotice> drop_;
};

// `newBuffer` wraps `buf` in a new handle and arms its notice. Internal to this layer.
std::shared_ptr<LockedBuffer> newBuffer(std::shared_ptr<core::Buffer> buf);

}  // namespace orvane
