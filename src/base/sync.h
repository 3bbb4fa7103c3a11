// Small synchronisation helpers used across the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace bt {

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
