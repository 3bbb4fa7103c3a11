// From the adapter to the wire: the adapter reader groups each read batch by
// destination peer, each peer stages its share until it has a usable
// keypair, numbers the packets and hands the batch to the encryption workers
// and, in order, to its sequential sender, which pads and sends the sealed
// batch in one transport call. Also the adapter's event task.
//
// Nothing here allocates per packet once the pools are warm: buffers,
// elements and containers come from the device's pools, sealing and padding
// happen in the packet's own buffer. Where an element or a container changes
// hands outside a queue it is held by a pooled handle (pools.h), so that a
// dropped packet goes back to its pool exactly once.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/seal.h"
#include "device/wire.h"

namespace bt::device {

void QueueOutboundElementsContainer::MarkReady(bool runInline) {
  // Hold the peer across the hand-off: once the lock is released the
  // sequential sender may recycle this container (and a stopping peer may
  // lose its last other reference) before the wake-up below.
  std::shared_ptr<Peer> p = peer;
  ready.Unlock();
  if (!p) return;
  if (runInline) p->RunSequentialSenderInline();
  else p->ScheduleSequentialSender();
}

namespace {

// Seals every packet of `c` in place (seal.h). Done by an encryption
// worker, or by the adapter reader itself when the workers have nothing
// queued.
void SealContainer(const SealParts& parts, QueueOutboundElementsContainer* c) {
  for (QueueOutboundElement* elem : c->elems) {
    uint8_t* buf = elem->buffer->data();
    const size_t n =
        SealTransportMessage(parts, elem->keypair->send, elem->keypair->remoteIndex, elem->nonce, buf, elem->packet.size());
    elem->packet = std::span<uint8_t>(buf, n);
  }
}

// ---- The adapter reader's steps ---------------------------------------------------

// The elements one adapter read fills; each leaves its slot with the packet
// it carries, and the slot gets a fresh one from the pool. What the slots
// hold when the reader ends goes back with them.
class AdapterSlots {
 public:
  AdapterSlots(DevicePools& pools, size_t batch) : pools_(pools), elems_(batch), bufs(batch), sizes(batch) {
    for (size_t i = 0; i < batch; i++) Refill(i);
  }

  QueueOutboundElement* Elem(size_t i) const { return elems_[i].get(); }
  // The element of slot `i`, now the caller's; the slot gets a fresh one.
  PooledOutboundElement Take(size_t i) {
    PooledOutboundElement e = std::move(elems_[i]);
    Refill(i);
    return e;
  }

 private:
  void Refill(size_t i) {
    elems_[i] = pools_.NewOutboundElement();
    bufs[i] = std::span<uint8_t>(elems_[i]->buffer->data(), elems_[i]->buffer->size());
  }

  DevicePools& pools_;
  std::vector<PooledOutboundElement> elems_;

