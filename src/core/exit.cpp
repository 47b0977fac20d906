#include "orvane/core/exit.hpp"

#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "orvane/base/fatal.hpp"
#include "orvane/core/buffer.hpp"
#include "orvane/core/coffer.hpp"
#include "orvane/core/crypto.hpp"
#include "orvane/pagelet/pagelet.hpp"

namespace orvane::core {
namespace {

void warnUnwiped(const Buffer& b) {
  static constexpr char kText[] = "!WARNING: failed to wipe immutable data at address ";
  char line[sizeof kText + 24];
  std::size_t n = sizeof kText - 1;
  std::memcpy(line, kText, n);
  n += base::FormatHex(b.dataField(), line + n);
  // No line break: the outcome of the write is ignored, as for every diagnostic.
  (void)!::write(STDERR_FILENO, line, n);
}

}  // namespace

// The purge takes its locks by hand, in the order of lock.hpp, and holds them all until it has
// visited every buffer; that shape is beyond the static analysis.
void Purge() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  Coffer* coffer = key;  // null only when start-up fails while making the coffer
  if (coffer != nullptr) {
    coffer->lock().Lock();
    (void)coffer->initialise();  // a failed renewal is ignored; the wipe matters more
  }

  std::vector<std::shared_ptr<Buffer>> snapshot = buffers->flush();
  Error opErr;
  std::vector<Buffer*> locked;
  locked.reserve(snapshot.size());
  std::unordered_set<const Buffer*> seen(snapshot.size());
  for (const std::shared_ptr<Buffer>& b : snapshot) {
    // A record listed twice is visited once: its lock is never taken a second time.
    if (!seen.insert(b.get()).second) continue;
    b->lock().Lock();
    locked.push_back(b.get());
    if (coffer != nullptr && coffer->owns(b.get())) continue;

    Error err = b->destroy();
    if (!err) continue;
    opErr =
        opErr ? Error::New(std::string(opErr.message()) + "; " + std::string(err.message())) : err;

    if (b->Mutable()) {
      Wipe(b->Data());
    } else if (pagelet::Protect(b->inner(), pagelet::ProtectReadWrite)) {
      warnUnwiped(*b);
    } else {
      Wipe(b->Data());
    }
  }

  for (auto it = locked.rbegin(); it != locked.rend(); ++it) (*it)->lock().Unlock();
  if (coffer != nullptr) coffer->lock().Unlock();

  if (opErr) base::Fatal(opErr.message());
}

// A failing thread first gives up the library locks it holds (lock.hpp says why), then claims the
// end of the process: when another thread already ends it, this one waits for that, holding no
// lock, so the other thread's purge cannot wait on it.
void Panic(std::string_view text) noexcept {
  ReleaseTaskLocks();
  base::ClaimFatalExit();
  Purge();
  base::Fatal(text);
}

// The message stays valid: `v` is the caller's, and the caller never resumes.
void Panic(const Error& v) noexcept { Panic(v.message()); }

}  // namespace orvane::core
