#include "orvane/buffer.hpp"

#include <new>
#include <string>

#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"
#include "handles/handles.hpp"
#include "handles/release.hpp"
#include "orvane/reader.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane {

constinit const FixedError& ErrNullBuffer = core::ErrNullBuffer;
constinit const FixedError& ErrBufferExpired = core::ErrBufferExpired;

namespace {

Error inputEnded(std::size_t got, std::int64_t size) {
  try {
    return Error::New("<orvane> input ended after " + std::to_string(got) + " of " +
                      std::to_string(size) + " bytes");
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

}  // namespace

std::shared_ptr<LockedBuffer> LockedBuffer::State::make(std::shared_ptr<core::Buffer> buf) {
  // A step that fails to allocate has released what the earlier ones made.
  auto state = std::make_unique<State>(
      State{std::make_unique<ReleasePool::Release>(ReleasePool::Release{std::move(buf), nullptr})});
  std::unique_ptr<LockedBuffer> handle(new LockedBuffer(state.get()));
  state.release();  // the handle's own from here
  return std::shared_ptr<LockedBuffer>(std::move(handle));
}

std::shared_ptr<LockedBuffer> newBuffer(std::shared_ptr<core::Buffer> buf) {
  try {
    return LockedBuffer::State::make(std::move(buf));
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

// The drop, run when the handle's last reference is released: the handle is unreachable by then.
// It hands the core buffer to a release thread through its queued destroy, and never waits on
// the buffer's lock (a purge may hold it).
LockedBuffer::~LockedBuffer() {
  std::unique_ptr<State> state(state_);
  // A handle dropped after `Destroy` causes nothing further: the destroy would do nothing.
  if (!state->buffer()->Alive()) return;
  releasePool().Submit(std::move(state->release));
}

// The views and flags are read without a lock. Each is read before the checkpoint: a purge that
// destroyed the buffer (an empty view, a dead buffer) claimed the end first, and the caller then
// waits for the end instead of acting on what the purge left.
std::span<const std::uint8_t> LockedBuffer::Bytes() const {
  const std::span<const std::uint8_t> bytes = state_->buffer()->Data().span();
  core::Checkpoint();
  return bytes;
}

std::span<std::uint8_t> LockedBuffer::MutableBytes() const {
  const std::span<std::uint8_t> bytes = state_->buffer()->Data().span();
  core::Checkpoint();
  return bytes;
}

std::int64_t LockedBuffer::Size() const { return static_cast<std::int64_t>(Bytes().size()); }

std::string_view LockedBuffer::String() const {
  const std::string_view text = state_->buffer()->Data().text();
  core::Checkpoint();
  return text;
}

void LockedBuffer::Destroy() const { state_->buffer()->Destroy(); }

Error LockedBuffer::Freeze() const { return state_->buffer()->Freeze(); }

bool LockedBuffer::Alive() const {
  const bool alive = state_->buffer()->Alive();
  core::Checkpoint();
  return alive;
}

bool LockedBuffer::Mutable() const {
  const bool writable = state_->buffer()->Mutable();
  core::Checkpoint();
  return writable;
}

std::span<const std::uint8_t> LockedBuffer::Data() const { return Bytes(); }

Result<std::shared_ptr<LockedBuffer>> NewLockedBuffer(std::int64_t size) {
  auto [buf, err] = makeBuffer(size);
  if (err) return {nullptr, err};
  return {newBuffer(std::move(buf)), {}};
}

Result<std::shared_ptr<LockedBuffer>> NewLockedBufferFromRandom(std::int64_t size) {
  auto [buf, err] = makeBuffer(size);
  if (err) return {nullptr, err};
  // A secret: drawn like key material, through the system call.
  if (Error drawErr = core::ScrambleKey(buf->Data())) core::Panic(drawErr);
  return {newBuffer(std::move(buf)), {}};
}

Result<std::shared_ptr<LockedBuffer>> fillFromReader(std::shared_ptr<core::Buffer> buf, int fd,
                                                     std::int64_t size) {
  // Nobody else knows the buffer yet: it is filled without its lock.
  const pagelet::ReadResult r = pagelet::ReadInto(fd, buf->Data(), -1, false);
  if (r.stop == pagelet::ReadStop::kFull) return {newBuffer(std::move(buf)), {}};
  buf->Destroy();
  switch (r.stop) {
    case pagelet::ReadStop::kTimeout:
      return {nullptr, ErrReadTimeout};
    case pagelet::ReadStop::kDatagramTooLong:
      return {nullptr, ErrDatagramTooLong};
    case pagelet::ReadStop::kFailed:
      return {nullptr, r.err};
    default:
      return {nullptr, inputEnded(static_cast<std::size_t>(r.count), size)};
  }
}

Result<std::shared_ptr<LockedBuffer>> NewLockedBufferFromReader(int fd, std::int64_t size) {
  auto [buf, err] = makeBuffer(size);
  if (err) return {nullptr, err};
  return fillFromReader(std::move(buf), fd, size);
}

Result<std::shared_ptr<Enclave>> LockedBuffer::Seal() const {
  const std::shared_ptr<core::Buffer>& buffer = state_->buffer();
  if (!buffer->Alive()) return {nullptr, core::ErrBufferExpired};
  // The key view first: the coffer's lock comes before any buffer's.
  auto [view, viewErr] = core::key->View();
  if (viewErr) core::Panic(viewErr);
  core::SealedText sealed;
  {
    // Held while the bytes are read, so that a concurrent `Destroy` or purge cannot unmap them
    // under the seal. The bytes are sealed as they are, frozen or not; `Destroy` wipes them.
    core::TaskLock hold(buffer->lock());
    if (!buffer->Alive()) {
      view->Destroy();
      return {nullptr, core::ErrBufferExpired};
    }
    auto [text, sealErr] = core::Encrypt(buffer->Data(), view->Data());
    if (sealErr) core::Panic(sealErr);
    sealed = std::move(text);
  }
  view->Destroy();
  buffer->Destroy();
  try {
    auto text = std::make_shared<const core::SealedText>(std::move(sealed));
    return {Enclave::State::make(core::Enclave{std::move(text)}), {}};
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

}  // namespace orvane
