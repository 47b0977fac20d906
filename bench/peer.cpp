/*
 * Seals and opens byte strings with libsodium under one process-wide key that is held as two
 * halves. Seal and Open each rebuild the key in a temporary guarded buffer through View and free
 * it right after use. Renew replaces both halves, so data sealed before it no longer opens.
 */
#include "peer.hpp"

#include <cstdio>
#include <cstdlib>

namespace bench::peer {
namespace {

unsigned char* mustMalloc(std::size_t n) {
  auto* p = static_cast<unsigned char*>(sodium_malloc(n));
  if (p == nullptr) {
    std::fprintf(stderr, "bench: sodium_malloc(%zu) failed\n", n);
    std::abort();
  }
  return p;
}

}  // namespace

Coffer::Coffer() : left_(mustMalloc(crypto_secretbox_KEYBYTES)), right_(mustMalloc(32)) { Renew(); }

void Coffer::Renew() {
  // View takes the same lock, so it cannot combine an old half with a new one.
  std::lock_guard<std::mutex> hold(mu_);
  randombytes_buf(left_, crypto_secretbox_KEYBYTES);
  randombytes_buf(right_, 32);
}

// The key is left_ XOR the hash of right_. The caller must release the result with sodium_free.
unsigned char* Coffer::View() {
  unsigned char* view = mustMalloc(crypto_secretbox_KEYBYTES);
  unsigned char digest[crypto_secretbox_KEYBYTES];
  std::lock_guard<std::mutex> hold(mu_);
  crypto_generichash(digest, sizeof digest, right_, 32, nullptr, 0);
  for (std::size_t i = 0; i < sizeof digest; ++i) view[i] = left_[i] ^ digest[i];
  sodium_memzero(digest, sizeof digest);
  return view;
}

Coffer& key() {
  static Coffer* coffer = new Coffer();
  return *coffer;
}

std::vector<unsigned char> Seal(unsigned char* src, std::size_t n) {
  // Layout is nonce, tag, ciphertext: 32 bytes of input give 24 + 16 + 32 = 72. The input is wiped
  // afterwards.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + n);
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  unsigned char* k = key().View();
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES, src, n, sealed.data(), k);
  sodium_free(k);
  sodium_memzero(src, n);
  return sealed;
}

unsigned char* Open(const std::vector<unsigned char>& sealed) {
  // The subtraction is unsigned, so sealed must hold at least a nonce and a tag.
  const std::size_t n = sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
  unsigned char* out = mustMalloc(n);
  unsigned char* k = key().View();
  const int rc =
      crypto_secretbox_open_easy(out, sealed.data() + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(), k);
  sodium_free(k);
  if (rc != 0) {
    sodium_free(out);
    return nullptr;
  }
  sodium_mprotect_readonly(out);
  return out;
}

}  // namespace bench::peer
