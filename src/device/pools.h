// Message buffers, queue elements, batch containers and the pools that
// recycle them. Every packet lives in a fixed-size message buffer taken from
// the device's pool; elements and containers travel through the queues
// (queues.h) and always come back to their pools, on every path including
// drops, so no packet allocates once the pools are warm.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/sync.h"
#include "conn/endpoint.h"
#include "device/constants.h"

namespace bt::device {

class Peer;
struct Keypair;

// A fixed array of MaxMessageSize bytes. Outbound packets are read at offset
// MessageTransportHeaderSize so the transport header can be written in front;
// inbound datagrams start at offset 0.
using MessageBuffer = std::array<uint8_t, MaxMessageSize>;

using EndpointRef = conn::EndpointPtr;
using KeypairRef = std::shared_ptr<Keypair>;

struct QueueOutboundElement {
  MessageBuffer* buffer = nullptr;
  // The packet at its current stage: the plaintext (at offset 16), later the
  // sealed message (from offset 0). Empty for a keepalive.
  std::span<uint8_t> packet;
  uint64_t nonce = 0;
  KeypairRef keypair;
  Peer* peer = nullptr;

  void ClearPointers() {
    buffer = nullptr;
    packet = {};
    keypair.reset();
    peer = nullptr;
  }
};

struct QueueInboundElement {
  MessageBuffer* buffer = nullptr;
  // The transport message; after decryption the plaintext. A failed
  // decryption sets it null (data() == nullptr), which stays distinct from
  // the empty plaintext of a keepalive (non-null data, size 0).
  std::span<uint8_t> packet;
  uint64_t counter = 0;
  KeypairRef keypair;
  EndpointRef endpoint;

  bool Failed() const { return packet.data() == nullptr; }
  void ClearPointers() {
    buffer = nullptr;
    packet = {};
    keypair.reset();
    endpoint.reset();
  }
};

// Copied into and out of the handshake queue by value; not pooled.
struct QueueHandshakeElement {
  uint32_t msgType = 0;
  std::span<uint8_t> packet;  // the message, padding removed, at offset 0
  EndpointRef endpoint;
  MessageBuffer* buffer = nullptr;
};

// A batch of elements of one peer travelling together. The container goes
// into the peer's own queue (which keeps order) and into a device work queue
// (which spreads the work over the workers). Its ready lock is taken by the
// producer before either put and released by the worker (MarkReady) once
// every element is processed; the peer's sequential task takes it again and
// never releases it: the container goes back to its pool still locked and
// Get...Container resets it.
//
// `peer` is the peer whose sequential task consumes the container. It is
// owned (a shared reference) so that the worker can still wake that task
// after the container has been handed over and perhaps already recycled.
struct QueueOutboundElementsContainer {
  ReadyLock ready;
  std::vector<QueueOutboundElement*> elems;  // capacity: the device's batch size when made
  std::shared_ptr<Peer> peer;

  // For whoever sealed the container, exactly once, after sealing: releases
  // the ready lock and wakes the peer's sequential sender. With `runInline`
  // the sender runs on the calling thread when it is idle (see
  // Peer::RunSequentialSenderInline); the caller must then hold no lock.
  void MarkReady(bool runInline = false);
};

struct QueueInboundElementsContainer {
  ReadyLock ready;
  std::vector<QueueInboundElement*> elems;
  std::shared_ptr<Peer> peer;

  // For whoever opened the container, exactly once, after opening: as the
  // outbound one, for the sequential receiver.
  void MarkReady(bool runInline = false);
};

// Whether a pool that has just made its `made`-th object reached a mark
// worth telling: from 128 on, each eighth of the way to the next power of
// two (128, 144, 160, ..., 256, 288, ...). Because a pool keeps what it
// made, the count is its high-water of objects out at once. Eight lines per
// doubling keep the log short (about 40 from a start to 4,000 buffers) while
// the last line stays within an eighth of what the pool holds, close enough
// for a bench to take the pools' memory out of the process's.
constexpr bool IsPoolHighWaterMark(size_t made) {
  constexpr size_t kFirstMark = 128;
  return made >= kFirstMark && made % (std::bit_floor(made) / 8) == 0;
}

// A free list with a factory and an optional bound on the objects out at
// once. Unbounded (what the device uses, or max 0) Get never waits. Objects
// are made on demand and kept for reuse until the pool is destroyed.
// `onMark`, when given, is called with the count of objects made each time
// it reaches a high-water mark (IsPoolHighWaterMark), on the thread that
// made the object and under no lock of the pool's.
template <typename T>
class WaitPool {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;
  using MarkHook = std::function<void(size_t made)>;

