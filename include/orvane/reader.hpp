// Public handles (namespace `orvane`): secrets of unknown length read straight into guarded
// memory, and passphrases from the terminal. Top layer of the library.
//
// Nothing read passes through ordinary memory: the bytes are read into a guarded buffer large
// enough for the most that is allowed, moved from there into a guarded buffer of exactly the
// length read, and the larger one is destroyed (wiped). Making either buffer returns the
// shortages of memory.hpp (`ErrLockLimit`, `ErrAddressSpace`, `ErrSizeTooLarge`) instead of
// ending the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "orvane/buffer.hpp"
#include "orvane/export.h"
#include "orvane/memory.hpp"

namespace orvane {

// The fixed errors of the readers, compared by identity:
//
// `ErrInputTooLong`: "<orvane::ErrInputTooLong> input is longer than the maximum size"
ORVANE_API extern const FixedError& ErrInputTooLong;
// `ErrInputEmpty`: "<orvane::ErrInputEmpty> input is empty"
ORVANE_API extern const FixedError& ErrInputEmpty;
// `ErrReadTimeout`: "<orvane::ErrReadTimeout> the descriptor's receive timeout passed before the
// input was complete"
ORVANE_API extern const FixedError& ErrReadTimeout;
// `ErrDatagramTooLong`: "<orvane::ErrDatagramTooLong> datagram is longer than the room left for
// it; it was left unread"
ORVANE_API extern const FixedError& ErrDatagramTooLong;
// `ErrNoTerminal`: "<orvane::ErrNoTerminal> the process has no terminal to read a passphrase
// from"
ORVANE_API extern const FixedError& ErrNoTerminal;

// `ReadOptions` says where `NewLockedBufferFromReaderUpTo` stops.
struct ReadOptions {
  // The byte that ends the secret (consumed from the descriptor, never kept), or -1 to read to
  // the end of input.
  int delimiter = -1;
  // Drop one trailing "\n" or "\r\n" from what was read (before the delimiter, or at the end of
  // input); a delimiter of '\n' with this set reads a line of either ending.
  bool dropNewline = false;

  // A line: up to '\n', without its "\n" or "\r\n".
  static constexpr ReadOptions Line() { return {'\n', true}; }
};

// `NewLockedBufferFromReaderUpTo` reads a secret of unknown length, at most `maxSize` bytes, from
// descriptor `fd` (a pipe, standard input, a file, a socket, a terminal) and returns a writable
// handle of exactly the length read. It stops at the end of input or at `options.delimiter`, and
// never consumes a byte past the delimiter: a file is read in blocks and its offset set back to
// just after the delimiter, a stream socket is peeked (MSG_PEEK) before it is read, anything
// else is read a byte at a time. A datagram socket gives one datagram: its length is learned
// before it is read, and one that does not fit is left unread.
//
// Each wait for input is bounded by the descriptor's own receive timeout (SO_RCVTIMEO), also on a
// non-blocking socket; a non-blocking descriptor without one is waited on (poll). Reads that a
// signal interrupts are made again. It returns null and:
//   - `ErrNullBuffer` for a `maxSize` below 1, reading nothing;
//   - `ErrInputTooLong` when the input goes on past `maxSize` bytes (the bytes read up to there
//     are consumed; a datagram that is too long is left unread);
//   - `ErrInputEmpty` when nothing is left once the delimiter and newline are dropped;
//   - `ErrReadTimeout` when the descriptor's receive timeout passes first;
//   - "<orvane> datagram of N bytes goes on past the delimiter" (left unread);
//   - the read failures of `NewLockedBufferFromReader` (buffer.hpp);
//   - `ErrLockLimit`, `ErrAddressSpace`, `ErrSizeTooLarge` when a buffer cannot be made.
// On each of these whatever was read is wiped before the call returns. The larger buffer is
// `maxSize` bytes and two more when `dropNewline` is set, plus one.
//
//   auto [token, err] = orvane::NewLockedBufferFromReaderUpTo(fd, 4096,
//                                                             orvane::ReadOptions::Line());
//   if (err == orvane::ErrInputTooLong) ...
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> NewLockedBufferFromReaderUpTo(
    int fd, std::int64_t maxSize, ReadOptions options = {});

// `PassphraseSource` says what `ReadPassphrase` does without a terminal.
enum class PassphraseSource {
  kTerminal,         // the controlling terminal only: `ErrNoTerminal` without one
  kTerminalOrStdin,  // the controlling terminal, else a line of standard input
};

// `ReadPassphrase` writes `prompt` to the controlling terminal (/dev/tty), turns its echo off
// (canonical mode stays, so the terminal does the line editing), reads one line of at most
// `maxSize` bytes with `NewLockedBufferFromReaderUpTo` and `ReadOptions::Line()`, writes a line
// feed for the one the user typed, and restores the terminal as it was. The handle holds the
// passphrase without its line ending. Errors are those of `NewLockedBufferFromReaderUpTo`
// (an input that is too long is discarded from the terminal up to the end of its line), and
// `ErrNoTerminal` when /dev/tty cannot be opened and `source` is `kTerminal`. With
// `kTerminalOrStdin` and no terminal, standard input is read instead (its echo turned off too
// when it is a terminal; the prompt is written only to a terminal).
//
// Signals: while it waits, SIGINT, SIGTERM and SIGTSTP whose disposition is the default are
// taken over for the call: the terminal is restored and the signal then does what it would have
// done (ends the process; stops it, and on SIGCONT echo goes off again and the prompt is written
// once more). A signal that is ignored stays ignored. A signal with the caller's own handler is
// left to it: that handler runs with echo still off, and a handler that ends the process leaves
// the terminal that way (restore it there with tcsetattr, or block the signal around the call).
// One passphrase is read at a time: concurrent calls wait for each other.
//
//   auto [pass, err] = orvane::ReadPassphrase("Passphrase: ", 1024);
//   if (err) return fail(err.message());
//   derive(pass->Bytes());  pass->Destroy();
[[nodiscard]] ORVANE_API Result<std::shared_ptr<LockedBuffer>> ReadPassphrase(
    std::string_view prompt, std::int64_t maxSize,
    PassphraseSource source = PassphraseSource::kTerminal);

}  // namespace orvane
