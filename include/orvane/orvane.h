/* The C interface to the library: the same guarded buffers and enclaves as the C++ headers, for C
 * and for every language that calls C (Python's ctypes, Rust, Go). Top layer of the library, over
 * the public C++ handles.
 *
 * Conventions. Every operation returns an `int` status: `ORVANE_OK` (0) or one of the
 * `ORVANE_ERR_...` codes below, and gives its results through out-parameters, which it writes
 * only on success (an out-handle is also set to NULL on failure, when its pointer is not NULL).
 * Bytes cross as a pointer and a length (`size_t`); sizes of guarded buffers and enclaves are
 * `int64_t`, as in the C++ interface. No C++ type and no exception crosses this interface. A NULL
 * pointer where a handle or an out-parameter is expected gives `ORVANE_ERR_INVALID_ARGUMENT`;
 * any other invalid pointer (a freed handle, memory too short for its length) is the caller's
 * fault, as in the C library.
 *
 * Handles. `orvane_buffer` and `orvane_enclave` are opaque: made by the calls below, released by
 * the caller with their `_free`. Every call but `_free` may be made on one handle from several
 * threads at once; `_free` must be the last call on a handle.
 *
 * What ends the process. As in C++, a failure the library cannot hand back (mapping, locking,
 * protection, the random source, a damaged canary, a key coffer that is gone) purges every secret
 * and ends the process with status 2 and the failure's message on standard error: the call does
 * not return. `ORVANE_PROCESS_ENDS` names that outcome in the descriptions; no call returns it.
 *
 * Linking the library changes the process before `main`: see orvane/buffer.hpp (one background
 * thread, three guarded pages for the key, core dumps switched off for good). A C program links
 * the library's C++ runtime too: the installed orvane.pc and the CMake target orvane::orvane
 * carry it. */
#ifndef ORVANE_ORVANE_H
#define ORVANE_ORVANE_H

#include <stddef.h>
#include <stdint.h>

#include "orvane/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* `orvane_status` is every value an operation returns. Values are fixed for good: new codes are
 * added with the next free number. Each fixed error value of the C++ interface has its code. */
typedef enum orvane_status {
  ORVANE_OK = 0,
  /* `ErrNullBuffer`: a buffer size below 1. */
  ORVANE_ERR_NULL_BUFFER = 1,
  /* `ErrBufferExpired`: the buffer has been destroyed. */
  ORVANE_ERR_BUFFER_EXPIRED = 2,
  /* `ErrDecryptionFailed`: the sealed text does not authenticate (changed, or sealed before a
   * purge); the process goes on. */
  ORVANE_ERR_DECRYPTION_FAILED = 3,
  /* `ErrSecretMemoryUnavailable`: the kernel gives this process no secret memory. */
  ORVANE_ERR_SECRET_MEMORY_UNAVAILABLE = 4,
  /* A NULL handle or out-parameter, or NULL bytes with a length above 0. */
  ORVANE_ERR_INVALID_ARGUMENT = 5,
  /* Any other failure the library hands back (a read that failed or ended early, an allocation
   * of a handle that failed): `orvane_error_message` has its message. */
  ORVANE_ERR_OTHER = 6,
  /* The process ends: never returned (see the banner). */
  ORVANE_PROCESS_ENDS = 7,
  /* `ErrSecretMemoryNoDescriptor`: no file descriptor is left for secret memory; nothing changed,
   * and a later call may succeed. */
  ORVANE_ERR_SECRET_MEMORY_NO_DESCRIPTOR = 8,
  /* `ErrLockLimit`: a fresh buffer could not be locked into RAM, the locked-memory limit is
   * reached (the non-fatal calls: `orvane_buffer_try_...`, the readers, the passphrase). */
  ORVANE_ERR_LOCK_LIMIT = 9,
  /* `ErrAddressSpace`: a fresh buffer could not be mapped (memory, address space, mappings). */
  ORVANE_ERR_ADDRESS_SPACE = 10,
  /* `ErrSizeTooLarge`: a size larger than the machine's memory. */
  ORVANE_ERR_SIZE_TOO_LARGE = 11,
  /* `ErrInputTooLong`: the input goes on past the maximum size. */
  ORVANE_ERR_INPUT_TOO_LONG = 12,
  /* `ErrInputEmpty`: nothing is left once the delimiter and the line ending are dropped. */
  ORVANE_ERR_INPUT_EMPTY = 13,
  /* `ErrReadTimeout`: the descriptor's receive timeout (SO_RCVTIMEO) passed first. */
  ORVANE_ERR_READ_TIMEOUT = 14,
  /* `ErrDatagramTooLong`: a datagram longer than the room left; it was left unread. */
  ORVANE_ERR_DATAGRAM_TOO_LONG = 15,
  /* `ErrNoTerminal`: no terminal to read a passphrase from. */
  ORVANE_ERR_NO_TERMINAL = 16
} orvane_status;

