/*
 * Drains a per-peer sequential queue into the device's pools without waiting for producers: null
 * stop markers are skipped, and each container is locked before release, so a worker still holding
 * it finishes first.
 */
#include "device/queues.h"

namespace bt::device {

void FlushOutboundQueue(DevicePools& pools, SequentialQueue<QueueOutboundElementsContainer>& q) {
  QueueOutboundElementsContainer* c;
  while (q.TryTake(c)) {
    if (c == nullptr) continue;
    c->ready.Lock();  // a worker may still be sealing it
    pools.ReleaseOutboundContainer(c);
  }
}

void FlushInboundQueue(DevicePools& pools, SequentialQueue<QueueInboundElementsContainer>& q) {
  QueueInboundElementsContainer* c;
  while (q.TryTake(c)) {
    if (c == nullptr) continue;
    c->ready.Lock();
    pools.ReleaseInboundContainer(c);
  }
}

}  // namespace bt::device
