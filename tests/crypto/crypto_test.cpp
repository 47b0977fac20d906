// Sealing: Encrypt and Decrypt against the standard secret box, and every refusal of Decrypt.
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The secret-box known answer published with the NaCl distribution (its tests/secretbox.c):
// the key "firstkey", the nonce, the 131-byte message and its 147-byte box (tag, ciphertext).
constexpr std::array<std::uint8_t, 32> kKatKey = {
    0x1b, 0x27, 0x55, 0x64, 0x73, 0xe9, 0x85, 0xd4, 0x62, 0xcd, 0x51, 0x19, 0x7a, 0x9a, 0x46, 0xc7,
    0x60, 0x09, 0x54, 0x9e, 0xac, 0x64, 0x74, 0xf2, 0x06, 0xc4, 0xee, 0x08, 0x44, 0xf6, 0x83, 0x89};

// The tests pass this nonce to seal themselves, which is what makes the sealed text predictable.
// The same 24 bytes must then open that text.
constexpr std::array<std::uint8_t, 24> kKatNonce = {0x69, 0x69, 0x6e, 0xe9, 0x55, 0xb6, 0x2b, 0x73,
                                                    0xcd, 0x62, 0xbd, 0xa8, 0x75, 0xfc, 0x73, 0xd6,
                                                    0x82, 0x19, 0xe0, 0x03, 0x6b, 0x7a, 0x0b, 0x37};

constexpr std::array<std::uint8_t, 131> kKatMessage = {
    0xbe, 0x07, 0x5f, 0xc5, 0x3c, 0x81, 0xf2, 0xd5, 0xcf, 0x14, 0x13, 0x16, 0xeb, 0xeb, 0x0c,
    0x7b, 0x52, 0x28, 0xc5, 0x2a, 0x4c, 0x62, 0xcb, 0xd4, 0x4b, 0x66, 0x84, 0x9b, 0x64, 0x24,
    0x4f, 0xfc, 0xe5, 0xec, 0xba, 0xaf, 0x33, 0xbd, 0x75, 0x1a, 0x1a, 0xc7, 0x28, 0xd4, 0x5e,
    0x6c, 0x61, 0x29, 0x6c, 0xdc, 0x3c, 0x01, 0x23, 0x35, 0x61, 0xf4, 0x1d, 0xb6, 0x6c, 0xce,
    0x31, 0x4a, 0xdb, 0x31, 0x0e, 0x3b, 0xe8, 0x25, 0x0c, 0x46, 0xf0, 0x6d, 0xce, 0xea, 0x3a,
    0x7f, 0xa1, 0x34, 0x80, 0x57, 0xe2, 0xf6, 0x55, 0x6a, 0xd6, 0xb1, 0x31, 0x8a, 0x02, 0x4a,
    0x83, 0x8f, 0x21, 0xaf, 0x1f, 0xde, 0x04, 0x89, 0x77, 0xeb, 0x48, 0xf5, 0x9f, 0xfd, 0x49,
    0x24, 0xca, 0x1c, 0x60, 0x90, 0x2e, 0x52, 0xf0, 0xa0, 0x89, 0xbc, 0x76, 0x89, 0x70, 0x40,
    0xe0, 0x82, 0xf9, 0x37, 0x76, 0x38, 0x48, 0x64, 0x5e, 0x07, 0x05};

