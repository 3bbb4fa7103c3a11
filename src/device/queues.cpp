#include "device/queues.h"

#include "device/device.h"

namespace bt::device {

std::unique_ptr<outboundQueue> newOutboundQueue() {
  auto q = std::make_unique<outboundQueue>();
  q->wg.Add(1);
  return q;
}

std::unique_ptr<inboundQueue> newInboundQueue() {
  auto q = std::make_unique<inboundQueue>();
  q->wg.Add(1);
  return q;
}

std::unique_ptr<handshakeQueue> newHandshakeQueue() {
  auto q = std::make_unique<handshakeQueue>();
  q->wg.Add(1);
  return q;
}

autodrainingOutboundQueue::~autodrainingOutboundQueue() { device_->flushOutboundQueue(c); }

autodrainingInboundQueue::~autodrainingInboundQueue() { device_->flushInboundQueue(c); }

std::unique_ptr<autodrainingOutboundQueue> newAutodrainingOutboundQueue(Device* device) {
  return std::make_unique<autodrainingOutboundQueue>(device);
}

std::unique_ptr<autodrainingInboundQueue> newAutodrainingInboundQueue(Device* device) {
  return std::make_unique<autodrainingInboundQueue>(device);
}

}  // namespace bt::device
