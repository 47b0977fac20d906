// Sealed streams: a large secret sealed in chunks, read back by any byte range.
#include "handles/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/registry.hpp"
#include "orvane/buffer.hpp"
#include "orvane/stream.hpp"

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A failed draw is recorded as a test failure, but the vector is still returned, so the caller
// goes on with whatever bytes it holds.
Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (Error err = core::Scramble(b)) ADD_FAILURE() << err.message();
  return b;
}

// The caller owns the buffer and must end it, either by `Destroy` or by sealing it, or later
// registry counts will include it.
std::shared_ptr<LockedBuffer> lockedCopy(const Bytes& b) {
  auto [h, err] = NewLockedBuffer(static_cast<std::int64_t>(b.size()));
  EXPECT_FALSE(err);
  std::memcpy(h->MutableBytes().data(), b.data(), b.size());
  return h;
}

// The checks here are EXPECT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. `s` can therefore come back null, and callers that want
// to stop must test it.
std::shared_ptr<SealedStream> sealed(const Bytes& src, std::int64_t chunk) {
  auto h = lockedCopy(src);
  auto [s, err] = NewSealedStream(*h, chunk);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(h->Alive()) << "the source is destroyed once sealed";
  return s;
}

// `Writer` feeds `data` into a pipe from a thread of its own, in pieces of `piece` bytes, and
// closes its end; the test reads the other.
struct Writer {
  // The thread reads this member by reference, so it has to stay in place until the join in the
  // destructor. The thread member and the declared destructor keep a `Writer` from being copied or
  // moved.
  const Bytes data;  // its own copy, for the thread
  int readEnd = -1;
  std::thread thread;
  Writer(const Bytes& bytes, std::size_t piece) : data(bytes) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd = fds[0];
    // The write end is captured by value and belongs to the thread alone. Closing it is what gives
    // the reader its end of file; with empty `data` the loop is skipped and the close comes at
    // once.
    thread = std::thread([w = fds[1], &data = data, piece] {
      for (std::size_t at = 0; at < data.size();) {
        // The last piece is whatever remains: 12345 bytes in pieces of 777 make 15 full writes and
        // one of 690.
        const std::size_t n = std::min(piece, data.size() - at);
        const ssize_t k = write(w, data.data() + at, n);
        if (k <= 0) break;  // the reader gave up (too long)
        // Advancing by what was really written, not by `n`, keeps the data whole after a short
        // write.
        at += static_cast<std::size_t>(k);
      }
      close(w);
    });
  }
  ~Writer() {
    // The read end closes before the join: a thread blocked on a full pipe would otherwise wait
    // for a reader that is gone, and the join would not return.
    close(readEnd);
    thread.join();
  }
};

// The range must lie inside `src`, since the comparison indexes it directly. The registry is
// counted before and after the read, so no other thread may create or destroy buffers meanwhile.
// Destroying the result brings the count back for the next call.
void expectRead(const SealedStream& s, const Bytes& src, std::int64_t off, std::int64_t len) {
  SCOPED_TRACE("read of " + std::to_string(len) + " at " + std::to_string(off));
  const std::size_t before = core::buffers->size();
  auto [b, err] = s.Read(off, len);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(b->Size(), len);
  EXPECT_FALSE(b->Mutable()) << "a read gives a read-only buffer";
  EXPECT_EQ(0, std::memcmp(b->Bytes().data(), src.data() + off, static_cast<std::size_t>(len)));
  EXPECT_EQ(core::buffers->size(), before + 1) << "only the result is left";
  b->Destroy();
}

// Reads at chunk edges, across several chunks, of one byte, of all of it, and at random.
void checkReads(const SealedStream& s, const Bytes& src, unsigned seed) {
  const auto size = static_cast<std::int64_t>(src.size());
  const std::int64_t cs = s.ChunkSize();
  ASSERT_EQ(s.Size(), size);
  // For 10000 bytes in chunks of 333 the last three pairs are (0, 333), the whole first chunk;
  // (333, 1), the first byte of the second; and (332, 2), which straddles the edge between them.
  const std::vector<std::pair<std::int64_t, std::int64_t>> fixed = {
      {0, 1},
      {0, size},
      {size - 1, 1},
      {0, std::min(cs, size)},
      {std::min(cs, size - 1), 1},
      {cs > 1 ? cs - 1 : 0, std::min<std::int64_t>(2, size - (cs > 1 ? cs - 1 : 0))},
  };
  for (auto [off, len] : fixed) {
    // A chunk larger than the stream can push the last pair out of range: size 1 with chunk 4096
    // gives offset 4095 and length -4094. Such pairs are dropped, as `expectRead` takes valid
    // ranges only.
    if (off >= 0 && len >= 1 && off + len <= size) expectRead(s, src, off, len);
  }
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 40; ++i) {
    const std::int64_t off = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size));
    // The length runs from 1 to the smaller of the bytes left and three chunk sizes. With chunks
    // of 333 that is at most 999 bytes, which from offset 332 reach into four chunks.
    const std::int64_t len =
        1 + static_cast<std::int64_t>(
                rng() % static_cast<std::uint64_t>(std::min<std::int64_t>(size - off, 3 * cs)));
    expectRead(s, src, off, len);
  }
}

