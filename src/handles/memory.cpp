// Public handles: the Try constructors, the usage report, and Wipe for the caller's own memory;
// the readers' and the limits' fixed errors.
#include "orvane/memory.hpp"

#include "core/buffer.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/registry.hpp"
#include "handles/handles.hpp"
#include "orvane/reader.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane {
namespace {

base::FixedError lockLimit;
base::FixedError addressSpace;
base::FixedError sizeTooLarge;
base::FixedError inputTooLong;
base::FixedError inputEmpty;
base::FixedError readTimeout;
base::FixedError datagramTooLong;
base::FixedError noTerminal;

}  // namespace

// Each reference is bound at compile time to the object above, so its address holds even before
// `makeErrors` has filled in the message.
constinit const FixedError& ErrLockLimit = lockLimit;
constinit const FixedError& ErrAddressSpace = addressSpace;
constinit const FixedError& ErrSizeTooLarge = sizeTooLarge;
constinit const FixedError& ErrInputTooLong = inputTooLong;
constinit const FixedError& ErrInputEmpty = inputEmpty;
constinit const FixedError& ErrReadTimeout = readTimeout;
constinit const FixedError& ErrDatagramTooLong = datagramTooLong;
constinit const FixedError& ErrNoTerminal = noTerminal;

namespace {

// After the core's start-up (101), before any static initialiser of a program that links the
// library: nothing can compare against these before they are set.
__attribute__((constructor(102))) void makeErrors() {
  lockLimit.Init(
      "<orvane::ErrLockLimit> buffer could not be locked into memory: the locked-memory limit is "
      "reached");
  addressSpace.Init(
      "<orvane::ErrAddressSpace> buffer could not be mapped: the process is out of memory, "
      "address space or mappings");
  sizeTooLarge.Init("<orvane::ErrSizeTooLarge> buffer size is larger than the machine's memory");
  inputTooLong.Init("<orvane::ErrInputTooLong> input is longer than the maximum size");
  inputEmpty.Init("<orvane::ErrInputEmpty> input is empty");
  readTimeout.Init(
      "<orvane::ErrReadTimeout> the descriptor's receive timeout passed before the input was "
      "complete");
  datagramTooLong.Init(
      "<orvane::ErrDatagramTooLong> datagram is longer than the room left for it; it was left "
      "unread");
  noTerminal.Init("<orvane::ErrNoTerminal> the process has no terminal to read a passphrase from");
}

// A guarded buffer lives in RAM: one larger than the machine's can never be made.
bool tooLarge(std::int64_t size) {
  // Asked once, on the first call; later calls compare against the stored figure.
  static const std::int64_t ram = pagelet::PhysicalMemory();
  // A figure of zero or less switches the check off and leaves the refusal to the allocation
  // itself. The bound is inclusive: with 8589934592 bytes of RAM, a size of 8589934592 passes here
  // and 8589934593 does not.
  return ram > 0 && size > ram;
}

}  // namespace

Result<std::shared_ptr<core::Buffer>> makeBuffer(std::int64_t size) {
  // A size below 1 skips the check and goes to `core::NewBuffer`, whose error is returned to the
  // caller.
  if (size >= 1 && tooLarge(size)) core::Panic(ErrSizeTooLarge);
  return core::NewBuffer(size);
}

Result<std::shared_ptr<core::Buffer>> tryMakeBuffer(std::int64_t size) {
  // Tested first, so that a zero or negative size gets this error whatever the machine's memory.
  if (size < 1) return {nullptr, core::ErrNullBuffer};
  // `NewLockedBufferFromReaderUpTo` adds up to 3 bytes to its maximum, so a maximum equal to the
  // RAM figure is refused here.
  if (tooLarge(size)) return {nullptr, ErrSizeTooLarge};
  core::Shortage lack = core::Shortage::kNone;
  auto [buf, err] = core::TryNewBuffer(size, lack);
  // Failure comes back by two routes, `err` and `lack`; the buffer is handed on only when both are
  // clear.
  if (err) return {nullptr, err};
  switch (lack) {
    case core::Shortage::kNone:
      return {std::move(buf), {}};
    case core::Shortage::kLockedMemory:
      return {nullptr, ErrLockLimit};
    case core::Shortage::kAddressSpace:
      // Leaves the switch for the return below it, which also covers a value outside the
      // enumerators.
      break;
  }
  return {nullptr, ErrAddressSpace};
}

Result<std::shared_ptr<LockedBuffer>> TryNewLockedBuffer(std::int64_t size) {
  auto [buf, err] = tryMakeBuffer(size);
  if (err) return {nullptr, err};
  // Only shortages of guarded memory are returned: `newBuffer` still ends the process when the
  // handle cannot be allocated.
  return {newBuffer(std::move(buf)), {}};
}

Result<std::shared_ptr<LockedBuffer>> TryNewLockedBufferFromRandom(std::int64_t size) {
  auto [buf, err] = tryMakeBuffer(size);
  if (err) return {nullptr, err};
  // A failed draw ends the process even in this Try form, so no handle is made over bytes that
  // were not filled.
  if (Error drawErr = core::Scramble(buf->Data())) core::Panic(drawErr);
  return {newBuffer(std::move(buf)), {}};
}

Result<std::shared_ptr<LockedBuffer>> TryNewLockedBufferFromReader(int fd, std::int64_t size) {
  auto [buf, err] = tryMakeBuffer(size);
  if (err) return {nullptr, err};
  // `fd` is first used here, so a shortage above consumes no input.
  return fillFromReader(std::move(buf), fd, size);
}

MemoryUsage Usage() {
  MemoryUsage u;
  // No lock spans these calls, so a buffer made or destroyed between them may show in one figure
  // and not in the other.
  u.buffers = static_cast<std::int64_t>(core::buffers->size());
  u.lockedBytes = static_cast<std::int64_t>(core::buffers->lockedBytes());
  u.lockLimit = pagelet::LockLimit();
  return u;
}

void Wipe(std::span<std::uint8_t> bytes) noexcept { core::Wipe(bytes); }

void Wipe(void* p, std::size_t n) noexcept {
  // A null pointer is ignored even with a nonzero `n`; otherwise all `n` bytes at `p` must be
  // writable.
  if (p == nullptr || n == 0) return;
  core::Wipe(Region(static_cast<std::uint8_t*>(p), n));
}

}  // namespace orvane
