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
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/timer.h"
#include "device/device.h"
#include "device/peer.h"

namespace bt::device {

namespace {

constexpr size_t IPv4offsetTotalLength = 2;
constexpr size_t IPv4offsetSrc = 12;
constexpr size_t IPv6offsetPayloadLength = 4;
constexpr size_t IPv6offsetSrc = 8;
constexpr size_t IPv4HeaderLen = 20;
constexpr size_t IPv6HeaderLen = 40;

constexpr int kMaxReceiveRetries = 10;
constexpr Duration kReceiveRetryDelay = Duration(333'333'333);  // a third of a second

uint32_t getLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t getLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

size_t getBE16(const uint8_t* p) { return size_t{p[0]} << 8 | size_t{p[1]}; }

// See outbound.cpp: the adapter views of one container, on the stack unless
// the batch is unusually large.
template <typename View>
class ViewList {
 public:
  static constexpr size_t kInline = 128;

  explicit ViewList(size_t need) {
    if (need > kInline) {
      heap_.resize(need);
      data_ = heap_.data();
    }
  }
  void push(View v) { data_[n_++] = v; }
  std::span<const View> span() const { return {data_, n_}; }
  bool empty() const { return n_ == 0; }

 private:
  std::array<View, kInline> inline_{};
  std::vector<View> heap_;
  View* data_ = inline_.data();
  size_t n_ = 0;
};

// Waits `d` on the device's clock: a plain sleep on the real clock, and on a
// manual clock until the test moves it that far.
void sleepOn(Device& device, Duration d) {
  if (!device.clock().IsManual()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d));
    return;
  }
  auto woke = std::make_shared<Event>();
  OneShotTimer t(device.timerService(), [woke] { woke->Fire(); });
  t.Reset(d);
  woke->Wait();
}