// The tag comes first, so the box is 16 + 131 = 147 bytes and the ciphertext begins at index 16.
constexpr std::array<std::uint8_t, 147> kKatBox = {
    // Poly1305 tag
    0xf3, 0xff, 0xc7, 0x70, 0x3f, 0x94, 0x00, 0xe5, 0x2a, 0x7d, 0xfb, 0x4b, 0x3d, 0x33, 0x05, 0xd9,
    // ciphertext
    0x8e, 0x99, 0x3b, 0x9f, 0x48, 0x68, 0x12, 0x73, 0xc2, 0x96, 0x50, 0xba, 0x32, 0xfc, 0x76, 0xce,
    0x48, 0x33, 0x2e, 0xa7, 0x16, 0x4d, 0x96, 0xa4, 0x47, 0x6f, 0xb8, 0xc5, 0x31, 0xa1, 0x18, 0x6a,
    0xc0, 0xdf, 0xc1, 0x7c, 0x98, 0xdc, 0xe8, 0x7b, 0x4d, 0xa7, 0xf0, 0x11, 0xec, 0x48, 0xc9, 0x72,
    0x71, 0xd2, 0xc2, 0x0f, 0x9b, 0x92, 0x8f, 0xe2, 0x27, 0x0d, 0x6f, 0xb8, 0x63, 0xd5, 0x17, 0x38,
    0xb4, 0x8e, 0xee, 0xe3, 0x14, 0xa7, 0xcc, 0x8a, 0xb9, 0x32, 0x16, 0x45, 0x48, 0xe5, 0x26, 0xae,
    0x90, 0x22, 0x43, 0x68, 0x51, 0x7a, 0xcf, 0xea, 0xbd, 0x6b, 0xb3, 0x73, 0x2b, 0xc0, 0xe9, 0xda,
    0x99, 0x83, 0x2b, 0x61, 0xca, 0x01, 0xb6, 0xde, 0x56, 0x24, 0x4a, 0x9e, 0x88, 0xd5, 0xf9, 0xb3,
    0x79, 0x73, 0xf6, 0x22, 0xa4, 0x3d, 0x14, 0xa6, 0x59, 0x9b, 0x1f, 0x65, 0x4c, 0xb4, 0x5a, 0x74,
    0xe3, 0x55, 0xa5};

// Builds the layout that Decrypt reads: the nonce, then the box. Taking spans lets the constexpr
// arrays and the vectors both be passed.
Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The bytes differ on each run, so the tests may rely only on lengths and on comparisons with what
// was generated, not on particular values.
Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (n != 0) randombytes_buf(b.data(), b.size());  // declared nonnull, even for no bytes
  return b;
}

// A region of `len` bytes over `storage`, writable up to all of it.
Region regionOf(Bytes& storage, std::size_t len) { return {storage.data(), len, storage.size()}; }

// The value is not zero, so an output that was wiped to zeros on failure also counts as touched.
constexpr std::uint8_t kFill = 0xa5;  // what an untouched output holds

// GoogleTest builds a new fixture for each test, so no two tests share a key. Tests that need a
// wrong key make their own.
class SealTest : public testing::Test {
 protected:
  Bytes key = randomBytes(kKeySize);
};

// The full text is compared, with the qualified name in angle brackets, so a change to either the
// name or the wording shows here.
TEST(SealErrorTest, SealingErrorsCarryTheirFixedMessages) {
  EXPECT_EQ(ErrInvalidKeyLength.message(),
            "<orvane::core::ErrInvalidKeyLength> key must be exactly 32 bytes");
  EXPECT_EQ(ErrBufferTooSmall.message(),
            "<orvane::core::ErrBufferTooSmall> the given buffer is too small to hold the "
            "plaintext");
  EXPECT_EQ(ErrDecryptionFailed.message(), "<orvane::core::ErrDecryptionFailed> decryption failed");
}

// Checks both directions against fixed bytes. A seal and a Decrypt that shared the same mistake
// would still agree with each other, but not with this vector.
TEST(SealKnownAnswerTest, NaClSecretBoxVector) {
  // 24 nonce bytes and 147 box bytes give 171, which is the 131-byte message plus 40 bytes of
  // overhead.
  const Bytes expected = concat(kKatNonce, kKatBox);
  // Encrypt takes no nonce and gives a different text on each call, so the known answer has to go
  // through seal.
  const SealedText sealed = seal(kKatMessage, kKatKey, kKatNonce);
  EXPECT_EQ(sealed, expected);

  Bytes out(kKatMessage.size(), kFill);
  auto [n, err] = Decrypt(expected, kKatKey, Region(out));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(n, static_cast<std::int64_t>(kKatMessage.size()));
  EXPECT_EQ(out, Bytes(kKatMessage.begin(), kKatMessage.end()));
}

