// Clang's thread-safety attributes, so that the compiler checks who holds
// which lock. The clang stage of the test command builds with
// -Wthread-safety -Werror: a field marked GUARDED_BY(mu) touched without mu,
// a function marked REQUIRES(mu) called without it, or locks taken against
// the order written with ACQUIRED_AFTER fail the build there. Other
// compilers see empty macros.
//
// Only our own lock types (base/sync.h) carry the capability attribute;
// libstdc++'s std::mutex and std::lock_guard do not, so a field guarded by a
// lock must be guarded by one of ours and taken with our guards.
#pragma once

#if defined(__clang__)
#define BT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) BT_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) BT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BT_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) BT_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) BT_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a lock
// handed between threads, locks taken in a loop over many objects); each use
// says why next to it.
#define NO_THREAD_SAFETY_ANALYSIS BT_THREAD_ANNOTATION(no_thread_safety_analysis)
