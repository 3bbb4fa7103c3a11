// A bounded multi-producer multi-consumer queue over a fixed ring. Put waits
// for room, TryPut fails at once when full, Take waits for an item and
// reports false once the queue is closed and drained. The ring is allocated
// once, so queue operations never allocate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace bt {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : ring_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return ring_.size(); }
  // Current number of items; lock-free, may be momentarily stale.
  size_t Len() const { return len_.load(std::memory_order_relaxed); }

  // Waits for room. Returns false (and drops nothing) when the queue is closed.
  bool Put(T v) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return closed_ || count_ < ring_.size(); });
    if (closed_) return false;
    PushLocked(std::move(v));
    l.unlock();
    not_empty_.notify_one();
    return true;
  }

  bool TryPut(T v) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_ || count_ >= ring_.size()) return false;
    PushLocked(std::move(v));
    l.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; false once closed and empty.
  bool Take(T& out) {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return closed_ || count_ > 0; });
    if (count_ == 0) return false;
    PopLocked(out);
    l.unlock();
    not_full_.notify_one();
    return true;
  }

  bool TryTake(T& out) {
    std::unique_lock<std::mutex> l(mu_);
    if (count_ == 0) return false;
    PopLocked(out);
    l.unlock();
    not_full_.notify_one();
    return true;
  }

  // No more puts; takers drain what is left and then see the end.
  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  void PushLocked(T v) {
    ring_[(head_ + count_) % ring_.size()] = std::move(v);
    count_++;
    len_.store(count_, std::memory_order_relaxed);
  }
  void PopLocked(T& out) {
    out = std::move(ring_[head_]);
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    count_--;
    len_.store(count_, std::memory_order_relaxed);
  }

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<T> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::atomic<size_t> len_{0};
  bool closed_ = false;
};

}  // namespace bt
