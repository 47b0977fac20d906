#include "orvane/buffer.hpp"

#include <new>
#include <string>

#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"
#include "handles/handles.hpp"
#include "handles/release.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane {
namespace {

// The notice, run when the sentinel is released: the handle is unreachable by then. It refers to
// the core buffer through its queued release, never to the handle, and never waits on the
// buffer's lock (a purge may hold it): the destroy runs on a release thread.
struct DropNotice {
  ReleasePool::Release* release;

  void operator()(void* sentinel) const noexcept {
    delete static_cast<drop*>(sentinel);
    std::unique_ptr<ReleasePool::Release> r(release);
    // A handle dropped after `Destroy` causes nothing further: the destroy would do nothing.
    if (!r->buffer->Alive()) return;
    releasePool().Submit(std::move(r));
  }
};

Error inputEnded(std::size_t got, std::int64_t size) {
  try {
    return Error::New("<orvane> input ended after " + std::to_string(got) + " of " +
                      std::to_string(size) + " bytes");
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

}  // namespace

std::shared_ptr<LockedBuffer> newBuffer(std::shared_ptr<core::Buffer> buf) {
  // A step that fails to allocate has released what the earlier ones made.
  try {
    auto release = std::make_unique<ReleasePool::Release>(ReleasePool::Release{buf, nullptr});
    auto bytes = std::make_unique<drop>();
    // The notice owns both from here: when the sentinel's own allocation fails, the shared
    // pointer runs the notice at once, and nothing else may release them a second time.
    std::shared_ptr<void> sentinel(bytes.release(), DropNotice{release.release()});
    return HandleAccess::wrap(std::move(buf), std::move(sentinel));
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

Result<std::shared_ptr<LockedBuffer>> NewLockedBuffer(std::int64_t size) {
  auto [buf, err] = core::NewBuffer(size);
  if (err) return {nullptr, err};
  return {newBuffer(std::move(buf)), {}};
}

Result<std::shared_ptr<LockedBuffer>> NewLockedBufferFromRandom(std::int64_t size) {
  auto [buf, err] = core::NewBuffer(size);
  if (err) return {nullptr, err};
  if (Error drawErr = core::Scramble(buf->Data())) core::Panic(drawErr);
  return {newBuffer(std::move(buf)), {}};
}

Result<std::shared_ptr<LockedBuffer>> NewLockedBufferFromReader(int fd, std::int64_t size) {
  auto [buf, err] = core::NewBuffer(size);
  if (err) return {nullptr, err};
  // Nobody else knows the buffer yet: it is filled without its lock.
  const Region data = buf->Data();
  std::size_t got = 0;
  while (got < data.size()) {
    auto [n, readErr] = pagelet::Read(fd, data.sub(got, data.size() - got));
    if (readErr || n == 0) {
      buf->Destroy();
      if (readErr) return {nullptr, readErr};
      return {nullptr, inputEnded(got, size)};
    }
    got += static_cast<std::size_t>(n);
  }
  return {newBuffer(std::move(buf)), {}};
}

Result<std::shared_ptr<Enclave>> LockedBuffer::Seal() const {
  if (!buffer_->Alive()) return {nullptr, core::ErrBufferExpired};
  // The key view first: the coffer's lock comes before any buffer's.
  auto [view, viewErr] = core::key->View();
  if (viewErr) core::Panic(viewErr);
  core::SealedText sealed;
  {
    // Held while the bytes are read, so that a concurrent `Destroy` or purge cannot unmap them
    // under the seal. The bytes are sealed as they are, frozen or not; `Destroy` wipes them.
    core::TaskLock hold(buffer_->lock());
    if (!buffer_->Alive()) {
      view->Destroy();
      return {nullptr, core::ErrBufferExpired};
    }
    auto [text, sealErr] = core::Encrypt(buffer_->Data(), view->Data());
    if (sealErr) core::Panic(sealErr);
    sealed = std::move(text);
  }
  view->Destroy();
  buffer_->Destroy();
  try {
    return {HandleAccess::wrap(
                core::Enclave{std::make_shared<const core::SealedText>(std::move(sealed))}),
            {}};
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

}  // namespace orvane
