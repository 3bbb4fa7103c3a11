// The handshake steps bound to the device's parts and its peers (see
// handshake_steps.h): the cryptographic core lives in noise_protocol.cpp.
#include "base/sync.h"
#include "device/handshake_steps.h"
#include "device/peer.h"
#include "device/peer_table.h"
#include "tai64n/tai64n.h"

namespace bt::device {

namespace {

// Removes the handshake's previous index and registers a fresh one for it.
// Runs with the handshake's write lock held (the build steps call it under
// the lock they require); the index table's lock is taken inside, as the
// lock order wants.
noise::IndexAllocator IndexAllocatorFor(IndexTable& indices, Peer& peer) {
  return [&indices, &peer](uint32_t* index) -> Error {
    peer.handshake().mutex.AssertHeld();
    indices.Delete(peer.handshake().localIndex);
    peer.handshake().localIndex = 0;
    return indices.NewIndexForHandshake(peer.shared_from_this(), &peer.handshake(), index);
  };
}

// A create step that failed after it had started overwriting the handshake
// leaves half-built secrets behind and, possibly, an index that a response
// could still find. Nothing can complete such a handshake, so it is wiped
// and its index withdrawn. Called with the handshake's write lock held.
void AbandonHandshakeLocked(IndexTable& indices, Handshake& hs) REQUIRES(hs.mutex) {
  indices.Delete(hs.localIndex);
  hs.Clear();
}

}  // namespace

const Error& ErrPeerStopped() {
  static const Error err = Error::New("peer is stopped");
  return err;
}

Error CreateMessageInitiation(const HandshakeParts& parts, Peer& peer, MessageInitiation* out) {
  PeerTable& table = parts.table;
  ReaderLock identity(table.IdentityMutex());
  WriterLock hs(peer.handshake().mutex);
  // Stop clears the running flag before it wipes the handshake under this
  // lock: a stopped peer is refused here, and a peer stopped later loses
  // what is built here. Its index entry would otherwise keep it alive.
  if (!peer.IsRunning()) return ErrPeerStopped();

  const tai64n::Timestamp now = tai64n::Now(parts.env.clock());
  Error err = noise::BuildInitiation(peer.handshake(), table.PublicKeyLocked(), now,
                                     IndexAllocatorFor(table.Indices(), peer), out);
  if (err) {
    AbandonHandshakeLocked(table.Indices(), peer.handshake());
    return err;
  }
  // The handshake hash does not cover the type field, so the wire value can
  // be chosen after the message is built; MAC1, added later, covers it.
  out->Type = parts.wire.Headers().init.Load().Generate(parts.env.random());
  return {};
}

std::shared_ptr<Peer> ConsumeMessageInitiation(const HandshakeParts& parts, MessageInitiation& msg) {
  PeerTable& table = parts.table;
  ReaderLock identity(table.IdentityMutex());

  noise::InitiationOpening opening;
  if (!noise::OpenInitiation(msg, table.PrivateKeyLocked(), table.PublicKeyLocked(), &opening)) {
    return nullptr;
  }
  std::shared_ptr<Peer> peer = table.LookupPeer(opening.peerStatic);
  if (!peer || !peer->IsRunning()) return nullptr;

  tai64n::Timestamp timestamp;
  switch (noise::AcceptInitiation(peer->handshake(), msg, opening, parts.env.clock().Now(), &timestamp)) {
    case noise::InitiationVerdict::kAccepted: {
      // Stopped since the test above: its wipe may have come first, so the
      // secrets just stored go now.
      WriterLock hs(peer->handshake().mutex);
      if (!peer->IsRunning()) {
        AbandonHandshakeLocked(table.Indices(), peer->handshake());
        return nullptr;
      }
      return peer;
    }
    // Anyone on the path can send a captured initiation again, as often as
    // it likes: these lines are limited like those of unauthenticated input.
    case noise::InitiationVerdict::kReplay:
      parts.env.unauthLog().Verbosef(kUnauthHandshakeReplay, "%v - ConsumeMessageInitiation: handshake replay @ %v",
                                     *peer, timestamp.String());
      return nullptr;
    case noise::InitiationVerdict::kFlood:
      parts.env.unauthLog().Verbosef(kUnauthHandshakeFlood, "%v - ConsumeMessageInitiation: handshake flood", *peer);
      return nullptr;
    case noise::InitiationVerdict::kInvalid: break;
  }
  return nullptr;
}

Error CreateMessageResponse(const HandshakeParts& parts, Peer& peer, MessageResponse* out) {
  IndexTable& indices = parts.table.Indices();
  WriterLock hs(peer.handshake().mutex);
  if (!peer.IsRunning()) {
    AbandonHandshakeLocked(indices, peer.handshake());
    return ErrPeerStopped();
  }
  Error err = noise::BuildResponse(peer.handshake(), IndexAllocatorFor(indices, peer), out);
  if (err) {
    // The wrong-state refusal has touched nothing: a handshake that this
    // side initiated meanwhile must survive it.
    if (!err.Is(noise::ErrHandshakeNotConsumed())) AbandonHandshakeLocked(indices, peer.handshake());
    return err;
  }
  out->Type = parts.wire.Headers().response.Load().Generate(parts.env.random());
  return {};
}

std::shared_ptr<Peer> ConsumeMessageResponse(PeerTable& table, MessageResponse& msg) {
  IndexTableEntry entry = table.Indices().Lookup(msg.Receiver);
  if (entry.handshake == nullptr || !entry.peer) return nullptr;

  ReaderLock identity(table.IdentityMutex());
  if (!noise::ProcessResponse(*entry.handshake, msg, table.PrivateKeyLocked())) return nullptr;
  return entry.peer;
}

Error Peer::BeginSymmetricSession() {
  IndexTable& indices = parts_.table.Indices();
  WriterLock hs(handshake_.mutex);
  if (!isRunning_.load()) {
    AbandonHandshakeLocked(indices, handshake_);
    return ErrPeerStopped();
  }

  noise::SessionKeys keys;  // wiped when it goes out of scope
  if (Error err = noise::DeriveSessionKeys(handshake_, &keys)) return err;

  std::shared_ptr<Keypair> kp = Keypair::New(keys.send.data(), keys.receive.data(), keys.isInitiator,
                                             parts_.env.clock().Now(), keys.localIndex, keys.remoteIndex);
  indices.SwapIndexForKeypair(handshake_.localIndex, kp);
  handshake_.localIndex = 0;

  WriterLock kl(keypairs_.Mu());
  // Stop empties the slots under this lock after clearing the running flag,
  // and may have done so since the test above (it wipes the handshake only
  // later): a keypair installed now would outlive the stop, and its index
  // entry would keep the peer alive.
  if (!isRunning_.load()) {
    indices.DeleteKeypair(kp.get());
    handshake_.Clear();
    return ErrPeerStopped();
  }
  keypairs_.InstallLocked(std::move(kp), indices);
  return {};
}

bool Peer::ReceivedWithKeypair(const Keypair* kp) { return keypairs_.Promote(kp, parts_.table.Indices()); }

}  // namespace bt::device
