// Seals a secret, opens it and checks the round trip through the installed public headers.
#include <cstdio>
#include <cstring>
#include <orvane/enclave.hpp>

int main() {
  std::uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t expected[16];
  std::memcpy(expected, secret, sizeof expected);

  auto enclave = orvane::NewEnclave(orvane::Region(secret, sizeof secret));
  if (!enclave || enclave->Size() != 16) return 10;
  auto [plain, err] = enclave->Open();
  if (err || plain->Size() != 16) return 11;
  const bool same = std::memcmp(plain->Bytes().data(), expected, sizeof expected) == 0;
  plain->Destroy();
  std::puts(same ? "consumer: round trip ok" : "consumer: round trip differs");
  return same ? 0 : 12;
}
