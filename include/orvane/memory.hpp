// Public handles (namespace `orvane`): returned limits and the caller's own memory. Top layer of
// the library.
//
// The `Try` constructors are the `NewLockedBuffer` family for requests whose size the caller
// chose: where the system has no room for a fresh buffer (locked-memory budget, address space),
// they hand the shortage back instead of ending the process. Nothing secret is in a buffer that
// could not be made, so nothing needs a purge; a failure once secret bytes are in guarded memory
// still purges and ends the process, as everywhere else in the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "orvane/buffer.hpp"
#include "orvane/bytes.hpp"  // Equal, for the caller's memory too
#include "orvane/export.h"

namespace orvane {

// The fixed errors of the `Try` constructors (and of the readers in reader.hpp), compared by
// identity:
//
// `ErrLockLimit`: "<orvane::ErrLockLimit> buffer could not be locked into memory: the
// locked-memory limit is reached". The process's RLIMIT_MEMLOCK (`ulimit -l`) has no room left
// for the buffer's pages; `Usage()` tells how much the library holds.
ORVANE_API extern const FixedError& ErrLockLimit;
// `ErrAddressSpace`: "<orvane::ErrAddressSpace> buffer could not be mapped: the process is out
// of memory, address space or mappings". The kernel refused the mapping or its commit charge
// (overcommit, RLIMIT_AS, vm.max_map_count).
ORVANE_API extern const FixedError& ErrAddressSpace;
// `ErrSizeTooLarge`: "<orvane::ErrSizeTooLarge> buffer size is larger than the machine's
// memory". A guarded buffer is locked into RAM, so it can never be larger than the RAM there is.
// The fatal constructors end the process with this message for such a size.
ORVANE_API extern const FixedError& ErrSizeTooLarge;

// `TryNewLockedBuffer` is `NewLockedBuffer` with the shortages returned: null and
// `ErrLockLimit`, `ErrAddressSpace` or `ErrSizeTooLarge` (or `ErrNullBuffer` for a size below
// 1), with nothing left mapped, and the process goes on.
//
//   auto [buf, err] = orvane::TryNewLockedBuffer(n);
//   if (err == orvane::ErrLockLimit) return tryLater();
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> TryNewLockedBuffer(
    std::int64_t size);

// `TryNewLockedBufferFromRandom` is `NewLockedBufferFromRandom` with the shortages returned as
// in `TryNewLockedBuffer`. A failing random source still ends the process.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> TryNewLockedBufferFromRandom(
    std::int64_t size);

// `TryNewLockedBufferFromReader` is `NewLockedBufferFromReader` (buffer.hpp) with the shortages
// returned as in `TryNewLockedBuffer`; nothing is read from `fd` then.
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> TryNewLockedBufferFromReader(
    int fd, std::int64_t size);

// `MemoryUsage` is what `Usage` reports.
struct MemoryUsage {
  // Live guarded buffers, the key's three among them, and dropped ones not yet released.
  std::int64_t buffers = 0;
  // Bytes those buffers hold locked into RAM: each buffer's data rounded up to whole pages.
  std::int64_t lockedBytes = 0;
  // The process's locked-memory limit in bytes (soft RLIMIT_MEMLOCK), or -1 when none applies
  // (unlimited, or the process has CAP_IPC_LOCK, as root has). Other locked memory of the
  // process (its own mlock calls) counts against the same limit.
  std::int64_t lockLimit = -1;
};

// `Usage` reports the library's live buffers, the bytes they lock and the lock limit, at one
// moment (other threads may change them as soon as it returns).
//
//   const orvane::MemoryUsage u = orvane::Usage();
//   if (u.lockLimit >= 0 && u.lockLimit - u.lockedBytes < need) ...
ORVANE_API MemoryUsage Usage();

// `Wipe` zeroes the caller's own memory in a way the optimiser may not drop (a plain memset of
// memory that is not read again may be removed). An empty span is left alone.
//
//   std::array<std::uint8_t, 32> key = ...;  use(key);  orvane::Wipe(key);
ORVANE_API void Wipe(std::span<std::uint8_t> bytes) noexcept;
// `Wipe` of `n` bytes at `p`, for any object: `orvane::Wipe(&state, sizeof state)`.
ORVANE_API void Wipe(void* p, std::size_t n) noexcept;

}  // namespace orvane
