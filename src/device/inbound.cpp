// From the wire to the adapter: a receive task per transport receive
// function strips the obfuscation padding, classifies each datagram, hands
// handshake messages to the handshake workers and transport messages,
// grouped per peer, to the decryption workers; each peer's sequential
// receiver then checks replay and source addresses, learns the endpoint,
// drives the timers and writes the batch to the adapter in one call.
//
// Nothing here allocates per datagram once the pools are warm: a datagram
// stays in the buffer it was received into (the slot gets a fresh one from
// the pool), is opened in place and written to the adapter from there.
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/timer.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/wire.h"

namespace bt::device {

namespace {

constexpr int kMaxReceiveRetries = 10;
constexpr Duration kReceiveRetryDelay = Duration(333'333'333);  // a third of a second

// Opens every datagram of `c` in place. Done by a decryption worker, or by
// the receive task itself when the workers have nothing queued.
void openContainer(QueueInboundElementsContainer* c) {
  for (QueueInboundElement* elem : c->elems) {
    uint8_t* msg = elem->buffer->data();
    const size_t len = elem->packet.size();
    elem->counter = Uint64LE(msg + MessageTransportOffsetCounter);
    uint8_t* content = msg + MessageTransportOffsetContent;
    if (elem->keypair->receive.Open(content, elem->counter,
                                    crypto::Bytes(content, len - MessageTransportOffsetContent))) {
      // Non-null even when empty: a keepalive, not a failure.
      elem->packet = std::span<uint8_t>(content, len - MessageTransportSize);
    } else {
      elem->packet = std::span<uint8_t>();
    }
  }
}

// ---- The receive task's steps -----------------------------------------------------

// The buffers one receive call fills. A datagram stays in the buffer it came
// in (its element or handshake record takes it), and the slot gets a fresh
// one from the pool.
class receiveSlots {
 public:
  receiveSlots(Device& device, size_t batch) : device_(device), buffers_(batch), bufs(batch), sizes(batch), eps(batch) {
    for (size_t i = 0; i < batch; i++) refill(i);
  }
  ~receiveSlots() {
    for (MessageBuffer* b : buffers_) device_.PutMessageBuffer(b);
  }
  receiveSlots(const receiveSlots&) = delete;
  receiveSlots& operator=(const receiveSlots&) = delete;

  MessageBuffer* buffer(size_t i) const { return buffers_[i]; }
  void refill(size_t i) {
    buffers_[i] = device_.GetMessageBuffer();
    bufs[i] = std::span<uint8_t>(buffers_[i]->data(), buffers_[i]->size());
  }

 private:
  Device& device_;
  std::vector<MessageBuffer*> buffers_;

