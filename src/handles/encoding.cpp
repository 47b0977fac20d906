#include "orvane/encoding.hpp"

#include <sodium.h>

#include <string>

#include "base/scrub.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "core/lock.hpp"
#include "handles/handles.hpp"

namespace orvane {

namespace {
base::FixedError invalidHex;
base::FixedError invalidBase64;
base::FixedError emptyEncoding;
}  // namespace

constinit const FixedError& ErrInvalidHex = invalidHex;
constinit const FixedError& ErrInvalidBase64 = invalidBase64;
constinit const FixedError& ErrEmptyEncoding = emptyEncoding;

// After the core's start-up, before `main`.
__attribute__((constructor(102), used)) void initEncodingErrors() {
  invalidHex.Init("<orvane::ErrInvalidHex> the text is not hexadecimal");
  invalidBase64.Init("<orvane::ErrInvalidBase64> the text is not base64 of the chosen variant");
  emptyEncoding.Init("<orvane::ErrEmptyEncoding> the text decodes to no bytes");
}

}  // namespace orvane

namespace orvane {
namespace {

int sodiumVariant(Base64Variant v) {
  switch (v) {
    case Base64Variant::kOriginal:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Variant::kOriginalNoPadding:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Variant::kUrlSafe:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Variant::kUrlSafeNoPadding:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

std::shared_ptr<core::Buffer> newCoreBuffer(std::size_t size) {
  auto [b, err] = core::NewBuffer(static_cast<std::int64_t>(size));
  if (err) core::Panic(err);
  return b;
}

// libsodium's ignore set is a C string.
std::string ignoreSet(std::string_view ignore) {
  try {
    return std::string(ignore);
  } catch (const std::bad_alloc&) {
    core::Panic(core::kOutOfMemory);
  }
}

// `transcode` runs `codec(in, scratch, &n)` on the bytes of `src`, into scratch guarded memory
// of `maxOut` bytes (the most the codec can write), then moves the `n` bytes it made
// guarded-to-guarded into a buffer of their exact length. The scratch is destroyed (wiped) on
// every path, so that nothing of a text cut short by a fault is left.
template <class Codec>
Result<std::shared_ptr<LockedBuffer>> transcode(const LockedBuffer& src, std::size_t maxOut,
                                                Codec codec, const Error& invalid) {
  const std::shared_ptr<core::Buffer>& in = HandleAccess::buffer(src);
  if (!in->Alive()) return {nullptr, core::ErrBufferExpired};
  std::shared_ptr<core::Buffer> scratch = newCoreBuffer(maxOut == 0 ? 1 : maxOut);
  std::size_t n = 0;
  int rc;
  {
    // As in `LockedBuffer::Seal`: no concurrent `Destroy` unmaps the source meanwhile.
    core::TaskLock hold(in->lock());
    if (!in->Alive()) {
      scratch->Destroy();
      return {nullptr, core::ErrBufferExpired};
    }
    rc = codec(in->Data(), scratch->Data(), &n);
  }
  // The codec's first call binds it, saving the vector registers (which may hold bytes of the
  // text) on the stack.
  base::ScrubStack();
  if (rc != 0) {
    scratch->Destroy();
    return {nullptr, invalid};
  }
  if (n == 0) {
    scratch->Destroy();
    return {nullptr, ErrEmptyEncoding};
  }
  std::shared_ptr<core::Buffer> out = newCoreBuffer(n);
  core::Copy(out->Data(), scratch->Data().span().first(n));
  scratch->Destroy();
  base::ScrubStack();
  return {newBuffer(std::move(out)), {}};
}

}  // namespace

Result<std::shared_ptr<LockedBuffer>> HexDecode(const LockedBuffer& text, std::string_view ignore) {
  const std::string ign = ignoreSet(ignore);
  const char* skip = ign.empty() ? nullptr : ign.c_str();
  return transcode(
      text, static_cast<std::size_t>(text.Size()) / 2,
      [skip](Region in, Region out, std::size_t* n) {
        return sodium_hex2bin(out.data(), out.size(), reinterpret_cast<const char*>(in.data()),
                              in.size(), skip, n, nullptr);
      },
      ErrInvalidHex);
}

Result<std::shared_ptr<LockedBuffer>> HexEncode(const LockedBuffer& bytes) {
  // libsodium ends the text with a NUL: the scratch has room for it, the result has not.
  return transcode(
      bytes, 2 * static_cast<std::size_t>(bytes.Size()) + 1,
      [](Region in, Region out, std::size_t* n) {
        sodium_bin2hex(reinterpret_cast<char*>(out.data()), out.size(), in.data(), in.size());
        *n = 2 * in.size();
        return 0;
      },
      ErrInvalidHex);
}

Result<std::shared_ptr<LockedBuffer>> Base64Decode(const LockedBuffer& text, Base64Variant variant,
                                                   std::string_view ignore) {
  const std::string ign = ignoreSet(ignore);
  const char* skip = ign.empty() ? nullptr : ign.c_str();
  const int v = sodiumVariant(variant);
  return transcode(
      text, static_cast<std::size_t>(text.Size()) / 4 * 3 + 3,
      [skip, v](Region in, Region out, std::size_t* n) {
        return sodium_base642bin(out.data(), out.size(), reinterpret_cast<const char*>(in.data()),
                                 in.size(), skip, n, nullptr, v);
      },
      ErrInvalidBase64);
}

Result<std::shared_ptr<LockedBuffer>> Base64Encode(const LockedBuffer& bytes,
                                                   Base64Variant variant) {
  const int v = sodiumVariant(variant);
  // The encoded length counts libsodium's closing NUL.
  return transcode(
      bytes, sodium_base64_encoded_len(static_cast<std::size_t>(bytes.Size()), v),
      [v](Region in, Region out, std::size_t* n) {
        sodium_bin2base64(reinterpret_cast<char*>(out.data()), out.size(), in.data(), in.size(), v);
        *n = sodium_base64_encoded_len(in.size(), v) - 1;
        return 0;
      },
      ErrInvalidBase64);
}

}  // namespace orvane