 public:
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
};

// One peer's share of a read batch. The shared reference keeps a peer that
// is being removed alive until its share is staged or dropped; the table's
// raw pointer alone would not.
struct OutboundPeerBatch {
  Peer* peer;
  std::shared_ptr<Peer> ref;
  PooledOutboundContainer c;
};

// The peer whose allowed addresses hold the destination of an IP packet of
// `len` bytes, or null (too short for its header, unknown IP version, no
// route). Called under the peers lock.
inline Peer* RouteOf(AllowedIPs& allowedips, const Logger& log, const uint8_t* packet, size_t len) {
  AllowedIPsPeer* found = nullptr;
  switch (IPVersion(packet)) {
    case 4:
      if (len < IPv4HeaderLen) return nullptr;
      found = allowedips.Lookup(std::span<const uint8_t>(packet + IPv4offsetDst, 4));
      break;
    case 6:
      if (len < IPv6HeaderLen) return nullptr;
      found = allowedips.Lookup(std::span<const uint8_t>(packet + IPv6offsetDst, 16));
      break;
    default: log.Verbosef("Received packet with unknown IP version"); return nullptr;
  }
  return static_cast<Peer*>(found);
}

// The batch of `peer`, started on the peer's first packet. Batches are few:
// a linear search.
inline OutboundPeerBatch& BatchOf(DevicePools& pools, std::vector<OutboundPeerBatch>& batches, Peer* peer) {
  for (OutboundPeerBatch& b : batches) {
    if (b.peer == peer) return b;
  }
  batches.push_back(OutboundPeerBatch{peer, peer->shared_from_this(), pools.Own(pools.GetOutboundElementsContainer())});
  return batches.back();
}

// What grouping reads: the routing trie under the lock that keeps its
// peers in the peer map.
struct RouteParts {
  ::bt::SharedMutex& peersLock;
  AllowedIPs& allowedips;
  const Logger& log;
};

// Sorts the `count` packets of one read into their peers' batches; a packet
// that goes to no peer stays in its slot for the next read. The peers lock
// keeps every peer the trie names in the peer map (a peer leaves the trie and
// the map under its write lock), so the lookup's raw pointer can be turned
// into an owning reference.
void GroupByPeerLocked(const RouteParts& route, DevicePools& pools, AdapterSlots& slots, size_t count,
                       std::vector<OutboundPeerBatch>& batches) REQUIRES_SHARED(route.peersLock) {
  for (size_t i = 0; i < count; i++) {
    const int size = slots.sizes[i];
    if (size < 1) continue;
    QueueOutboundElement* elem = slots.Elem(i);
    uint8_t* packet = elem->buffer->data() + MessageTransportHeaderSize;
    const size_t len = static_cast<size_t>(size);
    // A packet longer than the largest MTU cannot be sealed into a message
    // buffer with its padding and tag; the device never advertises an MTU
    // above MaxContentSize, so such a packet comes only from an adapter
    // configured beyond it.
    if (len > MaxContentSize) continue;

    Peer* peer = RouteOf(route.allowedips, route.log, packet, len);
    if (peer == nullptr) continue;
    elem->packet = std::span<uint8_t>(packet, len);
    BatchOf(pools, batches, peer).c->elems.push_back(slots.Take(i).release());
  }
}

void GroupByPeer(const RouteParts& route, DevicePools& pools, AdapterSlots& slots, size_t count,
                 std::vector<OutboundPeerBatch>& batches) {
  ReaderLock pl(route.peersLock);
  GroupByPeerLocked(route, pools, slots, count, batches);
}

// Stages each batch with its peer and, unless `by` is null, sends what has
// keys; without `by`, the peer's receiver sends it on its next run on the
// executor. A peer that stopped meanwhile drops its share (its handle gives
// it back).
void StageBatches(std::vector<OutboundPeerBatch>& batches, const Peer::StagedBy* by) {
  for (OutboundPeerBatch& b : batches) {
    if (b.peer->IsRunning()) {
      b.peer->StagePackets(b.c.release());
      if (by) {
        b.peer->SendStagedPackets(*by);
      } else {
        b.peer->DeferReceiveWork(Peer::kDeferredSendStaged);
      }
    } else {
      b.c.reset();
    }
    b.ref.reset();
  }
  batches.clear();
}

// Takes containers off the encryption queue and seals them until the queue
// closes and is drained.
void EncryptContainers(OutboundQueue& queue, const SealParts& parts) {
  QueueOutboundElementsContainer* c = nullptr;
  while (queue.Take(c)) {
    SealContainer(parts, c);
    // Scheduled rather than run here: a worker sending or writing inline
    // measurably cost bulk throughput, and under load the wake-ups coalesce.
    c->MarkReady();
  }
}

}  // namespace

// ---- Adapter reader ---------------------------------------------------------------

void Device::RoutineReadFromTUN() {
  log().Verbosef("Routine: TUN reader - started");

  const size_t batch = static_cast<size_t>(BatchSize());
  const RouteParts route{peers_.PeersMutex(), peers_.AllowedIps(), log()};
  {
    AdapterSlots slots(pools_, batch);
    std::vector<OutboundPeerBatch> batches;
    batches.reserve(batch);
    LightTraffic traffic;
    Error readErr;
    for (;;) {
      ::bt::tun::IOResult r = adapter_.adapter()->Read(slots.bufs, slots.sizes, MessageTransportHeaderSize);
      const size_t count = r.n > 0 ? std::min(static_cast<size_t>(r.n), batch) : 0;
      const bool light = count > 0 && traffic.Light();
      if (count > 0) GroupByPeer(route, pools_, slots, count, batches);
      const Peer::StagedBy by = light ? Peer::StagedBy::kAdapterReader : Peer::StagedBy::kAny;
      StageBatches(batches, &by);

      if (r.err) {
        if (r.err.Is(::bt::tun::ErrTooManySegments())) {
          log().Verbosef("Dropped some packets from multi-segment read: %v", r.err);
          continue;
        }
        readErr = r.err;
        break;
      }
    }

    if (!state_.status.IsClosed()) {
      if (!IsClosed(readErr)) log().Errorf("Failed to read packet from TUN device: %v", readErr);
      StartCloseTask();
    }
  }

  log().Verbosef("Routine: TUN reader - stopped");
  state_.stopping.Done();
  queues_.Encryption().WriterDone();
}

// ---- Answers read by a receive task ------------------------------------------------

struct Device::AdapterAnswers::Slots {
  Slots(DevicePools& pools, size_t batch) : slots(pools, batch) { batches.reserve(batch); }
  AdapterSlots slots;
  std::vector<OutboundPeerBatch> batches;
};

Device::AdapterAnswers::AdapterAnswers(Device& device) : device_(device) {}
Device::AdapterAnswers::~AdapterAnswers() = default;

bool Device::AdapterAnswers::Hold() {
  if (skip_ > 0) {
    skip_--;
    return false;
  }
  ::bt::tun::Device* adapter = device_.adapter_.adapter();
  if (adapter == nullptr || !adapter->HoldReads()) return false;
  held_ = adapter;
  return true;
}

void Device::AdapterAnswers::SendAndRelease(bool wrote) {
  ::bt::tun::Device* adapter = held_;
  held_ = nullptr;
  // One read: what else is waiting is traffic for the reader, which the
  // release wakes.
  if (wrote) {
    // Made on first use: a receive task under steady load never gets here.
    if (!slots_) slots_ = std::make_unique<Slots>(device_.pools_, static_cast<size_t>(device_.BatchSize()));
    AdapterSlots& slots = slots_->slots;
    ::bt::tun::IOResult r = adapter->TryRead(slots.bufs, slots.sizes, MessageTransportHeaderSize);
    if (r.n > 0) Handle(r.n);
    // Any other failure is the adapter reader's to meet (it closes the
    // device).
    if (r.err && r.err.Is(::bt::tun::ErrTooManySegments())) {
      device_.log().Verbosef("Dropped some packets from multi-segment read: %v", r.err);
    }
    skip_ = r.n > 0 ? 0 : kSkipAfterMiss;
  }
  adapter->ReleaseReads();
}

void Device::AdapterAnswers::Handle(int n) {
  AdapterSlots& slots = slots_->slots;
  std::vector<OutboundPeerBatch>& batches = slots_->batches;
  const size_t count = std::min(static_cast<size_t>(n), slots.sizes.size());

  // Neither lock below is waited for (device.h): a configuration change
  // holding the peers lock may be waiting for a peer's sender, and that
  // sender for the transport lock, which closing the transport holds while
  // it waits for this task. Without the peers lock the packets are dropped,
  // as a full queue would drop them; without the transport lock, the peers'
  // receivers send them from the executor.
  const RouteParts route{device_.peers_.PeersMutex(), device_.peers_.AllowedIps(), device_.log()};
  if (!route.peersLock.try_lock_shared()) return;
  GroupByPeerLocked(route, device_.pools_, slots, count, batches);
  route.peersLock.unlock_shared();

  SharedMutex& transport = device_.transport_.Mutex();
  if (transport.try_lock_shared()) {
    // Held shared across the sends, which take it again: a reader-preferring
    // lock admits this thread's second hold even while closing waits.
    const Peer::StagedBy by = Peer::StagedBy::kReceiveTask;
    StageBatches(batches, &by);
    transport.unlock_shared();
  } else {
    StageBatches(batches, nullptr);
  }
}

// ---- Staging and numbering --------------------------------------------------------

void Peer::StagePackets(QueueOutboundElementsContainer* c) {
  for (;;) {
    if (queue_.staged.TryPut(c)) return;
    QueueOutboundElementsContainer* oldest = nullptr;
    if (queue_.staged.TryTake(oldest)) parts_.pools.ReleaseOutboundContainer(oldest);
  }
}

void Peer::SendStagedPackets(StagedBy by) {
  DevicePools& pools = parts_.pools;
  OutboundQueue& encryption = parts_.queues.Encryption();
  const bool receiveTask = by == StagedBy::kReceiveTask;
  // Each pass runs with the keypair current at its start; a pass that uses
  // the keypair up starts over, which then asks for a handshake.
  for (bool usedUp = true; usedUp;) {
    usedUp = false;
    if (queue_.staged.Len() == 0 || !parts_.status.IsUp()) return;

    std::shared_ptr<Keypair> keypair = keypairs_.Current();
    if (!keypair || keypair->sendNonce.load() >= RejectAfterMessages ||
        parts_.env.clock().Now() - keypair->created.load(std::memory_order_relaxed) >= RejectAfterTime) {
      if (receiveTask) {
        DeferReceiveWork(kDeferredSendStaged);
      } else {
        (void)SendHandshakeInitiation(false);
      }
      return;
    }

    while (!usedUp) {
      QueueOutboundElementsContainer* staged = nullptr;
      if (!queue_.staged.TryTake(staged)) return;
      // Whatever is not handed on below goes back with its packets.
      PooledOutboundContainer c = pools.Own(staged);

      PooledOutboundContainer overflow;
      size_t kept = 0;
      for (QueueOutboundElement* elem : c->elems) {
        elem->peer = this;
        elem->nonce = keypair->sendNonce.fetch_add(1);
        if (elem->nonce < RejectAfterMessages) {
          elem->keypair = keypair;
          c->elems[kept++] = elem;
        } else {
          keypair->sendNonce.store(RejectAfterMessages);
          if (!overflow) overflow = pools.Own(pools.GetOutboundElementsContainer());
          overflow->elems.push_back(elem);
        }
      }
      c->ready.Lock();
      c->elems.resize(kept);

      // Behind whatever is still staged: these packets leave after later ones
      // once a new keypair exists.
      usedUp = overflow != nullptr;
      if (overflow) StagePackets(overflow.release());

      // A stopped peer's queue refuses the container (see Stop); it is
      // recycled here with its packets. So is one that finds the queue full
      // when this runs on the executor (a timer handler, the receiver's
      // deferred work): the queue's consumer is this peer's sender, a task
      // of the same executor, and with every executor thread waiting for
      // room it would never run. A receive task never waits either (see
      // device.h). Elsewhere (the adapter reader, the handshake workers) the
      // put waits, which holds the adapter back rather than dropping.
      bool queued = false;
      if (kept != 0 && isRunning_.load()) {
        c->peer = shared_from_this();
        queued = receiveTask || parts_.env.executor().OnThisExecutor() ? queue_.outbound->TryPut(c.get())
                                                                       : queue_.outbound->Put(c.get());
      }
      if (!queued) continue;  // `c` goes back, with its packets if any

      // The peer's queue has it now; the ready lock says who may touch it.
      QueueOutboundElementsContainer* inQueue = c.release();
      // With the workers idle a hand-off costs more than sealing: the
      // caller seals and sends itself. Under load the workers share it; a
      // receive task, which must not wait for room, seals itself when the
      // queue has none (or is closed).
      const bool idle = by != StagedBy::kAny && parts_.env.workerCount() > 0 && encryption.Len() == 0;
      if (idle || (receiveTask && !encryption.TryPut(inQueue))) {
        SealContainer(SealParts{parts_.wire, parts_.env.random(), parts_.adapter.mtu()}, inQueue);
        inQueue->MarkReady(true);
      } else if (!receiveTask && !encryption.Put(inQueue)) {
        // The device is closing and its workers are gone: nothing will seal
        // these packets. Empty the container and hand it on as done so the
        // sender (or the queue's drain) recycles it without sending.
        for (QueueOutboundElement* e : inQueue->elems) pools.ReleaseOutboundElement(e);
        inQueue->elems.clear();
        inQueue->MarkReady();
      }
    }
  }
}

void Peer::FlushStagedPackets() {
  QueueOutboundElementsContainer* c = nullptr;
  while (queue_.staged.TryTake(c)) parts_.pools.ReleaseOutboundContainer(c);
}

void Peer::SendKeepalive() {
  if (queue_.staged.Len() == 0 && isRunning_.load()) {
    DevicePools& pools = parts_.pools;
    PooledOutboundElement elem = pools.NewOutboundElement();
    elem->packet = std::span<uint8_t>(elem->buffer->data() + MessageTransportHeaderSize, 0);
    PooledOutboundContainer c = pools.Own(pools.GetOutboundElementsContainer());
    c->elems.push_back(elem.release());
    if (queue_.staged.TryPut(c.get())) {
      c.release();  // staged
      log().Verbosef("%v - Sending keepalive packet", *this);
    }
  }
  SendStagedPackets();
}

void Peer::KeepKeyFreshSending() {
  std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (!keypair) return;
  const uint64_t nonce = keypair->sendNonce.load();
  if (nonce > RekeyAfterMessages ||
      (keypair->isInitiator &&
       parts_.env.clock().Now() - keypair->created.load(std::memory_order_relaxed) > RekeyAfterTime)) {
    (void)SendHandshakeInitiation(false);
  }
}

// ---- Encryption workers -----------------------------------------------------------

void Device::RoutineEncryption(int id) {
  log().Verbosef("Routine: encryption worker %d - started", id);
  EncryptContainers(queues_.Encryption(), SealParts{wire_, random(), adapter_.mtu()});
  log().Verbosef("Routine: encryption worker %d - stopped", id);
}

// ---- Sequential sender ------------------------------------------------------------

void Peer::RoutineSequentialSender(int batchSize) {
  SequentialRun& run = sequentialSenderRun_;
  if (run.ended.load()) return;
  if (!run.started.exchange(true)) log().Verbosef("%v - Routine: sequential sender - started", *this);

  DevicePools& pools = parts_.pools;
  using TakeResult = SequentialQueue<QueueOutboundElementsContainer>::TakeResult;
  for (;;) {
    if (InlineBudgetSpent()) {
      ScheduleSequentialSender();
      return;
    }
    QueueOutboundElementsContainer* taken = nullptr;
    if (queue_.outbound->TakeReady(taken) != TakeResult::kTaken) return;
    if (taken == nullptr) {
      run.ended.store(true);
      // Logged before the count is released: once Stop sees the count drop
      // the peer (and its device) may go away.
      log().Verbosef("%v - Routine: sequential sender - stopped", *this);
      stopping_.Done();
      return;
    }
    // Goes back with its packets however this iteration ends.
    PooledOutboundContainer c = pools.Own(taken);
    if (!isRunning_.load()) continue;

    ViewList<conn::ConstBytes> views(c->elems.size());
    bool dataSent = false;
    for (QueueOutboundElement* elem : c->elems) {
      const size_t len = elem->packet.size();
      if (len != MessageKeepaliveSize) dataSent = true;
      // Keepalives get the transport padding too: the receiving side looks
      // for the type value behind s4 bytes in every transport datagram.
      const size_t n = PadTransportInPlace(parts_.wire.Paddings(), elem->buffer->data(), len, parts_.env.random());
      views.Push(conn::ConstBytes(elem->buffer->data(), n));
    }
    if (views.empty()) continue;

    TimersAnyAuthenticatedPacketTraversal();
    TimersAnyAuthenticatedPacketSent();

    Error err = SendBuffers(views.span());
    if (dataSent) TimersDataSent();
    c.reset();

    if (err) {
      parts_.env.outageLog().Errorf(kOutageSendData, "%v - Failed to send data packets: %v", *this, err);
      continue;
    }
    KeepKeyFreshSending();
  }
}

// ---- Adapter events ---------------------------------------------------------------

void Device::RoutineTUNEventReader() {
  log().Verbosef("Routine: event worker - started");

  uint32_t event = 0;
  while (adapter_.adapter()->NextEvent(event)) {
    if (event & ::bt::tun::EventMTUUpdate) {
      Result<int> read = adapter_.adapter()->MTU();
      if (!read.ok()) {
        log().Errorf("Failed to load updated MTU of device: %v", read.error());
        continue;
      }
      int mtu = *read;
      if (mtu < 0) {
        log().Errorf("MTU not updated to negative value: %v", mtu);
        continue;
      }
      std::string note;
      if (mtu > static_cast<int>(MaxContentSize)) {
        mtu = static_cast<int>(MaxContentSize);
        note = Sprintf(" (too large, capped at %v)", MaxContentSize);
      }
      const int32_t old = adapter_.mtu().exchange(mtu);
      if (old != mtu) log().Verbosef("MTU updated: %v%s", mtu, note);
    }
    if (event & ::bt::tun::EventUp) {
      log().Verbosef("Interface up requested");
      (void)Up();
    }
    if (event & ::bt::tun::EventDown) {
      log().Verbosef("Interface down requested");
      (void)Down();
    }
  }

  log().Verbosef("Routine: event worker - stopped");
}

}  // namespace bt::device
