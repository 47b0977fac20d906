// Guarded memory core: the key coffer, which holds the process's one sealing key split in two.
//
// The 32-byte key is never stored whole: key[i] = left[i] XOR BLAKE2b-256(right)[i]. A rekey task
// mixes fresh random bytes into both halves every `interval` without changing the key; only
// `initialise` (at creation and at every purge) draws a new key. The key is handed out as a
// view: a fresh 32-byte guarded buffer that the caller destroys as soon as it has used it.
#pragma once

#include <chrono>
#include <memory>

#include "core/buffer.hpp"
#include "core/lock.hpp"

namespace orvane::core {

// "<orvane::core::ErrCofferExpired> attempted usage of destroyed key object"
extern FixedError ErrCofferExpired;

// `interval` is the rekey task's pause before each rekey.
inline constexpr std::chrono::nanoseconds interval{500'000'000};

class Coffer;

// `UseSecretMemory` switches the process to secret memory for good: every buffer made from then
// on, key views included, takes its inner pages from memfd_secret(2), and the coffer's three parts
// move, under the coffer's lock, into new secret-memory buffers (the old ones are destroyed), so
// that the key is unreadable from outside the process at rest. Returns
// `ErrSecretMemoryUnavailable` and changes nothing when the kernel gives no secret memory, and
// `ErrSecretMemoryNoDescriptor`, changing nothing, when the process or the system has no file
// descriptor left for the kernel's probe (EMFILE, ENFILE); a second call succeeds without doing
// anything. A failure to make or destroy a buffer ends the process.
[[nodiscard]] Error UseSecretMemory();

// `NewCoffer` makes a coffer of three registered 32-byte buffers, draws its key and starts its
// rekey task. The coffer is never destroyed: its task uses it for the life of the process.
// Every failure ends the process through `Panic`.
Coffer* NewCoffer();

class Coffer {
 public:
  Coffer(const Coffer&) = delete;
  Coffer& operator=(const Coffer&) = delete;

  // `Initialise` draws a new key under the coffer's lock; a failure ends the process.
  void Initialise() ORVANE_EXCLUDES(mu_);

  // `initialise` draws a new key for a caller that holds the lock. Returns `ErrCofferExpired`
  // (nothing changed) or the random source's error.
  [[nodiscard]] Error initialise() ORVANE_REQUIRES(mu_);

  // `View` returns a new registered 32-byte buffer holding the key, which the caller must
  // `Destroy`, or no buffer and `ErrCofferExpired`. Takes the coffer's lock; views are made one
  // at a time. A failure to make the buffer ends the process. In a fork child, the first view
  // starts the child's rekey task; when no thread can be started, the view is made all the same
  // and the next one tries again.
  [[nodiscard]] Result<std::shared_ptr<Buffer>> View() ORVANE_EXCLUDES(mu_);
  [[nodiscard]] Result<std::shared_ptr<Buffer>> view() ORVANE_REQUIRES(mu_);

  // `rekey` changes both halves by a fresh random value, keeping the key. Returns
  // `ErrCofferExpired` or the random source's error, leaving both halves as they were.
  [[nodiscard]] Error rekey() ORVANE_REQUIRES(mu_);

  // `destroyed` is true when both halves are dead.
  [[nodiscard]] bool destroyed() const ORVANE_REQUIRES(mu_);

  // The coffer's lock: outermost of the library's locks (lock.hpp).
  Mutex& lock() ORVANE_RETURN_CAPABILITY(mu_) { return mu_; }

  // `owns` is true for the coffer's own three buffers.
  bool owns(const Buffer* b) const {
    return b == left.get() || b == right.get() || b == rand.get();
  }

  // `renewInChild` is the fork child's handler for the coffer: its parts locked again (anonymous
  // memory) or secret parts of the child's own (secret mode), a fresh key (so that what the
  // parent sealed gives `ErrDecryptionFailed` here), and a rekey task started by the first
  // `View`. Failures (a refused lock among them) end the child through `Panic`.
  void renewInChild() ORVANE_EXCLUDES(mu_);

  // `rehouse` moves the contents of each live part into a new buffer of the memory that new
  // buffers now get, destroys the old part and puts the new one in its place. The key is kept.
  void rehouse() ORVANE_REQUIRES(mu_);

  // The three parts, set by `NewCoffer` and replaced only by `rehouse`. They and their contents
  // are read and written under the coffer's lock (tests read them while nothing replaces them).
  std::shared_ptr<Buffer> left;
  std::shared_ptr<Buffer> right;
  std::shared_ptr<Buffer> rand;

 private:
  friend Coffer* NewCoffer();
  Coffer(std::shared_ptr<Buffer> l, std::shared_ptr<Buffer> r, std::shared_ptr<Buffer> x)
      : left(std::move(l)), right(std::move(r)), rand(std::move(x)) {}

  // `startRekey` starts this process's rekey task, or returns the error of the failed start.
  [[nodiscard]] Error startRekey() ORVANE_REQUIRES(mu_);

  Mutex mu_ ORVANE_ACQUIRED_BEFORE(Buffer::mu_);  // outermost (lock.hpp)
  bool rekeying_ ORVANE_GUARDED_BY(mu_) = false;  // this process has a rekey task
};

// `key` is the process's coffer, made at start-up and never destroyed. It is null only while
// start-up is making it.
extern Coffer* key;

}  // namespace orvane::core
