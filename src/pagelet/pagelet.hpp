// Page memory layer (namespace `pagelet`): the one place where the library asks the operating
// system for memory. Lowest layer of the library; it includes nothing from the layers above.
//
// Each operation is a fixed, short sequence of Linux system calls. Failures come back as new
// error values whose messages begin with "<pagelet>"; nothing here retries, logs or ends the
// process. The only state is a process-wide record of the mappings `Alloc` made and `Free` has
// not yet released, behind one mutex that is innermost in the library's lock order.
//
// Callers pass regions that start on a page boundary and span whole pages; this layer aligns
// nothing itself. Callers serialise operations on one region themselves.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/region.hpp"

namespace pagelet {

using orvane::base::Error;
using orvane::base::Region;
using orvane::base::Result;

// `MemoryProtectionFlag` names a page protection. Its values (1, 2, 6) are the library's own and
// are mapped to the kernel's by `Protect`; any other value is refused.
struct MemoryProtectionFlag {
  std::uint8_t flag;
};

inline constexpr MemoryProtectionFlag ProtectNone{1};       // PROT_NONE
inline constexpr MemoryProtectionFlag ProtectRead{2};       // PROT_READ
inline constexpr MemoryProtectionFlag ProtectReadWrite{6};  // PROT_READ | PROT_WRITE

// `Alloc` maps `n` fresh, private, anonymous, read-write bytes, records the mapping and zeroes all
// of it (committing every page). Returns a region of length and capacity `n`, or an empty region
// and "<pagelet> could not allocate [Err: %s]" ("invalid argument" for `n` < 1, with no call made).
[[nodiscard]] Result<Region> Alloc(std::int64_t n);

// `AllocSecret` maps `n` bytes like `Alloc`, but the pages between the first and the last `guard`
// bytes come from secret memory (memfd_secret): pages that the kernel takes out of its direct map
// and locks itself, so that neither /proc/PID/mem nor ptrace nor process_vm_readv can read them,
// mapped shared over the middle of the anonymous reservation. A middle of up to sixteen whole
// pages is a slot of the layer's pool (secret.cpp: chunks of 64 pages, mapped once without access
// and kept from forks, no descriptor left open), mapped a second time and wiped before it is
// handed out; `unmapWiped` gives the slot back. A larger middle gets a file of its own, whose
// descriptor is closed before this returns. The two anonymous ends keep their own protection.
// The result is one recorded mapping, zeroed and committed, which `Free` releases like any
// other; its middle must not be passed to `Lock` or `Unlock` (mlock refuses such pages; they are
// locked already). The kernel charges each mapping of a secret page to the locked-memory limit:
// a pool's chunk while it exists, a middle while it is mapped. Failures leave nothing mapped,
// recorded or open:
//   n or the middle below one byte  "<pagelet> could not allocate [Err: invalid argument]"
//   the reservation                 "<pagelet> could not allocate [Err: %s]"
// then, before anything else,
//   madvise(MADV_WIPEONFORK)        "<pagelet> could not wipe %p on fork [Err: %s]" (%p: the whole
//                                   reservation, whose anonymous ends a child sees zero-filled)
// for a new chunk of the pool or a file of its own
//   memfd_secret                    "<pagelet> could not create secret memory [Err: %s]"
//   ftruncate                       "<pagelet> could not size secret memory [Err: %s]"
// for a new chunk (a chunk beyond the pool's cap, or refused at the locked-memory limit, is no
// failure: the middle gets a file of its own)
//   its mapping                     "<pagelet> could not map secret memory on %p [Err: %s]"
//   madvise(MADV_DONTFORK)          "<pagelet> could not keep %p from forks [Err: %s]"
// for a slot
//   its mapping (mremap)            "<pagelet> could not map secret memory on %p [Err: %s]", or
//                                   at the locked-memory limit (EAGAIN) the `Lock` message
//   making it read-write            the `Protect` message for 3
// and for a file of its own
//   the fixed mapping               "<pagelet> could not map secret memory on %p [Err: %s]", or
//                                   at the locked-memory limit (EAGAIN) the `Lock` message
//   madvise(MADV_DONTDUMP)          "<pagelet> could not advise %p out of core dumps [Err: %s]"
//   madvise(MADV_DONTFORK)          "<pagelet> could not keep %p from forks [Err: %s]",
// %p being the middle's first byte. A file of its own is mapped and given its two pieces of
// advice under the shared side of the fork lock, so that no fork can copy the shared middle into
// a child; a slot's mapping inherits its chunk's MADV_DONTFORK the moment it is made.
//
// With `why`, a refusal for want of room is also named there: the reservation, the fixed mapping
// or a slot's mapping refused with ENOMEM (`kAddressSpace`), the fixed or the slot's mapping at the
// locked-memory limit (`kLockedMemory`); every other failure leaves it `kNone`.
enum class Shortage : std::uint8_t { kNone, kAddressSpace, kLockedMemory };
[[nodiscard]] Result<Region> AllocSecret(std::int64_t n, std::int64_t guard,
                                         Shortage* why = nullptr);

// `ProbeSecretMemory` asks the kernel for one secret-memory descriptor and closes it again.
// Returns 0, or the error number of the refusal (ENOSYS on a kernel without the call, EMFILE or
// ENFILE when no descriptor is left).
[[nodiscard]] int ProbeSecretMemory();

// `Free` makes `b` read-write, zeroes it and unmaps it. `b` must be exactly one mapping made by
// `Alloc`: anything else (empty, length != capacity, a sub-region, foreign memory) is refused with
// "<pagelet> could not deallocate %p [Err: invalid argument]" after the zeroing, and stays mapped.
// A failed protection change is returned unchanged, before anything is written.
[[nodiscard]] Error Free(Region b);

// `Lock` advises `b` out of core dumps (MADV_DONTDUMP, result ignored) and locks it into RAM.
// Fails with "<pagelet> could not acquire lock on %p, limit reached? [Err: %s]". An empty region
// is left alone and succeeds.
[[nodiscard]] Error Lock(Region b);

// `Unlock` releases the RAM lock on `b`; the dump advice stays. Fails with
// "<pagelet> could not free lock on %p [Err: %s]". An empty region succeeds untouched.
[[nodiscard]] Error Unlock(Region b);

// `Protect` sets the protection of `b`. An unknown flag fails with
// "<pagelet> memory protection flag is undefined" and no call is made; a failed call with
// "<pagelet> could not set %d on %p [Err: %s]", %d being the kernel's value (0, 1 or 3).
// An empty region succeeds untouched.
[[nodiscard]] Error Protect(Region b, MemoryProtectionFlag mpf);

// The guarded buffer's own sequence. `NewBuffer` and `destroy` make fewer calls than `Alloc`,
// `Lock`, `Protect`, `Unlock` and `Free` in a row would: they let the kernel do what a second call
// would repeat. These operations do exactly what their names say and nothing more; the mappings
// they make and release are the same record's as `Alloc`'s and `Free`'s.

// `allocFresh` maps `n` fresh, private, anonymous bytes with protection `mpf` and records the
// mapping like `Alloc`, but touches no page: a fresh mapping reads as zeros already, and a page
// gets a zeroed frame of its own when it is first written or locked (`Lock` populates the pages
// it locks). Fails like `Alloc`, with its message; an unknown flag fails as in `Protect`.
[[nodiscard]] Result<Region> allocFresh(std::int64_t n, MemoryProtectionFlag mpf);

// `allocPopulated` maps `n` fresh, private, anonymous, read-write bytes and records the mapping
// like `allocFresh`, but with every page given its zeroed frame by the mapping call itself
// (MAP_POPULATE): the caller's first write to a page takes no fault. Fails like `Alloc`, with its
// message.
[[nodiscard]] Result<Region> allocPopulated(std::int64_t n);

// `unmapWiped` is the last step of `Free` alone: it unmaps `b`, a whole mapping made by `Alloc`
// or `allocFresh` that the caller has already zeroed in full, and drops it from the record. The
// unmapping releases any RAM lock on its pages, so no `Unlock` is needed before it. Refuses and
// fails exactly as `Free`'s unmapping does, with its message; on failure `b` stays mapped, locked
// and recorded.
[[nodiscard]] Error unmapWiped(Region b);

// `allocRandomStates` maps `n` bytes for the states of the kernel's vDSO random generator, with
// exactly the kernel's protection `prot` and mapping flags `flags` that the generator asks for
// (anonymous memory that the kernel may zero at any time and that a fork wipes). The mapping is
// not recorded and never freed: the random source reuses its states for the life of the process.
// Fails with the `Alloc` message.
[[nodiscard]] Result<Region> allocRandomStates(std::int64_t n, int prot, int flags);

// Fork safety. `PrepareFork` runs in the fork-prepare handler once the core has taken its locks:
// it takes the record's lock and then the fork lock exclusively, and gives every recorded mapping
// that lacks it MADV_WIPEONFORK (so that a child sees every anonymous guarded page zero-filled).
// On a failed advice it releases both and returns "<pagelet> could not wipe %p on fork [Err: %s]".
// It then takes the secret-memory pool's lock. `ParentAfterFork` releases the three locks.
// `ChildAfterFork` unmaps, and drops from the record, every recorded mapping but those that start
// where a region of `keep` starts (their pages are zeros here, and unlocked: the child's buffers
// over them are expired, core/registry.hpp), maps zero pages where the secret middle of a kept
// mapping was (the child has none: MADV_DONTFORK), forgets the secret-memory pool (whose chunks
// it has not either), releases the three locks and returns the first failure, "<pagelet> could
// not deallocate %p [Err: %s]" or "<pagelet> could not replace secret memory on %p in the child
// [Err: %s]".
[[nodiscard]] Error PrepareFork();
void ParentAfterFork();
[[nodiscard]] Error ChildAfterFork(std::span<const Region> keep);

// `DisableCoreDumps` sets both the soft and the hard core-file limit to 0. Fails with
// "<pagelet> could not set rlimit [Err: %s]".
[[nodiscard]] Error DisableCoreDumps();

// `ReadStop` says why `ReadInto` stopped.
enum class ReadStop : std::uint8_t {
  kFull,                   // `b` is full
  kDelimiter,              // the delimiter was read; it is not counted
  kEnd,                    // the end of input; with `oneDatagram`, the datagram was read
  kTimeout,                // the descriptor's receive timeout passed
  kDatagramTooLong,        // the next datagram (`datagram` bytes) is longer than the room left
  kDatagramPastDelimiter,  // the next datagram goes on past its delimiter
  kFailed,                 // a call failed: `err`
};

// `ReadResult` is what `ReadInto` did: `count` bytes at the start of the region, and why it
// stopped there.
struct ReadResult {
  std::int64_t count = 0;
  ReadStop stop = ReadStop::kFull;
  std::int64_t datagram = 0;  // the length of the last datagram looked at
  Error err;
};

// `ReadInto` reads from descriptor `fd` into `b` until `b` is full, the byte `delimiter` has been
// read (-1: none), the input ends or a call fails. It never consumes a byte past the delimiter:
// a stream socket is peeked (MSG_PEEK) and only what runs up to the delimiter received, a regular
// file or block device is read in blocks and its offset set back to just after the delimiter,
// anything else is read a byte at a time. On a datagram socket (SOCK_DGRAM, SOCK_SEQPACKET) each
// datagram's real length is learned first (MSG_PEEK | MSG_TRUNC); one longer than the room left,
// or one that goes on past its delimiter, is left unread; with `oneDatagram` one datagram is the
// whole input, and one that would fill `b` is too long as well. An empty datagram reads as the
// end of input.
//
// A call that a signal interrupts is made again. EAGAIN on a blocking descriptor is its receive
// timeout passing (`kTimeout`); a non-blocking descriptor is waited on with poll(2), for at most
// its receive timeout when it is a socket that has one. Failures: "<pagelet> could not read from
// descriptor %d [Err: %s]", "<pagelet> could not wait for descriptor %d [Err: %s]" (poll),
// "<pagelet> could not seek descriptor %d [Err: %s]". It writes nothing but `b`; the delimiter
// and bytes past it may be written after `count`.
[[nodiscard]] ReadResult ReadInto(int fd, Region b, int delimiter, bool oneDatagram);

// `LockLimit` is the locked-memory limit that applies to the process, in bytes: the soft
// RLIMIT_MEMLOCK, or -1 when none applies (RLIM_INFINITY, or CAP_IPC_LOCK in the effective set).
std::int64_t LockLimit();

// `PhysicalMemory` is the machine's RAM in bytes (0 when the system does not say).
std::int64_t PhysicalMemory();

// `wipe` zeroes every byte of `buf`'s length in a way the optimiser may not drop.
void wipe(Region buf) noexcept;

// `mapped` reports whether `b` is exactly one live mapping made by `Alloc` (for tests and checks).
bool mapped(Region b);

}  // namespace pagelet
