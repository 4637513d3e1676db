// Clang's thread-safety attributes, and a scoped lock they understand. Under
// clang with -Wthread-safety (the fuzz build checks the files that use them)
// the compiler proves that a GUARDED_BY field is touched only with its lock
// held; under g++ the macros are empty and the contract is the comment beside
// each one. libstdc++'s std::lock_guard carries no attributes: code that the
// analysis checks takes its locks through kit::ScopedLock.
#pragma once

#if defined(__clang__)
#define HALVORA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define HALVORA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) HALVORA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY HALVORA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) HALVORA_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) HALVORA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) HALVORA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HALVORA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) HALVORA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS HALVORA_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kit {

// std::lock_guard for a CAPABILITY type: holds m from construction to the
// end of the scope.
template <class M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ScopedLock() RELEASE() { m_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& m_;
};

}  // namespace kit
