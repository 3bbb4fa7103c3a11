#include "device/pools.h"

#include "device/device.h"
#include "device/peer.h"

namespace bt::device {

void QueueOutboundElementsContainer::MarkReady(bool runInline) {
  // Hold the peer across the hand-off: once the lock is released the
  // sequential sender may recycle this container (and a stopping peer may
  // lose its last other reference) before the wake-up below.
  std::shared_ptr<Peer> p = peer;
  ready.Unlock();
  if (!p) return;
  if (runInline) p->runSequentialSenderInline();
  else p->scheduleSequentialSender();
}

void QueueInboundElementsContainer::MarkReady(bool runInline) {
  std::shared_ptr<Peer> p = peer;
  ready.Unlock();
  if (!p) return;
  if (runInline) p->runSequentialReceiverInline();
  else p->scheduleSequentialReceiver();
}

void Device::PopulatePools() {
  pool.inboundElementsContainer = std::make_unique<WaitPool<QueueInboundElementsContainer>>([this] {
    auto c = std::make_unique<QueueInboundElementsContainer>();
    c->elems.reserve(static_cast<size_t>(BatchSize()));
    return c;
  });
  pool.outboundElementsContainer = std::make_unique<WaitPool<QueueOutboundElementsContainer>>([this] {
    auto c = std::make_unique<QueueOutboundElementsContainer>();
    c->elems.reserve(static_cast<size_t>(BatchSize()));
    return c;
  });
  pool.messageBuffers = std::make_unique<WaitPool<MessageBuffer>>([] { return std::make_unique<MessageBuffer>(); });
  pool.inboundElements =
      std::make_unique<WaitPool<QueueInboundElement>>([] { return std::make_unique<QueueInboundElement>(); });
  pool.outboundElements =
      std::make_unique<WaitPool<QueueOutboundElement>>([] { return std::make_unique<QueueOutboundElement>(); });
}

MessageBuffer* Device::GetMessageBuffer() { return pool.messageBuffers->Get(); }

void Device::PutMessageBuffer(MessageBuffer* b) { pool.messageBuffers->Put(b); }

QueueOutboundElement* Device::GetOutboundElement() { return pool.outboundElements->Get(); }

void Device::PutOutboundElement(QueueOutboundElement* e) {
  e->clearPointers();
  pool.outboundElements->Put(e);
}

QueueInboundElement* Device::GetInboundElement() { return pool.inboundElements->Get(); }

void Device::PutInboundElement(QueueInboundElement* e) {
  e->clearPointers();
  pool.inboundElements->Put(e);
}

QueueOutboundElement* Device::NewOutboundElement() {
  QueueOutboundElement* e = GetOutboundElement();
  e->buffer = GetMessageBuffer();
  e->nonce = 0;
  // The keypair and peer were cleared when the element was put back.
  return e;
}

QueueOutboundElementsContainer* Device::GetOutboundElementsContainer() {
  QueueOutboundElementsContainer* c = pool.outboundElementsContainer->Get();
  c->ready.Reset();
  return c;
}

QueueInboundElementsContainer* Device::GetInboundElementsContainer() {
  QueueInboundElementsContainer* c = pool.inboundElementsContainer->Get();
  c->ready.Reset();
  return c;
}

void Device::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  for (auto& e : c->elems) e = nullptr;
  c->elems.clear();
  c->peer.reset();
  pool.outboundElementsContainer->Put(c);
}

void Device::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  for (auto& e : c->elems) e = nullptr;
  c->elems.clear();
  c->peer.reset();
  pool.inboundElementsContainer->Put(c);
}

void Device::releaseOutboundContainer(QueueOutboundElementsContainer* c) {
  for (QueueOutboundElement* e : c->elems) {
    if (e == nullptr) continue;
    if (e->buffer) PutMessageBuffer(e->buffer);
    PutOutboundElement(e);
  }
  PutOutboundElementsContainer(c);
}

void Device::releaseInboundContainer(QueueInboundElementsContainer* c) {
  for (QueueInboundElement* e : c->elems) {
    if (e == nullptr) continue;
    if (e->buffer) PutMessageBuffer(e->buffer);
    PutInboundElement(e);
  }
  PutInboundElementsContainer(c);
}

void Device::flushOutboundQueue(sequentialQueue<QueueOutboundElementsContainer>& q) {
  QueueOutboundElementsContainer* c;
  while (q.TryTake(c)) {
    if (c == nullptr) continue;
    c->ready.Lock();  // a worker may still be sealing it
    releaseOutboundContainer(c);
  }
}

void Device::flushInboundQueue(sequentialQueue<QueueInboundElementsContainer>& q) {
  QueueInboundElementsContainer* c;
  while (q.TryTake(c)) {
    if (c == nullptr) continue;
    c->ready.Lock();
    releaseInboundContainer(c);
  }
}

}  // namespace bt::device