// Unkeyed BLAKE2b with a 32-byte digest, as computed by an implementation of its own (Python's
// hashlib.blake2b(data, digest_size=32)). The digest length is a parameter of BLAKE2b, so a
// 64-byte digest cut to 32 bytes differs from these.
TEST(HashKnownAnswerTest, Blake2b256) {
  Bytes counting(32);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const std::string abc = "abc";
  struct Case {
    const char* name;
    Bytes input;
    Digest digest;
  };
  const Case cases[] = {
      {"empty input", {}, {0x0e, 0x57, 0x51, 0xc0, 0x26, 0xe5, 0x43, 0xb2, 0xe8, 0xab, 0x2e,
                           0xb0, 0x60, 0x99, 0xda, 0xa1, 0xd1, 0xe5, 0xdf, 0x47, 0x77, 0x8f,
                           0x77, 0x87, 0xfa, 0xab, 0x45, 0xcd, 0xf1, 0x2f, 0xe3, 0xa8}},
      {"\"abc\"", Bytes(abc.begin(), abc.end()), {0xbd, 0xdd, 0x81, 0x3c, 0x63, 0x42, 0x39, 0x72,
                                                  0x31, 0x71, 0xef, 0x3f, 0xee, 0x98, 0x57, 0x9b,
                                                  0x94, 0x96, 0x4e, 0x3b, 0xb1, 0xcb, 0x3e, 0x42,
                                                  0x72, 0x62, 0xc8, 0xc0, 0x68, 0xd5, 0x23, 0x19}},
      {"the bytes 0 to 31", counting, {0xcb, 0x2f, 0x51, 0x60, 0xfc, 0x1f, 0x7e, 0x05,
                                       0xa5, 0x5e, 0xf4, 0x9d, 0x34, 0x0b, 0x48, 0xda,
                                       0x2e, 0x5a, 0x78, 0x09, 0x9d, 0x53, 0x39, 0x33,
                                       0x51, 0xcd, 0x57, 0x9d, 0xd4, 0x25, 0x03, 0xd6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Digest out;
    // Filling first means that digest bytes Hash failed to write would not match by way of
    // leftover memory contents.
    out.fill(kFill);
    Hash(c.input, out);
    EXPECT_EQ(out, c.digest);
  }
}

// Opens our output without using Decrypt, so an error common to Encrypt and Decrypt cannot hide.
TEST_F(SealTest, SealedTextOpensWithLibsodium) {
  const Bytes plain = randomBytes(100);
  auto [sealed, err] = Encrypt(plain, key);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(sealed.size(), plain.size() + Overhead);

  Bytes out(plain.size());
  // The sealed text is 140 bytes here: the first 24 are the nonce, and the remaining 116 are the
  // tag and ciphertext that libsodium expects as one piece.
  ASSERT_EQ(crypto_secretbox_open_easy(out.data(), sealed.data() + kNonceSize,
                                       sealed.size() - kNonceSize, sealed.data(), key.data()),
            0);
  EXPECT_EQ(out, plain);
}

// The reverse direction: libsodium seals, and Decrypt must accept the nonce placed in front of the
// box. The text is 24 + 16 + 77 = 117 bytes.
TEST_F(SealTest, LibsodiumBoxOpensHere) {
  const Bytes plain = randomBytes(77);
  const Bytes nonce = randomBytes(kNonceSize);
  Bytes box(plain.size() + kTagSize);
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), nonce.data(), key.data());

  Bytes out(plain.size(), kFill);
  auto [n, err] = Decrypt(concat(nonce, box), key, Region(out));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(n, static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(out, plain);
}

TEST_F(SealTest, EmptyPlaintextSealsToOverheadAndOpensToNothing) {
  auto [sealed, err] = Encrypt({}, key);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(sealed.size(), static_cast<std::size_t>(Overhead));

  // The region has length 0 but capacity 8, so a stray write would have room to land and would
  // show in the comparison below.
  Bytes out(8, kFill);
  auto [n, openErr] = Decrypt(sealed, key, regionOf(out, 0));
  ASSERT_FALSE(openErr) << openErr.message();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out, Bytes(8, kFill));

  // An empty plaintext is still authenticated.
  sealed[30] ^= 1;
  // Byte 30 lies in the tag, which fills bytes 24 to 39. With no ciphertext, the nonce and tag are
  // the whole text.
  EXPECT_EQ(Decrypt(sealed, key, regionOf(out, 0)).err, ErrDecryptionFailed);
}

