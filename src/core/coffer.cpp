#include "core/coffer.hpp"

#include <cerrno>
#include <new>

#include "base/scrub.hpp"
#include "base/system.hpp"
#include "base/task.hpp"
#include "core/crypto.hpp"
#include "core/exit.hpp"
#include "pagelet/pagelet.hpp"

namespace orvane::core {
namespace {

// The rekey task: pause, rekey under the lock, and stop for good at the first failure. The rekey
// runs with asynchronous signals blocked, so that no signal frame saves its registers; the pause
// does not (the stack dump interrupts sleepers), and begins with the registers clear.
void rekeyLoop(Coffer* coffer) {
  for (;;) {
    base::ClearVectorRegisters();
    base::SleepFor(interval);  // resumes after signals
    Error err;
    {
      TaskLock hold(coffer->lock());
      base::AsyncSignalsBlocked quiet;
      err = coffer->rekey();
    }
    if (err) return;
  }
}

// A coffer with one dead half is not expired, yet its key can neither be computed nor renewed:
// every operation refuses it as it refuses an expired one, instead of touching a released half.
bool unusable(const Coffer& c) { return !c.left->Alive() || !c.right->Alive(); }

std::shared_ptr<Buffer> newPart() {
  // A positive size is never refused; every other failure has ended the process.
  auto [b, err] = NewBuffer(32);
  return b;
}

}  // namespace

Coffer* NewCoffer() {
  std::shared_ptr<Buffer> l = newPart();
  std::shared_ptr<Buffer> r = newPart();
  std::shared_ptr<Buffer> x = newPart();
  auto* coffer = new (std::nothrow) Coffer(std::move(l), std::move(r), std::move(x));
  if (coffer == nullptr) Panic(kOutOfMemory);
  coffer->Initialise();
  TaskLock hold(coffer->mu_);
  if (Error err = coffer->startRekey()) Panic(err);  // start-up: no process without its task
  return coffer;
}

Error Coffer::startRekey() {
  Coffer* coffer = this;
  Error err = base::StartTask("orvane-rekey", [coffer] { rekeyLoop(coffer); });
  rekeying_ = !err;
  return err;
}

void Coffer::renewInChild() {
  TaskLock hold(mu_);
  // The parent's rekey task does not exist here. The first view starts one, so that a child
  // that only execs, or never uses the key, starts no thread.
  rekeying_ = false;
  // The parts hold zeros here (anonymous pages are wiped on fork, secret ones were replaced) and
  // have lost their protection: no lock is inherited, nor is secret memory. Anonymous parts are
  // locked again (the dump advice is inherited), secret parts move into secret memory of the
  // child's own; then the key is drawn afresh. A failure ends the child.
  if (SecretMemoryActive()) {
    rehouse();
  } else {
    for (const Buffer* part : {left.get(), right.get(), rand.get()}) {
      if (!part->Alive()) continue;
      if (Error err = pagelet::Lock(part->inner())) Panic(err);
    }
  }
  const Error err = initialise();
  if (err && err != ErrCofferExpired) Panic(err);  // an expired coffer stays expired
}

void Coffer::Initialise() {
  TaskLock hold(mu_);
  if (Error err = initialise()) Panic(err);
}

Error Coffer::initialise() {
  if (destroyed() || unusable(*this)) return ErrCofferExpired;
  if (Error err = ScrambleKey(left->Data())) return err;
  if (Error err = ScrambleKey(right->Data())) return err;

  Digest digest;
  Hash(right->Data(), digest);
  Region l = left->Data();
  for (std::size_t i = 0; i < digest.size(); ++i) l[i] ^= digest[i];
  base::ClearVectorRegisters();  // the loop may run in vector registers: the key is in them
  Wipe(digest);
  return {};
}

Result<std::shared_ptr<Buffer>> Coffer::View() {
  TaskLock hold(mu_);
  // A fork child's first view starts its rekey task. A child that cannot start a thread yet
  // (at its thread limit) goes on as a process whose rekey failed: the key stays valid, only
  // unchanging, and the next view tries again.
  if (!rekeying_) (void)startRekey();
  return view();
}

Result<std::shared_ptr<Buffer>> Coffer::view() {
  if (destroyed() || unusable(*this)) return {nullptr, ErrCofferExpired};
  auto [v, err] = NewBuffer(32);
  (void)err;  // a positive size is never refused

  Digest digest;
  Hash(right->Data(), digest);
  Region out = v->Data();
  Region l = left->Data();
  for (std::size_t i = 0; i < digest.size(); ++i) out[i] = digest[i] ^ l[i];
  base::ClearVectorRegisters();
  Wipe(digest);
  return {std::move(v), {}};
}

Error Coffer::rekey() {
  if (destroyed() || unusable(*this) || !rand->Alive()) return ErrCofferExpired;
  if (Error err = ScrambleKey(rand->Data())) return err;

  Digest hashRightCurrent;
  Digest hashRightNew;
  Hash(right->Data(), hashRightCurrent);
  Region r = right->Data();
  Region x = rand->Data();
  for (std::size_t i = 0; i < r.size(); ++i) r[i] ^= x[i];
  base::ClearVectorRegisters();
  Hash(right->Data(), hashRightNew);
  Region l = left->Data();
  for (std::size_t i = 0; i < l.size(); ++i) l[i] ^= hashRightCurrent[i] ^ hashRightNew[i];
  base::ClearVectorRegisters();
  Wipe(hashRightCurrent);
  Wipe(hashRightNew);
  return {};
}

void Coffer::rehouse() {
  for (std::shared_ptr<Buffer>* part : {&left, &right, &rand}) {
    if (!(*part)->Alive()) continue;  // a destroyed coffer stays destroyed
    std::shared_ptr<Buffer> fresh = newPart();
    Copy(fresh->Data(), (*part)->Data());
    base::ClearVectorRegisters();  // the copy went through them
    Wipe((*part)->Data());
    (*part)->Destroy();
    *part = std::move(fresh);
  }
}

Error UseSecretMemory() {
  Coffer* coffer = key;
  TaskLock hold(coffer->lock());
  if (SecretMemoryActive()) return {};
  if (const int err = pagelet::ProbeSecretMemory()) {
    // Out of descriptors, the kernel's call is there all the same: a later try may succeed.
    if (err == EMFILE || err == ENFILE) return ErrSecretMemoryNoDescriptor;
    return ErrSecretMemoryUnavailable;
  }
  activateSecretMemory();
  coffer->rehouse();
  return {};
}

bool Coffer::destroyed() const { return !left->Alive() && !right->Alive(); }

}  // namespace orvane::core
