// The core enclave: sealing under the key coffer's key, opening into fresh guarded buffers, and
// the registry left as it was found.
#include "core/enclave.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer.hpp"
#include "core/exit.hpp"
#include "core/registry.hpp"

namespace orvane::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFill = 0xa5;

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (Error err = Scramble(b)) ADD_FAILURE() << err.message();
  return b;
}

Bytes bytesOf(Region r) { return Bytes(r.begin(), r.end()); }

// Seals `secret` (a copy: the source is wiped) into a record.
Enclave sealed(const Bytes& secret) {
  Bytes src = secret;
  auto [e, err] = NewEnclave(Region(src));
  EXPECT_FALSE(err) << err.message();
  return e;
}

// A record over a copy of `e`'s sealed text with byte `at` changed.
Enclave tampered(const Enclave& e, std::size_t at) {
  SealedText text = *e.ciphertext;
  text.at(at) ^= 0x01;
  return Enclave{std::make_shared<const SealedText>(std::move(text))};
}

TEST(EnclaveTest, ErrNullEnclaveCarriesItsFixedMessage) {
  EXPECT_EQ(ErrNullEnclave.message(),
            "<orvane::core::ErrNullEnclave> enclave size must be greater than zero");
}

TEST(EnclaveTest, EmptySourceIsRefusedAndLeftAlone) {
  Bytes storage(8, kFill);  // a zero-length region with room behind it
  const std::size_t before = buffers->size();
  auto [e, err] = NewEnclave(Region(storage.data(), 0, storage.size()));
  EXPECT_EQ(err, ErrNullEnclave);
  EXPECT_EQ(e.ciphertext, nullptr);
  EXPECT_EQ(storage, Bytes(8, kFill));
  EXPECT_EQ(buffers->size(), before);
}

TEST(EnclaveTest, SealsWipesTheSourceAndOpensToTheSecret) {
  for (std::int64_t n : {std::int64_t{1}, std::int64_t{32}, pageSize, pageSize + 1}) {
    SCOPED_TRACE("size " + std::to_string(n));
    const auto len = static_cast<std::size_t>(n);
    const Bytes secret = randomBytes(len);
    Bytes storage = secret;
    storage.resize(len + 8, kFill);  // capacity beyond the length is not the source's

    const std::size_t before = buffers->size();
    auto [e, err] = NewEnclave(Region(storage.data(), len, storage.size()));
    ASSERT_FALSE(err) << err.message();
    ASSERT_NE(e.ciphertext, nullptr);
    EXPECT_EQ(e.ciphertext->size(), len + Overhead);
    EXPECT_EQ(e.Size(), n);
    Bytes expected(len, 0);
    expected.resize(len + 8, kFill);
    EXPECT_EQ(storage, expected);
    EXPECT_EQ(buffers->size(), before);  // the key view is gone

    auto [b, openErr] = e.Open();
    ASSERT_FALSE(openErr) << openErr.message();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->Alive());
    EXPECT_TRUE(b->Mutable());
    EXPECT_EQ(static_cast<std::int64_t>(b->Data().size()), e.Size());
    EXPECT_EQ(bytesOf(b->Data()), secret);
    EXPECT_EQ(buffers->size(), before + 1);
    b->Destroy();
    EXPECT_EQ(buffers->size(), before);
  }
}

TEST(EnclaveTest, TwoOpensGiveDistinctEqualBuffers) {
  const Bytes secret = randomBytes(32);
  const Enclave e = sealed(secret);
  auto [a, errA] = e.Open();
  auto [b, errB] = e.Open();
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  ASSERT_NE(a, b);
  EXPECT_NE(a->Data().data(), b->Data().data());
  EXPECT_EQ(bytesOf(a->Data()), secret);
  EXPECT_EQ(bytesOf(b->Data()), secret);

  a->Destroy();
  EXPECT_FALSE(a->Alive());
  EXPECT_TRUE(b->Alive());
  EXPECT_EQ(bytesOf(b->Data()), secret);
  b->Destroy();
}

TEST(EnclaveTest, ChangedSealedTextFailsAndLeavesTheRegistry) {
  // A 1-byte secret: the shortest text that reaches Decrypt (41 bytes).
  const Enclave e = sealed(randomBytes(1));
  struct Case {
    const char* where;
    std::size_t at;
  } cases[] = {{"nonce", 0}, {"nonce end", 23}, {"tag", 24}, {"tag end", 39}, {"ciphertext", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::size_t before = buffers->size();
    auto [b, err] = tampered(e, c.at).Open();
    EXPECT_EQ(err, ErrDecryptionFailed);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(buffers->size(), before);
  }
  // The record itself was never written.
  auto [b, err] = e.Open();
  ASSERT_FALSE(err) << err.message();
  b->Destroy();
}

TEST(EnclaveDeathTest, SealedTextOfOverheadOrLessEndsTheProcess) {
  const std::string kMessage =
      "orvane: fatal error \\[thread [0-9]+ \"[^\"]*\"\\]: <orvane:core> ciphertext has invalid "
      "length\n";
  struct Case {
    const char* name;
    Enclave e;
  } cases[] = {
      {"default record", Enclave{}},
      {"empty text", Enclave{std::make_shared<const SealedText>()}},
      {"39 bytes", Enclave{std::make_shared<const SealedText>(39)}},
      {"40 bytes", Enclave{std::make_shared<const SealedText>(40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT((void)c.e.Open(), testing::ExitedWithCode(2), kMessage);
  }
}

// Writes `text` to standard error and ends the child with `status` (stdio is not flushed by
// _exit, so the write goes straight to the descriptor).
[[noreturn]] void finish(std::string_view text, int status) {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  _exit(status);
}

TEST(EnclaveDeathTest, EnclaveSealedBeforeAPurgeNoLongerOpens) {
  // The purge destroys every buffer of the process, so it runs only in the child.
  const auto child = [] {
    const Bytes secret = randomBytes(32);
    const Enclave before = sealed(secret);
    Purge();

    auto [stale, staleErr] = before.Open();
    if (stale != nullptr || !(staleErr == ErrDecryptionFailed)) finish("stale enclave opened\n", 1);

    // The renewed key seals and opens as before.
    const Enclave after = sealed(secret);
    auto [fresh, freshErr] = after.Open();
    if (freshErr || bytesOf(fresh->Data()) != secret) finish("fresh enclave failed\n", 1);
    fresh->Destroy();
    finish(std::string(staleErr.message()) + "\n", 0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0),
              "^<orvane::core::ErrDecryptionFailed> decryption failed\n$");
}

}  // namespace
}  // namespace orvane::core
