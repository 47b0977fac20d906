// Seals a secret, opens it and checks the round trip through the installed public headers, as
// the README shows it: the error is checked before the buffer is used.
#include <cstdio>
#include <cstring>
#include <orvane/enclave.hpp>

int main() {
  std::uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t expected[16];
  std::memcpy(expected, secret, sizeof expected);

  auto enclave = orvane::NewEnclave(secret);  // seals, then wipes `secret`
  if (!enclave || enclave->Size() != 16) return 10;
  auto [plain, err] = enclave->Open();
  if (err) {
    std::fprintf(stderr, "consumer: %.*s\n", static_cast<int>(err.message().size()),
                 err.message().data());
    return 11;
  }
  if (plain->Size() != 16) return 12;
  const bool same = std::memcmp(plain->Bytes().data(), expected, sizeof expected) == 0;
  plain->Destroy();

  // A secret read straight into guarded memory, sealed from there.
  auto [drawn, drawErr] = orvane::NewLockedBufferFromRandom(32);
  if (drawErr) return 13;
  auto [sealed, sealErr] = drawn->Seal();
  if (sealErr || drawn->Alive() || sealed->Size() != 32) return 14;

  std::puts(same ? "consumer: round trip ok" : "consumer: round trip differs");
  return same ? 0 : 15;
}
