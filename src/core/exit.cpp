#include "core/exit.hpp"

#include <unistd.h>

#include <cstring>

#include "base/fatal.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "core/buffer.hpp"
#include "core/coffer.hpp"
#include "core/crypto.hpp"
#include "core/registry.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane::core {
namespace {

void warnUnwiped(const Buffer& b) {
  static constexpr char kText[] = "!WARNING: failed to wipe immutable data at address ";
  char line[sizeof kText + 24];
  std::size_t n = sizeof kText - 1;
  std::memcpy(line, kText, n);
  n += base::FormatHex(b.dataField(), line + n);
  // No line break: the outcome of the write is ignored, as for every diagnostic. Bounded like the
  // report: the warnings come before it, and a stalled standard error must not hold the end.
  (void)base::FatalWrite(std::string_view(line, n));
}

// A frozen buffer whose destroy failed is made writable for its wipe. A failure here only
// warns, and its message is never shown: it goes to scratch storage, not the heap.
bool madeWritable(const Buffer& b) {
  base::ErrorSlot scratch;
  base::ScopedErrorSlot toSlot(scratch);
  return !pagelet::Protect(b.inner(), pagelet::ProtectReadWrite);
}

// The purge takes its locks by hand, in the order of lock.hpp, and holds them all until it has
// visited every buffer; that shape is beyond the static analysis. `cause` is the failure that
// started it, if any: when the purge's own failures replace it as the report's message, a second
// line names it, so that the report still says why the process ends.
void purge(const std::string_view* cause) ORVANE_NO_THREAD_SAFETY_ANALYSIS {
  Coffer* coffer = key;  // null only when start-up fails while making the coffer
  if (coffer != nullptr) {
    coffer->lock().Lock();
    base::ErrorSlot scratch;  // a failed renewal is ignored; the wipe matters more
    base::ScopedErrorSlot toSlot(scratch);
    (void)coffer->initialise();
  }

  bufferList::Snapshot snapshot = buffers->flush();
  bool failed = false;
  for (bufferList::Entry* e = snapshot.first(); e != nullptr; e = e->next) {
    // A record listed twice is visited once, at its first entry: its lock is never taken twice.
    if (e->prevSame != nullptr) continue;
    Buffer& b = *e->buffer;
    b.lock().Lock();
    e->locked = true;
    if (coffer != nullptr && coffer->owns(&b)) continue;

    {
      base::ScopedErrorSlot toSlot(e->slot);
      e->failure = b.destroy();
    }
    if (!e->failure) continue;
    failed = true;

    if (b.Mutable() || madeWritable(b)) {
      Wipe(b.Data());
    } else {
      warnUnwiped(b);
    }
  }

  for (bufferList::Entry* e = snapshot.last(); e != nullptr; e = e->prev) {
    if (e->locked) e->buffer->lock().Unlock();
  }
  if (coffer != nullptr) coffer->lock().Unlock();
  if (!failed) return;

  // The failures' messages in snapshot order, joined by "; ", written as they are read.
  base::FatalReport report;
  int failures = 0;
  std::string_view only;
  for (const bufferList::Entry* e = snapshot.first(); e != nullptr; e = e->next) {
    if (!e->failure) continue;
    if (failures++ > 0) report.Add("; ");
    only = e->failure.message();
    report.Add(only);
  }
  // A buffer whose failed destroy started the purge fails again there, as a damaged canary does:
  // the message is then the cause itself.
  if (cause != nullptr && (failures > 1 || only != *cause)) {
    report.Add("\norvane: the failure that started the purge: ");
    report.Add(*cause);
  }
  report.End();
}

}  // namespace

void Purge() { purge(nullptr); }

// A failing thread first gives up the library locks it holds (lock.hpp says why), then claims the
// end of the process: when another thread already ends it, this one waits for that, holding no
// lock, so the other thread's purge cannot wait on it.
void Panic(std::string_view text) noexcept {
  ReleaseTaskLocks();
  base::ClaimFatalExit();
  purge(&text);
  base::Fatal(text);
}

// The message stays valid: `v` is the caller's, and the caller never resumes.
void Panic(const Error& v) noexcept { Panic(v.message()); }

}  // namespace orvane::core
