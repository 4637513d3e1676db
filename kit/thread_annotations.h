// Clang's thread-safety attributes, and a scoped lock they understand. Under
// clang with -Wthread-safety (scripts/check-locks runs it over every product
// file that declares or takes a lock) the compiler proves that a GUARDED_BY
// field is touched only with its lock held; under g++ the macros are empty
// and the contract is the comment beside each one. libstdc++'s locks carry
// no attributes: product code locks through kit/mutex.h, and a class that is
// its own capability (core::Session) through ScopedLock.
#pragma once

#if defined(__clang__)
#define HALVORA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define HALVORA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) HALVORA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY HALVORA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) HALVORA_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) HALVORA_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) HALVORA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HALVORA_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) HALVORA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HALVORA_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HALVORA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HALVORA_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HALVORA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HALVORA_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) HALVORA_THREAD_ATTRIBUTE(lock_returned(x))
#define EXCLUDES(...) HALVORA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS HALVORA_THREAD_ATTRIBUTE(no_thread_safety_analysis)
