// Clang thread-safety annotations; they expand to nothing on other compilers.
#pragma once

#if defined(__clang__)
// The commas of a list such as acquired_before(a, b) sit inside its own parentheses, so the whole
// attribute still arrives as the single argument `x`.
#define ORVANE_TSA(x) __attribute__((x))
#else
#define ORVANE_TSA(x)
#endif

#define ORVANE_CAPABILITY(x) ORVANE_TSA(capability(x))
// For a class that takes a capability in its constructor and gives it up in its destructor.
#define ORVANE_SCOPED_CAPABILITY ORVANE_TSA(scoped_lockable)
#define ORVANE_GUARDED_BY(x) ORVANE_TSA(guarded_by(x))
// Guards what the pointer points to, not the pointer itself.
#define ORVANE_PT_GUARDED_BY(x) ORVANE_TSA(pt_guarded_by(x))
#define ORVANE_ACQUIRED_BEFORE(...) ORVANE_TSA(acquired_before(__VA_ARGS__))
#define ORVANE_ACQUIRED_AFTER(...) ORVANE_TSA(acquired_after(__VA_ARGS__))
#define ORVANE_REQUIRES(...) ORVANE_TSA(requires_capability(__VA_ARGS__))
#define ORVANE_ACQUIRE(...) ORVANE_TSA(acquire_capability(__VA_ARGS__))
#define ORVANE_RELEASE(...) ORVANE_TSA(release_capability(__VA_ARGS__))
#define ORVANE_ACQUIRE_SHARED(...) ORVANE_TSA(acquire_shared_capability(__VA_ARGS__))
#define ORVANE_RELEASE_SHARED(...) ORVANE_TSA(release_shared_capability(__VA_ARGS__))
#define ORVANE_RELEASE_GENERIC(...) ORVANE_TSA(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means success; the capabilities follow.
#define ORVANE_TRY_ACQUIRE(...) ORVANE_TSA(try_acquire_capability(__VA_ARGS__))
#define ORVANE_EXCLUDES(...) ORVANE_TSA(locks_excluded(__VA_ARGS__))
#define ORVANE_RETURN_CAPABILITY(x) ORVANE_TSA(lock_returned(x))
#define ORVANE_NO_THREAD_SAFETY_ANALYSIS ORVANE_TSA(no_thread_safety_analysis)
