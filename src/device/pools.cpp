/*
 * Builds the device's five pools and the ways objects leave and return to them. Get hands out an
 * object; Put clears its references and returns it to its free list; Release also returns what it
 * still holds: an element's buffer, or a container's elements and their buffers. Only the
 * message-buffer pool reports growth: at each high-water mark it passes every pool's made count
 * and the estimated bytes held to `onGrowth`.
 */
#include "device/pools.h"

#include <algorithm>

namespace bt::device {

DevicePools::DevicePools(std::function<int()> batchSize, GrowthHook onGrowth)
    : batchSize_(batchSize),
      inboundContainers_([batchSize] {
        auto c = std::make_unique<QueueInboundElementsContainer>();
        // The batch size is read when each container is made, so a change only reaches containers
        // made afterwards. It reserves capacity, not size.
        c->elems.reserve(static_cast<size_t>(batchSize()));
        return c;
      }),
      outboundContainers_([batchSize] {
        auto c = std::make_unique<QueueOutboundElementsContainer>();
        c->elems.reserve(static_cast<size_t>(batchSize()));
        return c;
      }),
      // Only the buffers' marks are told: they are nearly all of the
      // memory, and every element in flight holds one.
      messageBuffers_([] { return std::make_unique<MessageBuffer>(); },
                      onGrowth ? WaitPool<MessageBuffer>::MarkHook([this, onGrowth](size_t) {
                        Counts made = Made();
                        onGrowth(Growth{made, HeldBytes(made)});
                      })
                               : nullptr),
      inboundElements_([] { return std::make_unique<QueueInboundElement>(); }),
      outboundElements_([] { return std::make_unique<QueueOutboundElement>(); }) {}

MessageBuffer* DevicePools::GetMessageBuffer() { return messageBuffers_.Get(); }

void DevicePools::PutMessageBuffer(MessageBuffer* b) { messageBuffers_.Put(b); }

QueueOutboundElement* DevicePools::GetOutboundElement() { return outboundElements_.Get(); }

void DevicePools::PutOutboundElement(QueueOutboundElement* e) {
  // Clearing the pointers first keeps a pooled element from holding a keypair alive. The buffer
  // pointer is dropped without being returned.
  e->ClearPointers();
  outboundElements_.Put(e);
}

QueueInboundElement* DevicePools::GetInboundElement() { return inboundElements_.Get(); }

void DevicePools::PutInboundElement(QueueInboundElement* e) {
  e->ClearPointers();
  inboundElements_.Put(e);
}

PooledOutboundElement DevicePools::NewOutboundElement() {
  QueueOutboundElement* e = GetOutboundElement();
  e->buffer = GetMessageBuffer();
  // A reused element still carries its previous nonce, so it is reset here.
  e->nonce = 0;
  // The keypair and peer were cleared when the element was put back.
  return Own(e);
}

QueueOutboundElementsContainer* DevicePools::GetOutboundElementsContainer() {
  QueueOutboundElementsContainer* c = outboundContainers_.Get();
  // A container returns to its pool with its ready lock still held by the peer's sequential task,
  // so it must be reset before reuse.
  c->ready.Reset();
  return c;
}

QueueInboundElementsContainer* DevicePools::GetInboundElementsContainer() {
  QueueInboundElementsContainer* c = inboundContainers_.Get();
  c->ready.Reset();
  return c;
}

void DevicePools::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  // The elements themselves are not returned here. clear keeps the list's capacity for the next
  // batch.
  for (auto& e : c->elems) e = nullptr;
  c->elems.clear();
  c->peer.reset();
  outboundContainers_.Put(c);
}

void DevicePools::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  for (auto& e : c->elems) e = nullptr;
  c->elems.clear();
  c->peer.reset();
  inboundContainers_.Put(c);
}

void DevicePools::ReleaseOutboundElement(QueueOutboundElement* e) {
  // An element may have no buffer, which is then skipped.
  if (e->buffer) PutMessageBuffer(e->buffer);
  PutOutboundElement(e);
}

void DevicePools::ReleaseInboundElement(QueueInboundElement* e) {
  if (e->buffer) PutMessageBuffer(e->buffer);
  PutInboundElement(e);
}

void DevicePools::ReleaseOutboundContainer(QueueOutboundElementsContainer* c) {
  for (QueueOutboundElement* e : c->elems) {
    // A null entry has nothing to return.
    if (e != nullptr) ReleaseOutboundElement(e);
  }
  PutOutboundElementsContainer(c);
}

void DevicePools::ReleaseInboundContainer(QueueInboundElementsContainer* c) {
  for (QueueInboundElement* e : c->elems) {
    if (e != nullptr) ReleaseInboundElement(e);
  }
  PutInboundElementsContainer(c);
}

DevicePools::Counts DevicePools::Free() {
  return Counts{messageBuffers_.FreeCount(), outboundElements_.FreeCount(), inboundElements_.FreeCount(),
                outboundContainers_.FreeCount(), inboundContainers_.FreeCount()};
}

DevicePools::Counts DevicePools::Made() {
  return Counts{messageBuffers_.MadeCount(), outboundElements_.MadeCount(), inboundElements_.MadeCount(),
                outboundContainers_.MadeCount(), inboundContainers_.MadeCount()};
}

size_t DevicePools::HeldBytes(const Counts& made) {
  // The batch size is at least 1 and is read now. For example, a batch of 128 adds 128 × 8 bytes
  // per container on a 64-bit build.
  size_t batch = static_cast<size_t>(std::max(batchSize_(), 1));
  return made.messageBuffers * sizeof(MessageBuffer) + made.outboundElements * sizeof(QueueOutboundElement) +
         made.inboundElements * sizeof(QueueInboundElement) +
         made.outboundContainers * (sizeof(QueueOutboundElementsContainer) + batch * sizeof(void*)) +
         made.inboundContainers * (sizeof(QueueInboundElementsContainer) + batch * sizeof(void*));
}

}  // namespace bt::device
