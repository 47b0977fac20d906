// Public handles (namespace `orvane`): the locked-buffer handle. Top layer of the library.
//
// Linking the library changes the process before `main`: its start-up (run by the loader, also
// in a program that calls nothing of it) starts one background thread ("orvane-rekey", which
// re-randomises the split key every 500 ms for the life of the process), maps three guarded
// buffers of one locked page each for the key, maps one page for the random source's per-thread
// states where the kernel offers its vDSO getrandom, and switches core dumps off for good (the
// soft and the hard core-file limit both 0, which an unprivileged process cannot raise again).
//
// Dropping a handle without `Destroy` is cheap for the caller, but the buffer stays mapped and
// locked until a release thread destroys it: see `LockedBuffer` for what a flood of drops costs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "orvane/error.hpp"
#include "orvane/export.h"
#include "orvane/region.hpp"

namespace orvane {

// The fixed error values the handles below hand back, compared by identity.
// "<orvane::core::ErrNullBuffer> buffer size must be greater than zero"
ORVANE_API extern const FixedError& ErrNullBuffer;
// "<orvane::core::ErrBufferExpired> buffer has been purged from memory and can no longer be used"
ORVANE_API extern const FixedError& ErrBufferExpired;

class Enclave;

// `LockedBuffer` stands for one guarded buffer. Callers receive it by shared reference from
// `Enclave::Open` (read-only) or from the `NewLockedBuffer` family (writable until `Freeze`).
// All members may be called from any thread; `Bytes`, `Data`, `String`, `MutableBytes` and
// `Size` take no lock, and their views are valid only while the buffer is alive. Once a failure
// in another thread is ending the process, every member waits for that end instead of answering.
//
// Dropped without `Destroy`, a handle's buffer is destroyed soon after on one of the library's
// release threads, never on the thread that drops it; the drop itself waits for nothing. Drops
// are destroyed in batches: a release thread takes them once 32 are queued or 2 ms after the
// first, whichever comes first, and runs on the CPU where that first one was dropped (so a buffer
// dropped alone stays mapped for at least 2 ms). The release threads are started as drops need
// them, at most `kReleaseThreads` at once, and end after a second without work; beyond the bound,
// or when the system refuses a new thread, drops queue up for the threads there are. Only
// when there is no release thread at all and none can be started does a drop end the process.
// A queued buffer stays mapped and locked until its turn: a flood of drops that outruns the
// release threads costs locked memory and mappings like as many live buffers, and reaching the
// locked-memory limit ends the process just as it does for live buffers. `Destroy` costs nothing
// of the kind.
class LockedBuffer {
 public:
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;
  // The last reference's release is the drop (see above).
  ORVANE_API ~LockedBuffer();

  // `Bytes` is the buffer's data region itself (no copy), read-only through this view; empty
  // once destroyed.
  ORVANE_API std::span<const std::uint8_t> Bytes() const;

  // `MutableBytes` is the same memory, writable through the view. Writing it faults (SIGSEGV)
  // once the handle is frozen: handles from `Open` are frozen from the start, the others from
  // `Freeze` on. Empty once destroyed.
  ORVANE_API std::span<std::uint8_t> MutableBytes() const;

  // `Size` is the length of `Bytes()`: 0 once destroyed.
  ORVANE_API std::int64_t Size() const;

  // `String` views the same memory as text (no copy); empty once destroyed.
  ORVANE_API std::string_view String() const;

  // `Destroy` wipes and releases the buffer (core `Destroy`); later calls do nothing. A failure,
  // such as a damaged canary, ends the process.
  ORVANE_API void Destroy() const;

  // `Seal` seals the bytes into a new enclave and destroys the buffer, so that a secret read
  // into guarded memory reaches an enclave without passing through ordinary memory. A frozen
  // handle is sealed as it is and then destroyed (which wipes it). A destroyed handle gives null
  // and `ErrBufferExpired`. Every other failure (such as `ErrCofferExpired`) purges and ends
  // the process with status 2, as `NewEnclave` does.
  [[nodiscard]] ORVANE_API Result<std::shared_ptr<Enclave>> Seal() const;

  // The core buffer's own operations, callable on the handle. `Freeze` makes the bytes read-only
  // for good; it ends the process on a destroyed handle (core `Freeze`). `Data` is `Bytes`.
  ORVANE_API Error Freeze() const;
  ORVANE_API bool Alive() const;
  ORVANE_API bool Mutable() const;
  ORVANE_API std::span<const std::uint8_t> Data() const;

