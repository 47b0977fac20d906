// Public handles: secrets of unknown length read into guarded memory.
#include "orvane/reader.hpp"

#include <cstdint>
#include <new>
#include <string>

#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "handles/handles.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane {
namespace {

Error pastDelimiter(std::int64_t n) {
  try {
    return Error::New("<orvane> datagram of " + std::to_string(n) +
                      " bytes goes on past the delimiter");
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

// How much of `data`'s first `count` bytes is the secret: without one trailing "\n" or "\r\n"
// when asked (the delimiter, when it is '\n', was the "\n").
std::size_t secretLength(Region data, std::size_t count, bool atDelimiter, ReadOptions options) {
  if (!options.dropNewline) return count;
  bool newline = atDelimiter && options.delimiter == '\n';
  if (!newline && count > 0 && data[count - 1] == '\n') {
    --count;
    newline = true;
  }
  if (newline && count > 0 && data[count - 1] == '\r') --count;
  return count;
}

}  // namespace

Result<std::shared_ptr<LockedBuffer>> NewLockedBufferFromReaderUpTo(int fd, std::int64_t maxSize,
                                                                    ReadOptions options) {
  if (maxSize < 1) return {nullptr, core::ErrNullBuffer};
  // Room for the most that is allowed, the newline that may be dropped, and one byte more that
  // tells input that goes on past the maximum.
  const std::int64_t extra = (options.dropNewline ? 2 : 0) + 1;
  if (maxSize > INT64_MAX - extra) return {nullptr, ErrSizeTooLarge};
  auto made = tryMakeBuffer(maxSize + extra);
  if (made.err) return {nullptr, made.err};
  const std::shared_ptr<core::Buffer> big = std::move(made.value);

  // Nobody else knows the buffer yet: it is filled without its lock.
  const Region data = big->Data();
  const pagelet::ReadResult r = pagelet::ReadInto(fd, data, options.delimiter, true);
  const auto fail = [&](Error err) -> Result<std::shared_ptr<LockedBuffer>> {
    big->Destroy();  // wipes what was read
    return {nullptr, std::move(err)};
  };
  switch (r.stop) {
    case pagelet::ReadStop::kEnd:
    case pagelet::ReadStop::kDelimiter:
      break;
    case pagelet::ReadStop::kFull:
    case pagelet::ReadStop::kDatagramTooLong:
      return fail(ErrInputTooLong);
    case pagelet::ReadStop::kTimeout:
      return fail(ErrReadTimeout);
    case pagelet::ReadStop::kDatagramPastDelimiter:
      return fail(pastDelimiter(r.datagram));
    case pagelet::ReadStop::kFailed:
      return fail(r.err);
  }

  const std::size_t n = secretLength(data, static_cast<std::size_t>(r.count),
                                     r.stop == pagelet::ReadStop::kDelimiter, options);
  if (n > static_cast<std::size_t>(maxSize)) return fail(ErrInputTooLong);
  if (n == 0) return fail(ErrInputEmpty);

  // The secret moves from guarded memory to guarded memory, into a buffer of its own length, so
  // that its last byte sits against the rear guard page.
  auto [exact, exactErr] = tryMakeBuffer(static_cast<std::int64_t>(n));
  if (exactErr) return fail(exactErr);
  core::Move(exact->Data(), data.sub(0, n));
  big->Destroy();
  return {newBuffer(std::move(exact)), {}};
}

}  // namespace orvane
