// placeholder until the outbound path and the handshake senders land: the
// tasks keep to the queue and pool protocol (so devices and peers start,
// stop and close cleanly) but nothing is sealed or sent yet.
#include <vector>

#include "device/device.h"
#include "device/peer.h"

namespace bt::device {

// Preallocates one outbound element and buffer per batch slot, then reads until an error other
// than too-many-segments. If the device is not already closing, it logs the error (unless it is
// ErrFileClosed) and starts closing it. It then returns every element and buffer.
void Device::RoutineReadFromTUN() {
  int batch = BatchSize();
  std::vector<QueueOutboundElement*> elems(static_cast<size_t>(batch));
  std::vector<std::span<uint8_t>> bufs(static_cast<size_t>(batch));
  std::vector<int> sizes(static_cast<size_t>(batch));
  for (int i = 0; i < batch; i++) {
    elems[i] = NewOutboundElement();
    bufs[i] = std::span<uint8_t>(elems[i]->buffer->data(), elems[i]->buffer->size());
  }
  Error err;
  for (;;) {
    ::bt::tun::IOResult r = tun.device->Read(bufs, sizes, MessageTransportHeaderSize);
    if (r.err) {
      if (r.err.Is(::bt::tun::ErrTooManySegments())) continue;
      err = r.err;
      break;
    }
  }
  if (!isClosed()) {
    if (!err.Is(::bt::tun::ErrFileClosed())) log.Errorf("Failed to read packet from TUN device: %v", err);
    startCloseTask();
  }
  for (QueueOutboundElement* e : elems) {
    PutMessageBuffer(e->buffer);
    PutOutboundElement(e);
  }
  // Drops this reader's stopping reference and its writer reference on the encryption queue.
  state.stopping.Done();
  queue.encryption->wg.Done();
}

void Device::RoutineEncryption(int id) {
  QueueOutboundElementsContainer* c;
  while (queue.encryption->c.Take(c)) c->MarkReady();
}

void Device::RoutineTUNEventReader() {
  uint32_t event;
  while (tun.device->NextEvent(event)) {
  }
}

// Returns whenever the head is missing or still held by its worker, leaving it for a later run. A
// null head ends the sender for good: ended makes any later run return at once.
void Peer::RoutineSequentialSender(int batchSize) {
  SequentialRun& run = sequentialSenderRun;
  if (run.ended.load()) return;
  run.started.store(true);
  for (;;) {
    QueueOutboundElementsContainer* c = nullptr;
    if (queue.outbound->c.TakeReady(c) != sequentialQueue<QueueOutboundElementsContainer>::TakeResult::kTaken)
      return;
    if (c == nullptr) {
      run.ended.store(true);
      stopping.Done();
      return;
    }
    device->releaseOutboundContainer(c);
  }
}

// When staged is full, the oldest container goes back to the device and the put is retried, so the
// newest packets are the ones kept.
void Peer::StagePackets(QueueOutboundElementsContainer* c) {
  for (;;) {
    if (queue.staged.TryPut(c)) return;
    QueueOutboundElementsContainer* old;
    if (queue.staged.TryTake(old)) device->releaseOutboundContainer(old);
  }
}

void Peer::SendStagedPackets() {}

void Peer::FlushStagedPackets() {
  QueueOutboundElementsContainer* c;
  while (queue.staged.TryTake(c)) device->releaseOutboundContainer(c);
}

void Peer::SendKeepalive() {}

void Peer::keepKeyFreshSending() {}

}  // namespace bt::device