  explicit WaitPool(Factory factory, MarkHook onMark = nullptr) : WaitPool(0, std::move(factory), std::move(onMark)) {}
  WaitPool(uint32_t max, Factory factory, MarkHook onMark = nullptr)
      : max_(max), factory_(std::move(factory)), onMark_(std::move(onMark)) {}
  ~WaitPool() {
    MutexLock g(freeMu_);
    for (T* t : free_) delete t;
  }
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  T* Get() {
    if (max_ != 0) {
      MutexLock l(countMu_);
      while (count_ >= max_) countFreed_.Wait(countMu_);
      count_++;
    }
    {
      MutexLock g(freeMu_);
      if (!free_.empty()) {
        T* t = free_.back();
        free_.pop_back();
        return t;
      }
    }
    size_t made = made_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::unique_ptr<T> t = factory_();
    if (onMark_ && IsPoolHighWaterMark(made)) onMark_(made);
    return t.release();
  }

  void Put(T* t) {
    {
      MutexLock g(freeMu_);
      free_.push_back(t);  // reserves as the pool grows, then never again
    }
    if (max_ != 0) {
      MutexLock g(countMu_);
      count_--;
      countFreed_.NotifyOne();
    }
  }

  // For tests: objects waiting in the free list.
  size_t FreeCount() {
    MutexLock g(freeMu_);
    return free_.size();
  }
  uint32_t Count() {
    MutexLock g(countMu_);
    return count_;
  }
  // For tests: objects made so far; it stops growing once the pool is warm.
  size_t MadeCount() const { return made_.load(std::memory_order_relaxed); }

 private:
  // Two locks, never held together: an unbounded pool takes only the first.
  Mutex freeMu_;
  std::vector<T*> free_ GUARDED_BY(freeMu_);
  Mutex countMu_;
  CondVar countFreed_;
  uint32_t count_ GUARDED_BY(countMu_) = 0;
  const uint32_t max_;
  Factory factory_;
  MarkHook onMark_;
  std::atomic<size_t> made_{0};
};

class DevicePools;

// Deleters that give an object back to the device's pools: an element with
// its buffer, a container with every element it still holds.
struct MessageBufferReturn {
  DevicePools* pools = nullptr;
  void operator()(MessageBuffer* b) const;
};
struct OutboundElementReturn {
  DevicePools* pools = nullptr;
  void operator()(QueueOutboundElement* e) const;
};
struct InboundElementReturn {
  DevicePools* pools = nullptr;
  void operator()(QueueInboundElement* e) const;
};
struct OutboundContainerReturn {
  DevicePools* pools = nullptr;
  void operator()(QueueOutboundElementsContainer* c) const;
};
struct InboundContainerReturn {
  DevicePools* pools = nullptr;
  void operator()(QueueInboundElementsContainer* c) const;
};

// Owning handles for the edges where a pooled object changes hands (an
// adapter read or a receive into a container, a drop): whichever way the
// holder leaves, the object goes back exactly once. Inside the queues the
// objects travel as raw pointers; release() hands one over.
using PooledMessageBuffer = std::unique_ptr<MessageBuffer, MessageBufferReturn>;
using PooledOutboundElement = std::unique_ptr<QueueOutboundElement, OutboundElementReturn>;
using PooledInboundElement = std::unique_ptr<QueueInboundElement, InboundElementReturn>;
using PooledOutboundContainer = std::unique_ptr<QueueOutboundElementsContainer, OutboundContainerReturn>;
using PooledInboundContainer = std::unique_ptr<QueueInboundElementsContainer, InboundContainerReturn>;

// The device's five pools. Each pool guards itself; nothing here holds a
// lock while it calls out.
class DevicePools {
 public:
  // A number per pool.
  struct Counts {
    size_t messageBuffers = 0;
    size_t outboundElements = 0;
    size_t inboundElements = 0;
    size_t outboundContainers = 0;
    size_t inboundContainers = 0;
    bool operator==(const Counts&) const = default;
  };
  // The pools' size at a high-water mark of the message buffers (see
  // IsPoolHighWaterMark), for the log: each pool's count of objects made
  // and about how many bytes they hold in all (HeldBytes).
  struct Growth {
    Counts made;
    size_t heldBytes = 0;
  };
  using GrowthHook = std::function<void(const Growth&)>;

