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
// Where a buffer, an element or a container changes hands outside a queue it
// is held by a pooled handle (pools.h), so a dropped datagram goes back to
// its pool exactly once.
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/timer.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/wire.h"

namespace bt::device {

void QueueInboundElementsContainer::MarkReady(bool runInline) {
  // As the outbound one: the peer is held across the hand-off.
  std::shared_ptr<Peer> p = peer;
  ready.Unlock();
  if (!p) return;
  if (runInline) p->RunSequentialReceiverInline();
  else p->ScheduleSequentialReceiver();
}

namespace {

constexpr int kMaxReceiveRetries = 10;
constexpr Duration kReceiveRetryDelay = Duration(333'333'333);  // a third of a second

// Opens every datagram of `c` in place. Done by a decryption worker, or by
// the receive task itself when the workers have nothing queued.
void OpenContainer(QueueInboundElementsContainer* c) {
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
// one from the pool. What the slots hold when the task ends goes back with
// them.
class ReceiveSlots {
 public:
  ReceiveSlots(DevicePools& pools, size_t batch)
      : pools_(pools), buffers_(batch), bufs(batch), sizes(batch), eps(batch) {
    for (size_t i = 0; i < batch; i++) Refill(i);
  }

  MessageBuffer* Buffer(size_t i) const { return buffers_[i].get(); }
  // The buffer of slot `i`, now the caller's; the slot gets a fresh one.
  PooledMessageBuffer Take(size_t i) {
    PooledMessageBuffer b = std::move(buffers_[i]);
    Refill(i);
    return b;
  }

 private:
  void Refill(size_t i) {
    buffers_[i] = pools_.Own(pools_.GetMessageBuffer());
    bufs[i] = std::span<uint8_t>(buffers_[i]->data(), buffers_[i]->size());
  }

  DevicePools& pools_;
  std::vector<PooledMessageBuffer> buffers_;

 public:
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  std::vector<conn::EndpointPtr> eps;
};

// One peer's share of a receive batch; the container holds the peer's
// reference (the one the index table handed out).
struct InboundPeerBatch {
  Peer* peer;
  PooledInboundContainer c;
};

// Whether a failed receive call is worth another: not once the transport is
// closed or broken for good, and not more than kMaxReceiveRetries times in a
// row, each after a pause.
bool RetryReceive(Device& device, const std::string& name, const Error& err, int& retries) {
  const conn::ReceiveErrorAction action = conn::ClassifyReceiveError(err);
  if (action == conn::ReceiveErrorAction::kClosed) return false;
  device.env().log().Verbosef("Failed to receive %s packet: %v", name, err);
  if (action == conn::ReceiveErrorAction::kPermanent) return false;
  if (retries >= kMaxReceiveRetries) return false;
  device.env().timerService().Sleep(kReceiveRetryDelay);
  retries++;
  return true;
}

// Strips the obfuscation padding in front of a datagram of `size` bytes,
// moving the message to the start of the buffer, and tells its kind; false
// when the padding leaves nothing.
inline bool StripPadding(const WireSettings& wire, uint8_t* msg, size_t& size, uint32_t& kind) {
  const PacketTypeAndPadding pt =
      DeterminePacketTypeAndPadding(wire.Headers(), wire.Paddings(), std::span<const uint8_t>(msg, size), 0);
  kind = pt.kind;
  if (pt.padding > 0) {
    const size_t pad = static_cast<size_t>(pt.padding);
    if (pad >= size) return false;
    std::memmove(msg, msg + pad, size - pad);
    size -= pad;
  }
  return true;
}

inline size_t HandshakeMessageSize(uint32_t kind) {
  return kind == MessageInitiationType ? MessageInitiationSize
         : kind == MessageResponseType ? MessageResponseSize
                                       : MessageCookieReplySize;
}

// Hands a handshake message of the right size to the handshake workers,
// with the slot's buffer when the queue takes it.
inline void QueueHandshake(HandshakeQueue& queue, uint32_t kind, ReceiveSlots& slots, size_t i, size_t size) {
  if (size != HandshakeMessageSize(kind)) return;
  QueueHandshakeElement elem;
  elem.msgType = kind;
  elem.packet = std::span<uint8_t>(slots.Buffer(i)->data(), size);
  elem.endpoint = slots.eps[i];
  elem.buffer = slots.Buffer(i);
  if (queue.TryPut(std::move(elem))) slots.Take(i).release();  // the handshake worker returns it
}

// The batch of `peer`, started with a container of its own (ready lock
// taken) on the peer's first datagram. Batches are few: a linear search.
inline InboundPeerBatch& BatchOf(DevicePools& pools, std::vector<InboundPeerBatch>& batches,
                                 std::shared_ptr<Peer>&& peer) {
  for (InboundPeerBatch& b : batches) {
    if (b.peer == peer.get()) return b;
  }
  PooledInboundContainer c = pools.Own(pools.GetInboundElementsContainer());
  c->ready.Lock();
  Peer* raw = peer.get();
  c->peer = std::move(peer);
  batches.push_back(InboundPeerBatch{raw, std::move(c)});
  return batches.back();
}

// Adds a transport message, with the slot's buffer, to its peer's batch when
// its receiver index names a live keypair.
inline void GroupTransport(IndexTable& indexTable, DevicePools& pools, ReceiveSlots& slots, size_t i, size_t size,
                           MonoTime now, std::vector<InboundPeerBatch>& batches) {
  if (size < MessageTransportSize) return;
  uint8_t* msg = slots.Buffer(i)->data();
  IndexTableEntry entry = indexTable.Lookup(Uint32LE(msg + MessageTransportOffsetReceiver));
  if (!entry.keypair || !entry.peer) return;
  if (entry.keypair->created.load(std::memory_order_relaxed) + RejectAfterTime < now) return;

  PooledInboundElement elem = pools.Own(pools.GetInboundElement());
  elem->packet = std::span<uint8_t>(msg, size);
  elem->keypair = std::move(entry.keypair);
  elem->endpoint = slots.eps[i];
  elem->counter = 0;
  elem->buffer = slots.Take(i).release();  // the element's now
  BatchOf(pools, batches, std::move(entry.peer)).c->elems.push_back(elem.release());
}

// A datagram no kind claims is either the junk or a decoy a peer sends
// ahead of its initiation (nothing tells those from noise, by design) or a
// peer whose obfuscation settings differ from ours: its type values and
// paddings classify nothing here. Its length against our own junk and
// decoy settings says which is likely, so the line does not blame the
// settings before every handshake. The source and the length are looked at
// only for lines the limit lets through, and the summary of the rest names
// the kind without them.
inline void LogUnknownType(Device& device, const conn::EndpointPtr& from, size_t size) {
  if (!device.env().unauthLog().Allow(kUnauthUnknownType, "Received message with unknown type")) return;
  const std::string source = from ? from->DstToString() : std::string("an unknown source");
  if (JunkOrDecoyLength(device.wire().IPackets(), device.wire().Junk(), size)) {
    device.env().log().Verbosef(
        "Received message with unknown type from %s (%d bytes: the length of a junk or decoy datagram, which come "
        "ahead of a handshake initiation)",
        source, size);
    return;
  }
  device.env().log().Verbosef(
      "Received message with unknown type from %s (the obfuscation settings H1-H4, S1-S4 may differ between the "
      "peers)",
      source);
}

// One received datagram: strip the padding, classify it, and hand it on by
// kind; the slot gets a fresh buffer when the datagram keeps its own.
inline void RouteDatagram(Device& device, ReceiveSlots& slots, size_t i, MonoTime now,
                          std::vector<InboundPeerBatch>& batches) {
  size_t size = slots.sizes[i] > 0 ? static_cast<size_t>(slots.sizes[i]) : 0;
  if (size < MinMessageSize) return;
  if (size > MaxMessageSize) size = MaxMessageSize;
  uint32_t kind = 0;
  if (!StripPadding(device.wire(), slots.Buffer(i)->data(), size, kind)) return;

  switch (kind) {
    case MessageInitiationType:
    case MessageResponseType:
    case MessageCookieReplyType: QueueHandshake(device.queues().Handshake(), kind, slots, i, size); break;
    case MessageTransportType: GroupTransport(device.Peers().Indices(), device.pools(), slots, i, size, now, batches); break;
    default: LogUnknownType(device, slots.eps[i], size); break;
  }
}

// Hands each peer's batch to its receiver. With the workers idle a hand-off
// costs more than opening: this task opens and delivers the batch itself.
// Under load the workers share it.
//
// Nothing here waits: closing the transport holds the transport lock while it
// waits for this task, and the peer's receiver, which empties the peer
// queue, may be stuck behind that lock on every executor thread. So a full
// peer queue drops the batch, as a full socket buffer would, and a full
// decryption queue makes this task open the batch itself.
//
// `openHere`: the traffic is light and there are workers to spare the
// hand-off to. Returns whether this task opened a batch itself, and so
// (unless the peer's receiver was busy elsewhere) wrote it to the adapter.
inline bool DeliverBatches(InboundQueue& decryption, bool openHere, std::vector<InboundPeerBatch>& batches) {
  bool openedHere = false;
  for (InboundPeerBatch& b : batches) {
    // A batch not taken here goes back with its handle.
    if (!b.peer->IsRunning() || !b.peer->inboundQueue().TryPut(b.c.get())) continue;
    // The peer's queue has it now; the ready lock says who may touch it.
    QueueInboundElementsContainer* c = b.c.release();
    if (openHere && decryption.Len() == 0) {
      OpenContainer(c);
      c->MarkReady(true);
      openedHere = true;
    } else if (!decryption.TryPut(c)) {
      OpenContainer(c);
      c->MarkReady();
    }
  }
  batches.clear();
  return openedHere;
}

// Takes containers off the decryption queue and opens them until the queue
// closes and is drained.
void DecryptContainers(InboundQueue& queue) {
  QueueInboundElementsContainer* c = nullptr;
  while (queue.Take(c)) {
    OpenContainer(c);
    // Scheduled rather than run here: a worker sending or writing inline
    // measurably cost bulk throughput, and under load the wake-ups coalesce.
    c->MarkReady();
  }
}

// ---- The sequential receiver's steps ----------------------------------------------

// The first packet under a new keypair confirms the handshake: the endpoint
// and timers learn of it and what waited for keys is sent.
void ConfirmKeypair(Peer& peer, const QueueInboundElement* elem) {
  if (!peer.ReceivedWithKeypair(elem->keypair.get())) return;
  peer.SetEndpointFromPacket(elem->endpoint);
  peer.TimersHandshakeComplete();
  // Inline, only what is already staged is handed over (and so a busy
  // executor costs the light-traffic shortcut nothing): what the adapter
  // reader stages from now on it sends itself with these keys.
  if (!Peer::OnInlineRun()) {
    peer.SendStagedPackets();
  } else if (peer.stagedQueue().Len() != 0) {
    peer.DeferReceiveWork(Peer::kDeferredSendStaged);
  }
}

// The length of the IP packet at the front of a decrypted payload of `len`
// (> 0) bytes, when its header is whole and its source address routes back
// to `peer`; 0 when the packet is dropped.
inline size_t AllowedInnerPacket(Peer& peer, const uint8_t* p, size_t len) {
  const PeerParts& parts = peer.parts();
  const AllowedIPsPeer* self = &peer;
  switch (IPVersion(p)) {
    case 4: {
      if (len < IPv4HeaderLen) return 0;
      const size_t total = Uint16BE(p + IPv4offsetTotalLength);
      if (total < IPv4HeaderLen || total > len) return 0;
      if (parts.table.AllowedIps().Lookup(std::span<const uint8_t>(p + IPv4offsetSrc, 4)) != self) {
        parts.env.log().Verbosef("IPv4 packet with disallowed source address from %v", peer);
        return 0;
      }
      return total;
    }
    case 6: {
      if (len < IPv6HeaderLen) return 0;
      const size_t total = IPv6HeaderLen + Uint16BE(p + IPv6offsetPayloadLength);
      if (total > len) return 0;
      if (parts.table.AllowedIps().Lookup(std::span<const uint8_t>(p + IPv6offsetSrc, 16)) != self) {
        parts.env.log().Verbosef("IPv6 packet with disallowed source address from %v", peer);
        return 0;
      }
      return total;
    }
    default: parts.env.log().Verbosef("Packet with invalid IP version from %v", peer); return 0;
  }
}

// What one container brought.
struct ReceivedTally {
  const QueueInboundElement* lastValid = nullptr;
  bool dataReceived = false;
  uint64_t rx = 0;
};

// Checks each opened datagram of `c` (authenticated, not replayed, an inner
// packet the peer may send) and collects the packets for the adapter.
ReceivedTally CheckContainer(Peer& peer, QueueInboundElementsContainer* c, ViewList<std::span<const uint8_t>>& views) {
  ReceivedTally t;
  for (QueueInboundElement* elem : c->elems) {
    if (elem->Failed()) continue;
    if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, RejectAfterMessages)) continue;
    t.lastValid = elem;
    ConfirmKeypair(peer, elem);

    const size_t len = elem->packet.size();
    t.rx += len + MessageTransportSize;
    if (len == 0) {
      peer.parts().env.log().Verbosef("%v - Receiving keepalive packet", peer);
      continue;
    }
    t.dataReceived = true;

    const size_t ipLen = AllowedInnerPacket(peer, elem->packet.data(), len);
    if (ipLen == 0) continue;
    // The adapter write skips the room in front of the plaintext.
    views.Push(std::span<const uint8_t>(elem->buffer->data(), MessageTransportOffsetContent + ipLen));
  }
  return t;
}

}  // namespace