TEST(StreamTest, RandomReadsEqualTheSource) {
  struct Case {
    std::size_t size;
    std::int64_t chunk;
  };
  // The sizes cover a lone byte, one-byte chunks, an exact fit (4096 in 4096), one byte over
  // (4097), and uneven tails: 10000 in 333 leaves 10 bytes, 65536 in 7 leaves 2.
  const Case cases[] = {
      {1, kStreamChunk},       {100, 1}, {4096, 4096}, {4097, 4096}, {10000, 333}, {65536, 7},
      {6 << 20, kStreamChunk},
  };
  // Fixed seeds make a failing read repeatable, and a new one per case varies the offsets.
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in chunks of " + std::to_string(c.chunk));
    const Bytes src = randomBytes(c.size);
    auto s = sealed(src, c.chunk);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ChunkSize(), c.chunk);
    checkReads(*s, src, seed++);
  }
}

TEST(StreamTest, FromADescriptorReadsEqualTheSource) {
  struct Case {
    std::size_t size;
    std::int64_t chunk;
    std::size_t piece;  // how the writer cuts the input
  };
  // Pieces that do not line up with chunks make the reader assemble a chunk from several reads:
  // 4096 bytes arrive as four pieces of 1000 and one of 96.
  const Case cases[] = {
      {1, kStreamChunk, 1}, {4096, 4096, 4096},       {4096, 4096, 1000},
      {12345, 1000, 777},   {65536, kStreamChunk, 3}, {6 << 20, kStreamChunk, 100000},
  };
  unsigned seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in chunks of " + std::to_string(c.chunk) +
                 ", written " + std::to_string(c.piece) + " at a time");
    const Bytes src = randomBytes(c.size);
    Writer w(src, c.piece);
    // The maximum of 8 MiB lies above the largest input, 6 MiB, so the length limit plays no part
    // here.
    auto [s, err] = NewSealedStreamFromReader(w.readEnd, 8 << 20, c.chunk);
    ASSERT_FALSE(err) << err.message();
    checkReads(*s, src, seed++);
  }
}

// Building from a descriptor holds one chunk of the input in guarded memory at a time (and a key
// while a chunk is sealed), never the whole of it.
TEST(StreamTest, FromADescriptorHoldsOneChunkAtATime) {
  const Bytes src = randomBytes(1 << 20);
  Writer w(src, 4096);
  const std::size_t before = core::buffers->size();
  // `most` and `largest` are plain variables: the watching thread alone writes them, and they are
  // read only after the join.
  std::size_t most = 0;
  std::int64_t largest = 0;
  std::atomic<bool> done{false};
  // The watcher samples the registry as fast as it can. It may miss a short peak, so a pass bounds
  // what was seen and does not prove the peak.
  std::thread watch([&] {
    while (!done.load()) {
      const auto live = core::buffers->entries();
      most = std::max(most, live.size());
      for (const auto& b : live) largest = std::max<std::int64_t>(largest, b->Data().size());
    }
  });
  auto [s, err] = NewSealedStreamFromReader(w.readEnd, 2 << 20, 65536);
  done = true;
  // The join comes before the ASSERT, because returning with a thread still joinable would
  // terminate the process.
  watch.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_LE(largest, 65536);
  EXPECT_LE(most, before + 3) << "the chunk, the key, and a key view";
  EXPECT_EQ(core::buffers->size(), before);
  // The read covers bytes 1000 to 200999, which lie in the first four chunks of 65536.
  expectRead(*s, src, 1000, 200000);
}

