// Clang's thread-safety attributes (-Wthread-safety) as macros: a member declared GUARDED_BY(mu_) may only
// be touched with mu_ held, a function declared REQUIRES(mu_) only be called with it held, and so on. Other
// compilers see empty macros. The lock types that carry these attributes are in base/mutex.h.
#pragma once

#if defined(__clang__)
#define TARVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVIK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability" in Clang's terms); `x` names the kind in messages.
#define CAPABILITY(x) TARVIK_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability from its construction to its destruction.
#define SCOPED_CAPABILITY TARVIK_THREAD_ANNOTATION(scoped_lockable)

// Data that may only be read or written with the given lock held (written: held exclusively).
#define GUARDED_BY(x) TARVIK_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is guarded by the given lock.
#define PT_GUARDED_BY(x) TARVIK_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock ordering: this lock is taken after / before the given ones.
#define ACQUIRED_AFTER(...) TARVIK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TARVIK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller must hold the locks (exclusively / at least shared) when calling the function.
#define REQUIRES(...) TARVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARVIK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes / releases the locks (with no argument inside a lock type: the object itself).
#define ACQUIRE(...) TARVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARVIK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARVIK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARVIK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the lock when it returns `ok` (the first argument).
#define TRY_ACQUIRE(...) TARVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TARVIK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself; this catches self-deadlock).
#define EXCLUDES(...) TARVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held here (checked at run time by the lock type where it can be).
#define ASSERT_CAPABILITY(x) TARVIK_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TARVIK_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TARVIK_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say in a comment why it cannot follow the locking.
#define NO_THREAD_SAFETY_ANALYSIS TARVIK_THREAD_ANNOTATION(no_thread_safety_analysis)
