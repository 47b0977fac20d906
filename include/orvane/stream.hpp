// Public handles (namespace `orvane`): sealed streams, large secrets sealed in chunks. Top layer
// of the library.
//
// An enclave opens whole: each `Open` of a 6 MiB enclave decrypts 6 MiB. A `SealedStream` seals
// its secret in chunks of a fixed size (`kStreamChunk` by default) and opens only the chunks that
// a read needs, into a new read-only `LockedBuffer` of exactly the bytes asked for.
//
// Each chunk is sealed with XChaCha20-Poly1305 under a key derived from the process's key (the
// key coffer's view, as for enclaves) and the stream's random 32-byte id. Its associated data
// binds it to the stream (the id and the chunk size) and to its place (its index). After the
// last chunk of data comes an empty final chunk that carries a final flag and the total length;
// every read authenticates it, so that chunks reordered, swapped between streams, cut off or
// added, and a changed length, give `ErrDecryptionFailed` for any range read. Like an enclave's
// sealed text, the chunks live in ordinary memory; a purge renews the process's key, after which
// nothing sealed before it opens.
#pragma once

#include <cstdint>
#include <memory>

#include "orvane/buffer.hpp"
#include "orvane/enclave.hpp"
#include "orvane/error.hpp"
#include "orvane/export.h"

namespace orvane {

// "<orvane::ErrInvalidRange> the byte range lies outside the stream": a read of a length below
// 1, of a negative offset, or past the stream's end.
ORVANE_API extern const FixedError& ErrInvalidRange;
// "<orvane::ErrInvalidChunkSize> chunk size must be between 1 and 16777216 bytes"
ORVANE_API extern const FixedError& ErrInvalidChunkSize;
// "<orvane::ErrStreamEmpty> the input holds no bytes to seal"
ORVANE_API extern const FixedError& ErrStreamEmpty;
// "<orvane::ErrStreamTooLong> the input is longer than the stream's maximum size"
ORVANE_API extern const FixedError& ErrStreamTooLong;

// `kStreamChunk` is the default chunk size: 64 KiB.
inline constexpr std::int64_t kStreamChunk = 64 * 1024;
// `kMaxStreamChunk` is the largest chunk size: 16 MiB.
inline constexpr std::int64_t kMaxStreamChunk = 16 * 1024 * 1024;

struct StreamState;  // the library's own, not part of the interface

// `SealedStream` holds a large secret at rest. It has no states and no lock: any number of
// threads may read one stream at once. It is made only by `NewSealedStream` and
// `NewSealedStreamFromReader`; callers hold it by shared reference.
class SealedStream {
 public:
  SealedStream(const SealedStream&) = delete;
  SealedStream& operator=(const SealedStream&) = delete;
  ORVANE_API ~SealedStream();

  // `Read` opens the chunks that hold bytes [offset, offset + length) and returns those bytes in
  // a new read-only `LockedBuffer` that the caller owns. A length below 1, a negative offset or a
  // range past `Size()` gives null and `ErrInvalidRange`, opening nothing. A chunk or the final
  // chunk that does not authenticate (changed, moved, from another stream, cut off, added, or
  // sealed before a purge) gives null and `ErrDecryptionFailed`, with every buffer the read made
  // destroyed; the process goes on. No room for the result (its size is the caller's) gives null
  // and `ErrLockLimit`, `ErrAddressSpace` or `ErrSizeTooLarge` (memory.hpp), opening nothing.
  // Every other failure (protection, the key coffer, the random source) purges and ends the
  // process with status 2, as `Enclave::Open` does.
  [[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> Read(std::int64_t offset,
                                                                      std::int64_t length) const;

  // `Size` is the length of the sealed secret in bytes.
  [[nodiscard]] ORVANE_API std::int64_t Size() const;

  // `ChunkSize` is the size of each chunk but the last of data, which may be shorter.
  [[nodiscard]] ORVANE_API std::int64_t ChunkSize() const;

 private:
  friend struct StreamAccess;
  explicit SealedStream(std::unique_ptr<StreamState> state);

  std::unique_ptr<StreamState> state_;
};

// `NewSealedStream` seals the bytes of `src` into a new stream of chunks of `chunkSize` bytes and
// then destroys `src` (which wipes it), as `LockedBuffer::Seal` does; a frozen handle is sealed
// as it is. A destroyed handle gives null and `ErrBufferExpired`; a chunk size below 1 or above
// `kMaxStreamChunk` gives null and `ErrInvalidChunkSize`, with `src` left as it was. Every other
// failure purges and ends the process with status 2.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<SealedStream>> NewSealedStream(
    const LockedBuffer& src, std::int64_t chunkSize = kStreamChunk);

// `NewSealedStreamFromReader` reads descriptor `fd` (a pipe, standard input, a file, a socket)
// to its end and seals what it reads into a new stream, one chunk at a time: each chunk is read
// straight into guarded memory, sealed, and wiped, so that the secret is never whole in memory.
// It reads at most `maxSize` bytes. It returns null and an error:
//   - `ErrInvalidChunkSize` as for `NewSealedStream`, or `ErrStreamTooLong` for a `maxSize`
//     below 1, reading nothing;
//   - `ErrStreamEmpty` when the input ends before its first byte;
//   - `ErrStreamTooLong` when the input holds more than `maxSize` bytes (it has read
//     `maxSize` + 1 of them);
//   - a failed read's error, as `NewLockedBufferFromReader` returns it.
//   - `ErrLockLimit`, `ErrAddressSpace` or `ErrSizeTooLarge` (memory.hpp) when there is no room
//     for the chunk's buffer, reading nothing.
// On each of these what was read is wiped and destroyed before the call returns. The descriptor
// is left open. Other failures to make a buffer (the stream key's) end the process.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<SealedStream>> NewSealedStreamFromReader(
    int fd, std::int64_t maxSize, std::int64_t chunkSize = kStreamChunk);

}  // namespace orvane