// Every change to a stream gives `ErrDecryptionFailed`: a changed chunk for each read that needs
// it (the others read authentic bytes), and a change to the stream's shape (chunks cut off,
// added or moved past the end; its length, chunk size or id) for every read. A failed read leaves
// no buffer behind.
TEST(StreamTest, EveryTamperGivesDecryptionFailed) {
  constexpr std::int64_t kChunk = 1000;
  // By index, chunks 0 to 4 hold 1000 bytes each, 5 holds 500, and 6 is the final chunk. The
  // tampers below rely on these positions.
  const Bytes src = randomBytes(5500);  // five whole chunks of data, one of 500, the final one
  // The same length gives the other stream the same shape, so a chunk borrowed from it is wrong by
  // its origin and not by its size.
  const Bytes other = randomBytes(5500);
  using Tamper = std::function<void(StreamState&, StreamState&)>;  // (this stream, another one)
  struct Case {
    const char* name;
    Tamper tamper;
    std::vector<std::int64_t> touched;  // the chunks changed; empty: the stream's shape
  };
  const Case cases[] = {
      {"a ciphertext byte flipped",
       [](StreamState& s, StreamState&) { s.chunks[2][30] ^= 1; },
       {2}},
      {"a tag byte flipped", [](StreamState& s, StreamState&) { s.chunks[0].back() ^= 0x80; }, {0}},
      {"a nonce byte flipped", [](StreamState& s, StreamState&) { s.chunks[1][0] ^= 1; }, {1}},
      {"two chunks swapped",
       [](StreamState& s, StreamState&) { std::swap(s.chunks[0], s.chunks[1]); },
       {0, 1}},
      {"the short chunk moved ahead",
       [](StreamState& s, StreamState&) { std::swap(s.chunks[4], s.chunks[5]); },
       {4, 5}},
      {"a chunk from another stream",
       [](StreamState& s, StreamState& o) { s.chunks[3] = o.chunks[3]; },
       {3}},
      {"a chunk cut short", [](StreamState& s, StreamState&) { s.chunks[1].pop_back(); }, {1}},
      {"a chunk extended", [](StreamState& s, StreamState&) { s.chunks[1].push_back(0); }, {1}},
      {"a chunk emptied", [](StreamState& s, StreamState&) { s.chunks[1].clear(); }, {1}},
      {"the final chunk from another stream",
       [](StreamState& s, StreamState& o) { s.chunks.back() = o.chunks.back(); },
       {}},
      {"the final chunk flipped",
       [](StreamState& s, StreamState&) { s.chunks.back()[30] ^= 1; },
       {}},
      {"a chunk of data in the final chunk's place",
       [](StreamState& s, StreamState&) { std::swap(s.chunks[5], s.chunks[6]); },
       {}},
      {"the other stream's id", [](StreamState& s, StreamState& o) { s.id = o.id; }, {}},
      {"the final chunk cut off", [](StreamState& s, StreamState&) { s.chunks.pop_back(); }, {}},
      {"the final chunk cut off, the length made to fit",
       [](StreamState& s, StreamState&) {
         // Six chunks are left, just what 5000 bytes need (five of data and a final one), so the
         // count cannot betray the change; the 500-byte chunk now stands in the final place.
         s.chunks.pop_back();
         s.size = 5000;
       },
       {}},
      {"the last chunk of data cut off, the length made to fit",
       [](StreamState& s, StreamState&) {
         // This takes out index 5 and keeps the genuine final chunk. The count again fits 5000
         // bytes, so the final chunk must fail to open for the shortened stream.
         s.chunks.erase(s.chunks.end() - 2);
         s.size = 5000;
       },
       {}},
      {"a chunk added after the final one",
       [](StreamState& s, StreamState&) { s.chunks.push_back(s.chunks[0]); },
       {}},
      {"a chunk added before the final one, the length made to fit",
       [](StreamState& s, StreamState&) {
         // Eight chunks fit 6500 bytes: seven of data and the final one, which is itself
         // unchanged.
         s.chunks.insert(s.chunks.end() - 1, s.chunks[0]);
         s.size = 6500;
       },
       {}},
      {"the length shortened", [](StreamState& s, StreamState&) { s.size = 5499; }, {}},
      {"the length extended within the last chunk",
       [](StreamState& s, StreamState&) { s.size = 5501; },
       {}},
      {"the chunk size changed", [](StreamState& s, StreamState&) { s.chunkSize = 1100; }, {}},
      {"the chunk size zeroed", [](StreamState& s, StreamState&) { s.chunkSize = 0; }, {}},
      {"the length made negative", [](StreamState& s, StreamState&) { s.size = -5500; }, {}},
      {"the chunk size changed, the length made to fit",
       [](StreamState& s, StreamState&) {
         s.chunkSize = 500;
         s.size = 5500;
         s.chunks.resize(12, s.chunks[0]);
         s.chunks.push_back(s.chunks[6]);
       },
       {}},
  };
  // Together the reads reach each data chunk: (2990, 20) crosses from 2 to 3, (3000, 1000) is
  // exactly chunk 3, and (4999, 2) crosses from 4 to 5. (5400, 99) ends at 5499, so it still fits
  // when the length is cut to that.
  const std::pair<std::int64_t, std::int64_t> reads[] = {
      {0, 100}, {1500, 100}, {2990, 20}, {3000, 1000}, {4999, 2}, {5400, 99}, {0, 5500},
  };
  auto otherStream = sealed(other, kChunk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tampering edits the stream's state in place, so each case needs a fresh one. `otherStream`
    // is shared because the tampers only copy from it.
    auto s = sealed(src, kChunk);
    c.tamper(StreamAccess::state(*s), StreamAccess::state(*otherStream));
    int failed = 0;
    for (auto [off, len] : reads) {
      // A read past a shortened length would be refused as a bad range instead of failing to
      // decrypt, so it is skipped. At size 5000 that drops (4999, 2), (5400, 99) and (0, 5500). A
      // negative size skips nothing.
      if (off + len > s->Size() && s->Size() > 0) continue;
      const bool touches =
          c.touched.empty() ||
          std::any_of(c.touched.begin(), c.touched.end(), [from = off, to = off + len](auto i) {
            // Half-open overlap: chunk i covers [1000i, 1000i + 1000). The read (3000, 1000)
            // touches chunk 3, but not 2 (3000 < 3000 is false) or 4 (4000 > 4000 is false).
            return from < (i + 1) * kChunk && to > i * kChunk;
          });
      if (!touches) {
        expectRead(*s, src, off, len);
        continue;
      }
      const std::size_t before = core::buffers->size();
      auto [b, err] = s->Read(off, len);
      EXPECT_EQ(b, nullptr) << "read at " << off;
      EXPECT_EQ(err, core::ErrDecryptionFailed) << "read at " << off << ": " << err.message();
      EXPECT_EQ(core::buffers->size(), before) << "read at " << off;
      ++failed;
    }
    // Without this, a case whose reads were all skipped or untouched would pass without testing
    // its tamper.
    EXPECT_GT(failed, 0);
  }
  // The other stream was only read from: it still opens.
  expectRead(*otherStream, other, 0, 5500);
}

