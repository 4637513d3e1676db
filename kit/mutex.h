// The locks of product code: a mutex, a reader-writer mutex, their scoped
// locks and a condition variable, thin wrappers over the standard ones that
// carry clang's thread-safety attributes (kit/thread_annotations.h), so that
// clang -Wthread-safety proves a GUARDED_BY field is touched only with its
// lock held. Every method is inline and forwards to the standard type: the
// wrappers cost nothing at run time.
//
//   kit::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   kit::CondVar changed_;
//
//   void Add() {
//     kit::MutexLock lk(mu_);
//     ++count_;
//     changed_.SignalAll();
//   }
//   void AwaitPositive() {
//     kit::MutexLock lk(mu_);
//     while (count_ == 0) changed_.Wait(mu_);
//   }
//
// A wait with a predicate is written as the loop above: the analysis then
// sees the predicate read under the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "kit/thread_annotations.h"

namespace kit {

// std::mutex as a capability. Not recursive; Lock blocks.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock (a callback run by
  // code that took it); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// std::shared_mutex as a capability: one writer, or many readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// A held Mutex that moves from the scope that took it into an object that
// keeps it until it ends (a query or a transaction holding its connection).
// The analysis cannot follow a lock from object to object, so it sees the
// mutex released at the hand-over (ScopedLock::Hand) and does not look
// inside this class; the owner releases it on Unlock or destruction.
class HandedLock {
 public:
  HandedLock() = default;
  HandedLock(HandedLock&& other) noexcept : mu_(other.mu_) { other.mu_ = nullptr; }
  HandedLock& operator=(HandedLock&& other) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (this != &other) {
      if (mu_ != nullptr) mu_->Unlock();
      mu_ = other.mu_;
      other.mu_ = nullptr;
    }
    return *this;
  }
  ~HandedLock() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != nullptr) mu_->Unlock();
  }
  HandedLock(const HandedLock&) = delete;
  HandedLock& operator=(const HandedLock&) = delete;

  bool Held() const { return mu_ != nullptr; }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    mu_->Unlock();
    mu_ = nullptr;
  }

 private:
  template <class M>
  friend class ScopedLock;
  explicit HandedLock(Mutex* mu) : mu_(mu) {}
  Mutex* mu_ = nullptr;
};

// Holds a lock from construction to the end of the scope: a Mutex, or a
// class that is its own capability with Lock and Unlock (core::Session).
// Unlock and Lock let a scope give the lock up for a while (a call out, a
// slow step) and take it again; the destructor releases it only when held.
template <class M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ScopedLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  // Hands the held Mutex to a HandedLock, which keeps it past this scope.
  HandedLock Hand() RELEASE() {
    held_ = false;
    return HandedLock(&mu_);
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = ScopedLock<Mutex>;

// Holds a SharedMutex exclusively for the scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for the scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::condition_variable over a Mutex. Each wait takes the Mutex, which
// the caller holds; it is released while waiting and held again on return.
// Waits may wake spuriously: callers loop on their condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False once deadline has passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool in_time = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return in_time;
  }
  // False once d has passed.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool in_time = cv_.wait_for(lk, d) == std::cv_status::no_timeout;
    lk.release();
    return in_time;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kit
