// The peer: the same jobs built from libsodium's guarded allocator and its secret box, the way a
// user who does not have this library would build them.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bench::peer {

// `Coffer` keeps a 32-byte key as two halves in sodium_malloc buffers: key = left XOR
// BLAKE2b-256(right). `View` rebuilds it under the mutex into a new sodium_malloc buffer that the
// caller frees with sodium_free.
class Coffer {
 public:
  Coffer();
  Coffer(const Coffer&) = delete;
  Coffer& operator=(const Coffer&) = delete;

  unsigned char* View();

  // `Renew` draws a new key (what a purge does to the key).
  void Renew();

 private:
  std::mutex mu_;
  unsigned char* left_;
  unsigned char* right_;
};

// `key` is the peer's process-wide coffer.
Coffer& key();

// `Seal` seals `n` bytes of `src` under `key()` (nonce, tag, ciphertext) and wipes `src`.
std::vector<unsigned char> Seal(unsigned char* src, std::size_t n);

// `Open` opens a sealed text into a new read-only sodium_malloc buffer (freed with sodium_free),
// or returns null when the text does not authenticate.
unsigned char* Open(const std::vector<unsigned char>& sealed);

}  // namespace bench::peer
