// Public handles, inside: a sealed stream's state, kept out of the installed header.
//
// A stream of `size` bytes in chunks of `chunkSize` holds ceil(size / chunkSize) chunks of data
// and then one empty final chunk. Chunk i is sealed with associated data
//
//   id (32 B) | chunkSize (8 B, little-endian) | i (8 B) | final (1 B) | total (8 B)
//
// where final is 1 and total is `size` for the final chunk, and both are 0 for chunks of data.
// Every chunk is nonce (24 B) | ciphertext | tag (16 B), under the key BLAKE2b-256(key: the
// process's key, message: `kStreamKeyLabel` | id).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/stream.hpp"

namespace orvane {

inline constexpr std::size_t kStreamIdSize = 32;

struct StreamState {
  std::array<std::uint8_t, kStreamIdSize> id{};
  std::int64_t chunkSize = 0;
  std::int64_t size = 0;
  // The chunks of data in order, then the final chunk. Ordinary memory: they are sealed.
  std::vector<std::vector<std::uint8_t>> chunks;
};

// `StreamAccess` reaches a stream's state: for this layer's own code and its tests.
struct StreamAccess {
  static StreamState& state(SealedStream& s) { return *s.state_; }
  static std::shared_ptr<SealedStream> wrap(std::unique_ptr<StreamState> state) {
    return std::shared_ptr<SealedStream>(new SealedStream(std::move(state)));
  }
};

}  // namespace orvane