  // `batchSize` is asked each time a container is made, for the capacity of
  // its element list; the transport's batch size may change with Up.
  // `onGrowth` (may be empty) hears of the message buffers' marks.
  explicit DevicePools(std::function<int()> batchSize, GrowthHook onGrowth = nullptr);
  DevicePools(const DevicePools&) = delete;
  DevicePools& operator=(const DevicePools&) = delete;

  MessageBuffer* GetMessageBuffer();
  void PutMessageBuffer(MessageBuffer* b);
  QueueOutboundElement* GetOutboundElement();
  // Clears the element's references; its buffer is the caller's to return.
  void PutOutboundElement(QueueOutboundElement* e);
  QueueInboundElement* GetInboundElement();
  void PutInboundElement(QueueInboundElement* e);
  // An element with a fresh message buffer and nonce 0.
  PooledOutboundElement NewOutboundElement();
  // A container whose ready lock is released.
  QueueOutboundElementsContainer* GetOutboundElementsContainer();
  QueueInboundElementsContainer* GetInboundElementsContainer();
  // Clears the element references (not the elements themselves) and the
  // peer; keeps the list's capacity.
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c);
  void PutInboundElementsContainer(QueueInboundElementsContainer* c);
  // Returns every element's buffer, every element, and the container.
  void ReleaseOutboundContainer(QueueOutboundElementsContainer* c);
  void ReleaseInboundContainer(QueueInboundElementsContainer* c);
  // Returns the element's buffer (if any) and the element.
  void ReleaseOutboundElement(QueueOutboundElement* e);
  void ReleaseInboundElement(QueueInboundElement* e);

  // Handles that give the object back to these pools (see above).
  PooledMessageBuffer Own(MessageBuffer* b) { return PooledMessageBuffer(b, MessageBufferReturn{this}); }
  PooledOutboundElement Own(QueueOutboundElement* e) { return PooledOutboundElement(e, OutboundElementReturn{this}); }
  PooledInboundElement Own(QueueInboundElement* e) { return PooledInboundElement(e, InboundElementReturn{this}); }
  PooledOutboundContainer Own(QueueOutboundElementsContainer* c) {
    return PooledOutboundContainer(c, OutboundContainerReturn{this});
  }
  PooledInboundContainer Own(QueueInboundElementsContainer* c) {
    return PooledInboundContainer(c, InboundContainerReturn{this});
  }

  // The objects waiting in each free list.
  Counts Free();
  // The objects each pool has made.
  Counts Made();
  // About how many bytes of memory the pools hold with these counts: each
  // object's size, with a container's element list at today's batch size.
  size_t HeldBytes(const Counts& made);

 private:
  std::function<int()> batchSize_;
  WaitPool<QueueInboundElementsContainer> inboundContainers_;
  WaitPool<QueueOutboundElementsContainer> outboundContainers_;
  WaitPool<MessageBuffer> messageBuffers_;
  WaitPool<QueueInboundElement> inboundElements_;
  WaitPool<QueueOutboundElement> outboundElements_;
};

inline void MessageBufferReturn::operator()(MessageBuffer* b) const { pools->PutMessageBuffer(b); }
inline void OutboundElementReturn::operator()(QueueOutboundElement* e) const { pools->ReleaseOutboundElement(e); }
inline void InboundElementReturn::operator()(QueueInboundElement* e) const { pools->ReleaseInboundElement(e); }
inline void OutboundContainerReturn::operator()(QueueOutboundElementsContainer* c) const {
  pools->ReleaseOutboundContainer(c);
}
inline void InboundContainerReturn::operator()(QueueInboundElementsContainer* c) const {
  pools->ReleaseInboundContainer(c);
}

}  // namespace bt::device