/* `orvane_status_message` returns a static, NUL-terminated text for `status`; for the fixed
 * error values it is the C++ value's message ("<orvane::core::ErrDecryptionFailed> decryption
 * failed"). An unknown status gives "<orvane> unknown status". Never NULL. */
ORVANE_API const char* orvane_status_message(int status);

/* `orvane_error_message` returns the message of the last call on the calling thread that failed,
 * NUL-terminated, in storage of that thread that the next failing call on it overwrites: for
 * `ORVANE_ERR_OTHER` the failure's own text ("<orvane> input ended after 12 of 32 bytes"), for
 * `ORVANE_ERR_INVALID_ARGUMENT` which argument was wrong, otherwise the status's message. A
 * successful call leaves it as it was; before any failure it is empty. Never NULL. */
ORVANE_API const char* orvane_error_message(void);

/* Locked buffers. */

/* `orvane_buffer` stands for one guarded buffer: its bytes live in a mapping of their own, locked
 * into RAM, out of core dumps, between two guard pages. */
typedef struct orvane_buffer orvane_buffer;

/* `orvane_buffer_new` makes a writable buffer of `size` zero bytes in `*out`. A size below 1
 * gives `ORVANE_ERR_NULL_BUFFER`. Failing to map or lock it (a size too large among them) ends
 * the process. */
ORVANE_API int orvane_buffer_new(int64_t size, orvane_buffer** out);

/* `orvane_buffer_new_random` is `orvane_buffer_new`, filled from the kernel's random source. */
ORVANE_API int orvane_buffer_new_random(int64_t size, orvane_buffer** out);

/* `orvane_buffer_new_from_reader` makes a writable buffer of `size` bytes read from descriptor
 * `fd` straight into guarded memory, retrying short and interrupted reads and waiting on a
 * non-blocking descriptor. A size below 1 gives `ORVANE_ERR_NULL_BUFFER`; input that ends early
 * or a failed read gives `ORVANE_ERR_OTHER` ("<orvane> input ended after N of SIZE bytes",
 * "<pagelet> could not read from descriptor FD [Err: TEXT]"), the partly filled buffer wiped and
 * destroyed. The descriptor stays open. */
ORVANE_API int orvane_buffer_new_from_reader(int fd, int64_t size, orvane_buffer** out);

/* `orvane_buffer_try_new`, `orvane_buffer_try_new_random` and `orvane_buffer_try_new_from_reader`
 * are the three calls above with the shortages returned instead of ending the process:
 * `ORVANE_ERR_LOCK_LIMIT`, `ORVANE_ERR_ADDRESS_SPACE` or `ORVANE_ERR_SIZE_TOO_LARGE`, with nothing
 * mapped and nothing read. */
ORVANE_API int orvane_buffer_try_new(int64_t size, orvane_buffer** out);
ORVANE_API int orvane_buffer_try_new_random(int64_t size, orvane_buffer** out);
ORVANE_API int orvane_buffer_try_new_from_reader(int fd, int64_t size, orvane_buffer** out);

