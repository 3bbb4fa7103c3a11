// From the adapter to the wire: the adapter reader groups each read batch by
// destination peer, each peer stages its share until it has a usable
// keypair, numbers the packets and hands the batch to the encryption workers
// and, in order, to its sequential sender, which pads and sends the sealed
// batch in one transport call. Also the adapter's event task.
//
// Nothing here allocates per packet once the pools are warm: buffers,
// elements and containers come from the device's pools, sealing and padding
// happen in the packet's own buffer.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/wire.h"

namespace bt::device {

namespace {

// Seals every packet of `c` in place: header, padding to the MTU's step,
// AEAD. Done by an encryption worker, or by the adapter reader itself when
// the workers have nothing queued.
void sealContainer(Device& device, QueueOutboundElementsContainer* c) {
  for (QueueOutboundElement* elem : c->elems) {
    uint8_t* buf = elem->buffer->data();
    const size_t len = elem->packet.size();

    PutUint32LE(buf, device.headers.transport.Load().Generate(device.random()));
    PutUint32LE(buf + MessageTransportOffsetReceiver, elem->keypair->remoteIndex);
    PutUint64LE(buf + MessageTransportOffsetCounter, elem->nonce);

    // The reader admits at most MaxContentSize bytes; padding of a packet
    // longer than the MTU could still push the sealed message past the
    // buffer, so it stops at the buffer's end.
    size_t pad = calculatePaddingSize(len, device.tun.mtu.load(std::memory_order_relaxed));
    if (len + pad > MaxContentSize) pad = MaxContentSize - len;
    uint8_t* plaintext = buf + MessageTransportOffsetContent;
    if (pad > 0) std::memset(plaintext + len, 0, pad);

    elem->keypair->send.Seal(plaintext, elem->nonce, crypto::Bytes(plaintext, len + pad));
    elem->packet = std::span<uint8_t>(buf, MessageTransportSize + len + pad);
  }
}

// ---- The adapter reader's steps ---------------------------------------------------

// The elements one adapter read fills; each leaves its slot with the packet
// it carries, and the slot gets a fresh one from the pool.
class adapterSlots {
 public:
  adapterSlots(Device& device, size_t batch) : device_(device), elems_(batch), bufs(batch), sizes(batch) {
    for (size_t i = 0; i < batch; i++) refill(i);
  }
  ~adapterSlots() {
    for (QueueOutboundElement* e : elems_) {
      device_.PutMessageBuffer(e->buffer);
      device_.PutOutboundElement(e);
    }
  }
  adapterSlots(const adapterSlots&) = delete;
  adapterSlots& operator=(const adapterSlots&) = delete;

  QueueOutboundElement* elem(size_t i) const { return elems_[i]; }
  void refill(size_t i) {
    elems_[i] = device_.NewOutboundElement();
    bufs[i] = std::span<uint8_t>(elems_[i]->buffer->data(), elems_[i]->buffer->size());
  }

 private:
  Device& device_;
  std::vector<QueueOutboundElement*> elems_;