TEST(StreamTest, RangesOutsideTheStreamAreRefused) {
  const Bytes src = randomBytes(3000);
  auto s = sealed(src, 1000);
  const std::size_t before = core::buffers->size();
  // The pairs cover empty and negative lengths, a negative offset, ends one byte too far (2999 + 2
  // = 3001), and extremes such as INT64_MAX + 1, where adding offset and length would overflow.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},    {0, -1},        {-1, 1},        {0, 3001},      {3000, 1},
      {2999, 2}, {INT64_MAX, 1}, {1, INT64_MAX}, {INT64_MIN, 2},
  };
  for (auto [off, len] : cases) {
    auto [b, err] = s->Read(off, len);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(err, ErrInvalidRange) << off << ", " << len;
  }
  EXPECT_EQ(core::buffers->size(), before);
  EXPECT_EQ(ErrInvalidRange.message(),
            "<orvane::ErrInvalidRange> the byte range lies outside the stream");
}

TEST(StreamTest, RefusalsOfTheConstructors) {
  const Bytes src = randomBytes(100);
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, kMaxStreamChunk + 1}) {
    auto h = lockedCopy(src);
    auto [s, err] = NewSealedStream(*h, bad);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err, ErrInvalidChunkSize);
    EXPECT_TRUE(h->Alive()) << "a refused source is left as it was";
    EXPECT_EQ(0, std::memcmp(h->Bytes().data(), src.data(), src.size()));
    // Descriptor 0 is the test's own standard input, so the chunk size has to be refused before
    // anything is read; otherwise the call could wait there.
    auto [r, rerr] = NewSealedStreamFromReader(0, 100, bad);
    EXPECT_EQ(rerr, ErrInvalidChunkSize);
    h->Destroy();
  }
  EXPECT_EQ(ErrInvalidChunkSize.message(),
            "<orvane::ErrInvalidChunkSize> chunk size must be between 1 and 16777216 bytes");

  // A source destroyed beforehand must be reported as expired, not sealed as if it still held
  // data.
  auto h = lockedCopy(src);
  h->Destroy();
  auto [s, err] = NewSealedStream(*h);
  EXPECT_EQ(err, core::ErrBufferExpired);

  auto [z, zerr] = NewSealedStreamFromReader(0, 0);
  EXPECT_EQ(zerr, core::ErrNullBuffer);
}