/* `orvane_buffer_new_from_reader_up_to` reads a secret of unknown length, at most `max_size`
 * bytes, from descriptor `fd` into a writable buffer of exactly the length read, stopping at the
 * end of input or at the byte `delimiter` (-1: none; consumed, not kept, and nothing past it is
 * consumed), without one trailing "\n" or "\r\n" when `drop_newline` is not 0. Gives
 * `ORVANE_ERR_INPUT_TOO_LONG`, `ORVANE_ERR_INPUT_EMPTY`, `ORVANE_ERR_READ_TIMEOUT`, the shortages
 * of the `try` calls, `ORVANE_ERR_NULL_BUFFER` for a `max_size` below 1, or `ORVANE_ERR_OTHER` for
 * a failed read; what was read is wiped. (C++: `NewLockedBufferFromReaderUpTo`.) */
ORVANE_API int orvane_buffer_new_from_reader_up_to(int fd, int64_t max_size, int delimiter,
                                                   int drop_newline, orvane_buffer** out);

/* `orvane_passphrase_read` writes `prompt` (NUL-terminated) to the controlling terminal, reads one
 * line of at most `max_size` bytes with echo off and restores the terminal, also when SIGINT,
 * SIGTERM or SIGTSTP arrive (C++: `ReadPassphrase`, which says how). Without a terminal it gives
 * `ORVANE_ERR_NO_TERMINAL`, or reads a line of standard input when `use_stdin` is not 0. Other
 * failures as `orvane_buffer_new_from_reader_up_to`. */
ORVANE_API int orvane_passphrase_read(const char* prompt, int64_t max_size, int use_stdin,
                                      orvane_buffer** out);

/* `orvane_usage` is what `orvane_usage_get` reports: the live buffers (the key's three among
 * them, dropped ones not yet released too), the bytes they lock, and the locked-memory limit in
 * bytes, -1 when none applies (unlimited, or CAP_IPC_LOCK). */
typedef struct orvane_usage {
  int64_t buffers;
  int64_t locked_bytes;
  int64_t lock_limit;
} orvane_usage;

/* `orvane_usage_get` fills `*usage` as of one moment. */
ORVANE_API int orvane_usage_get(orvane_usage* usage);

/* `orvane_buffer_free` releases the handle. A buffer not yet destroyed is handed to one of the
 * library's release threads, which destroys it soon after; until then it stays mapped and locked,
 * so a flood of frees without `orvane_buffer_destroy` costs locked memory like as many live
 * buffers. Destroy first to release it at once, on the calling thread. NULL does nothing. Views
 * of the buffer are not to be used after the free. */
ORVANE_API void orvane_buffer_free(orvane_buffer* buf);

/* `orvane_buffer_bytes` gives the buffer's bytes in place, read-only through this view: `*data`
 * and `*len` (NULL and 0 once destroyed). Valid while the buffer is alive. */
ORVANE_API int orvane_buffer_bytes(const orvane_buffer* buf, const uint8_t** data, size_t* len);

/* `orvane_buffer_mutable_bytes` gives the same memory, writable through the view. Writing it
 * faults (SIGSEGV) once the buffer is frozen: buffers from `orvane_enclave_open` are frozen from
 * the start, the others from `orvane_buffer_freeze` on. NULL and 0 once destroyed. */
ORVANE_API int orvane_buffer_mutable_bytes(orvane_buffer* buf, uint8_t** data, size_t* len);

/* `orvane_buffer_size` gives the length of the bytes in `*size`: 0 once destroyed. */
ORVANE_API int orvane_buffer_size(const orvane_buffer* buf, int64_t* size);

/* `orvane_buffer_alive` sets `*alive` to 1 until the buffer is destroyed, then to 0. */
ORVANE_API int orvane_buffer_alive(const orvane_buffer* buf, int* alive);

