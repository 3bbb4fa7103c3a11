#include "device/peer.h"

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "base/sync.h"
#include "device/peer_table.h"

namespace bt::device {

namespace {

// Containers an inline body run may still take on this thread; negative
// outside inline runs. Plain int: thread_local objects stay trivially
// destructible.
thread_local int tlsInlineLeft = -1;

}  // namespace

bool Peer::OnInlineRun() { return tlsInlineLeft >= 0; }

bool Peer::InlineBudgetSpent() {
  if (tlsInlineLeft < 0) return false;
  if (tlsInlineLeft == 0) return true;
  tlsInlineLeft--;
  return false;
}

void Peer::RunSequentialSenderInline() {
  const int saved = tlsInlineLeft;
  tlsInlineLeft = kInlineContainers;
  sequentialSender_.RunInlineOrSchedule();
  tlsInlineLeft = saved;
}

void Peer::RunSequentialReceiverInline() {
  const int saved = tlsInlineLeft;
  tlsInlineLeft = kInlineContainers;
  sequentialReceiver_.RunInlineOrSchedule();
  tlsInlineLeft = saved;
}

std::string PeerShortName(const NoisePublicKey& pk) {
  // 44 characters with one "=" of padding: the last significant four are
  // 39 to 42.
  const std::string b64 = Base64Encode({reinterpret_cast<const char*>(pk.data()), pk.size()});
  return "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")";  // U+2026
}

Peer::Peer(const PeerParts& parts, const NoisePublicKey& pk)
    : cookieGenerator_(parts.env.clock()),
      parts_(parts),
      sequentialSender_(parts.env.executor(),
                        [this] { RoutineSequentialSender(sequentialSenderRun_.batchSize.load()); }),
      sequentialReceiver_(parts.env.executor(),
                          [this] { RoutineSequentialReceiver(sequentialReceiverRun_.batchSize.load()); }) {
  cookieGenerator_.Init(pk);
  queue_.outbound = std::make_unique<PeerOutboundQueue>(parts.pools);
  queue_.inbound = std::make_unique<PeerInboundQueue>(parts.pools);
  TimersInit();
}

Peer::~Peer() {
  // A worker's late wake-up may still be running a body that returns at
  // once; let it finish before the queues it looks at go away.
  sequentialSender_.WaitIdle();
  sequentialReceiver_.WaitIdle();
  // No handler may run on a half-destroyed peer.
  if (timers_.retransmitHandshake) TimersStop();
  FlushStagedPackets();
}

std::string Peer::String() const { return PeerShortName(handshake_.remoteStatic); }

void Peer::Start() {
  if (parts_.status.IsClosed()) return;
  MutexLock g(stateMu_);
  if (isRunning_.load()) return;

  log().Verbosef("%v - Starting", *this);

  // Tasks of an earlier run have ended.
  stopping_.Wait();
  stopping_.Add(2);

  {
    WriterLock hs(handshake_.mutex);
    handshake_.lastSentHandshake = parts_.env.clock().Now() - (RekeyTimeout + kSecond);
  }

  parts_.queues.Encryption().AddWriters(1);

  TimersStart();

  queue_.inbound->Flush();
  queue_.outbound->Flush();
  queue_.inbound->Open();
  queue_.outbound->Open();
  deferredReceiveWork_.store(0);

  int batchSize = parts_.BatchSize();
  for (SequentialRun* run : {&sequentialSenderRun_, &sequentialReceiverRun_}) {
    run->batchSize.store(batchSize);
    run->started.store(false);
    run->ended.store(false);
  }
  sequentialSender_.Schedule();
  sequentialReceiver_.Schedule();

  isRunning_.store(true);
}

void Peer::Stop() {
  MutexLock g(stateMu_);
  if (StopBeginLocked()) StopFinishLocked();
}

// A batch of peers is told to stop before any is waited for, so their
// sequential tasks end side by side on the executors instead of one after
// the other. Batches, not all peers at once: holding tens of thousands of
// state locks is beyond what lock checkers follow (they track 64 per
// thread), and past a few dozen the executors are busy anyway. The state
// locks of a batch are taken in a loop and held together, which the
// thread-safety analysis cannot follow.
void Peer::StopAll(std::span<const std::shared_ptr<Peer>> peers) NO_THREAD_SAFETY_ANALYSIS {
  constexpr size_t kBatch = 32;
  std::vector<std::unique_lock<Mutex>> held;
  std::vector<Peer*> stopping;
  held.reserve(kBatch);
  stopping.reserve(kBatch);
  for (size_t from = 0; from < peers.size(); from += kBatch) {
    for (size_t i = from; i < std::min(peers.size(), from + kBatch); i++) {
      std::unique_lock<Mutex> l(peers[i]->stateMu_);
      if (!peers[i]->StopBeginLocked()) continue;
      held.push_back(std::move(l));
      stopping.push_back(peers[i].get());
    }
    for (Peer* peer : stopping) peer->StopFinishLocked();
    stopping.clear();
    held.clear();
  }
}

