// The device-wide work queues (encryption, decryption, handshake) and the
// per-peer queues (staged, outbound, inbound).
//
// A device-wide queue is reference-counted by its writers: the device holds
// one reference from creation to Close, and every task that puts into it
// (handshake workers and the adapter reader and running peers for
// encryption, receive tasks for decryption and handshake) holds one while it
// runs. The queue closes itself, inline in the Done that drops the count to
// zero, and its workers then drain what is left and end.
//
// A per-peer outbound/inbound queue is consumed only by the peer's
// sequential task (see peer.h). Besides put it offers TakeReady, which hands
// out the head only once its ready lock can be taken without waiting, so the
// task never blocks an executor thread on a worker. Stop closes it once the
// task has ended and drains it, so that a container a producer queues after
// the task's last run cannot stay behind holding its peer; Start opens it
// again. Destroying the queue drains it into the device's pools.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/queue.h"
#include "base/sync.h"
#include "device/pools.h"

namespace bt::device {

// Tells a reading thread (the adapter reader, a receive task) whether its
// traffic is light, so that it does the work of a read itself instead of
// handing it to the workers: a hand-off costs a thread wake-up, tens of
// microseconds on a busy machine, which only pays while reads come fast
// enough for the workers to run in parallel. Reads at least kLightGap apart
// count as light; a thread that works inline and finds the next packet
// already waiting sees its own work time, below the gap, and hands off again.
// The gap (below some 5000 reads a second) keeps bulk transfers on the
// workers: with 50 us the first packets of each TCP burst went inline and
// single-stream throughput dropped measurably; 200 us and 1 ms did not.
class LightTraffic {
 public:
  static constexpr std::chrono::microseconds kLightGap{200};

  // Call once per read that returned packets.
  bool Light() {
    const auto now = std::chrono::steady_clock::now();
    const bool light = now - last_ >= kLightGap;
    last_ = now;
    return light;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};

// The writer count of a device-wide queue; closes `q` when it reaches zero.
template <typename Q>
class QueueWriters {
 public:
  explicit QueueWriters(Q& q) : q_(q) {}
  void Add(int64_t n) {
    if (count_.fetch_add(n, std::memory_order_acq_rel) + n == 0) q_.Close();
  }
  void Done() { Add(-1); }
  int64_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  Q& q_;
  std::atomic<int64_t> count_{0};
};

// A device-wide work queue with its writer count; it starts with one
// writer, the device's own reference.
template <typename T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : queue_(capacity) { writers_.Add(1); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  bool Put(T v) { return queue_.Put(std::move(v)); }
  bool TryPut(T v) { return queue_.TryPut(std::move(v)); }
  bool Take(T& out) { return queue_.Take(out); }
  bool TryTake(T& out) { return queue_.TryTake(out); }
  size_t Len() const { return queue_.Len(); }
  bool Closed() { return queue_.Closed(); }

  // A task that puts into the queue adds itself before it starts and is
  // done when it ends; the last one out closes the queue.
  void AddWriters(int64_t n) { writers_.Add(n); }
  void WriterDone() { writers_.Done(); }
  int64_t Writers() const { return writers_.Count(); }

 private:
  BoundedQueue<T> queue_;
  QueueWriters<BoundedQueue<T>> writers_{queue_};
};

using OutboundQueue = WorkQueue<QueueOutboundElementsContainer*>;
using InboundQueue = WorkQueue<QueueInboundElementsContainer*>;
using HandshakeQueue = WorkQueue<QueueHandshakeElement>;

// The device's three work queues: sealing, opening, handshakes.
class WorkQueues {
 public:
  WorkQueues() = default;
  WorkQueues(const WorkQueues&) = delete;
  WorkQueues& operator=(const WorkQueues&) = delete;

  OutboundQueue& Encryption() { return encryption_; }
  InboundQueue& Decryption() { return decryption_; }
  HandshakeQueue& Handshake() { return handshake_; }

 private:
  OutboundQueue encryption_{QueueOutboundSize};
  InboundQueue decryption_{QueueInboundSize};
  HandshakeQueue handshake_{QueueHandshakeSize};
};

// An ordered per-peer queue of container references; null means stop.
template <typename C>
class SequentialQueue {
 public:
  enum class TakeResult {
    kEmpty,     // nothing queued
    kNotReady,  // the head is still held by its worker
    kTaken,     // `out` holds the head (null, or a container now locked)
  };

