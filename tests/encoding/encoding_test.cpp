// Hex and base64 between locked buffers.
#include "orvane/encoding.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/registry.hpp"
#include "handles/release.hpp"
#include "orvane/buffer.hpp"
#include "support/wait.hpp"

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the text into a new locked buffer of exactly its size, with no terminating null, since a
// codec reads every byte of its source. The caller destroys the buffer: the tests below compare
// registry counts, and a buffer left alive would still be counted.
std::shared_ptr<LockedBuffer> locked(std::string_view text) {
  auto [h, err] = NewLockedBuffer(static_cast<std::int64_t>(text.size()));
  EXPECT_FALSE(err);
  std::memcpy(h->MutableBytes().data(), text.data(), text.size());
  return h;
}

// The view is built from pointer and length, so zero bytes in random data do not cut the source
// short.
std::shared_ptr<LockedBuffer> locked(const Bytes& b) {
  return locked(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string textOf(const LockedBuffer& h) { return std::string(h.String()); }

using Decode = Result<std::shared_ptr<LockedBuffer>> (*)(const LockedBuffer&);
using Encode = Result<std::shared_ptr<LockedBuffer>> (*)(const LockedBuffer&);

// Plain function pointers of one shape let a single loop drive every codec. Default arguments are
// not part of a function's type, so functions with extra parameters are wrapped in captureless
// lambdas, which convert to these pointers.
struct Codec {
  const char* name;
  Decode decode;
  Encode encode;
};
// The order of the rows matters: BadInputIsRefused counts hex as 0 and turns a higher index into a
// Base64Variant by taking one off, so index 2, unpadded base64, becomes the variant of value 1.
const Codec kCodecs[] = {
    {"hex", [](const LockedBuffer& t) { return HexDecode(t); }, HexEncode},
    {"base64", [](const LockedBuffer& t) { return Base64Decode(t); },
     [](const LockedBuffer& b) { return Base64Encode(b); }},
    {"base64 without padding",
     [](const LockedBuffer& t) { return Base64Decode(t, Base64Variant::kOriginalNoPadding); },
     [](const LockedBuffer& b) { return Base64Encode(b, Base64Variant::kOriginalNoPadding); }},
    {"url-safe base64",
     [](const LockedBuffer& t) { return Base64Decode(t, Base64Variant::kUrlSafe); },
     [](const LockedBuffer& b) { return Base64Encode(b, Base64Variant::kUrlSafe); }},
    {"url-safe base64 without padding",
     [](const LockedBuffer& t) { return Base64Decode(t, Base64Variant::kUrlSafeNoPadding); },
     [](const LockedBuffer& b) { return Base64Encode(b, Base64Variant::kUrlSafeNoPadding); }},
};

// Every length around the codecs' block edges, encoded and decoded again; the results are of
// their exact length, and only they are left registered.
TEST(EncodingTest, RoundTrips) {
  for (const Codec& c : kCodecs) {
    // Base64 works in groups of three bytes, so 1, 2 and 3 cover each remainder: one byte gives
    // four characters with padding and two without.
    for (std::size_t n : {1, 2, 3, 4, 5, 31, 32, 33, 4095, 4096, 4097, 100000}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " bytes");
      Bytes src(n);
      ASSERT_FALSE(core::Scramble(src));
      auto bytes = locked(src);
      // Counted once the source is registered, so the encoded text must add exactly one and the
      // decoded bytes one more. A scratch buffer left behind by a codec would break either count.
      const std::size_t before = core::buffers->size();
      auto [text, err] = c.encode(*bytes);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(core::buffers->size(), before + 1);
      EXPECT_TRUE(text->Mutable());
      auto [back, backErr] = c.decode(*text);
      ASSERT_FALSE(backErr) << backErr.message();
      EXPECT_EQ(core::buffers->size(), before + 2);
      // This has to stop the test on a mismatch, because the memcmp below reads n bytes from the
      // result.
      ASSERT_EQ(back->Size(), static_cast<std::int64_t>(n));
      EXPECT_EQ(0, std::memcmp(back->Bytes().data(), src.data(), n));
      EXPECT_TRUE(bytes->Alive()) << "the source is the caller's";
      for (auto* h : {&bytes, &text, &back}) (*h)->Destroy();
    }
  }
}

TEST(EncodingTest, KnownAnswers) {
  // The last two bytes are picked to tell the alphabets apart: ff fe splits into the six-bit
  // values 63, 63 and 56, giving "//4" in the original alphabet and "__4" in the url-safe one.
  // Eight bytes leave a remainder of two, hence one padding character.
  const std::string_view in = "orvane\xff\xfe";
  auto b = locked(in);
  struct Case {
    Encode encode;
    std::string_view text;
  };
  const Case cases[] = {
      {HexEncode, "6f7276616e65fffe"},
      {[](const LockedBuffer& x) { return Base64Encode(x); }, "b3J2YW5l//4="},
      {[](const LockedBuffer& x) { return Base64Encode(x, Base64Variant::kOriginalNoPadding); },
       "b3J2YW5l//4"},
      {[](const LockedBuffer& x) { return Base64Encode(x, Base64Variant::kUrlSafe); },
       "b3J2YW5l__4="},
      {[](const LockedBuffer& x) { return Base64Encode(x, Base64Variant::kUrlSafeNoPadding); },
       "b3J2YW5l__4"},
  };
  for (const Case& c : cases) {
    auto [t, err] = c.encode(*b);
    ASSERT_FALSE(err);
    EXPECT_EQ(textOf(*t), c.text);
    t->Destroy();
  }
  // Upper-case digits, and separators skipped when asked.
  for (auto [text, ignore] : {std::pair<std::string_view, std::string_view>{"6F7276616E65FFFE", ""},
                              {"6f:72:76:61:6e:65:ff:fe", ":"},
                              {"6f72 7661 6e65\nfffe\n", " \n"}}) {
    // All three spellings hold the same sixteen digits, and their separators fall only between
    // whole pairs.
    auto t = locked(text);
    auto [d, err] = HexDecode(*t, ignore);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(d->String(), in) << text;
    d->Destroy();
    t->Destroy();
  }
  // A line break also follows the padding, so ignored characters must be accepted after the end of
  // the data too.
  auto wrapped = locked("b3J2\r\nYW5l\r\n//4=\r\n");
  auto [d, err] = Base64Decode(*wrapped, Base64Variant::kOriginal, "\r\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(d->String(), in);
  d->Destroy();
  wrapped->Destroy();
  b->Destroy();
}

// Bad input: the fixed error, no buffer handed out, nothing left registered.
TEST(EncodingTest, BadInputIsRefused) {
  struct Case {
    const char* name;
    std::string_view text;
    int codec;  // index into kCodecs
    std::string_view ignore;
    const Error* want;
  };
  const Error& hex = ErrInvalidHex;
  const Error& b64 = ErrInvalidBase64;
  const Error& empty = ErrEmptyEncoding;
  // Buffers that earlier tests dropped are destroyed by now, so that the count below is exact.
  ASSERT_TRUE(test::Eventually([] {
    // An empty queue is not enough: a thread may still be working on a buffer it has already
    // taken, so every thread must be idle as well.
    const ReleasePool::Stats s = releasePool().stats();
    return s.queued == 0 && s.threads == s.idle;
  }));
  // Ignored separators may stand between pairs but not inside one, so "0:011" fails even with ":"
  // ignored. A lone "b" carries six bits, too few for a byte. Text made only of ignored characters
  // is well formed but empty, and so gets its own error.
  const Case cases[] = {
      {"odd number of digits", "abc", 0, "", &hex},
      {"one digit", "a", 0, "", &hex},
      {"a letter past f", "0g", 0, "", &hex},
      {"a bad character at the end", "00112233445566778899aabbccddeeffZ", 0, "", &hex},
      {"a bad character in the middle", "0011223344556677x8899aabbccddeeff", 0, "", &hex},
      {"a separator not asked for", "00:11", 0, "", &hex},
      {"a separator inside a pair", "0:011", 0, ":", &hex},
      {"a trailing newline not asked for", "0011\n", 0, "", &hex},
      {"nothing but separators", "::::", 0, ":", &empty},
      {"a character outside the alphabet", "b3J2*W5l", 1, "", &b64},
      {"padding missing", "b3J2YW5l//4", 1, "", &b64},
      {"padding where none is wanted", "b3J2YW5l//4=", 2, "", &b64},
      {"padding in the middle", "b3==YW5l", 1, "", &b64},
      {"url-safe characters in the original alphabet", "b3J2YW5l__4=", 1, "", &b64},
      {"original characters in the url-safe alphabet", "b3J2YW5l//4=", 3, "", &b64},
      {"cut short", "b", 2, "", &b64},
      {"a newline not asked for", "b3J2\nYW5l", 1, "", &b64},
      {"nothing but separators", "\n\n", 1, "\n", &empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = locked(c.text);
    const std::size_t before = core::buffers->size();
    // The decoders are called directly because the pointers in kCodecs have no parameter for
    // ignored characters.
    Result<std::shared_ptr<LockedBuffer>> r =
        c.codec == 0 ? HexDecode(*t, c.ignore)
                     : Base64Decode(*t, static_cast<Base64Variant>(c.codec - 1), c.ignore);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.err, *c.want) << r.err.message();
    EXPECT_EQ(core::buffers->size(), before);
    t->Destroy();
  }
  EXPECT_EQ(ErrInvalidHex.message(), "<orvane::ErrInvalidHex> the text is not hexadecimal");
  EXPECT_EQ(ErrInvalidBase64.message(),
            "<orvane::ErrInvalidBase64> the text is not base64 of the chosen variant");
  EXPECT_EQ(ErrEmptyEncoding.message(), "<orvane::ErrEmptyEncoding> the text decodes to no bytes");
}

TEST(EncodingTest, DestroyedSourceIsRefused) {
  // "00" is valid hex, so HexDecode can fail here only because the buffer is destroyed. As padded
  // base64 it would be refused anyway, so the expected error also shows that expiry is reported
  // ahead of bad text.
  auto t = locked("00");
  t->Destroy();
  EXPECT_EQ(HexDecode(*t).err, core::ErrBufferExpired);
  EXPECT_EQ(HexEncode(*t).err, core::ErrBufferExpired);
  EXPECT_EQ(Base64Decode(*t).err, core::ErrBufferExpired);
  EXPECT_EQ(Base64Encode(*t).err, core::ErrBufferExpired);
}

// A frozen source is read, not written: it codes as a writable one does.
TEST(EncodingTest, FrozenSource) {
  auto t = locked("6f72");
  ASSERT_FALSE(t->Freeze());
  auto [d, err] = HexDecode(*t);
  ASSERT_FALSE(err);
  EXPECT_EQ(d->String(), "or");
  d->Destroy();
  t->Destroy();
}

}  // namespace
}  // namespace orvane
