// placeholder until the inbound path and the handshake workers land: the
// tasks keep to the queue and pool protocol (so devices and peers start,
// stop and close cleanly) but received datagrams are dropped.
#include <chrono>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/peer.h"

namespace bt::device {

void Device::RoutineReceiveIncoming(int batchSize, conn::ReceiveFunc recv) {
  std::vector<MessageBuffer*> slots(static_cast<size_t>(batchSize));
  std::vector<std::span<uint8_t>> bufs(static_cast<size_t>(batchSize));
  std::vector<int> sizes(static_cast<size_t>(batchSize));
  std::vector<conn::EndpointPtr> eps(static_cast<size_t>(batchSize));
  for (int i = 0; i < batchSize; i++) {
    slots[i] = GetMessageBuffer();
    bufs[i] = std::span<uint8_t>(slots[i]->data(), slots[i]->size());
  }
  int retries = 0;
  for (;;) {
    conn::ReceiveResult r = recv(bufs, sizes, eps);
    if (r.err) {
      if (r.err.Is(conn::ErrNetClosed) || retries >= 10) break;
      retries++;
      std::this_thread::sleep_for(std::chrono::nanoseconds(333'333'333));
      continue;
    }
    retries = 0;
  }
  for (MessageBuffer* b : slots) PutMessageBuffer(b);
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
  net.stopping.Done();
}

void Device::RoutineDecryption(int id) {
  QueueInboundElementsContainer* c;
  while (queue.decryption->c.Take(c)) c->MarkReady();
}

void Peer::RoutineSequentialReceiver(int batchSize) {
  SequentialRun& run = sequentialReceiverRun;
  if (run.ended.load()) return;
  run.started.store(true);
  for (;;) {
    QueueInboundElementsContainer* c = nullptr;
    if (queue.inbound->c.TakeReady(c) != sequentialQueue<QueueInboundElementsContainer>::TakeResult::kTaken)
      return;
    if (c == nullptr) {
      run.ended.store(true);
      stopping.Done();
      return;
    }
    device->releaseInboundContainer(c);
  }
}

void Peer::keepKeyFreshReceiving() {}

}  // namespace bt::device