 public:
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
};

// One peer's share of a read batch. The shared reference keeps a peer that
// is being removed alive until its share is staged or dropped; the table's
// raw pointer alone would not.
struct outboundPeerBatch {
  Peer* peer;
  std::shared_ptr<Peer> ref;
  QueueOutboundElementsContainer* c;
};

// The peer whose allowed addresses hold the destination of an IP packet of
// `len` bytes, or null (too short for its header, unknown IP version, no
// route). Called under the peers lock.
inline Peer* routeOf(Device& device, const uint8_t* packet, size_t len) {
  AllowedIPsPeer* found = nullptr;
  switch (IPVersion(packet)) {
    case 4:
      if (len < IPv4HeaderLen) return nullptr;
      found = device.Peers().AllowedIps().Lookup(std::span<const uint8_t>(packet + IPv4offsetDst, 4));
      break;
    case 6:
      if (len < IPv6HeaderLen) return nullptr;
      found = device.Peers().AllowedIps().Lookup(std::span<const uint8_t>(packet + IPv6offsetDst, 16));
      break;
    default: device.log.Verbosef("Received packet with unknown IP version"); return nullptr;
  }
  return static_cast<Peer*>(found);
}

// The batch of `peer`, started on the peer's first packet. Batches are few:
// a linear search.
inline outboundPeerBatch& batchOf(Device& device, std::vector<outboundPeerBatch>& batches, Peer* peer) {
  for (outboundPeerBatch& b : batches) {
    if (b.peer == peer) return b;
  }
  batches.push_back(outboundPeerBatch{peer, peer->shared_from_this(), device.GetOutboundElementsContainer()});
  return batches.back();
}

// Sorts the `count` packets of one read into their peers' batches; a packet
// that goes to no peer stays in its slot for the next read.
void groupByPeer(Device& device, adapterSlots& slots, size_t count, std::vector<outboundPeerBatch>& batches) {
  // The peers lock keeps every peer the trie names in the peer map (a peer
  // leaves the trie and the map under its write lock), so the lookup's raw
  // pointer can be turned into an owning reference.
  ReaderLock pl(device.Peers().PeersMutex());
  for (size_t i = 0; i < count; i++) {
    const int size = slots.sizes[i];
    if (size < 1) continue;
    QueueOutboundElement* elem = slots.elem(i);
    uint8_t* packet = elem->buffer->data() + MessageTransportHeaderSize;
    const size_t len = static_cast<size_t>(size);
    // A packet longer than the largest MTU cannot be sealed into a message
    // buffer with its padding and tag; the device never advertises an MTU
    // above MaxContentSize, so such a packet comes only from an adapter
    // configured beyond it.
    if (len > MaxContentSize) continue;

    Peer* peer = routeOf(device, packet, len);
    if (peer == nullptr) continue;
    elem->packet = std::span<uint8_t>(packet, len);
    batchOf(device, batches, peer).c->elems.push_back(elem);
    slots.refill(i);
  }
}

// Stages each batch with its peer and sends what has keys; a peer that
// stopped meanwhile drops its share.
void stageBatches(Device& device, std::vector<outboundPeerBatch>& batches, bool light) {
  for (outboundPeerBatch& b : batches) {
    if (b.peer->isRunning.load()) {
      b.peer->StagePackets(b.c);
      b.peer->SendStagedPackets(light);
    } else {
      device.releaseOutboundContainer(b.c);
    }
    b.ref.reset();
  }
  batches.clear();
}

}  // namespace

// ---- Adapter reader ---------------------------------------------------------------

void Device::RoutineReadFromTUN() {
  log.Verbosef("Routine: TUN reader - started");

  const size_t batch = static_cast<size_t>(BatchSize());
  {
    adapterSlots slots(*this, batch);
    std::vector<outboundPeerBatch> batches;
    batches.reserve(batch);
    LightTraffic traffic;
    Error readErr;
    for (;;) {
      ::bt::tun::IOResult r = tun.device->Read(slots.bufs, slots.sizes, MessageTransportHeaderSize);
      const size_t count = r.n > 0 ? std::min(static_cast<size_t>(r.n), batch) : 0;
      const bool light = count > 0 && traffic.Light();
      if (count > 0) groupByPeer(*this, slots, count, batches);
      stageBatches(*this, batches, light);

      if (r.err) {
        if (r.err.Is(::bt::tun::ErrTooManySegments())) {
          log.Verbosef("Dropped some packets from multi-segment read: %v", r.err);
          continue;
        }
        readErr = r.err;
        break;
      }
    }

    if (!isClosed()) {
      if (!IsClosed(readErr)) log.Errorf("Failed to read packet from TUN device: %v", readErr);
      startCloseTask();
    }
  }

  log.Verbosef("Routine: TUN reader - stopped");
  state_.stopping.Done();
  queue.encryption->wg.Done();
}

// ---- Staging and numbering --------------------------------------------------------

void Peer::StagePackets(QueueOutboundElementsContainer* c) {
  for (;;) {
    if (queue.staged.TryPut(c)) return;
    QueueOutboundElementsContainer* oldest = nullptr;
    if (queue.staged.TryTake(oldest)) device->releaseOutboundContainer(oldest);
  }
}

void Peer::SendStagedPackets(bool sealHere) {
  // Each pass runs with the keypair current at its start; a pass that uses
  // the keypair up starts over, which then asks for a handshake.
  for (bool usedUp = true; usedUp;) {
    usedUp = false;
    if (queue.staged.Len() == 0 || !device->isUp()) return;

    std::shared_ptr<Keypair> keypair = keypairs.Current();
    if (!keypair || keypair->sendNonce.load() >= RejectAfterMessages ||
        device->clock().Now() - keypair->created.load(std::memory_order_relaxed) >= RejectAfterTime) {
      (void)SendHandshakeInitiation(false);
      return;
    }

    while (!usedUp) {
      QueueOutboundElementsContainer* c = nullptr;
      if (!queue.staged.TryTake(c)) return;

      QueueOutboundElementsContainer* overflow = nullptr;
      size_t kept = 0;
      for (QueueOutboundElement* elem : c->elems) {
        elem->peer = this;
        elem->nonce = keypair->sendNonce.fetch_add(1);
        if (elem->nonce < RejectAfterMessages) {
          elem->keypair = keypair;
          c->elems[kept++] = elem;
        } else {
          keypair->sendNonce.store(RejectAfterMessages);
          if (overflow == nullptr) overflow = device->GetOutboundElementsContainer();
          overflow->elems.push_back(elem);
        }
      }
      c->ready.Lock();
      c->elems.resize(kept);

      // Behind whatever is still staged: these packets leave after later ones
      // once a new keypair exists.
      if (overflow != nullptr) StagePackets(overflow);

      // A stopped peer's queue refuses the container (see Stop); it is
      // recycled here with its packets. So is one that finds the queue full
      // when this runs on the executor (a timer handler, the receiver's
      // deferred work): the queue's consumer is this peer's sender, a task
      // of the same executor, and with every executor thread waiting for
      // room it would never run. Elsewhere (the adapter reader, the
      // handshake workers) the put waits, which holds the adapter back
      // rather than dropping.
      bool queued = false;
      if (kept != 0 && isRunning.load()) {
        c->peer = shared_from_this();
        queued = device->executor().OnThisExecutor() ? queue.outbound->c.TryPut(c) : queue.outbound->c.Put(c);
      }
      if (kept == 0) {
        device->PutOutboundElementsContainer(c);
      } else if (queued) {
        // With the workers idle a hand-off costs more than sealing: the
        // caller seals and sends itself. Under load the workers share it.
        if (sealHere && device->workerCount() > 0 && device->queue.encryption->c.Len() == 0) {
          sealContainer(*device, c);
          c->MarkReady(true);
        } else if (!device->queue.encryption->c.Put(c)) {
          // The device is closing and its workers are gone: nothing will seal
          // these packets. Empty the container and hand it on as done so the
          // sender (or the queue's drain) recycles it without sending.
          for (QueueOutboundElement* e : c->elems) {
            device->PutMessageBuffer(e->buffer);
            device->PutOutboundElement(e);
          }
          c->elems.clear();
          c->MarkReady();
        }
      } else {
        device->releaseOutboundContainer(c);
      }

      usedUp = overflow != nullptr;
    }
  }
}

void Peer::FlushStagedPackets() {
  QueueOutboundElementsContainer* c = nullptr;
  while (queue.staged.TryTake(c)) device->releaseOutboundContainer(c);
}

void Peer::SendKeepalive() {
  if (queue.staged.Len() == 0 && isRunning.load()) {
    QueueOutboundElement* elem = device->NewOutboundElement();
    elem->packet = std::span<uint8_t>(elem->buffer->data() + MessageTransportHeaderSize, 0);
    QueueOutboundElementsContainer* c = device->GetOutboundElementsContainer();
    c->elems.push_back(elem);
    if (queue.staged.TryPut(c)) {
      device->log.Verbosef("%v - Sending keepalive packet", *this);
    } else {
      device->releaseOutboundContainer(c);
    }
  }
  SendStagedPackets();
}

void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (!keypair) return;
  const uint64_t nonce = keypair->sendNonce.load();
  if (nonce > RekeyAfterMessages ||
      (keypair->isInitiator &&
       device->clock().Now() - keypair->created.load(std::memory_order_relaxed) > RekeyAfterTime)) {
    (void)SendHandshakeInitiation(false);
  }
}

