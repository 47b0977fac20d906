// passphrase: a key derived from a passphrase, kept sealed.
//
//   passphrase SALT
//
// Prompts for a passphrase on the terminal (echo off), derives a 32-byte key from it and SALT (32
// hex digits) with libsodium's crypto_pwhash (Argon2id) straight into guarded memory, destroys
// the passphrase, and seals the key. Then it uses the key once, the way a program would on each
// use: opened for one scope, here to print its fingerprint (BLAKE2b-128, hex). Neither the
// passphrase nor the key is ever in ordinary memory; Argon2's own working memory is libsodium's,
// which wipes it before freeing it.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <orvane/enclave.hpp>
#include <orvane/reader.hpp>
#include <span>

namespace {

int fail(const orvane::Error& err) {
  std::fprintf(stderr, "passphrase: %.*s\n", static_cast<int>(err.message().size()),
               err.message().data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned char salt[crypto_pwhash_SALTBYTES];
  std::size_t saltLen = 0;
  if (argc != 2 || sodium_init() < 0 ||
      sodium_hex2bin(salt, sizeof salt, argv[1], std::strlen(argv[1]), nullptr, &saltLen,
                     nullptr) != 0 ||
      saltLen != sizeof salt) {
    std::fprintf(stderr, "usage: passphrase SALT (%zu bytes in hex)\n", sizeof salt);
    return 2;
  }

  auto [pass, err] = orvane::ReadPassphrase("Passphrase: ", 1024);
  if (err) return fail(err);
  auto [key, keyErr] = orvane::NewLockedBuffer(crypto_secretbox_KEYBYTES);
  if (keyErr) return fail(keyErr);
  const int derived =
      crypto_pwhash(key->MutableBytes().data(), key->MutableBytes().size(), pass->String().data(),
                    pass->String().size(), salt, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                    crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_DEFAULT);
  pass->Destroy();
  if (derived != 0) {
    key->Destroy();
    std::fprintf(stderr, "passphrase: not enough memory to derive the key\n");
    return 1;
  }
  auto [sealed, sealErr] = key->Seal();  // `key` is destroyed; the key is at rest
  if (sealErr) return fail(sealErr);

  // Each use opens the key for one scope; it is destroyed when `With` returns.
  unsigned char print[16];
  const orvane::Error useErr = sealed->With([&](std::span<const std::uint8_t> k) {
    crypto_generichash(print, sizeof print, k.data(), k.size(), nullptr, 0);
  });
  if (useErr) return fail(useErr);
  char hex[2 * sizeof print + 1];
  sodium_bin2hex(hex, sizeof hex, print, sizeof print);
  std::printf("key fingerprint: %s\n", hex);
  return 0;
}
