// Message buffers, queue elements, batch containers and the pools that
// recycle them. Every packet lives in a fixed-size message buffer taken from
// the device's pool; elements and containers travel through the queues
// (queues.h) and always come back to their pools, on every path including
// drops, so no packet allocates once the pools are warm.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/sync.h"
#include "conn/endpoint.h"
#include "device/constants.h"

namespace bt::device {

class Device;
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

  void clearPointers() {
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

  bool failed() const { return packet.data() == nullptr; }
  void clearPointers() {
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
  // Peer::runSequentialSenderInline); the caller must then hold no lock.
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

// A free list with a factory and an optional bound on the objects out at
// once. Unbounded (what the device uses, or max 0) Get never waits. Objects
// are made on demand and kept for reuse until the pool is destroyed.
template <typename T>
class WaitPool {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  explicit WaitPool(Factory factory) : WaitPool(0, std::move(factory)) {}
  WaitPool(uint32_t max, Factory factory) : max_(max), factory_(std::move(factory)) {}
  ~WaitPool() {
    for (T* t : free_) delete t;
  }
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  T* Get() {
    if (max_ != 0) {
      std::unique_lock<std::mutex> l(lock_);
      cond_.wait(l, [&] { return count_ < max_; });
      count_++;
    }
    {
      std::lock_guard<std::mutex> g(freeMu_);
      if (!free_.empty()) {
        T* t = free_.back();
        free_.pop_back();
        return t;
      }
    }
    return factory_().release();
  }

  void Put(T* t) {
    {
      std::lock_guard<std::mutex> g(freeMu_);
      free_.push_back(t);  // reserves as the pool grows, then never again
    }
    if (max_ != 0) {
      std::lock_guard<std::mutex> g(lock_);
      count_--;
      cond_.notify_one();
    }
  }

  // For tests: objects waiting in the free list.
  size_t FreeCount() {
    std::lock_guard<std::mutex> g(freeMu_);
    return free_.size();
  }
  uint32_t Count() {
    std::lock_guard<std::mutex> g(lock_);
    return count_;
  }

 private:
  std::mutex freeMu_;
  std::vector<T*> free_;
  std::condition_variable cond_;
  std::mutex lock_;
  uint32_t count_ = 0;
  const uint32_t max_;
  Factory factory_;
};

// The device's five pools, in the order the device record lists them.
struct DevicePools {
  std::unique_ptr<WaitPool<QueueInboundElementsContainer>> inboundElementsContainer;
  std::unique_ptr<WaitPool<QueueOutboundElementsContainer>> outboundElementsContainer;
  std::unique_ptr<WaitPool<MessageBuffer>> messageBuffers;
  std::unique_ptr<WaitPool<QueueInboundElement>> inboundElements;
  std::unique_ptr<WaitPool<QueueOutboundElement>> outboundElements;
};

}  // namespace bt::device