TEST_F(SealTest, TwoSealsOfOnePlaintextDifferAndBothOpen) {
  const Bytes plain = randomBytes(32);
  auto [a, errA] = Encrypt(plain, key);
  auto [b, errB] = Encrypt(plain, key);
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  // The nonces are compared on their own because differing texts alone would not show that the
  // nonce had changed.
  EXPECT_NE(Bytes(a.begin(), a.begin() + kNonceSize), Bytes(b.begin(), b.begin() + kNonceSize));
  EXPECT_NE(a, b);
  // Pointers are used because an initializer list of the texts themselves would copy both vectors.
  for (const SealedText* s : {&a, &b}) {
    Bytes out(plain.size());
    auto [n, err] = Decrypt(*s, key, Region(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(n, 32);
    EXPECT_EQ(out, plain);
  }
}

TEST_F(SealTest, EveryFlippedBitFailsAndLeavesOutputUntouched) {
  const Bytes plain = randomBytes(5);
  auto [sealed, err] = Encrypt(plain, key);
  ASSERT_FALSE(err);
  // The text is 5 + 40 = 45 bytes, so the loop runs 360 times and reaches the nonce, the tag and
  // the ciphertext.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    SealedText changed = sealed;
    // Bit 195, for example, is byte 24 with mask 1 << 3 = 8, which lies in the first byte of the
    // tag.
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Bytes out(plain.size(), kFill);
    auto [n, openErr] = Decrypt(changed, key, Region(out));
    EXPECT_EQ(openErr, ErrDecryptionFailed);
    EXPECT_EQ(n, 0);
    // This fails if Decrypt writes plaintext before it has checked the tag, even when it then
    // returns the right error.
    EXPECT_EQ(out, Bytes(plain.size(), kFill));
  }
}

TEST_F(SealTest, TextsThatDoNotAuthenticateFail) {
  const Bytes plain = randomBytes(20);
  auto [sealed, err] = Encrypt(plain, key);
  ASSERT_FALSE(err);
  SealedText cut(sealed.begin(), sealed.end() - 1);
  SealedText extended = sealed;
  extended.push_back(0);
  const Bytes otherKey = randomBytes(kKeySize);

  // The cases hold references, so the texts and keys must be named objects that outlive the loop.
  struct Case {
    const char* name;
    const SealedText& text;
    const Bytes& key;
  } cases[] = {
      {"last byte cut off", cut, key},
      {"byte appended", extended, key},
      {"other key", sealed, otherKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The longest text is 61 bytes, which claims 61 - 40 = 21 bytes of plaintext. One spare byte
    // makes room for that, so the refusal comes from authentication and not from
    // ErrBufferTooSmall.
    Bytes out(plain.size() + 1, kFill);
    auto [n, openErr] = Decrypt(c.text, c.key, Region(out));
    EXPECT_EQ(openErr, ErrDecryptionFailed);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, Bytes(plain.size() + 1, kFill));
  }
}

TEST_F(SealTest, WrongKeyLengthIsRefusedFirst) {
  const Bytes plain = randomBytes(16);
  auto [sealed, err] = Encrypt(plain, key);
  ASSERT_FALSE(err);
  // An empty key, and the lengths directly below and above the required 32.
  for (std::size_t len : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE("key length " + std::to_string(len));
    const Bytes badKey = randomBytes(len);

    auto [text, encErr] = Encrypt(plain, badKey);
    EXPECT_EQ(encErr, ErrInvalidKeyLength);
    EXPECT_TRUE(text.empty());

    // Also with an output too small for the plaintext: the key is tested first.
    Bytes small(plain.size() - 1, kFill);
    auto [n, decErr] = Decrypt(sealed, badKey, Region(small));
    EXPECT_EQ(decErr, ErrInvalidKeyLength);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(small, Bytes(plain.size() - 1, kFill));

    // Now the output is large enough, so the key length is the sole reason left to refuse.
    Bytes big(plain.size(), kFill);
    EXPECT_EQ(Decrypt(sealed, badKey, Region(big)).err, ErrInvalidKeyLength);
    EXPECT_EQ(big, Bytes(plain.size(), kFill));
  }
}

TEST_F(SealTest, OutputCapacityDecidesNotLength) {
  const Bytes plain = randomBytes(48);
  auto [sealed, err] = Encrypt(plain, key);
  ASSERT_FALSE(err);
  // L is the length of the sealed text, here 88, so n is 48.
  const std::size_t n = plain.size();  // L - 40

  struct Case {
    const char* name;
    std::size_t len, cap;
    bool fits;
  } cases[] = {
      {"capacity exactly L-40", n, n, true},         {"length 0, capacity L-40", 0, n, true},
      {"length 1, capacity L-40+9", 1, n + 9, true}, {"capacity L-41", n - 1, n - 1, false},
      {"length 0, capacity L-41", 0, n - 1, false},  {"empty region", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 16 extra bytes belong to the vector but not to the region, so an overrun lands in owned
    // memory and is caught by the comparison instead of corrupting the heap.
    Bytes storage(c.cap + 16, kFill);  // bytes past the capacity must never be written
    // With length 1 and capacity 57, Decrypt must still deliver all 48 bytes: the length does not
    // limit it.
    auto [count, decErr] = Decrypt(sealed, key, Region(storage.data(), c.len, c.cap));
    Bytes expected(storage.size(), kFill);
    if (c.fits) {
      ASSERT_FALSE(decErr) << decErr.message();
      EXPECT_EQ(count, static_cast<std::int64_t>(n));
      // Only the first 48 bytes are expected to change. Spare capacity after the plaintext must
      // keep its fill, just like the bytes beyond the region.
      std::copy(plain.begin(), plain.end(), expected.begin());
    } else {
      EXPECT_EQ(decErr, ErrBufferTooSmall);
      EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(storage, expected);
  }
}

// The lengths sit at the edges of the layout: nothing, one byte, one short of a nonce, a nonce
// without a tag, and one short of the full overhead.
TEST_F(SealTest, TextsShorterThanOverheadFail) {
  // Each text sits in an allocation of exactly its length, so a read past its end shows under
  // AddressSanitizer. An empty output passes the capacity test: L - 40 is negative.
  for (std::size_t len :
       {std::size_t{0}, std::size_t{1}, std::size_t{23}, std::size_t{24}, std::size_t{39}}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes text = randomBytes(len);
    // For 39 bytes, L - 40 is -1. Computed in an unsigned type it would wrap to a huge size, and
    // the result would be ErrBufferTooSmall instead.
    EXPECT_EQ(Decrypt(text, key, Region()).err, ErrDecryptionFailed);

    Bytes out(8, kFill);
    // The same texts with room in the output: the error must not depend on the capacity, and the
    // fill must survive.
    auto [n, err] = Decrypt(text, key, Region(out));
    EXPECT_EQ(err, ErrDecryptionFailed);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, Bytes(8, kFill));
  }
}

}  // namespace
}  // namespace orvane::core
