// The device's peers and what finds them: the map from public key to peer,
// the allowed-IPs trie that routes packets to them, the index table that
// leads a received message to its handshake or keypair, and the device's own
// static identity (private and public key).
//
// The identity lives here rather than in a part of its own because its lock
// comes right before the peers lock in the engine's lock order and the
// operations that need both (a new private key drops the peer that has the
// device's own public key and recomputes every peer's static-static secret;
// a new peer gets its secret from the private key) are the table's: with
// both locks in one object the written order is checked by the compiler.
//
// Lock order inside: the identity lock, then the peers lock, then a peer's
// handshake lock, then the trie's and the index table's own locks. The two
// first are named below with ACQUIRED_AFTER; a peer's handshake lock belongs
// to another object (the peer), which the analysis cannot name from here, so
// that step of the order is kept by the code and stated in peer.h. Locks
// taken before the identity lock (the device's state mutex, ipcMutex and net
// lock) belong to the device.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "device/allowedips.h"
#include "device/indextable.h"
#include "device/noise_types.h"

namespace bt::device {

class CookieChecker;
class Peer;
struct PeerParts;

class PeerTable {
 public:
  PeerTable() = default;
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Session indices are drawn from `random`, which must outlive the table.
  void Init(Random& random);

  // ---- Static identity ---------------------------------------------------------

  // The identity lock, for callers that use the keys over several steps
  // (a handshake step, the configuration reply).
  SharedMutex& IdentityMutex() RETURN_CAPABILITY(identityMu_) { return identityMu_; }
  const NoisePrivateKey& PrivateKeyLocked() const REQUIRES_SHARED(identityMu_) { return privateKey_; }
  const NoisePublicKey& PublicKeyLocked() const REQUIRES_SHARED(identityMu_) { return publicKey_; }
  // The public key under the read lock.
  NoisePublicKey PublicKey() EXCLUDES(identityMu_);

  // Takes the key and its public key, drops a peer whose public key is the
  // device's own (a device never keeps one), re-keys `cookies` and
  // recomputes every peer's static-static secret, then expires every peer's
  // current keypairs. Always returns no error.
  Error SetPrivateKey(const NoisePrivateKey& sk, CookieChecker& cookies) EXCLUDES(identityMu_, peersMu_);

  // ---- Peers -------------------------------------------------------------------------

  // The peers lock: held shared, it keeps every peer the trie names in the
  // map (a peer leaves both under the write lock), so a raw pointer from a
  // trie lookup may be turned into an owning reference.
  SharedMutex& PeersMutex() RETURN_CAPABILITY(peersMu_) { return peersMu_; }

  // A new stopped peer working with `parts` (the device's) with the static-static secret of the
  // current private key. Fails with "too many peers" or "adding existing
  // peer"; the caller refuses a closed device first.
  Result<std::shared_ptr<Peer>> NewPeer(const PeerParts& parts, const NoisePublicKey& pk)
      EXCLUDES(identityMu_, peersMu_);
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) EXCLUDES(peersMu_);
  // Leaves the trie and the map, stopped.
  void RemovePeer(const NoisePublicKey& pk) EXCLUDES(peersMu_);
  // Every peer, stopped together first (Peer::StopAll).
  void RemoveAllPeers() EXCLUDES(peersMu_);
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key) REQUIRES(peersMu_);

  size_t PeerCount() EXCLUDES(peersMu_);
  // Calls fn(const std::shared_ptr<Peer>&) for each peer, in no particular
  // order, under the peers read lock: fn must not take the identity lock or
  // the peers write lock.
  template <typename Fn>
  void ForEachPeer(Fn fn) EXCLUDES(peersMu_) {
    ReaderLock l(peersMu_);
    ForEachPeerLocked(fn);
  }
  template <typename Fn>
  void ForEachPeerLocked(Fn fn) REQUIRES_SHARED(peersMu_) {
    for (const auto& entry : byKey_) fn(entry.second);
  }
  // Every peer, under the read lock.
  std::vector<std::shared_ptr<Peer>> Snapshot() EXCLUDES(peersMu_);

  // ---- Routing and session indices (each with a lock of its own) ---------------

  AllowedIPs& AllowedIps() { return allowedIps_; }
  IndexTable& Indices() { return indices_; }

 private:
  SharedMutex identityMu_;
  NoisePrivateKey privateKey_ GUARDED_BY(identityMu_);
  NoisePublicKey publicKey_ GUARDED_BY(identityMu_);

  SharedMutex peersMu_ ACQUIRED_AFTER(identityMu_);
  std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>> byKey_ GUARDED_BY(peersMu_);

  AllowedIPs allowedIps_;
  IndexTable indices_;
};

}  // namespace bt::device