bool Peer::StopBeginLocked() {
  if (!isRunning_.exchange(false)) return false;

  log().Verbosef("%v - Stopping", *this);

  TimersStop();

  // A null reference ends each sequential task; the puts wait while the
  // queues are full, which the tasks drain.
  (void)queue_.inbound->Put(nullptr);
  sequentialReceiver_.Schedule();
  (void)queue_.outbound->Put(nullptr);
  sequentialSender_.Schedule();
  return true;
}

void Peer::StopFinishLocked() {
  stopping_.Wait();
  // A producer that saw the peer running may still queue a container behind
  // the null; nothing would ever take it, and it holds the peer. Closed
  // queues refuse such a put (the producer then recycles the container), and
  // what got in before is recycled here.
  queue_.inbound->Close();
  queue_.outbound->Close();
  queue_.inbound->Flush();
  queue_.outbound->Flush();
  parts_.queues.Encryption().WriterDone();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  IndexTable& indices = parts_.table.Indices();
  {
    WriterLock kl(keypairs_.Mu());
    keypairs_.ClearLocked(indices);
  }
  {
    WriterLock hs(handshake_.mutex);
    indices.Delete(handshake_.localIndex);
    handshake_.Clear();
  }
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    WriterLock hs(handshake_.mutex);
    parts_.table.Indices().Delete(handshake_.localIndex);
    handshake_.Clear();
    handshake_.lastSentHandshake = parts_.env.clock().Now() - (RekeyTimeout + kSecond);
  }
  {
    WriterLock kl(keypairs_.Mu());
    keypairs_.ExpireLocked();
  }
}

Error Peer::SendBuffers(std::span<const conn::ConstBytes> buffers) {
  static const Error errNoEndpoint = Error::New("no known endpoint for peer");
  Transport::SendScope transport(parts_.transport);
  if (parts_.status.IsClosed()) return {};

  conn::EndpointPtr ep;
  {
    MutexLock g(endpointMu_);
    if (!endpoint_) return errNoEndpoint;
    if (clearSrcOnTx_) {
      endpoint_->ClearSrc();
      clearSrcOnTx_ = false;
    }
    ep = endpoint_;
  }

  Error err = transport.Send(buffers, ep);
  // The transport turned segmentation offload off on the way and sent
  // again without it: news for the log, not a failure; the retry's outcome
  // is the send's. Every sender (data, keepalives, handshake messages with
  // their junk) gets it the same way.
  if (auto gso = conn::AsUDPGSODisabled(err)) {
    log().Verbosef("%s", gso->Message());
    err = gso->RetryErr;
  }
  if (!err) {
    uint64_t total = 0;
    for (const auto& b : buffers) total += b.size();
    txBytes_.fetch_add(total);
  }
  return err;
}

void Peer::SetEndpoint(conn::EndpointPtr ep) {
  MutexLock g(endpointMu_);
  endpoint_ = std::move(ep);
}

conn::EndpointPtr Peer::Endpoint() {
  MutexLock g(endpointMu_);
  return endpoint_;
}

void Peer::SetEndpointFromPacket(const conn::EndpointPtr& ep) {
  MutexLock g(endpointMu_);
  if (disableRoaming_) return;
  clearSrcOnTx_ = false;
  endpoint_ = ep;
}

void Peer::MarkEndpointSrcForClearing() {
  MutexLock g(endpointMu_);
  if (!endpoint_) return;
  clearSrcOnTx_ = true;
}

void Peer::DisableRoaming() {
  MutexLock g(endpointMu_);
  disableRoaming_ = true;
}

bool Peer::EndpointSrcClearingPendingForTest() {
  MutexLock g(endpointMu_);
  return clearSrcOnTx_;
}

HandshakeState Peer::HandshakeStateForTest() {
  ReaderLock hs(handshake_.mutex);
  return handshake_.state;
}

uint32_t Peer::HandshakeIndexForTest() {
  ReaderLock hs(handshake_.mutex);
  return handshake_.localIndex;
}

MonoTime Peer::LastSentHandshakeForTest() {
  ReaderLock hs(handshake_.mutex);
  return handshake_.lastSentHandshake;
}

void Peer::WithHandshakeForTest(const std::function<void(Handshake&)>& edit) {
  WriterLock hs(handshake_.mutex);
  edit(handshake_);
}

}  // namespace bt::device