/* `orvane_buffer_mutable` sets `*is_mutable` to 1 while the bytes may be written, else 0. */
ORVANE_API int orvane_buffer_mutable(const orvane_buffer* buf, int* is_mutable);

/* `orvane_buffer_freeze` makes the bytes read-only for good; freezing a frozen buffer does
 * nothing. Freezing a destroyed buffer ends the process. */
ORVANE_API int orvane_buffer_freeze(orvane_buffer* buf);

/* `orvane_buffer_destroy` wipes the bytes, checks the canary and releases the mapping, on the
 * calling thread; later calls do nothing. The handle stays valid (dead) until freed. A damaged
 * canary ends the process. */
ORVANE_API int orvane_buffer_destroy(orvane_buffer* buf);

/* Enclaves. */

/* `orvane_enclave` holds a secret at rest, sealed under the process's key in ordinary memory. */
typedef struct orvane_enclave orvane_enclave;

/* `orvane_buffer_seal` seals the buffer's bytes into a new enclave in `*out` and destroys the
 * buffer, so that a secret read into guarded memory reaches an enclave without passing through
 * ordinary memory. A frozen buffer is sealed too. A destroyed one gives
 * `ORVANE_ERR_BUFFER_EXPIRED`. */
ORVANE_API int orvane_buffer_seal(orvane_buffer* buf, orvane_enclave** out);

/* `orvane_enclave_new` seals `len` bytes at `src` into a new enclave in `*out`, then wipes them
 * (they must be writable). An empty source (`len` 0) seals nothing: `ORVANE_OK` with `*out`
 * NULL, and `src` is left alone. */
ORVANE_API int orvane_enclave_new(uint8_t* src, size_t len, orvane_enclave** out);

/* `orvane_enclave_open` unseals the secret into a new read-only buffer in `*out`, which the caller
 * frees. A sealed text that does not authenticate gives `ORVANE_ERR_DECRYPTION_FAILED`. */
ORVANE_API int orvane_enclave_open(const orvane_enclave* enclave, orvane_buffer** out);

/* `orvane_enclave_size` gives the length of the sealed secret in `*size`. */
ORVANE_API int orvane_enclave_size(const orvane_enclave* enclave, int64_t* size);

/* `orvane_enclave_free` releases the enclave; buffers opened from it live on. NULL does
 * nothing. */
ORVANE_API void orvane_enclave_free(orvane_enclave* enclave);

/* Secret memory: see orvane/secret_memory.hpp and the README's security model. */

/* `orvane_secret_memory_use` switches the process, for good, to memfd_secret(2) pages for every
 * buffer made afterwards and for the key's parts. A kernel without the call gives
 * `ORVANE_ERR_SECRET_MEMORY_UNAVAILABLE`, no file descriptor left
 * `ORVANE_ERR_SECRET_MEMORY_NO_DESCRIPTOR`; nothing changes then. Again after a success: nothing.
 */
ORVANE_API int orvane_secret_memory_use(void);

/* `orvane_secret_memory_active` sets `*active` to 1 once the process has switched, else 0. */
ORVANE_API int orvane_secret_memory_active(int* active);

/* Bytes. */

/* `orvane_bytes_equal` sets `*equal` to 1 when the `xlen` bytes at `x` and the `ylen` bytes at `y`
 * have equal lengths and contents (two empty ones are equal), else 0, in time that depends on the
 * lengths alone. Use it to compare a secret in guarded memory without copying it out. NULL is
 * allowed with a length of 0. */
ORVANE_API int orvane_bytes_equal(const uint8_t* x, size_t xlen, const uint8_t* y, size_t ylen,
                                  int* equal);

/* `orvane_bytes_wipe` zeroes the `len` bytes at `p` in a way the optimiser may not drop. NULL is
 * allowed with a length of 0. */
ORVANE_API int orvane_bytes_wipe(void* p, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_ORVANE_H */