// ---- Encryption workers -----------------------------------------------------------

void Device::RoutineEncryption(int id) {
  log.Verbosef("Routine: encryption worker %d - started", id);

  QueueOutboundElementsContainer* c = nullptr;
  while (queue.encryption->c.Take(c)) {
    sealContainer(*this, c);
    // Scheduled rather than run here: a worker sending or writing inline
    // measurably cost bulk throughput, and under load the wake-ups coalesce.
    c->MarkReady();
  }

  log.Verbosef("Routine: encryption worker %d - stopped", id);
}

// ---- Sequential sender ------------------------------------------------------------

void Peer::RoutineSequentialSender(int batchSize) {
  SequentialRun& run = sequentialSenderRun;
  if (run.ended.load()) return;
  if (!run.started.exchange(true)) device->log.Verbosef("%v - Routine: sequential sender - started", *this);

  using TakeResult = sequentialQueue<QueueOutboundElementsContainer>::TakeResult;
  for (;;) {
    if (inlineBudgetSpent()) {
      scheduleSequentialSender();
      return;
    }
    QueueOutboundElementsContainer* c = nullptr;
    if (queue.outbound->c.TakeReady(c) != TakeResult::kTaken) return;
    if (c == nullptr) {
      run.ended.store(true);
      // Logged before the count is released: once Stop sees the count drop
      // the peer (and its device) may go away.
      device->log.Verbosef("%v - Routine: sequential sender - stopped", *this);
      stopping.Done();
      return;
    }
    if (!isRunning.load()) {
      device->releaseOutboundContainer(c);
      continue;
    }

    ViewList<conn::ConstBytes> views(c->elems.size());
    bool dataSent = false;
    for (QueueOutboundElement* elem : c->elems) {
      const size_t len = elem->packet.size();
      if (len != MessageKeepaliveSize) dataSent = true;
      // Keepalives get the transport padding too: the receiving side looks
      // for the type value behind s4 bytes in every transport datagram.
      const size_t n = PadTransportInPlace(device->paddings, elem->buffer->data(), len, device->random());
      views.push(conn::ConstBytes(elem->buffer->data(), n));
    }
    if (views.empty()) {
      device->releaseOutboundContainer(c);
      continue;
    }

    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();

    Error err = SendBuffers(views.span());
    if (dataSent) timersDataSent();
    device->releaseOutboundContainer(c);

    if (err) {
      device->log.Errorf("%v - Failed to send data packets: %v", *this, err);
      continue;
    }
    keepKeyFreshSending();
  }
}

