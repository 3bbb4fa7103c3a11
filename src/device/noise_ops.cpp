// The handshake steps bound to a device and its peers: the cryptographic
// core lives in noise_protocol.cpp; this file supplies the device's static
// identity, the peer table, the index table, the clock and the header ranges,
// and takes the locks in the engine's order (static identity, then a peer's
// handshake, then its keypairs; the index table innermost).
#include <mutex>
#include <shared_mutex>

#include "base/sync.h"
#include "device/device.h"
#include "device/peer.h"
#include "tai64n/tai64n.h"

namespace bt::device {

namespace {

// Removes the handshake's previous index and registers a fresh one for it.
// Runs with the handshake's write lock held; the index table's lock is taken
// inside, as the lock order wants.
noise::IndexAllocator indexAllocator(Device& device, Peer& peer) {
  return [&device, &peer](uint32_t* index) -> Error {
    device.indexTable.Delete(peer.handshake.localIndex);
    peer.handshake.localIndex = 0;
    return device.indexTable.NewIndexForHandshake(peer.shared_from_this(), &peer.handshake, index);
  };
}

// A create step that failed after it had started overwriting the handshake
// leaves half-built secrets behind and, possibly, an index that a response
// could still find. Nothing can complete such a handshake, so it is wiped
// and its index withdrawn. Called with the handshake's write lock held.
void abandonHandshakeLocked(Device& device, Handshake& hs) {
  device.indexTable.Delete(hs.localIndex);
  hs.Clear();
}

}  // namespace

const Error& ErrPeerStopped() {
  static const Error err = Error::New("peer is stopped");
  return err;
}

Error Device::CreateMessageInitiation(Peer* peer, MessageInitiation* out) {
  std::shared_lock<::bt::SharedMutex> identity(staticIdentity.mu);
  std::unique_lock<::bt::SharedMutex> hs(peer->handshake.mutex);
  // Stop clears the running flag before it wipes the handshake under this
  // lock: a stopped peer is refused here, and a peer stopped later loses
  // what is built here. Its index entry would otherwise keep it alive.
  if (!peer->isRunning.load()) return ErrPeerStopped();

  const tai64n::Timestamp now = tai64n::Now(clock());
  Error err = noise::BuildInitiation(peer->handshake, staticIdentity.publicKey, now, indexAllocator(*this, *peer), out);
  if (err) {
    abandonHandshakeLocked(*this, peer->handshake);
    return err;
  }
  // The handshake hash does not cover the type field, so the wire value can
  // be chosen after the message is built; MAC1, added later, covers it.
  out->Type = wire_.Headers().init.Load().Generate(random());
  return {};
}

std::shared_ptr<Peer> Device::ConsumeMessageInitiation(MessageInitiation& msg) {
  std::shared_lock<::bt::SharedMutex> identity(staticIdentity.mu);

  noise::InitiationOpening opening;
  if (!noise::OpenInitiation(msg, staticIdentity.privateKey, staticIdentity.publicKey, &opening)) {
    return nullptr;
  }
  std::shared_ptr<Peer> peer = LookupPeer(opening.peerStatic);
  if (!peer || !peer->isRunning.load()) return nullptr;

  tai64n::Timestamp timestamp;
  switch (noise::AcceptInitiation(peer->handshake, msg, opening, clock().Now(), &timestamp)) {
    case noise::InitiationVerdict::kAccepted: {
      // Stopped since the test above: its wipe may have come first, so the
      // secrets just stored go now.
      std::unique_lock<::bt::SharedMutex> hs(peer->handshake.mutex);
      if (!peer->isRunning.load()) {
        abandonHandshakeLocked(*this, peer->handshake);
        return nullptr;
      }
      return peer;
    }
    // Anyone on the path can send a captured initiation again, as often as
    // it likes: these lines are limited like those of unauthenticated input.
    case noise::InitiationVerdict::kReplay:
      unauthLog.Verbosef(unauthHandshakeReplay, "%v - ConsumeMessageInitiation: handshake replay @ %v", *peer,
                         timestamp.String());
      return nullptr;
    case noise::InitiationVerdict::kFlood:
      unauthLog.Verbosef(unauthHandshakeFlood, "%v - ConsumeMessageInitiation: handshake flood", *peer);
      return nullptr;
    case noise::InitiationVerdict::kInvalid: break;
  }
  return nullptr;
}

Error Device::CreateMessageResponse(Peer* peer, MessageResponse* out) {
  std::unique_lock<::bt::SharedMutex> hs(peer->handshake.mutex);
  if (!peer->isRunning.load()) {
    abandonHandshakeLocked(*this, peer->handshake);
    return ErrPeerStopped();
  }
  Error err = noise::BuildResponse(peer->handshake, indexAllocator(*this, *peer), out);
  if (err) {
    // The wrong-state refusal has touched nothing: a handshake that this
    // side initiated meanwhile must survive it.
    if (!err.Is(noise::ErrHandshakeNotConsumed())) abandonHandshakeLocked(*this, peer->handshake);
    return err;
  }
  out->Type = wire_.Headers().response.Load().Generate(random());
  return {};
}

std::shared_ptr<Peer> Device::ConsumeMessageResponse(MessageResponse& msg) {
  IndexTableEntry entry = indexTable.Lookup(msg.Receiver);
  if (entry.handshake == nullptr || !entry.peer) return nullptr;

  std::shared_lock<::bt::SharedMutex> identity(staticIdentity.mu);
  if (!noise::ProcessResponse(*entry.handshake, msg, staticIdentity.privateKey)) return nullptr;
  return entry.peer;
}

Error Peer::BeginSymmetricSession() {
  std::unique_lock<::bt::SharedMutex> hs(handshake.mutex);
  if (!isRunning.load()) {
    abandonHandshakeLocked(*device, handshake);
    return ErrPeerStopped();
  }

  noise::SessionKeys keys;  // wiped when it goes out of scope
  if (Error err = noise::DeriveSessionKeys(handshake, &keys)) return err;

  std::shared_ptr<Keypair> kp = Keypair::New(keys.send.data(), keys.receive.data(), keys.isInitiator,
                                             device->clock().Now(), keys.localIndex, keys.remoteIndex);
  device->indexTable.SwapIndexForKeypair(handshake.localIndex, kp);
  handshake.localIndex = 0;

  std::unique_lock<::bt::SharedMutex> kl(keypairs.mutex);
  // Stop empties the slots under this lock after clearing the running flag,
  // and may have done so since the test above (it wipes the handshake only
  // later): a keypair installed now would outlive the stop, and its index
  // entry would keep the peer alive.
  if (!isRunning.load()) {
    device->indexTable.DeleteKeypair(kp.get());
    handshake.Clear();
    return ErrPeerStopped();
  }
  keypairs.InstallLocked(std::move(kp), device->indexTable);
  return {};
}

bool Peer::ReceivedWithKeypair(const Keypair* kp) { return keypairs.Promote(kp, device->indexTable); }

}  // namespace bt::device
