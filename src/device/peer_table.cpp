#include "device/peer_table.h"

#include <algorithm>

#include "device/cookie.h"
#include "device/peer.h"

namespace bt::device {

namespace {

// The static-static secret of a peer. Without a private key there is no
// secret: zeros (X25519 would clamp the zero scalar into a real one and
// yield a meaningless value). A low-order result also stores zeros, which
// the handshake code refuses.
void PrecomputeStaticStatic(const NoisePrivateKey& sk, const NoisePublicKey& pk, std::array<uint8_t, 32>& out) {
  if (sk.IsZero()) {
    out.fill(0);
    return;
  }
  // A low-order key leaves `out` all zero, which is what the handshake
  // checks for.
  (void)sk.SharedSecret(pk, out);
}

}  // namespace

void PeerTable::Init(Random& random) {
  {
    WriterLock l(peersMu_);
    byKey_.clear();
  }
  indices_.UseRandom(random);
  indices_.Init();
}

NoisePublicKey PeerTable::PublicKey() {
  ReaderLock l(identityMu_);
  return publicKey_;
}

// Holds every peer's handshake lock at once, taken in a loop, which the
// thread-safety analysis cannot follow.
Error PeerTable::SetPrivateKey(const NoisePrivateKey& sk, CookieChecker& cookies) NO_THREAD_SAFETY_ANALYSIS {
  WriterLock identity(identityMu_);
  if (sk.Equals(privateKey_)) return {};

  WriterLock pl(peersMu_);
  std::vector<Peer*> locked;
  locked.reserve(byKey_.size());
  for (auto& [key, peer] : byKey_) {
    peer->handshake().mutex.lock_shared();
    locked.push_back(peer.get());
  }

  NoisePublicKey publicKey = sk.PublicKey();

  // A device never keeps a peer with its own public key. Such a peer leaves
  // the trie and the map here, under the locks, but is stopped only once they
  // are released: stopping waits for the peer's timer handlers and sequential
  // tasks, and one of those may at this moment be starting a handshake,
  // which needs the static identity this function holds.
  std::vector<std::shared_ptr<Peer>> own;
  for (auto& [key, peer] : byKey_) {
    if (peer->handshake().remoteStatic.Equals(publicKey)) own.push_back(peer);
  }
  for (auto& peer : own) {
    locked.erase(std::find(locked.begin(), locked.end(), peer.get()));
    peer->handshake().mutex.unlock_shared();
    allowedIps_.RemoveByPeer(peer.get());
    byKey_.erase(peer->handshake().remoteStatic);
  }

  privateKey_ = sk;
  publicKey_ = publicKey;
  cookies.Init(publicKey);

  std::vector<std::shared_ptr<Peer>> expire;
  expire.reserve(byKey_.size());
  for (auto& [key, peer] : byKey_) {
    PrecomputeStaticStatic(sk, peer->handshake().remoteStatic, peer->handshake().precomputedStaticStatic);
    expire.push_back(peer);
  }
  for (Peer* p : locked) p->handshake().mutex.unlock_shared();
  pl.Unlock();
  identity.Unlock();
  for (auto& peer : own) peer->Stop();
  for (auto& peer : expire) peer->ExpireCurrentKeypairs();
  return {};
}

Result<std::shared_ptr<Peer>> PeerTable::NewPeer(const PeerParts& parts, const NoisePublicKey& pk) {
  static const Error errTooMany = Error::New("too many peers");
  static const Error errExisting = Error::New("adding existing peer");

  ReaderLock identity(identityMu_);
  WriterLock pl(peersMu_);
  if (byKey_.size() >= MaxPeers) return errTooMany;
  if (byKey_.count(pk) != 0) return errExisting;

  auto peer = std::make_shared<Peer>(parts, pk);
  {
    WriterLock hs(peer->handshake().mutex);
    PrecomputeStaticStatic(privateKey_, pk, peer->handshake().precomputedStaticStatic);
    peer->handshake().remoteStatic = pk;
  }
  byKey_.emplace(pk, peer);
  return peer;
}

std::shared_ptr<Peer> PeerTable::LookupPeer(const NoisePublicKey& pk) {
  ReaderLock pl(peersMu_);
  auto it = byKey_.find(pk);
  return it == byKey_.end() ? nullptr : it->second;
}

void PeerTable::RemovePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key) {
  std::shared_ptr<Peer> keep = peer;  // `peer` may refer to the map's own entry
  allowedIps_.RemoveByPeer(keep.get());
  keep->Stop();
  byKey_.erase(key);
}

void PeerTable::RemovePeer(const NoisePublicKey& pk) {
  WriterLock pl(peersMu_);
  auto it = byKey_.find(pk);
  if (it == byKey_.end()) return;
  std::shared_ptr<Peer> peer = it->second;
  RemovePeerLocked(peer, pk);
}

void PeerTable::RemoveAllPeers() {
  WriterLock pl(peersMu_);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(byKey_.size());
  for (auto& [key, peer] : byKey_) all.push_back(peer);
  // Stopped together first (see StopAll): removing each then finds it stopped.
  Peer::StopAll(all);
  for (auto& peer : all) RemovePeerLocked(peer, peer->handshake().remoteStatic);
  byKey_ = {};
}

size_t PeerTable::PeerCount() {
  ReaderLock pl(peersMu_);
  return byKey_.size();
}

std::vector<std::shared_ptr<Peer>> PeerTable::Snapshot() {
  ReaderLock pl(peersMu_);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(byKey_.size());
  for (auto& [key, peer] : byKey_) all.push_back(peer);
  return all;
}

}  // namespace bt::device