  // The ring starts empty and doubles as it fills, up to the capacity: most
  // configured peers of a big device never carry traffic, and two 1024-slot
  // rings each would dominate their memory; the one null a stop queues would
  // otherwise cost every peer both rings (a gigabyte to stop 65,536 peers).
  explicit SequentialQueue(size_t capacity) : capacity_(capacity) {}
  SequentialQueue(const SequentialQueue&) = delete;
  SequentialQueue& operator=(const SequentialQueue&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Len() const { return len_.load(std::memory_order_relaxed); }

  // Waits for room. False, with nothing queued, once the queue is closed:
  // the caller still owns `c`.
  bool Put(C* c) {
    MutexLock l(mu_);
    while (!closed_ && count_ >= capacity_) notFull_.Wait(mu_);
    if (closed_) return false;
    PushLocked(c);
    return true;
  }

  // As Put, but fails at once when the queue is full.
  bool TryPut(C* c) {
    MutexLock g(mu_);
    if (closed_ || count_ >= capacity_) return false;
    PushLocked(c);
    return true;
  }

  // Refuses every later put (a waiting one returns false) until Open. What
  // is queued stays for TryTake to drain.
  void Close() {
    {
      MutexLock g(mu_);
      closed_ = true;
    }
    notFull_.NotifyAll();
  }
  void Open() {
    MutexLock g(mu_);
    closed_ = false;
  }

  // The head, if it is null or its ready lock can be taken at once.
  TakeResult TakeReady(C*& out) {
    MutexLock l(mu_);
    if (count_ == 0) return TakeResult::kEmpty;
    C* c = ring_[head_];
    if (c != nullptr && !c->ready.TryLock()) return TakeResult::kNotReady;
    PopLocked();
    l.Unlock();
    notFull_.NotifyOne();
    out = c;
    return TakeResult::kTaken;
  }

  // Takes the head without looking at its ready lock.
  bool TryTake(C*& out) {
    MutexLock l(mu_);
    if (count_ == 0) return false;
    out = ring_[head_];
    PopLocked();
    l.Unlock();
    notFull_.NotifyOne();
    return true;
  }

 private:
  void PushLocked(C* c) REQUIRES(mu_) {
    if (count_ == ring_.size()) GrowLocked();
    ring_[(head_ + count_) % ring_.size()] = c;
    count_++;
    len_.store(count_, std::memory_order_relaxed);
  }
  // Called full, below the capacity (Put and TryPut check it).
  void GrowLocked() REQUIRES(mu_) {
    std::vector<C*> bigger(std::min(capacity_, std::max<size_t>(kFirstRing, ring_.size() * 2)));
    for (size_t i = 0; i < count_; i++) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }

  void PopLocked() REQUIRES(mu_) {
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % ring_.size();
    count_--;
    len_.store(count_, std::memory_order_relaxed);
  }

  static constexpr size_t kFirstRing = 4;
  const size_t capacity_;
  Mutex mu_;
  CondVar notFull_;
  std::vector<C*> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> len_{0};  // read without the lock by Len
  bool closed_ GUARDED_BY(mu_) = false;
};

// Drain a per-peer queue into `pools` without waiting for producers; each
// container is locked first, which waits for a worker still holding it.
void FlushOutboundQueue(DevicePools& pools, SequentialQueue<QueueOutboundElementsContainer>& q);
void FlushInboundQueue(DevicePools& pools, SequentialQueue<QueueInboundElementsContainer>& q);

// Per-peer queues that give everything still queued back to the device's
// pools when they are destroyed.
class PeerOutboundQueue : public SequentialQueue<QueueOutboundElementsContainer> {
 public:
  explicit PeerOutboundQueue(DevicePools& pools) : SequentialQueue(QueueOutboundSize), pools_(pools) {}
  ~PeerOutboundQueue() { Flush(); }
  void Flush() { FlushOutboundQueue(pools_, *this); }

 private:
  DevicePools& pools_;
};

class PeerInboundQueue : public SequentialQueue<QueueInboundElementsContainer> {
 public:
  explicit PeerInboundQueue(DevicePools& pools) : SequentialQueue(QueueInboundSize), pools_(pools) {}
  ~PeerInboundQueue() { Flush(); }
  void Flush() { FlushInboundQueue(pools_, *this); }

 private:
  DevicePools& pools_;
};

}  // namespace bt::device
