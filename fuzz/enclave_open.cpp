// Fuzz target: opening an enclave whose sealed text is arbitrary bytes, and round trips through
// enclaves sealed under the process's real key.
//
// Input layout:
//   byte 0     mode: bit 0 clear = "raw": the rest is the sealed text of a core enclave;
//              bit 0 set = "seal": the rest is a 16-bit position, an 8-bit mask and a cut count,
//              then a plaintext that `NewEnclave` seals under the real key
//
// A sealed text of 40 bytes or fewer makes `Open` end the process by design; such raw inputs
// are skipped. Invariants: an open succeeds only for an authentic text (checked against an
// independent opening with a key view), then yields exactly its plaintext; a failed open returns
// `ErrDecryptionFailed` and no buffer, and leaves the registry as it was; every opened buffer is
// destroyed and unregistered; a sealed text that was flipped or cut never opens.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "check.hpp"
#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/enclave.hpp"
#include "core/registry.hpp"
#include "reference.hpp"

namespace {

namespace core = orvane::core;

// What an independent opening makes of `sealed` under the process's key, read through a key
// view that is destroyed before returning.
std::optional<std::vector<std::uint8_t>> referenceUnderKey(std::span<const std::uint8_t> sealed) {
  auto [view, err] = core::key->View();
  FUZZ_CHECK(!err && view != nullptr);
  auto plain = orvane::fuzz::ReferenceOpen(
      sealed, std::span<const std::uint8_t, 32>(view->Data().data(), 32));
  view->Destroy();
  return plain;
}

// Opens `e` and checks every invariant of the outcome. Returns whether it opened.
bool openAndCheck(const core::Enclave& e) {
  const std::size_t before = core::buffers->size();
  auto [b, err] = e.Open();
  if (err) {
    FUZZ_CHECK(err == core::ErrDecryptionFailed);
    FUZZ_CHECK(b == nullptr);
    FUZZ_CHECK(core::buffers->size() == before);
    FUZZ_CHECK(!referenceUnderKey(*e.ciphertext));
    return false;
  }
  FUZZ_CHECK(b != nullptr && b->Alive() && b->Mutable());
  FUZZ_CHECK(core::buffers->size() == before + 1);
  FUZZ_CHECK(static_cast<std::int64_t>(b->Data().size()) == e.Size());
  const auto reference = referenceUnderKey(*e.ciphertext);
  FUZZ_CHECK(reference.has_value());
  FUZZ_CHECK(std::equal(reference->begin(), reference->end(), b->Data().begin(), b->Data().end()));
  b->Destroy();
  FUZZ_CHECK(!b->Alive() && b->Data().empty());
  FUZZ_CHECK(core::buffers->size() == before);
  return true;
}

core::Enclave withText(std::vector<std::uint8_t> text) {
  return core::Enclave{std::make_shared<const core::SealedText>(std::move(text))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    if (in.size() <= static_cast<std::size_t>(core::Overhead)) return 0;  // Open panics, by design
    (void)openAndCheck(withText({in.begin(), in.end()}));
    return 0;
  }

  if (in.size() < 4) return 0;
  const std::size_t pos = in[0] | (std::size_t{in[1]} << 8);
  const std::uint8_t mask = in[2];
  const std::uint8_t cut = in[3];
  const std::span<const std::uint8_t> plain = in.subspan(4);

  std::vector<std::uint8_t> source(plain.begin(), plain.end());
  const std::size_t before = core::buffers->size();
  auto [e, err] = core::NewEnclave(orvane::base::Region(source.data(), source.size()));
  FUZZ_CHECK(core::buffers->size() == before);
  if (plain.empty()) {
    FUZZ_CHECK(err == core::ErrNullEnclave && e.ciphertext == nullptr);
    return 0;
  }
  FUZZ_CHECK(!err);
  FUZZ_CHECK(e.Size() == static_cast<std::int64_t>(plain.size()));
  FUZZ_CHECK(std::all_of(source.begin(), source.end(), [](std::uint8_t v) { return v == 0; }));

  // The text as sealed opens to the plaintext.
  {
    auto [b, openErr] = e.Open();
    FUZZ_CHECK(!openErr && b != nullptr);
    FUZZ_CHECK(std::equal(plain.begin(), plain.end(), b->Data().begin(), b->Data().end()));
    b->Destroy();
    FUZZ_CHECK(core::buffers->size() == before);
  }

  // Any flipped bit, and any cut that still leaves more than the overhead, is refused.
  const core::SealedText& sealed = *e.ciphertext;
  if (mask != 0) {
    std::vector<std::uint8_t> flipped(sealed);
    flipped[pos % flipped.size()] ^= mask;
    FUZZ_CHECK(!openAndCheck(withText(std::move(flipped))));
  }
  const std::size_t spare = sealed.size() - static_cast<std::size_t>(core::Overhead) - 1;
  if (cut != 0 && spare > 0) {
    const std::size_t n = 1 + cut % spare;
    FUZZ_CHECK(!openAndCheck(withText({sealed.begin(), sealed.end() - static_cast<long>(n)})));
  }
  return 0;
}
