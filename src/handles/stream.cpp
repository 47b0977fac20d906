#include "orvane/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "base/scrub.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"
#include "handles/handles.hpp"
#include "handles/stream.hpp"
#include "orvane/reader.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane {

namespace {
base::FixedError invalidRange;
base::FixedError invalidChunkSize;
base::FixedError streamEmpty;
base::FixedError streamTooLong;
}  // namespace

constinit const FixedError& ErrInvalidRange = invalidRange;
constinit const FixedError& ErrInvalidChunkSize = invalidChunkSize;
constinit const FixedError& ErrStreamEmpty = streamEmpty;
constinit const FixedError& ErrStreamTooLong = streamTooLong;

// After the core's start-up, before `main`.
__attribute__((constructor(102), used)) void initStreamErrors() {
  invalidRange.Init("<orvane::ErrInvalidRange> the byte range lies outside the stream");
  invalidChunkSize.Init(
      "<orvane::ErrInvalidChunkSize> chunk size must be between 1 and 16777216 bytes");
  streamEmpty.Init("<orvane::ErrStreamEmpty> the input holds no bytes to seal");
  streamTooLong.Init(
      "<orvane::ErrStreamTooLong> the input is longer than the stream's maximum size");
}

}  // namespace orvane

namespace orvane {
namespace {

// Sets this stream's key apart from the enclaves' key and from any other use of the process key.
constexpr std::string_view kStreamKeyLabel = "orvane sealed stream key v1";

constexpr std::size_t kAdSize = kStreamIdSize + 8 + 8 + 1 + 8;
using Ad = std::array<std::uint8_t, kAdSize>;

void putU64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Ad associated(const StreamState& s, std::size_t index, bool final) {
  Ad ad{};
  std::memcpy(ad.data(), s.id.data(), kStreamIdSize);
  putU64(ad.data() + kStreamIdSize, static_cast<std::uint64_t>(s.chunkSize));
  putU64(ad.data() + kStreamIdSize + 8, index);
  ad[kStreamIdSize + 16] = final ? 1 : 0;
  putU64(ad.data() + kStreamIdSize + 17, final ? static_cast<std::uint64_t>(s.size) : 0);
  return ad;
}

// `deriveKey` writes the stream's key into `out` (32 bytes of guarded memory), from a key view
// destroyed before it returns. A key coffer that is no longer usable ends the process, as it does
// for `Enclave::Open`.
void deriveKey(const StreamState& s, Region out) {
  auto [view, err] = core::key->View();
  if (err) core::Panic(err);
  std::array<std::uint8_t, kStreamKeyLabel.size() + kStreamIdSize> context;
  std::memcpy(context.data(), kStreamKeyLabel.data(), kStreamKeyLabel.size());
  std::memcpy(context.data() + kStreamKeyLabel.size(), s.id.data(), kStreamIdSize);
  core::DeriveKey(view->Data(), context, out);
  view->Destroy();
}

// `newCoreBuffer` makes a buffer of `size` (at least 1) bytes; a failure ends the process.
std::shared_ptr<core::Buffer> newCoreBuffer(std::int64_t size) {
  Result<std::shared_ptr<core::Buffer>> made = core::NewBuffer(size);
  if (made.err) core::Panic(made.err);
  return std::move(made.value);
}

std::shared_ptr<core::Buffer> newStreamKey(const StreamState& s) {
  std::shared_ptr<core::Buffer> k = newCoreBuffer(static_cast<std::int64_t>(core::kKeySize));
  deriveKey(s, k->Data());
  return k;
}

// `append` seals `plain` as the stream's next chunk (the final one when `final`).
void append(StreamState& s, std::span<const std::uint8_t> plain, Region key, bool final) {
  const Ad ad = associated(s, s.chunks.size(), final);
  try {
    s.chunks.emplace_back(plain.size() + core::kChunkOverhead);
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
  core::SealChunk(plain, ad, key, s.chunks.back());
}

bool validChunkSize(std::int64_t chunkSize) {
  return chunkSize >= 1 && chunkSize <= kMaxStreamChunk;
}

std::unique_ptr<StreamState> newState(std::int64_t chunkSize) {
  std::unique_ptr<StreamState> s;
  try {
    s = std::make_unique<StreamState>();
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
  if (Error err = core::Scramble(s->id)) core::Panic(err);
  s->chunkSize = chunkSize;
  return s;
}

std::shared_ptr<SealedStream> finish(std::unique_ptr<StreamState> s) {
  try {
    return StreamAccess::wrap(std::move(s));
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

}  // namespace

SealedStream::SealedStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
SealedStream::~SealedStream() = default;

std::int64_t SealedStream::Size() const { return state_->size; }
std::int64_t SealedStream::ChunkSize() const { return state_->chunkSize; }

Result<std::shared_ptr<LockedBuffer>> SealedStream::Read(std::int64_t offset,
                                                         std::int64_t length) const {
  const StreamState& s = *state_;
  // A shape no constructor makes (the fields live in ordinary memory) opens nothing.
  if (s.chunkSize < 1 || s.chunkSize > kMaxStreamChunk || s.size < 1) {
    return {nullptr, core::ErrDecryptionFailed};
  }
  if (length < 1 || offset < 0 || offset > s.size - length) return {nullptr, ErrInvalidRange};
  const std::int64_t cs = s.chunkSize;
  const auto dataChunks = static_cast<std::size_t>((s.size + cs - 1) / cs);
  // A stream with chunks added or cut off is refused before anything is made.
  if (s.chunks.size() != dataChunks + 1) return {nullptr, core::ErrDecryptionFailed};

  const std::int64_t end = offset + length;
  const std::int64_t first = offset / cs;
  const std::int64_t last = (end - 1) / cs;
  // Chunks that the range covers whole are opened straight into the result; the one or two at
  // its edges go through scratch guarded memory, after the key in its first 32 bytes.
  const bool partial = offset % cs != 0 || (end % cs != 0 && end != s.size);

  // Nothing secret is in either buffer yet: want of room for them is handed back.
  Result<std::shared_ptr<core::Buffer>> madeOut = tryMakeBuffer(length);
  if (madeOut.err) return {nullptr, madeOut.err};
  const std::shared_ptr<core::Buffer> out = std::move(madeOut.value);
  Result<std::shared_ptr<core::Buffer>> madeScratch = tryMakeBuffer(
      static_cast<std::int64_t>(core::kKeySize) + (partial ? std::min(cs, s.size) : 0));
  if (madeScratch.err) {
    out->Destroy();
    return {nullptr, madeScratch.err};
  }
  const std::shared_ptr<core::Buffer> scratch = std::move(madeScratch.value);
  const Region key = scratch->Data().sub(0, core::kKeySize);
  deriveKey(s, key);

  const auto fail = [&]() -> Result<std::shared_ptr<LockedBuffer>> {
    scratch->Destroy();
    out->Destroy();
    return {nullptr, core::ErrDecryptionFailed};
  };
  // The final chunk first: it vouches for the length and for the number of chunks.
  if (core::OpenChunk(s.chunks.back(), associated(s, dataChunks, true), key, Region())) {
    return fail();
  }
  const Region result = out->Data();
  for (std::int64_t i = first; i <= last; ++i) {
    const std::int64_t from = i * cs;
    const std::int64_t len = std::min(cs, s.size - from);
    const std::int64_t lo = std::max(offset, from);
    const std::int64_t hi = std::min(end, from + len);
    const Ad ad = associated(s, static_cast<std::size_t>(i), false);
    const auto& sealed = s.chunks[static_cast<std::size_t>(i)];
    if (lo == from && hi == from + len) {
      const Region into =
          result.sub(static_cast<std::size_t>(lo - offset), static_cast<std::size_t>(len));
      if (core::OpenChunk(sealed, ad, key, into)) return fail();
      continue;
    }
    const Region plain = scratch->Data().sub(core::kKeySize, static_cast<std::size_t>(len));
    if (core::OpenChunk(sealed, ad, key, plain)) return fail();
    core::Copy(result.sub(static_cast<std::size_t>(lo - offset), static_cast<std::size_t>(hi - lo)),
               plain.span().subspan(static_cast<std::size_t>(lo - from),
                                    static_cast<std::size_t>(hi - lo)));
  }
  scratch->Destroy();
  (void)out->Freeze();  // its failures end the process
  base::ScrubStack();   // what the copies left in vector registers, saved by a first call's binding
  return {newBuffer(out), {}};
}

Result<std::shared_ptr<SealedStream>> NewSealedStream(const LockedBuffer& src,
                                                      std::int64_t chunkSize) {
  if (!validChunkSize(chunkSize)) return {nullptr, ErrInvalidChunkSize};
  const std::shared_ptr<core::Buffer>& buf = HandleAccess::buffer(src);
  if (!buf->Alive()) return {nullptr, core::ErrBufferExpired};
  std::unique_ptr<StreamState> s = newState(chunkSize);
  // The key first: the coffer's lock and the registry's are not taken under the buffer's.
  std::shared_ptr<core::Buffer> key = newStreamKey(*s);
  {
    // Held while the bytes are read, so that a concurrent `Destroy` cannot unmap them under the
    // seal, as in `LockedBuffer::Seal`.
    core::TaskLock hold(buf->lock());
    if (!buf->Alive()) {
      key->Destroy();
      return {nullptr, core::ErrBufferExpired};
    }
    const Region data = buf->Data();
    s->size = static_cast<std::int64_t>(data.size());
    try {
      s->chunks.reserve(static_cast<std::size_t>((s->size + chunkSize - 1) / chunkSize) + 1);
    } catch (const std::bad_alloc&) {
      core::Panic(core::kOutOfMemory);
    }
    for (std::int64_t from = 0; from < s->size; from += chunkSize) {
      const std::int64_t len = std::min(chunkSize, s->size - from);
      append(*s, data.span().subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(len)),
             key->Data(), false);
    }
    append(*s, {}, key->Data(), true);
  }
  key->Destroy();
  buf->Destroy();
  return {finish(std::move(s)), {}};
}

Result<std::shared_ptr<SealedStream>> NewSealedStreamFromReader(int fd, std::int64_t maxSize,
                                                                std::int64_t chunkSize) {
  if (!validChunkSize(chunkSize)) return {nullptr, ErrInvalidChunkSize};
  if (maxSize < 1) return {nullptr, core::ErrNullBuffer};
  std::unique_ptr<StreamState> s = newState(chunkSize);
  // One chunk of the input at a time, in guarded memory; it is wiped when it is destroyed.
  // One byte past `maxSize` at most, so that a longer input is told apart (without overflow).
  const auto room = [&] {
    const std::int64_t left = maxSize - s->size;
    return left >= chunkSize ? chunkSize : left + 1;
  };
  Result<std::shared_ptr<core::Buffer>> madeChunk = tryMakeBuffer(room());
  if (madeChunk.err) return {nullptr, madeChunk.err};  // nothing read yet
  const std::shared_ptr<core::Buffer> chunk = std::move(madeChunk.value);
  const Region data = chunk->Data();
  for (;;) {
    const auto want = static_cast<std::size_t>(room());
    const pagelet::ReadResult r = pagelet::ReadInto(fd, data.sub(0, want), -1, false);
    if (r.stop != pagelet::ReadStop::kFull && r.stop != pagelet::ReadStop::kEnd) {
      chunk->Destroy();
      switch (r.stop) {
        case pagelet::ReadStop::kTimeout:
          return {nullptr, ErrReadTimeout};
        case pagelet::ReadStop::kDatagramTooLong:
          return {nullptr, ErrDatagramTooLong};
        default:
          return {nullptr, r.err};
      }
    }
    const auto got = static_cast<std::size_t>(r.count);
    const bool ended = r.stop == pagelet::ReadStop::kEnd;
    if (static_cast<std::int64_t>(got) > maxSize - s->size) {
      chunk->Destroy();
      return {nullptr, ErrStreamTooLong};
    }
    if (got > 0) {
      // The key only while a chunk is sealed, never while the input is waited for.
      std::shared_ptr<core::Buffer> key = newStreamKey(*s);
      append(*s, data.span().first(got), key->Data(), false);
      key->Destroy();
      s->size += static_cast<std::int64_t>(got);
    }
    if (ended) break;
  }
  chunk->Destroy();
  if (s->size == 0) return {nullptr, ErrStreamEmpty};
  std::shared_ptr<core::Buffer> key = newStreamKey(*s);
  append(*s, {}, key->Data(), true);
  key->Destroy();
  return {finish(std::move(s)), {}};
}

}  // namespace orvane
