// Small synchronisation helpers used across the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace bt {

// A mutex the thread-safety analysis knows (see base/thread_annotations.h).
// The lower-case members keep it usable with the standard lock helpers; in
// our code, take it with MutexLock so that the analysis sees the lock held.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock where it cannot see
  // that (a callback documented to run under it).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

#ifdef _WIN32
// The Windows build's reader-writer lock. The mingw runtime's
// std::shared_mutex allocates its lock on first use and never frees it (the
// destructor is skipped because the pthread layer has a static initialiser),
// leaking ~0.5 KB per lock ever taken: with several per peer, re-creating
// peers on every configuration change leaked steadily and fragmented the
// heap. This one is built on std::mutex and std::condition_variable, which
// do not leak. Readers are preferred, as with glibc's default rwlock that
// the Linux build uses, so a thread may take a read lock it already holds.
class SharedMutexImpl {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> g(mu_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !writer_; });
    readers_++;
  }
  bool try_lock_shared() {
    std::lock_guard<std::mutex> g(mu_);
    if (writer_) return false;
    readers_++;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard<std::mutex> g(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  bool writer_ = false;
};
#else
using SharedMutexImpl = std::shared_mutex;
#endif

// A reader-writer lock the analysis knows. Take it with ReaderLock or
// WriterLock.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  SharedMutexImpl mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope. Unlock and
// Lock let a scope give the lock up for a while, as std::unique_lock does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->unlock();
  }
  void Unlock() RELEASE() {
    mu_->unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->lock();
    held_ = true;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
  bool held_ = true;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_->unlock();
  }
  void Unlock() RELEASE() {
    mu_->unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->lock();
    held_ = true;
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* mu_;
  bool held_ = true;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(&mu) { mu.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_->unlock_shared();
  }
  void Unlock() RELEASE() {
    mu_->unlock_shared();
    held_ = false;
  }
  void Lock() ACQUIRE_SHARED() {
    mu_->lock_shared();
    held_ = true;
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* mu_;
  bool held_ = true;
};

// A condition variable over a Mutex. Waits take the mutex, which the caller
// holds, rather than a predicate: a predicate lambda is a function of its
// own to the analysis, which would not know the lock is held in it. Write
// "while (!ready) cv.Wait(mu);".
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // Returns false when the time ran out (real time).
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_for(l, d) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  template <typename C, typename D>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<C, D> t) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(l, t) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Counts outstanding tasks; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int64_t n) {
    MutexLock g(mu_);
    count_ += n;
    if (count_ <= 0) cv_.NotifyAll();
  }
  void Done() { Add(-1); }
  void Wait() {
    MutexLock l(mu_);
    while (count_ > 0) cv_.Wait(mu_);
  }
  int64_t Count() {
    MutexLock g(mu_);
    return count_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

// A one-shot signal: fires once and stays fired.
class Event {
 public:
  void Fire() {
    MutexLock g(mu_);
    fired_ = true;
    cv_.NotifyAll();
  }
  bool Fired() {
    MutexLock g(mu_);
    return fired_;
  }
  void Wait() {
    MutexLock l(mu_);
    while (!fired_) cv_.Wait(mu_);
  }
  // Returns whether the event fired within the timeout (real time).
  template <typename Dur>
  bool WaitFor(Dur d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    MutexLock l(mu_);
    while (!fired_) {
      if (!cv_.WaitUntil(mu_, deadline)) return fired_;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

// A binary semaphore that one task takes and another releases; Reset puts it
// back to "released" for reuse.
class ReadyLock {
 public:
  void Lock() {
    MutexLock l(mu_);
    while (locked_) cv_.Wait(mu_);
    locked_ = true;
  }
  bool TryLock() {
    MutexLock g(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void Unlock() {
    MutexLock g(mu_);
    locked_ = false;
    cv_.NotifyAll();
  }
  void Reset() { Unlock(); }
  bool IsLocked() {
    MutexLock g(mu_);
    return locked_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool locked_ GUARDED_BY(mu_) = false;
};

}  // namespace bt
