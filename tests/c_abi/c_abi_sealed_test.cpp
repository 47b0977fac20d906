// The C interface's scoped use, codecs and sealed streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvane/orvane.h"

namespace {

// Passes data through the C interface by handle: text is written into a new buffer through its
// mutable view, goes through a codec or a stream, and is read back through the read-only view.
// Destroying and freeing are separate steps: a destroyed buffer's handle still answers queries
// until it is freed. Failing calls are checked for their status and, in several places, for having
// set the out-handle to null.
orvane_buffer* bufferOf(const std::string& text) {
  orvane_buffer* b = nullptr;
  // The text must not be empty: a buffer of size 0 is refused and gives no handle.
  EXPECT_EQ(orvane_buffer_new(static_cast<int64_t>(text.size()), &b), ORVANE_OK);
  uint8_t* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(orvane_buffer_mutable_bytes(b, &data, &len), ORVANE_OK);
  std::memcpy(data, text.data(), len);
  return b;
}

std::string textOf(const orvane_buffer* b) {
  const uint8_t* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(orvane_buffer_bytes(b, &data, &len), ORVANE_OK);
  // Built from pointer and length, so zero bytes in the stream data do not cut it short.
  return std::string(reinterpret_cast<const char*>(data), len);
}

TEST(CAbiSealedTest, WithHandsBackTheUsesStatus) {
  uint8_t secret[4] = {1, 2, 3, 4};
  orvane_enclave* e = nullptr;
  ASSERT_EQ(orvane_enclave_new(secret, sizeof secret, &e), ORVANE_OK);
  // Captures nothing, so it converts to a C function pointer; the result travels through the
  // context argument.
  const auto use = [](void* context, const uint8_t* data, size_t len) {
    *static_cast<std::string*>(context) = std::string(data, data + len);
    return 42;
  };
  std::string seen;
  EXPECT_EQ(orvane_enclave_with(e, use, &seen), 42);
  // Compared with a literal because sealing wiped the `secret` array.
  EXPECT_EQ(seen, std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(orvane_enclave_with(e, nullptr, nullptr), ORVANE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orvane_enclave_with(nullptr, use, &seen), ORVANE_ERR_INVALID_ARGUMENT);
  orvane_enclave_free(e);
}

TEST(CAbiSealedTest, Codecs) {
  orvane_buffer* text = bufferOf("6f:72");
  orvane_buffer* bytes = nullptr;
  // The colon is skipped as an ignored character, leaving 6f and 72, which are 'o' and 'r'.
  ASSERT_EQ(orvane_hex_decode(text, ":", &bytes), ORVANE_OK);
  EXPECT_EQ(textOf(bytes), "or");
  orvane_buffer* b64 = nullptr;
  ASSERT_EQ(orvane_base64_encode(bytes, ORVANE_BASE64_URLSAFE_NO_PADDING, &b64), ORVANE_OK);
  // Two bytes are 16 bits, so three characters: 27, 55 and 8, or b, 3, I. The padded form would
  // add one '='.
  EXPECT_EQ(textOf(b64), "b3I");
  orvane_buffer* back = nullptr;
  ASSERT_EQ(orvane_base64_decode(b64, ORVANE_BASE64_URLSAFE_NO_PADDING, nullptr, &back), ORVANE_OK);
  EXPECT_EQ(textOf(back), "or");
  orvane_buffer* hex = nullptr;
  ASSERT_EQ(orvane_hex_encode(back, &hex), ORVANE_OK);
  EXPECT_EQ(textOf(hex), "6f72");

  // A non-null start value, so that the null below must come from the failing call.
  orvane_buffer* out = reinterpret_cast<orvane_buffer*>(1);
  // The same text as above, but with no ignored characters the colon is an error.
  EXPECT_EQ(orvane_hex_decode(text, nullptr, &out), ORVANE_ERR_INVALID_HEX);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(orvane_error_message(), "<orvane::ErrInvalidHex> the text is not hexadecimal");
  EXPECT_EQ(orvane_base64_decode(text, ORVANE_BASE64_ORIGINAL, nullptr, &out),
            ORVANE_ERR_INVALID_BASE64);
  // The text is valid base64 here; the variant number is what gets refused.
  EXPECT_EQ(orvane_base64_decode(b64, 9, nullptr, &out), ORVANE_ERR_INVALID_ARGUMENT);
  // Only ignored characters, so nothing is left to decode, which has a status of its own.
  orvane_buffer* colons = bufferOf("::");
  EXPECT_EQ(orvane_hex_decode(colons, ":", &out), ORVANE_ERR_EMPTY_ENCODING);
  for (orvane_buffer* b : {text, bytes, b64, back, hex, colons}) {
    ASSERT_EQ(orvane_buffer_destroy(b), ORVANE_OK);
    orvane_buffer_free(b);
  }
}

TEST(CAbiSealedTest, Streams) {
  std::string src(200000, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0 but byte 256 is 1, so a read
  // from the wrong place is likely to show.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7 + i / 251);
  orvane_buffer* b = bufferOf(src);
  orvane_stream* s = nullptr;
  // A chunk size of 0 selects the default, checked below as ORVANE_STREAM_CHUNK.
  ASSERT_EQ(orvane_stream_new(b, 0, &s), ORVANE_OK);
  int alive = 1;
  ASSERT_EQ(orvane_buffer_alive(b, &alive), ORVANE_OK);
  EXPECT_EQ(alive, 0) << "the source is destroyed once sealed";
  orvane_buffer_free(b);
  int64_t size = 0, chunk = 0;
  ASSERT_EQ(orvane_stream_size(s, &size), ORVANE_OK);
  ASSERT_EQ(orvane_stream_chunk_size(s, &chunk), ORVANE_OK);
  EXPECT_EQ(size, 200000);
  EXPECT_EQ(chunk, ORVANE_STREAM_CHUNK);
  orvane_buffer* part = nullptr;
  ASSERT_EQ(orvane_stream_read(s, 65000, 1000, &part), ORVANE_OK);
  EXPECT_EQ(textOf(part), src.substr(65000, 1000));
  orvane_buffer_destroy(part);
  orvane_buffer_free(part);
  // Byte 199999 is the last, so two bytes run one past the end. The read is refused whole, not
  // shortened to one byte.
  EXPECT_EQ(orvane_stream_read(s, 199999, 2, &part), ORVANE_ERR_INVALID_RANGE);
  EXPECT_EQ(part, nullptr);
  orvane_stream_free(s);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  // Three bytes against a limit of 2. `s` still holds the stream freed above, so the call has to
  // overwrite it with null.
  EXPECT_EQ(orvane_stream_new_from_reader(fds[0], 2, 0, &s), ORVANE_ERR_STREAM_TOO_LONG);
  EXPECT_EQ(s, nullptr);
  close(fds[0]);
  ASSERT_EQ(pipe(fds), 0);
  // Closed with nothing written, so the reader meets the end of input at once instead of blocking.
  close(fds[1]);
  EXPECT_EQ(orvane_stream_new_from_reader(fds[0], 2, 0, &s), ORVANE_ERR_STREAM_EMPTY);
  close(fds[0]);
  EXPECT_EQ(orvane_stream_new_from_reader(-1, 2, 0, &s), ORVANE_ERR_OTHER);
  EXPECT_EQ(orvane_stream_new_from_reader(0, 2, -1, &s), ORVANE_ERR_INVALID_CHUNK_SIZE);
  EXPECT_STREQ(orvane_status_message(ORVANE_ERR_INVALID_CHUNK_SIZE),
               "<orvane::ErrInvalidChunkSize> chunk size must be between 1 and 16777216 bytes");
}

}  // namespace