  // `State` is what the handle stands for. The library alone defines it and makes handles.
  struct State;

 private:
  explicit LockedBuffer(State* state) noexcept : state_(state) {}

  State* state_;
};

// `ScopedBuffer` owns one `LockedBuffer` for a scope, and is the way to use a secret briefly: its
// destructor destroys the buffer at once, on the thread that leaves the scope, so that nothing is
// left mapped or locked after it and no release thread is involved (a drop hands the buffer to
// one). It is move-only; a moved-from or default one is empty and destroys nothing.
//
//   auto [key, err] = enclave->OpenScoped();
//   if (err) return err;
//   use(key->Bytes());
//   // destroyed here, on every path out of the scope
class ScopedBuffer {
 public:
  ScopedBuffer() noexcept = default;
  // Takes `buffer` over (null gives an empty one).
  ORVANE_API explicit ScopedBuffer(std::shared_ptr<LockedBuffer> buffer) noexcept;
  ORVANE_API ScopedBuffer(ScopedBuffer&& other) noexcept;
  // Destroys the buffer this one holds, then takes over `other`'s.
  ORVANE_API ScopedBuffer& operator=(ScopedBuffer&& other) noexcept;
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;
  // Destroys the buffer (a failure, such as a damaged canary, ends the process).
  ORVANE_API ~ScopedBuffer();

  // The buffer held; null when empty.
  const LockedBuffer* get() const noexcept { return buffer_.get(); }
  const LockedBuffer* operator->() const noexcept { return buffer_.get(); }
  const LockedBuffer& operator*() const noexcept { return *buffer_; }
  explicit operator bool() const noexcept { return buffer_ != nullptr; }

  // `Destroy` destroys the buffer now and leaves this one empty.
  ORVANE_API void Destroy() noexcept;

  // `Release` hands the buffer back without destroying it and leaves this one empty.
  [[nodiscard]] ORVANE_API std::shared_ptr<LockedBuffer> Release() noexcept;

 private:
  std::shared_ptr<LockedBuffer> buffer_;
};

// `kReleaseThreads` is the most release threads that destroy dropped buffers at once.
inline constexpr int kReleaseThreads = 4;

// `NewLockedBuffer` makes a new writable handle on a guarded buffer of `size` zero bytes. A size
// below 1 gives null and `ErrNullBuffer`. Every other failure (mapping, locking, the
// random source of the canary) ends the process through a purge with status 2; a size larger
// than the machine's memory ends it with the message of `ErrSizeTooLarge` (memory.hpp). The
// `Try` forms in memory.hpp return the shortages instead.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> NewLockedBuffer(std::int64_t size);

// `NewLockedBufferFromRandom` is `NewLockedBuffer`, with the bytes drawn from the kernel's random
// source straight into guarded memory. A failing random source ends the process as well.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> NewLockedBufferFromRandom(
    std::int64_t size);

// `NewLockedBufferFromReader` makes a writable handle of `size` bytes read from descriptor `fd`
// (a pipe, standard input, a file, a socket) straight into guarded memory. It reads until it has
// `size` bytes, retrying reads that a signal interrupts or that return fewer bytes, and waits
// (poll) on a non-blocking descriptor that has nothing yet. Each wait is bounded by the
// descriptor's own receive timeout (SO_RCVTIMEO), also on a non-blocking socket. On a datagram
// socket each datagram's length is learned before it is read: one longer than the room left is
// left unread and refused, never cut. It returns null and an error:
//   - `ErrNullBuffer` for a size below 1, reading nothing;
//   - "<orvane> input ended after N of SIZE bytes" when the input ends first;
//   - `ErrReadTimeout` (reader.hpp) when the receive timeout passes first;
//   - `ErrDatagramTooLong` (reader.hpp) for a datagram longer than the room left;
//   - "<pagelet> could not read from descriptor FD [Err: TEXT]" for a failed read (a closed or
//     write-only descriptor gives "bad file descriptor"), or "<pagelet> could not wait for
//     descriptor FD [Err: TEXT]" for a failed poll.
// On each of these the partly filled buffer is destroyed (wiped) before the call returns. The
// descriptor is left open, positioned after what was read. Failures to make the buffer end the
// process, as in `NewLockedBuffer`.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> NewLockedBufferFromReader(
    int fd, std::int64_t size);

}  // namespace orvane
