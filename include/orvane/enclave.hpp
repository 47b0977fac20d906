// Public handles (namespace `orvane`): the public enclave. Top layer of the library.
//
// Linking the library changes the process before `main`: its start-up (run by the loader, also
// in a program that calls nothing of it) starts one background thread ("orvane-rekey", which
// re-randomises the split key every 500 ms for the life of the process), maps three guarded
// buffers of one locked page each for the key, maps one page for the random source's per-thread
// states where the kernel offers its vDSO getrandom, and switches core dumps off for good (the
// soft and the hard core-file limit both 0, which an unprivileged process cannot raise again).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ranges>
#include <span>
#include <type_traits>

#include "orvane/buffer.hpp"
#include "orvane/error.hpp"
#include "orvane/export.h"
#include "orvane/region.hpp"
#include "orvane/secret_memory.hpp"

namespace orvane {

// `ErrDecryptionFailed` is the one error value an open hands back to its caller:
// "<orvane::core::ErrDecryptionFailed> decryption failed"
ORVANE_API extern const FixedError& ErrDecryptionFailed;

// `Enclave` holds a secret at rest, sealed under the process's key. It has no states and no
// lock: any number of threads may open one enclave at once. It is made only by `NewEnclave` and
// `LockedBuffer::Seal`; callers hold it by shared reference.
class Enclave {
 public:
  Enclave(const Enclave&) = delete;
  Enclave& operator=(const Enclave&) = delete;
  ORVANE_API ~Enclave();

  // `Open` unseals the secret into a new read-only `LockedBuffer` that the caller owns. A sealed
  // text that does not authenticate (changed, or sealed before a purge) gives null and
  // `ErrDecryptionFailed`, and the process goes on. Every other failure purges and ends the
  // process with status 2.
  [[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> Open() const;

  // `OpenScoped` is `Open`, with the buffer in a `ScopedBuffer` that destroys it at the end of
  // the caller's scope. Failures are those of `Open`.
  [[nodiscard]] ORVANE_API Result<ScopedBuffer> OpenScoped() const;

  // `With` opens the secret, calls `use` with its bytes, and destroys the buffer before it
  // returns, also when `use` throws. It returns the error of the open (`ErrDecryptionFailed`,
  // without calling `use`), else what `use` returns when that is an `Error`, else the empty
  // error. The bytes are valid only during the call:
  //
  //   Error err = enclave->With([&](std::span<const std::uint8_t> key) { sign(key, msg); });
  template <class F>
  requires std::invocable<F&, std::span<const std::uint8_t>>
  [[nodiscard]] Error With(F&& use) const {
    auto [buffer, err] = OpenScoped();
    if (err) return err;
    if constexpr (std::is_convertible_v<std::invoke_result_t<F&, std::span<const std::uint8_t>>,
                                        Error>) {
      return use(buffer->Bytes());
    } else {
      use(buffer->Bytes());
      return {};
    }
  }

  // `Size` is the length of the sealed secret.
  ORVANE_API std::int64_t Size() const;

  // `State` is the sealed secret. The library alone defines it and makes enclaves.
  struct State;

 private:
  explicit Enclave(State* state) noexcept : state_(state) {}

  State* state_;
};

// `Plaintext` is what `NewEnclave` seals: writable bytes, which the seal wipes. It is made from a
// `Region`, from `{pointer, length}`, or from any contiguous range of writable bytes (a
// `std::span<std::uint8_t>`, a `std::vector<std::uint8_t>`, a `std::array`, a C array). Read-only
// bytes do not convert. A frozen handle's bytes are sealed with `LockedBuffer::Seal`, which needs
// no write; `NewEnclave` of its `MutableBytes()` would fault on the wipe.
class Plaintext {
 public:
  Plaintext(Region r) : region_(r) {}  // NOLINT: a view of the same bytes
  Plaintext(std::uint8_t* first, std::size_t len) : region_(first, len) {}
  Plaintext(std::span<std::uint8_t> s) : region_(s) {}  // NOLINT
  template <class R>
  requires std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
      std::same_as<std::ranges::range_reference_t<R>, std::uint8_t&>
      Plaintext(R& r) : region_(std::ranges::data(r), std::ranges::size(r)) {}  // NOLINT

  Region region() const { return region_; }

 private:
  Region region_;
};

// `NewEnclave` seals `src` into a new enclave and wipes `src`'s length. An empty `src` gives null,
// with `src` untouched and no error reported. Every other failure purges and ends the process
// with status 2. Its result is the only sealed copy of the secret, which it has wiped: dropping
// the result unused loses the secret.
[[nodiscard]] ORVANE_API std::shared_ptr<Enclave> NewEnclave(Plaintext src);

}  // namespace orvane
