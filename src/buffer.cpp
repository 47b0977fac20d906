#include "orvane/buffer.hpp"

#include <new>

#include "orvane/base/task.hpp"
#include "orvane/core/exit.hpp"

namespace orvane {

void DropNotice::operator()(drop* sentinel) const noexcept {
  delete sentinel;
  // A handle dropped after `Destroy` causes nothing further: the destroy would do nothing.
  if (!buffer || !buffer->Alive()) return;
  // The notice never waits on the buffer's lock (a purge may hold it): the destroy runs on a
  // task of its own.
  std::shared_ptr<core::Buffer> b = buffer;
  Error err;
  try {
    err = base::StartTask("orvane-release", [b] { b->Destroy(); });
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
  if (err) core::Panic(err);
}

std::shared_ptr<LockedBuffer> newBuffer(std::shared_ptr<core::Buffer> buf) {
  // A step that fails to allocate has released what the earlier ones made.
  try {
    std::unique_ptr<drop, DropNotice> sentinel(new drop(), DropNotice{buf});
    return std::shared_ptr<LockedBuffer>(new LockedBuffer(std::move(buf), std::move(sentinel)));
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

}  // namespace orvane