 public:
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  std::vector<conn::EndpointPtr> eps;
};

// One peer's share of a receive batch; the container holds the peer's
// reference (the one the index table handed out).
struct inboundPeerBatch {
  Peer* peer;
  QueueInboundElementsContainer* c;
};

// Whether a failed receive call is worth another: not once the transport is
// closed or broken for good, and not more than kMaxReceiveRetries times in a
// row, each after a pause.
bool retryReceive(Device& device, const std::string& name, const Error& err, int& retries) {
  const conn::ReceiveErrorAction action = conn::ClassifyReceiveError(err);
  if (action == conn::ReceiveErrorAction::kClosed) return false;
  device.log.Verbosef("Failed to receive %s packet: %v", name, err);
  if (action == conn::ReceiveErrorAction::kPermanent) return false;
  if (retries >= kMaxReceiveRetries) return false;
  device.timerService().Sleep(kReceiveRetryDelay);
  retries++;
  return true;
}

// Strips the obfuscation padding in front of a datagram of `size` bytes,
// moving the message to the start of the buffer, and tells its kind; false
// when the padding leaves nothing.
inline bool stripPadding(const Device& device, uint8_t* msg, size_t& size, uint32_t& kind) {
  const PacketTypeAndPadding pt = device.DeterminePacketTypeAndPadding(std::span<const uint8_t>(msg, size), 0);
  kind = pt.kind;
  if (pt.padding > 0) {
    const size_t pad = static_cast<size_t>(pt.padding);
    if (pad >= size) return false;
    std::memmove(msg, msg + pad, size - pad);
    size -= pad;
  }
  return true;
}

inline size_t handshakeMessageSize(uint32_t kind) {
  return kind == MessageInitiationType ? MessageInitiationSize
         : kind == MessageResponseType ? MessageResponseSize
                                       : MessageCookieReplySize;
}

// Hands a handshake message of the right size to the handshake workers;
// true when the queue took it (and with it the slot's buffer).
inline bool queueHandshake(Device& device, uint32_t kind, receiveSlots& slots, size_t i, size_t size) {
  if (size != handshakeMessageSize(kind)) return false;
  QueueHandshakeElement elem;
  elem.msgType = kind;
  elem.packet = std::span<uint8_t>(slots.buffer(i)->data(), size);
  elem.endpoint = slots.eps[i];
  elem.buffer = slots.buffer(i);
  return device.queue.handshake->c.TryPut(std::move(elem));
}

// The batch of `peer`, started with a container of its own (ready lock
// taken) on the peer's first datagram. Batches are few: a linear search.
inline inboundPeerBatch& batchOf(Device& device, std::vector<inboundPeerBatch>& batches, std::shared_ptr<Peer>&& peer) {
  for (inboundPeerBatch& b : batches) {
    if (b.peer == peer.get()) return b;
  }
  QueueInboundElementsContainer* c = device.GetInboundElementsContainer();
  c->ready.Lock();
  Peer* raw = peer.get();
  c->peer = std::move(peer);
  batches.push_back(inboundPeerBatch{raw, c});
  return batches.back();
}

// Adds a transport message to its peer's batch when its receiver index names
// a live keypair; true when it was taken (and with it the slot's buffer).
inline bool groupTransport(Device& device, receiveSlots& slots, size_t i, size_t size, MonoTime now,
                           std::vector<inboundPeerBatch>& batches) {
  if (size < MessageTransportSize) return false;
  uint8_t* msg = slots.buffer(i)->data();
  IndexTableEntry entry = device.Peers().Indices().Lookup(Uint32LE(msg + MessageTransportOffsetReceiver));
  if (!entry.keypair || !entry.peer) return false;
  if (entry.keypair->created.load(std::memory_order_relaxed) + RejectAfterTime < now) return false;

  QueueInboundElement* elem = device.GetInboundElement();
  elem->buffer = slots.buffer(i);
  elem->packet = std::span<uint8_t>(msg, size);
  elem->keypair = std::move(entry.keypair);
  elem->endpoint = slots.eps[i];
  elem->counter = 0;
  batchOf(device, batches, std::move(entry.peer)).c->elems.push_back(elem);
  return true;
}

// A datagram no kind claims is most often a peer whose obfuscation settings
// differ from ours: its type values and paddings classify nothing here. The
// source is formatted only for lines the limit lets through, and the summary
// of the rest names the kind without it.
inline void logUnknownType(Device& device, const conn::EndpointPtr& from) {
  if (!device.unauthLog.Allow(Device::unauthUnknownType, "Received message with unknown type")) return;
  device.log.Verbosef(
      "Received message with unknown type from %s (the obfuscation settings H1-H4, S1-S4 may differ between the "
      "peers)",
      from ? from->DstToString() : std::string("an unknown source"));
}

// One received datagram: strip the padding, classify it, and hand it on by
// kind; the slot gets a fresh buffer when the datagram kept its own.
inline void routeDatagram(Device& device, receiveSlots& slots, size_t i, MonoTime now,
                          std::vector<inboundPeerBatch>& batches) {
  size_t size = slots.sizes[i] > 0 ? static_cast<size_t>(slots.sizes[i]) : 0;
  if (size < MinMessageSize) return;
  if (size > MaxMessageSize) size = MaxMessageSize;
  uint32_t kind = 0;
  if (!stripPadding(device, slots.buffer(i)->data(), size, kind)) return;

  bool taken = false;
  switch (kind) {
    case MessageInitiationType:
    case MessageResponseType:
    case MessageCookieReplyType: taken = queueHandshake(device, kind, slots, i, size); break;
    case MessageTransportType: taken = groupTransport(device, slots, i, size, now, batches); break;
    default: logUnknownType(device, slots.eps[i]); break;
  }
  if (taken) slots.refill(i);
}

// Hands each peer's batch to its receiver. With the workers idle a hand-off
// costs more than opening: this task opens and delivers the batch itself.
// Under load the workers share it.
//
// Nothing here waits: closing the transport holds the net lock while it
// waits for this task, and the peer's receiver, which empties the peer
// queue, may be stuck behind that lock on every executor thread. So a full
// peer queue drops the batch, as a full socket buffer would, and a full
// decryption queue makes this task open the batch itself.
inline void deliverBatches(Device& device, std::vector<inboundPeerBatch>& batches, LightTraffic& traffic) {
  const bool openHere = !batches.empty() && device.workerCount() > 0 && traffic.Light();
  for (inboundPeerBatch& b : batches) {
    if (!b.peer->isRunning.load() || !b.peer->queue.inbound->c.TryPut(b.c)) {
      device.releaseInboundContainer(b.c);
      continue;
    }
    if (openHere && device.queue.decryption->c.Len() == 0) {
      openContainer(b.c);
      b.c->MarkReady(true);
    } else if (!device.queue.decryption->c.TryPut(b.c)) {
      openContainer(b.c);
      b.c->MarkReady();
    }
  }
  batches.clear();
}

// ---- The sequential receiver's steps ----------------------------------------------

// The first packet under a new keypair confirms the handshake: the endpoint
// and timers learn of it and what waited for keys is sent.
void confirmKeypair(Peer& peer, const QueueInboundElement* elem) {
  if (!peer.ReceivedWithKeypair(elem->keypair.get())) return;
  peer.SetEndpointFromPacket(elem->endpoint);
  peer.timersHandshakeComplete();
  // Inline, only what is already staged is handed over (and so a busy
  // executor costs the light-traffic shortcut nothing): what the adapter
  // reader stages from now on it sends itself with these keys.
  if (!Peer::onInlineRun()) {
    peer.SendStagedPackets();
  } else if (peer.queue.staged.Len() != 0) {
    peer.deferReceiveWork(Peer::kDeferredSendStaged);
  }
}

// The length of the IP packet at the front of a decrypted payload of `len`
// (> 0) bytes, when its header is whole and its source address routes back
// to `peer`; 0 when the packet is dropped.
inline size_t allowedInnerPacket(Peer& peer, const uint8_t* p, size_t len) {
  Device& device = *peer.device;
  const AllowedIPsPeer* self = &peer;
  switch (IPVersion(p)) {
    case 4: {
      if (len < IPv4HeaderLen) return 0;
      const size_t total = Uint16BE(p + IPv4offsetTotalLength);
      if (total < IPv4HeaderLen || total > len) return 0;
      if (device.Peers().AllowedIps().Lookup(std::span<const uint8_t>(p + IPv4offsetSrc, 4)) != self) {
        device.log.Verbosef("IPv4 packet with disallowed source address from %v", peer);
        return 0;
      }
      return total;
    }
    case 6: {
      if (len < IPv6HeaderLen) return 0;
      const size_t total = IPv6HeaderLen + Uint16BE(p + IPv6offsetPayloadLength);
      if (total > len) return 0;
      if (device.Peers().AllowedIps().Lookup(std::span<const uint8_t>(p + IPv6offsetSrc, 16)) != self) {
        device.log.Verbosef("IPv6 packet with disallowed source address from %v", peer);
        return 0;
      }
      return total;
    }
    default: device.log.Verbosef("Packet with invalid IP version from %v", peer); return 0;
  }
}

// What one container brought.
struct receivedTally {
  const QueueInboundElement* lastValid = nullptr;
  bool dataReceived = false;
  uint64_t rx = 0;
};

// Checks each opened datagram of `c` (authenticated, not replayed, an inner
// packet the peer may send) and collects the packets for the adapter.
receivedTally checkContainer(Peer& peer, QueueInboundElementsContainer* c, ViewList<std::span<const uint8_t>>& views) {
  receivedTally t;
  for (QueueInboundElement* elem : c->elems) {
    if (elem->failed()) continue;
    if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, RejectAfterMessages)) continue;
    t.lastValid = elem;
    confirmKeypair(peer, elem);