// ---- Receive tasks ----------------------------------------------------------------

void Device::RoutineReceiveIncoming(int batchSize, conn::ReceiveFunc recv) {
  const std::string name = conn::PrettyName(recv);
  log().Verbosef("Routine: receive incoming %s - started", name);

  const size_t batch = static_cast<size_t>(batchSize > 0 ? batchSize : 1);
  {
    ReceiveSlots slots(pools_, batch);
    std::vector<InboundPeerBatch> batches;
    batches.reserve(batch);
    LightTraffic traffic;
    AdapterAnswers answers(*this);
    int retries = 0;
    for (;;) {
      Result<int> r = recv(slots.bufs, slots.sizes, slots.eps);
      if (!r.ok()) {
        if (!RetryReceive(*this, name, r.error(), retries)) break;
        continue;
      }
      retries = 0;

      const size_t count = *r > 0 ? std::min(static_cast<size_t>(*r), batch) : 0;
      const MonoTime now = count > 0 ? clock().Now() : MonoTime{};
      for (size_t i = 0; i < count; i++) RouteDatagram(*this, slots, i, now, batches);
      const bool openHere = !batches.empty() && env_.workerCount() > 0 && traffic.Light();
      // Held before the writes, so that the host's answer waits for this
      // task rather than waking the adapter reader.
      const bool held = openHere && queues_.Decryption().Len() == 0 && answers.Hold();
      const bool opened = DeliverBatches(queues_.Decryption(), openHere, batches);
      if (held) answers.SendAndRelease(opened);
    }
  }

  log().Verbosef("Routine: receive incoming %s - stopped", name);
  queues_.Decryption().WriterDone();
  queues_.Handshake().WriterDone();
}

