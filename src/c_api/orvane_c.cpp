// The C interface (orvane/orvane.h), written over the public C++ handles alone.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "c_api/c_handles.hpp"
#include "orvane/buffer.hpp"
#include "orvane/bytes.hpp"
#include "orvane/enclave.hpp"
#include "orvane/memory.hpp"
#include "orvane/orvane.h"
#include "orvane/reader.hpp"
#include "orvane/secret_memory.hpp"

namespace {

// The last failure's message on this thread: static storage, so that reporting a failure
// allocates nothing and a thread's exit frees nothing. Longer messages are cut.
constexpr std::size_t kMessageCapacity = 256;
// Zeroed when a thread starts, so it reads as an empty string until that thread's first failure.
// `fail` is its only writer.
thread_local char lastMessage[kMessageCapacity];

constexpr std::string_view kOutOfMemory = "<orvane> out of memory";

// Returns `status` unchanged, so that a caller can record the message and return in one statement.
// A text of 255 bytes is kept whole; one of 256 or more keeps its first 255, which leaves room for
// the terminating zero that the copied view need not have.
int fail(int status, std::string_view message) noexcept {
  const std::size_t n = message.size() < kMessageCapacity ? message.size() : kMessageCapacity - 1;
  std::memcpy(lastMessage, message.data(), n);
  lastMessage[n] = '\0';
  return status;
}

// A NULL where `function` needs its argument `name`.
int nullArgument(const char* function, const char* name) noexcept {
  // Formatted in a local array and then copied by `fail`; snprintf cuts a text that is too long
  // and still terminates it.
  char text[kMessageCapacity];
  std::snprintf(text, sizeof text, "<orvane> %s: argument `%s` is null", function, name);
  return fail(ORVANE_ERR_INVALID_ARGUMENT, text);
}

// The status of an error a public C++ call handed back; its message is the thread's last.
int statusOf(const orvane::Error& err) noexcept {
  // Success leaves `lastMessage` alone, so the text of an earlier failure stays there. The status,
  // not the message, tells whether a call failed.
  if (!err) return ORVANE_OK;
  // Stays in force for an error that matches none of the values below; its message is then all
  // that tells the cause. A new public error value needs a branch here and a text in
  // `orvane_status_message`.
  int status = ORVANE_ERR_OTHER;
  if (err == orvane::ErrNullBuffer) {
    status = ORVANE_ERR_NULL_BUFFER;
  } else if (err == orvane::ErrBufferExpired) {
    status = ORVANE_ERR_BUFFER_EXPIRED;
  } else if (err == orvane::ErrDecryptionFailed) {
    status = ORVANE_ERR_DECRYPTION_FAILED;
  } else if (err == orvane::ErrSecretMemoryUnavailable) {
    status = ORVANE_ERR_SECRET_MEMORY_UNAVAILABLE;
  } else if (err == orvane::ErrSecretMemoryNoDescriptor) {
    status = ORVANE_ERR_SECRET_MEMORY_NO_DESCRIPTOR;
  } else if (err == orvane::ErrLockLimit) {
    status = ORVANE_ERR_LOCK_LIMIT;
  } else if (err == orvane::ErrAddressSpace) {
    status = ORVANE_ERR_ADDRESS_SPACE;
  } else if (err == orvane::ErrSizeTooLarge) {
    status = ORVANE_ERR_SIZE_TOO_LARGE;
  } else if (err == orvane::ErrInputTooLong) {
    status = ORVANE_ERR_INPUT_TOO_LONG;
  } else if (err == orvane::ErrInputEmpty) {
    status = ORVANE_ERR_INPUT_EMPTY;
  } else if (err == orvane::ErrReadTimeout) {
    status = ORVANE_ERR_READ_TIMEOUT;
  } else if (err == orvane::ErrDatagramTooLong) {
    status = ORVANE_ERR_DATAGRAM_TOO_LONG;
  } else if (err == orvane::ErrNoTerminal) {
    status = ORVANE_ERR_NO_TERMINAL;
  }
  return fail(status, err.message());
}

// Runs one operation so that no exception leaves it. The public C++ calls throw nothing (what
// they cannot hand back ends the process); the one failure of this layer's own is the handle's
// allocation, which every operation makes before the call it wraps, so that nothing has happened
// yet when it fails (no secret sealed and wiped with its enclave lost, no buffer made).
template <class F>
int guarded(F&& operation) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the process
  // instead of becoming a status.
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    // Reporting this needs no memory: the text is a constant and `fail` copies it into static
    // storage.
    return fail(ORVANE_ERR_OTHER, kOutOfMemory);
  } catch (...) {
    return fail(ORVANE_ERR_OTHER, "<orvane> unexpected exception");
  }
}