// ---- Adapter events ---------------------------------------------------------------

void Device::RoutineTUNEventReader() {
  log.Verbosef("Routine: event worker - started");

  uint32_t event = 0;
  while (tun.device->NextEvent(event)) {
    if (event & ::bt::tun::EventMTUUpdate) {
      Result<int> read = tun.device->MTU();
      if (!read.ok()) {
        log.Errorf("Failed to load updated MTU of device: %v", read.error());
        continue;
      }
      int mtu = *read;
      if (mtu < 0) {
        log.Errorf("MTU not updated to negative value: %v", mtu);
        continue;
      }
      std::string note;
      if (mtu > static_cast<int>(MaxContentSize)) {
        mtu = static_cast<int>(MaxContentSize);
        note = Sprintf(" (too large, capped at %v)", MaxContentSize);
      }
      const int32_t old = tun.mtu.exchange(mtu);
      if (old != mtu) log.Verbosef("MTU updated: %v%s", mtu, note);
    }
    if (event & ::bt::tun::EventUp) {
      log.Verbosef("Interface up requested");
      (void)Up();
    }
    if (event & ::bt::tun::EventDown) {
      log.Verbosef("Interface down requested");
      (void)Down();
    }
  }

  log.Verbosef("Routine: event worker - stopped");
}

}  // namespace bt::device