    const size_t len = elem->packet.size();
    t.rx += len + MessageTransportSize;
    if (len == 0) {
      peer.device->log.Verbosef("%v - Receiving keepalive packet", peer);
      continue;
    }
    t.dataReceived = true;

    const size_t ipLen = allowedInnerPacket(peer, elem->packet.data(), len);
    if (ipLen == 0) continue;
    // The adapter write skips the room in front of the plaintext.
    views.push(std::span<const uint8_t>(elem->buffer->data(), MessageTransportOffsetContent + ipLen));
  }
  return t;
}

}  // namespace

// ---- Receive tasks ----------------------------------------------------------------

void Device::RoutineReceiveIncoming(int batchSize, conn::ReceiveFunc recv) {
  const std::string name = conn::PrettyName(recv);
  log.Verbosef("Routine: receive incoming %s - started", name);

  const size_t batch = static_cast<size_t>(batchSize > 0 ? batchSize : 1);
  {
    receiveSlots slots(*this, batch);
    std::vector<inboundPeerBatch> batches;
    batches.reserve(batch);
    LightTraffic traffic;
    int retries = 0;
    for (;;) {
      Result<int> r = recv(slots.bufs, slots.sizes, slots.eps);
      if (!r.ok()) {
        if (!retryReceive(*this, name, r.error(), retries)) break;
        continue;
      }
      retries = 0;

      const size_t count = *r > 0 ? std::min(static_cast<size_t>(*r), batch) : 0;
      const MonoTime now = count > 0 ? clock().Now() : MonoTime{};
      for (size_t i = 0; i < count; i++) routeDatagram(*this, slots, i, now, batches);
      deliverBatches(*this, batches, traffic);
    }
  }

  log.Verbosef("Routine: receive incoming %s - stopped", name);
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
}