// The three constructors of a locked buffer share their shape: check, allocate, make.
template <class Make>
int newBuffer(const char* function, orvane_buffer** out, Make&& make) noexcept {
  // `out` is checked before it is written through. It is then set to null at once, so that each
  // later failure leaves the caller with a null handle and not with an old pointer.
  if (out == nullptr) return nullArgument(function, "out");
  *out = nullptr;
  return guarded([&] {
    auto handle = std::make_unique<orvane_buffer>();
    auto [buf, err] = make();
    // On this return the unique_ptr frees the still empty handle, and `*out` stays null.
    if (err) return statusOf(err);
    handle->handle = std::move(buf);
    *out = handle.release();
    // The cast gives this return the same type as `statusOf`'s; a lambda's deduced return type
    // must be the same at each return.
    return static_cast<int>(ORVANE_OK);
  });
}

}  // namespace

extern "C" {

// Returns string literals, so the result stays valid for the whole run, may be shared between
// threads and must not be freed. The thread's last message is neither read nor changed.
const char* orvane_status_message(int status) {
  // The fixed values' texts are the C++ values' messages, byte for byte (the tests compare them).
  switch (status) {
    case ORVANE_OK:
      return "<orvane> no error";
    case ORVANE_ERR_NULL_BUFFER:
      return "<orvane::core::ErrNullBuffer> buffer size must be greater than zero";
    case ORVANE_ERR_BUFFER_EXPIRED:
      return "<orvane::core::ErrBufferExpired> buffer has been purged from memory and can no "
             "longer be used";
    case ORVANE_ERR_DECRYPTION_FAILED:
      return "<orvane::core::ErrDecryptionFailed> decryption failed";
    case ORVANE_ERR_SECRET_MEMORY_UNAVAILABLE:
      return "<orvane::core::ErrSecretMemoryUnavailable> the kernel provides no secret memory to "
             "this process";
    case ORVANE_ERR_INVALID_ARGUMENT:
      return "<orvane> invalid argument";
    case ORVANE_ERR_OTHER:
      return "<orvane> error: orvane_error_message has its message";
    case ORVANE_PROCESS_ENDS:
      return "<orvane> the process ends";
    case ORVANE_ERR_SECRET_MEMORY_NO_DESCRIPTOR:
      return "<orvane::core::ErrSecretMemoryNoDescriptor> no file descriptor is left to ask the "
             "kernel for secret memory";
    case ORVANE_ERR_LOCK_LIMIT:
      return "<orvane::ErrLockLimit> buffer could not be locked into memory: the locked-memory "
             "limit is reached";
    case ORVANE_ERR_ADDRESS_SPACE:
      return "<orvane::ErrAddressSpace> buffer could not be mapped: the process is out of memory, "
             "address space or mappings";
    case ORVANE_ERR_SIZE_TOO_LARGE:
      return "<orvane::ErrSizeTooLarge> buffer size is larger than the machine's memory";
    case ORVANE_ERR_INPUT_TOO_LONG:
      return "<orvane::ErrInputTooLong> input is longer than the maximum size";
    case ORVANE_ERR_INPUT_EMPTY:
      return "<orvane::ErrInputEmpty> input is empty";
    case ORVANE_ERR_READ_TIMEOUT:
      return "<orvane::ErrReadTimeout> the descriptor's receive timeout passed before the input "
             "was complete";
    case ORVANE_ERR_DATAGRAM_TOO_LONG:
      return "<orvane::ErrDatagramTooLong> datagram is longer than the room left for it; it was "
             "left unread";
    case ORVANE_ERR_NO_TERMINAL:
      return "<orvane::ErrNoTerminal> the process has no terminal to read a passphrase from";
    // An unlisted number gets a text too, so the result is never null and can be printed without a
    // check.
    default:
      return "<orvane> unknown status";
  }
}

// Points into the calling thread's own storage: the next failure on that thread overwrites the
// text, and the pointer must not be used after the thread ends. A caller that wants to keep the
// message copies it.
const char* orvane_error_message(void) { return lastMessage; }

int orvane_buffer_new(int64_t size, orvane_buffer** out) {
  // `size` is not checked here: what the C++ call says about it comes back through `statusOf`.
  // Capturing by reference is enough, as `newBuffer` runs the lambda before it returns.
  return newBuffer("orvane_buffer_new", out, [&] { return orvane::NewLockedBuffer(size); });
}

int orvane_buffer_new_random(int64_t size, orvane_buffer** out) {
  return newBuffer("orvane_buffer_new_random", out,
                   [&] { return orvane::NewLockedBufferFromRandom(size); });
}

int orvane_buffer_new_from_reader(int fd, int64_t size, orvane_buffer** out) {
  return newBuffer("orvane_buffer_new_from_reader", out,
                   [&] { return orvane::NewLockedBufferFromReader(fd, size); });
}

int orvane_buffer_try_new(int64_t size, orvane_buffer** out) {
  return newBuffer("orvane_buffer_try_new", out, [&] { return orvane::TryNewLockedBuffer(size); });
}

int orvane_buffer_try_new_random(int64_t size, orvane_buffer** out) {
  return newBuffer("orvane_buffer_try_new_random", out,
                   [&] { return orvane::TryNewLockedBufferFromRandom(size); });
}

int orvane_buffer_try_new_from_reader(int fd, int64_t size, orvane_buffer** out) {
  return newBuffer("orvane_buffer_try_new_from_reader", out,
                   [&] { return orvane::TryNewLockedBufferFromReader(fd, size); });
}

int orvane_buffer_new_from_reader_up_to(int fd, int64_t max_size, int delimiter, int drop_newline,
                                        orvane_buffer** out) {
  return newBuffer("orvane_buffer_new_from_reader_up_to", out, [&] {
    // Any negative delimiter becomes -1; otherwise only the low byte counts, so 10 and 266 both
    // mean byte 10. A byte above 127 must be passed as an unsigned value: 0xe9 held in a signed
    // char arrives as -23 and turns into -1.
    return orvane::NewLockedBufferFromReaderUpTo(
        fd, max_size, {delimiter < 0 ? -1 : delimiter & 0xff, drop_newline != 0});
  });
}

int orvane_passphrase_read(const char* prompt, int64_t max_size, int use_stdin,
                           orvane_buffer** out) {
  // `newBuffer` knows nothing of the prompt, so it is checked here, and `*out` is cleared by hand
  // to keep the rule that a failure leaves it null. With both pointers null, the prompt is the one
  // reported.
  if (prompt == nullptr) {
    if (out != nullptr) *out = nullptr;
    return nullArgument("orvane_passphrase_read", "prompt");
  }
  return newBuffer("orvane_passphrase_read", out, [&] {
    // Any nonzero `use_stdin` admits standard input; zero restricts the read to the terminal.
    return orvane::ReadPassphrase(prompt, max_size,
                                  use_stdin != 0 ? orvane::PassphraseSource::kTerminalOrStdin
                                                 : orvane::PassphraseSource::kTerminal);
  });
}

int orvane_usage_get(orvane_usage* usage) {
  if (usage == nullptr) return nullArgument("orvane_usage_get", "usage");
  // The three values are stored by position, so their order must match the order of the members of
  // `orvane_usage`.
  const orvane::MemoryUsage u = orvane::Usage();
  *usage = {u.buffers, u.lockedBytes, u.lockLimit};
  return ORVANE_OK;
}

// Accepts null, as delete does. Only this handle's reference is dropped; when the last one goes,
// `DropNotice` leaves the destroy to a task, which may run after this returns.
// `orvane_buffer_destroy` makes the call itself, before it returns.
void orvane_buffer_free(orvane_buffer* buf) { delete buf; }

int orvane_buffer_bytes(const orvane_buffer* buf, const uint8_t** data, size_t* len) {
  // The checks come before any write, so a failed call leaves `*data` and `*len` as they were.
  if (buf == nullptr) return nullArgument("orvane_buffer_bytes", "buf");
  if (data == nullptr) return nullArgument("orvane_buffer_bytes", "data");
  if (len == nullptr) return nullArgument("orvane_buffer_bytes", "len");
  // The span owns nothing: the pointer handed out does not keep the buffer alive and must not be
  // used once it is freed or destroyed. An empty span is reported as null and 0, whatever pointer
  // it holds.
  const std::span<const std::uint8_t> bytes = buf->handle->Bytes();
  *data = bytes.empty() ? nullptr : bytes.data();
  *len = bytes.size();
  return ORVANE_OK;
}

int orvane_buffer_mutable_bytes(orvane_buffer* buf, uint8_t** data, size_t* len) {
  if (buf == nullptr) return nullArgument("orvane_buffer_mutable_bytes", "buf");
  if (data == nullptr) return nullArgument("orvane_buffer_mutable_bytes", "data");
  if (len == nullptr) return nullArgument("orvane_buffer_mutable_bytes", "len");
  // An empty span still returns ORVANE_OK, so a caller has to look at `*len` before it writes.
  const std::span<std::uint8_t> bytes = buf->handle->MutableBytes();
  *data = bytes.empty() ? nullptr : bytes.data();
  *len = bytes.size();
  return ORVANE_OK;
}

int orvane_buffer_size(const orvane_buffer* buf, int64_t* size) {
  if (buf == nullptr) return nullArgument("orvane_buffer_size", "buf");
  if (size == nullptr) return nullArgument("orvane_buffer_size", "size");
  *size = buf->handle->Size();
  return ORVANE_OK;
}

int orvane_buffer_alive(const orvane_buffer* buf, int* alive) {
  if (buf == nullptr) return nullArgument("orvane_buffer_alive", "buf");
  // The answer holds for the moment of the call: another thread that shares the buffer may destroy
  // it right after.
  if (alive == nullptr) return nullArgument("orvane_buffer_alive", "alive");
  *alive = buf->handle->Alive() ? 1 : 0;
  return ORVANE_OK;
}

int orvane_buffer_mutable(const orvane_buffer* buf, int* is_mutable) {
  if (buf == nullptr) return nullArgument("orvane_buffer_mutable", "buf");
  if (is_mutable == nullptr) return nullArgument("orvane_buffer_mutable", "is_mutable");
  *is_mutable = buf->handle->Mutable() ? 1 : 0;
  return ORVANE_OK;
}

int orvane_buffer_freeze(orvane_buffer* buf) {
  if (buf == nullptr) return nullArgument("orvane_buffer_freeze", "buf");
  // Needs no `guarded`: no C handle is allocated here, and the error is only translated.
  return statusOf(buf->handle->Freeze());
}

int orvane_buffer_destroy(orvane_buffer* buf) {
  if (buf == nullptr) return nullArgument("orvane_buffer_destroy", "buf");
  // Ends the buffer but not its C handle, which still has to go to `orvane_buffer_free`.
  buf->handle->Destroy();
  return ORVANE_OK;
}

int orvane_buffer_seal(orvane_buffer* buf, orvane_enclave** out) {
  // Checked before `buf`, so that `*out` can be cleared first and is null even when `buf` is the
  // argument at fault.
  if (out == nullptr) return nullArgument("orvane_buffer_seal", "out");
  *out = nullptr;
  if (buf == nullptr) return nullArgument("orvane_buffer_seal", "buf");
  return guarded([&] {
    auto handle = std::make_unique<orvane_enclave>();
    // The enclave gets a handle of its own. `buf` remains the caller's to free, whether sealing
    // succeeds or not.
    auto [sealed, err] = buf->handle->Seal();
    if (err) return statusOf(err);
    handle->handle = std::move(sealed);
    *out = handle.release();
    return static_cast<int>(ORVANE_OK);
  });
}

int orvane_enclave_new(uint8_t* src, size_t len, orvane_enclave** out) {
  if (out == nullptr) return nullArgument("orvane_enclave_new", "out");
  *out = nullptr;
  // A null source is accepted with length 0 only, where no byte would be read.
  if (src == nullptr && len > 0) return nullArgument("orvane_enclave_new", "src");
  // Here ORVANE_OK comes with a null `*out`. `orvane_enclave_free` accepts that null, while
  // `orvane_enclave_open` and `orvane_enclave_size` report it as a null argument.
  if (len == 0) return ORVANE_OK;  // nothing to seal, as `NewEnclave` of an empty source
  return guarded([&] {
    auto handle = std::make_unique<orvane_enclave>();
    // This call hands back an enclave without an error beside it, so there is no `statusOf` step
    // as in `orvane_buffer_seal`.
    handle->handle = orvane::NewEnclave(orvane::Plaintext(src, len));
    *out = handle.release();
    return static_cast<int>(ORVANE_OK);
  });
}

int orvane_enclave_open(const orvane_enclave* enclave, orvane_buffer** out) {
  if (out == nullptr) return nullArgument("orvane_enclave_open", "out");
  *out = nullptr;
  if (enclave == nullptr) return nullArgument("orvane_enclave_open", "enclave");
  return guarded([&] {
    auto handle = std::make_unique<orvane_buffer>();
    // The opened buffer is separate from the enclave and is freed on its own. An enclave that
    // fails to decrypt gives ORVANE_ERR_DECRYPTION_FAILED and no buffer.
    auto [plain, err] = enclave->handle->Open();
    if (err) return statusOf(err);
    handle->handle = std::move(plain);
    *out = handle.release();
    return static_cast<int>(ORVANE_OK);
  });
}

int orvane_enclave_size(const orvane_enclave* enclave, int64_t* size) {
  if (enclave == nullptr) return nullArgument("orvane_enclave_size", "enclave");
  if (size == nullptr) return nullArgument("orvane_enclave_size", "size");
  *size = enclave->handle->Size();
  return ORVANE_OK;
}

// Null does nothing, so the result of sealing an empty source can be passed here unchecked.
void orvane_enclave_free(orvane_enclave* enclave) { delete enclave; }

int orvane_secret_memory_use(void) { return statusOf(orvane::UseSecretMemory()); }

int orvane_secret_memory_active(int* active) {
  if (active == nullptr) return nullArgument("orvane_secret_memory_active", "active");
  *active = orvane::SecretMemoryActive() ? 1 : 0;
  return ORVANE_OK;
}

int orvane_bytes_equal(const uint8_t* x, size_t xlen, const uint8_t* y, size_t ylen, int* equal) {
  // The verdict goes to `*equal` as 1 or 0. The status only says whether the comparison ran, so
  // ORVANE_OK does not mean that the bytes match.
  if (equal == nullptr) return nullArgument("orvane_bytes_equal", "equal");
  // Null with length 0 stands for an empty sequence; null with a length is refused before a span
  // is built over it.
  if (x == nullptr && xlen > 0) return nullArgument("orvane_bytes_equal", "x");
  if (y == nullptr && ylen > 0) return nullArgument("orvane_bytes_equal", "y");
  *equal = orvane::Equal({x, xlen}, {y, ylen}) ? 1 : 0;
  return ORVANE_OK;
}

int orvane_bytes_wipe(void* p, size_t len) {
  // Wiping nothing is a success, so an empty pair from `orvane_buffer_mutable_bytes` (null and 0)
  // passes this check.
  if (p == nullptr && len > 0) return nullArgument("orvane_bytes_wipe", "p");
  orvane::Wipe(p, len);
  return ORVANE_OK;
}

}  // extern "C"