TEST(StreamTest, ReaderEdges) {
  const std::size_t before = core::buffers->size();
  {
    Writer w(Bytes{}, 1);
    auto [s, err] = NewSealedStreamFromReader(w.readEnd, 100);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err, ErrStreamEmpty);
    EXPECT_EQ(err.message(), "<orvane::ErrStreamEmpty> the input holds no bytes to seal");
  }
  struct Case {
    std::size_t size;
    std::int64_t max;
    std::int64_t chunk;
    bool fits;
  };
  // Lengths at the maximum and one past it are paired with both partial and whole chunks: 129
  // against 128 goes over just after the second chunk of 64 is full. The INT64_MAX row would catch
  // a limit check that overflows by adding one.
  const Case cases[] = {
      {100, 100, 64, true},
      {101, 100, 64, false},
      {100, 99, 64, false},
      {128, 128, 64, true},
      {129, 128, 64, false},
      {64, 63, 64, false},
      {1, 1, kStreamChunk, true},
      {2, 1, kStreamChunk, false},
      {70000, INT64_MAX, kStreamChunk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, at most " + std::to_string(c.max));
    const Bytes src = randomBytes(c.size);
    // Pieces of 7 bytes divide neither the chunk of 64 nor most of the limits, so the end of the
    // input is met after short reads.
    Writer w(src, 7);
    auto [s, err] = NewSealedStreamFromReader(w.readEnd, c.max, c.chunk);
    if (c.fits) {
      ASSERT_FALSE(err) << err.message();
      expectRead(*s, src, 0, static_cast<std::int64_t>(c.size));
      continue;
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err, ErrStreamTooLong);
    // It took one byte past the maximum and no more.
    std::uint8_t rest[256];
    std::size_t left = 0;
    // Reading until end of file waits for the writer to close, so the count is complete and not
    // just what happened to be in the pipe.
    for (ssize_t n; (n = read(w.readEnd, rest, sizeof rest)) > 0;)
      left += static_cast<std::size_t>(n);
    // The refused cases are all one byte over, so this comes to 0: 129 - 128 - 1.
    EXPECT_EQ(left, c.size - static_cast<std::size_t>(c.max) - 1);
  }
  EXPECT_EQ(ErrStreamTooLong.message(),
            "<orvane::ErrStreamTooLong> the input is longer than the stream's maximum size");

  // A failed read is the reader's error; nothing is left registered.
  auto [s, err] = NewSealedStreamFromReader(-1, 100);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.message(),
            "<pagelet> could not read from descriptor -1 [Err: bad file descriptor]");
  // The count spans every case above, so a buffer left behind by a success, a refusal or a failed
  // read would show here.
  EXPECT_EQ(core::buffers->size(), before);
}

// A socket peer that closes mid-stream: what was sent is the stream.
TEST(StreamTest, ReaderOnASocketClosedMidway) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const Bytes src = randomBytes(70000);
  // The peer writes from its own thread because a blocking write of 70000 bytes may have to wait
  // until the other end is being read.
  std::thread peer([&] {
    EXPECT_EQ(write(sv[1], src.data(), src.size()), static_cast<ssize_t>(src.size()));
    close(sv[1]);
  });
  auto [s, err] = NewSealedStreamFromReader(sv[0], 1 << 20);
  // Joining before the ASSERT keeps an early return from destroying a joinable thread, and `sv[0]`
  // stays open until the peer has finished writing.
  peer.join();
  close(sv[0]);
  ASSERT_FALSE(err) << err.message();
  checkReads(*s, src, 7);
}

// Any number of threads read one stream at once.
TEST(StreamTest, ConcurrentReads) {
  const Bytes src = randomBytes(300000);
  auto s = sealed(src, 4096);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads start; the rest can be
    // captured by reference since all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 50; ++i) {
        // The offset is at most 289999, so 5000 bytes stay within the 300000. A read covers two or
        // three chunks of 4096: from 4095 it ends at byte 9094, in the third.
        const std::int64_t off = rng() % 290000;
        auto [b, err] = s->Read(off, 5000);
        // The error is tested first, so a failed read is counted without touching a null `b`.
        if (err || std::memcmp(b->Bytes().data(), src.data() + off, 5000) != 0) ++bad;
        if (b) b->Destroy();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orvane
