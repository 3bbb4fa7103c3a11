// A bounded multi-producer multi-consumer queue over a fixed ring. Put waits
// for room, TryPut fails at once when full, Take waits for an item and
// reports false once the queue is closed and drained. The ring is allocated
// once, so queue operations never allocate.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "base/sync.h"

namespace bt {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity), ring_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return capacity_; }
  // Current number of items; lock-free, may be momentarily stale.
  size_t Len() const { return len_.load(std::memory_order_relaxed); }

  // Waits for room. Returns false (and drops nothing) when the queue is closed.
  bool Put(T v) {
    MutexLock l(mu_);
    while (!closed_ && count_ >= ring_.size()) not_full_.Wait(mu_);
    if (closed_) return false;
    PushLocked(std::move(v));
    l.Unlock();
    not_empty_.NotifyOne();
    return true;
  }

  bool TryPut(T v) {
    MutexLock l(mu_);
    if (closed_ || count_ >= ring_.size()) return false;
    PushLocked(std::move(v));
    l.Unlock();
    not_empty_.NotifyOne();
    return true;
  }

  // Waits for an item; false once closed and empty.
  bool Take(T& out) {
    MutexLock l(mu_);
    while (!closed_ && count_ == 0) not_empty_.Wait(mu_);
    if (count_ == 0) return false;
    PopLocked(out);
    l.Unlock();
    not_full_.NotifyOne();
    return true;
  }

  bool TryTake(T& out) {
    MutexLock l(mu_);
    if (count_ == 0) return false;
    PopLocked(out);
    l.Unlock();
    not_full_.NotifyOne();
    return true;
  }

  // No more puts; takers drain what is left and then see the end.
  void Close() {
    {
      MutexLock g(mu_);
      closed_ = true;
    }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
  }

  bool Closed() {
    MutexLock g(mu_);
    return closed_;
  }

 private:
  void PushLocked(T v) REQUIRES(mu_) {
    ring_[(head_ + count_) % ring_.size()] = std::move(v);
    count_++;
    len_.store(count_, std::memory_order_relaxed);
  }
  void PopLocked(T& out) REQUIRES(mu_) {
    out = std::move(ring_[head_]);
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    count_--;
    len_.store(count_, std::memory_order_relaxed);
  }

  Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  const size_t capacity_;
  std::vector<T> ring_ GUARDED_BY(mu_);  // allocated once, capacity_ slots
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> len_{0};
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace bt
