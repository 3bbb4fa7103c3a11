// Small synchronisation helpers used across the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace bt {

#ifdef _WIN32
// A reader-writer lock for the Windows build. The mingw runtime's
// std::shared_mutex allocates its lock on first use and never frees it (the
// destructor is skipped because the pthread layer has a static initialiser),
// leaking ~0.5 KB per lock ever taken: with several per peer, re-creating
// peers on every configuration change leaked steadily and fragmented the
// heap. This one is built on std::mutex and std::condition_variable, which
// do not leak. Readers are preferred, as with glibc's default rwlock that
// the Linux build uses, so a thread may take a read lock it already holds.
class SharedMutex {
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
using SharedMutex = std::shared_mutex;
#endif

// Counts outstanding tasks; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int64_t n) {
    std::lock_guard<std::mutex> g(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ <= 0; });
  }
  int64_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// A one-shot signal: fires once and stays fired.
class Event {
 public:
  void Fire() {
    std::lock_guard<std::mutex> g(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Fired() {
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return fired_; });
  }
  // Returns whether the event fired within the timeout (real time).
  template <typename Dur>
  bool WaitFor(Dur d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A binary semaphore that one task takes and another releases; Reset puts it
// back to "released" for reuse.
class ReadyLock {
 public:
  void Lock() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !locked_; });
    locked_ = true;
  }
  bool TryLock() {
    std::lock_guard<std::mutex> g(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void Unlock() {
    std::lock_guard<std::mutex> g(mu_);
    locked_ = false;
    cv_.notify_all();
  }
  void Reset() { Unlock(); }
  bool IsLocked() {
    std::lock_guard<std::mutex> g(mu_);
    return locked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
};

}  // namespace bt
