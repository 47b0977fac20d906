// Stack capture for the all-thread dump (platform layer of the stress program): the calling
// thread unwinds itself; every other thread is asked by a real-time signal whose handler unwinds
// into a pre-mapped slot. Nothing here symbolises or formats.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace orvane::runtime::stack_dump {

// `kMaxFrames` is the number of frames kept per thread; deeper stacks are marked truncated.
inline constexpr int kMaxFrames = 64;

// `Stack` holds the program counters of one thread, innermost first. `exact[i]` says that
// `pcs[i]` is the interrupted instruction itself rather than a return address (so it is
// symbolised as it stands, not one byte back).
struct Stack {
  int count = 0;
  bool truncated = false;
  std::array<std::uintptr_t, kMaxFrames> pcs{};
  std::array<bool, kMaxFrames> exact{};
};

// `Outcome` is what became of one thread's request.
enum class Outcome {
  kTaken,     // `stack` holds its frames
  kExited,    // it was gone (or a zombie) before it answered
  kNoAnswer,  // it did not answer before its deadline; the request was withdrawn
  kNotSent,   // the signal could not be queued (`error` holds the errno)
  kNoSlot,    // every slot was still being written by a late handler
};

// `Target` is one thread to capture and, after `Capture`, its result.
struct Target {
  pid_t tid = 0;
  Outcome outcome = Outcome::kNotSent;
  int error = 0;
  Stack stack;
};

// `CaptureHere` unwinds the calling thread into `out`, leaving out the `skip` innermost frames
// (1 leaves out `CaptureHere` itself, so the caller comes first).
[[gnu::noinline]] void CaptureHere(Stack& out, int skip);

// `PrepareSignal` returns the real-time signal whose handler answers capture requests,
// installing the handler on first use. Before every dump it checks that the handler is still
// ours and, when another part of the process has taken the signal, moves to the next free one
// below `SIGRTMAX`. Returns 0 when no real-time signal is free. A request still pending when the
// signal was taken (its thread blocked it, or a sanitizer held it back) reaches the new handler.
// The caller serialises dumps.
int PrepareSignal();

// `AwaitHandlersDone` waits, at most `limit`, until no thread is inside the handler (answering a
// previous dump, or late for a withdrawn request), so that the next reading of /proc finds each
// thread as it was before it was disturbed.
void AwaitHandlersDone(std::chrono::milliseconds limit);

// `Capture` signals each target with `sig` and waits, per target, until it answers, exits or
// reaches `deadline` (probing with `tgkill(pid, tid, 0)` every few milliseconds). Fills
// `outcome`, `error` and `stack` of each target. Never waits much longer than `deadline` per batch
// of targets. The caller serialises dumps.
void Capture(std::span<Target> targets, int sig, std::chrono::milliseconds deadline);

}  // namespace orvane::runtime::stack_dump