// ---- Decryption workers -----------------------------------------------------------

void Device::RoutineDecryption(int id) {
  log.Verbosef("Routine: decryption worker %d - started", id);

  QueueInboundElementsContainer* c = nullptr;
  while (queue.decryption->c.Take(c)) {
    openContainer(c);
    // Scheduled rather than run here: a worker sending or writing inline
    // measurably cost bulk throughput, and under load the wake-ups coalesce.
    c->MarkReady();
  }

  log.Verbosef("Routine: decryption worker %d - stopped", id);
}

// ---- Sequential receiver ----------------------------------------------------------

void Peer::RoutineSequentialReceiver(int batchSize) {
  SequentialRun& run = sequentialReceiverRun;
  if (run.ended.load()) return;
  if (!run.started.exchange(true)) device->log.Verbosef("%v - Routine: sequential receiver - started", *this);
  if (!onInlineRun()) runDeferredReceiveWork();

  using TakeResult = sequentialQueue<QueueInboundElementsContainer>::TakeResult;
  for (;;) {
    if (inlineBudgetSpent()) {
      scheduleSequentialReceiver();
      return;
    }
    QueueInboundElementsContainer* c = nullptr;
    if (queue.inbound->c.TakeReady(c) != TakeResult::kTaken) return;
    if (c == nullptr) {
      run.ended.store(true);
      device->log.Verbosef("%v - Routine: sequential receiver - stopped", *this);
      stopping.Done();
      return;
    }

    ViewList<std::span<const uint8_t>> views(c->elems.size());
    const receivedTally got = checkContainer(*this, c, views);

    rxBytes.fetch_add(got.rx);
    if (got.lastValid != nullptr) {
      SetEndpointFromPacket(got.lastValid->endpoint);
      keepKeyFreshReceiving();
      timersAnyAuthenticatedPacketTraversal();
      timersAnyAuthenticatedPacketReceived();
    }
    if (got.dataReceived) timersDataReceived();

    if (!views.empty()) {
      ::bt::tun::IOResult w = device->tun.device->Write(views.span(), MessageTransportOffsetContent);
      if (w.err && !device->isClosed()) device->log.Errorf("Failed to write packets to TUN device: %v", w.err);
    }

    device->releaseInboundContainer(c);
  }
}

void Peer::keepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load()) return;
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (keypair && keypair->isInitiator &&
      device->clock().Now() - keypair->created.load(std::memory_order_relaxed) >
          RejectAfterTime - KeepaliveTimeout - RekeyTimeout) {
    timers.sentLastMinuteHandshake.store(true);
    if (onInlineRun()) {
      deferReceiveWork(kDeferredHandshake);
    } else {
      (void)SendHandshakeInitiation(false);
    }
  }
}

void Peer::deferReceiveWork(uint32_t work) {
  deferredReceiveWork.fetch_or(work);
  // On the inline run this passes the task to the executor once the run ends.
  scheduleSequentialReceiver();
}

void Peer::runDeferredReceiveWork() {
  const uint32_t work = deferredReceiveWork.exchange(0);
  if (work & kDeferredSendStaged) SendStagedPackets();
  if (work & kDeferredHandshake) (void)SendHandshakeInitiation(false);
}

}  // namespace bt::device