// ---- Decryption workers -----------------------------------------------------------

void Device::RoutineDecryption(int id) {
  log().Verbosef("Routine: decryption worker %d - started", id);
  DecryptContainers(queues_.Decryption());
  log().Verbosef("Routine: decryption worker %d - stopped", id);
}

// ---- Sequential receiver ----------------------------------------------------------

void Peer::RoutineSequentialReceiver(int batchSize) {
  SequentialRun& run = sequentialReceiverRun_;
  if (run.ended.load()) return;
  if (!run.started.exchange(true)) log().Verbosef("%v - Routine: sequential receiver - started", *this);
  if (!OnInlineRun()) RunDeferredReceiveWork();

  DevicePools& pools = parts_.pools;
  using TakeResult = SequentialQueue<QueueInboundElementsContainer>::TakeResult;
  for (;;) {
    if (InlineBudgetSpent()) {
      ScheduleSequentialReceiver();
      return;
    }
    QueueInboundElementsContainer* taken = nullptr;
    if (queue_.inbound->TakeReady(taken) != TakeResult::kTaken) return;
    if (taken == nullptr) {
      run.ended.store(true);
      log().Verbosef("%v - Routine: sequential receiver - stopped", *this);
      stopping_.Done();
      return;
    }

    PooledInboundContainer c = pools.Own(taken);
    ViewList<std::span<const uint8_t>> views(c->elems.size());
    const ReceivedTally got = CheckContainer(*this, c.get(), views);

    rxBytes_.fetch_add(got.rx);
    if (got.lastValid != nullptr) {
      SetEndpointFromPacket(got.lastValid->endpoint);
      KeepKeyFreshReceiving();
      TimersAnyAuthenticatedPacketTraversal();
      TimersAnyAuthenticatedPacketReceived();
    }
    if (got.dataReceived) TimersDataReceived();

    if (!views.empty()) {
      ::bt::tun::IOResult w = parts_.adapter.adapter()->Write(views.span(), MessageTransportOffsetContent);
      if (w.err && !parts_.status.IsClosed()) log().Errorf("Failed to write packets to TUN device: %v", w.err);
    }

    c.reset();
  }
}

void Peer::KeepKeyFreshReceiving() {
  if (timers_.sentLastMinuteHandshake.load()) return;
  std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (keypair && keypair->isInitiator &&
      parts_.env.clock().Now() - keypair->created.load(std::memory_order_relaxed) >
          RejectAfterTime - KeepaliveTimeout - RekeyTimeout) {
    timers_.sentLastMinuteHandshake.store(true);
    if (OnInlineRun()) {
      DeferReceiveWork(kDeferredHandshake);
    } else {
      (void)SendHandshakeInitiation(false);
    }
  }
}

void Peer::DeferReceiveWork(uint32_t work) {
  deferredReceiveWork_.fetch_or(work);
  // On the inline run this passes the task to the executor once the run ends.
  ScheduleSequentialReceiver();
}

void Peer::RunDeferredReceiveWork() {
  const uint32_t work = deferredReceiveWork_.exchange(0);
  if (work & kDeferredSendStaged) SendStagedPackets();
  if (work & kDeferredHandshake) (void)SendHandshakeInitiation(false);
}

}  // namespace bt::device