// Opens every datagram of `c` in place. Done by a decryption worker, or by
// the receive task itself when the workers have nothing queued.
void openContainer(QueueInboundElementsContainer* c) {
  for (QueueInboundElement* elem : c->elems) {
    uint8_t* msg = elem->buffer->data();
    const size_t len = elem->packet.size();
    elem->counter = getLE64(msg + MessageTransportOffsetCounter);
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

}  // namespace

// ---- Receive tasks ----------------------------------------------------------------

void Device::RoutineReceiveIncoming(int batchSize, conn::ReceiveFunc recv) {
  const std::string name = conn::PrettyName(recv);
  log.Verbosef("Routine: receive incoming %s - started", name);

  const size_t batch = static_cast<size_t>(batchSize > 0 ? batchSize : 1);
  std::vector<MessageBuffer*> slots(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch);
  std::vector<conn::EndpointPtr> eps(batch);
  for (size_t i = 0; i < batch; i++) {
    slots[i] = GetMessageBuffer();
    bufs[i] = std::span<uint8_t>(slots[i]->data(), slots[i]->size());
  }
  auto refill = [&](size_t i) {
    slots[i] = GetMessageBuffer();
    bufs[i] = std::span<uint8_t>(slots[i]->data(), slots[i]->size());
  };

  // The peers of one batch; each container holds its peer's reference (the
  // one the index table handed out).
  struct PeerBatch {
    Peer* peer;
    QueueInboundElementsContainer* c;
  };
  std::vector<PeerBatch> batches;
  batches.reserve(batch);

  LightTraffic traffic;
  int retries = 0;
  for (;;) {
    Result<int> r = recv(bufs, sizes, eps);
    if (!r.ok()) {
      const conn::ReceiveErrorAction action = conn::ClassifyReceiveError(r.error());
      if (action == conn::ReceiveErrorAction::kClosed) break;
      log.Verbosef("Failed to receive %s packet: %v", name, r.error());
      if (action == conn::ReceiveErrorAction::kPermanent) break;
      if (retries >= kMaxReceiveRetries) break;
      sleepOn(*this, kReceiveRetryDelay);
      retries++;
      continue;
    }
    retries = 0;

    const size_t count = *r > 0 ? std::min(static_cast<size_t>(*r), batch) : 0;
    const MonoTime now = count > 0 ? clock().Now() : MonoTime{};
    for (size_t i = 0; i < count; i++) {
      size_t size = sizes[i] > 0 ? static_cast<size_t>(sizes[i]) : 0;
      if (size < MinMessageSize) continue;
      if (size > MaxMessageSize) size = MaxMessageSize;
      uint8_t* msg = slots[i]->data();

      const PacketTypeAndPadding pt = DeterminePacketTypeAndPadding(std::span<const uint8_t>(msg, size), 0);
      if (pt.padding > 0) {
        const size_t pad = static_cast<size_t>(pt.padding);
        if (pad >= size) continue;
        std::memmove(msg, msg + pad, size - pad);
        size -= pad;
      }

      switch (pt.kind) {
        case MessageInitiationType:
        case MessageResponseType:
        case MessageCookieReplyType: {
          const size_t want = pt.kind == MessageInitiationType ? MessageInitiationSize
                              : pt.kind == MessageResponseType ? MessageResponseSize
                                                               : MessageCookieReplySize;
          if (size != want) continue;
          QueueHandshakeElement elem;
          elem.msgType = pt.kind;
          elem.packet = std::span<uint8_t>(msg, size);
          elem.endpoint = eps[i];
          elem.buffer = slots[i];
          if (queue.handshake->c.TryPut(std::move(elem))) refill(i);
          continue;
        }
        case MessageTransportType: {
          if (size < MessageTransportSize) continue;
          IndexTableEntry entry = indexTable.Lookup(getLE32(msg + MessageTransportOffsetReceiver));
          if (!entry.keypair || !entry.peer) continue;
          if (entry.keypair->created + RejectAfterTime < now) continue;

          QueueInboundElement* elem = GetInboundElement();
          elem->buffer = slots[i];
          elem->packet = std::span<uint8_t>(msg, size);
          elem->keypair = std::move(entry.keypair);
          elem->endpoint = eps[i];
          elem->counter = 0;

          PeerBatch* pb = nullptr;
          for (PeerBatch& b : batches) {
            if (b.peer == entry.peer.get()) {
              pb = &b;
              break;
            }
          }
          if (pb == nullptr) {
            QueueInboundElementsContainer* c = GetInboundElementsContainer();
            c->ready.Lock();
            Peer* raw = entry.peer.get();
            c->peer = std::move(entry.peer);
            batches.push_back(PeerBatch{raw, c});
            pb = &batches.back();
          }
          pb->c->elems.push_back(elem);
          refill(i);
          continue;
        }
        default:
          unauthLog.Verbosef(unauthUnknownType, "Received message with unknown type");
          continue;
      }
    }

    // With the workers idle a hand-off costs more than opening: this task
    // opens and delivers the batch itself. Under load the workers share it.
    //
    // Nothing here waits: closing the transport holds the net lock while it
    // waits for this task, and the peer's receiver, which empties the peer
    // queue, may be stuck behind that lock on every executor thread. So a
    // full peer queue drops the batch, as a full socket buffer would, and a
    // full decryption queue makes this task open the batch itself.
    const bool openHere = !batches.empty() && workerCount() > 0 && traffic.Light();
    for (PeerBatch& b : batches) {
      if (!b.peer->isRunning.load() || !b.peer->queue.inbound->c.TryPut(b.c)) {
        releaseInboundContainer(b.c);
        continue;
      }
      if (openHere && queue.decryption->c.Len() == 0) {
        openContainer(b.c);
        b.c->MarkReady(true);
      } else if (!queue.decryption->c.TryPut(b.c)) {
        openContainer(b.c);
        b.c->MarkReady();
      }
    }
    batches.clear();
  }

  for (MessageBuffer* b : slots) PutMessageBuffer(b);
  log.Verbosef("Routine: receive incoming %s - stopped", name);
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
  net.stopping.Done();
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
    QueueInboundElement* lastValid = nullptr;
    bool dataReceived = false;
    uint64_t rx = 0;

    for (QueueInboundElement* elem : c->elems) {
      if (elem->failed()) continue;
      if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, RejectAfterMessages)) continue;
      lastValid = elem;

      if (ReceivedWithKeypair(elem->keypair.get())) {
        SetEndpointFromPacket(elem->endpoint);
        timersHandshakeComplete();
        // Inline, only what is already staged is handed over (and so a
        // busy executor costs the light-traffic shortcut nothing): what the
        // adapter reader stages from now on it sends itself with these keys.
        if (!onInlineRun()) {
          SendStagedPackets();
        } else if (queue.staged.Len() != 0) {
          deferReceiveWork(kDeferredSendStaged);
        }
      }

      size_t len = elem->packet.size();
      rx += len + MessageTransportSize;
      if (len == 0) {
        device->log.Verbosef("%v - Receiving keepalive packet", *this);
        continue;
      }
      dataReceived = true;

      const uint8_t* p = elem->packet.data();
      const AllowedIPsPeer* self = this;
      switch (p[0] >> 4) {
        case 4: {
          if (len < IPv4HeaderLen) continue;
          const size_t total = getBE16(p + IPv4offsetTotalLength);
          if (total < IPv4HeaderLen || total > len) continue;
          len = total;
          if (device->allowedips.Lookup(std::span<const uint8_t>(p + IPv4offsetSrc, 4)) != self) {
            device->log.Verbosef("IPv4 packet with disallowed source address from %v", *this);
            continue;
          }
          break;
        }
        case 6: {
          if (len < IPv6HeaderLen) continue;
          const size_t total = IPv6HeaderLen + getBE16(p + IPv6offsetPayloadLength);
          if (total > len) continue;
          len = total;
          if (device->allowedips.Lookup(std::span<const uint8_t>(p + IPv6offsetSrc, 16)) != self) {
            device->log.Verbosef("IPv6 packet with disallowed source address from %v", *this);
            continue;
          }
          break;
        }
        default:
          device->log.Verbosef("Packet with invalid IP version from %v", *this);
          continue;
      }
      // The adapter write skips the room in front of the plaintext.
      views.push(std::span<const uint8_t>(elem->buffer->data(), MessageTransportOffsetContent + len));
    }

    rxBytes.fetch_add(rx);

    if (lastValid != nullptr) {
      SetEndpointFromPacket(lastValid->endpoint);
      keepKeyFreshReceiving();
      timersAnyAuthenticatedPacketTraversal();
      timersAnyAuthenticatedPacketReceived();
    }
    if (dataReceived) timersDataReceived();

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
      device->clock().Now() - keypair->created > RejectAfterTime - KeepaliveTimeout - RekeyTimeout) {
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
