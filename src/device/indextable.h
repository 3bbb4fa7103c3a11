// Status: declarations final; implementation in indextable.cpp.
//
// The device's map from the session indices this side chose to what they
// stand for: a handshake awaiting its response, or a transport keypair.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/random.h"
#include "base/sync.h"
#include "device/keypair.h"

namespace bt::device {

class Peer;
struct Handshake;

// A copy of a table entry. Holds a handshake or a keypair, never both; all
// empty for an unknown index. The entry shares ownership of the peer, so a
// worker that found it can keep using the peer (and its handshake) while the
// peer is being removed; a peer's indices go with its keys (ZeroAndFlushAll).
struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  // Source of candidate indices; defaults to the secure random source.
  using IndexSource = std::function<uint32_t()>;

  IndexTable();
  IndexTable(const IndexTable&) = delete;
  IndexTable& operator=(const IndexTable&) = delete;

  // Empties the table.
  void Init() EXCLUDES(mu_);
  // A fresh random index for the handshake, drawn again while the candidate
  // is taken or 0: 0 stands for "no index" (a handshake not under way), so it
  // is never handed out and Delete(0) removes nothing.
  Error NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake, uint32_t* index) EXCLUDES(mu_);
  // Removes the entry; no-op for an unknown index.
  void Delete(uint32_t index) EXCLUDES(mu_);
  // Removes the keypair's entry; no-op for null.
  void DeleteKeypair(const Keypair* kp) {
    if (kp) Delete(kp->localIndex);
  }
  // Turns a handshake entry into a keypair entry of the same peer; no-op for
  // an unknown index.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) EXCLUDES(mu_);
  // One read-locked probe.
  IndexTableEntry Lookup(uint32_t index) const EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

  // Draws candidates from `random`, which must outlive the table. Set
  // before first use, like the test source.
  void UseRandom(Random& random);
  // Tests only: replaces the candidate source.
  void SetIndexSourceForTest(IndexSource source);

 private:
  // Innermost of the engine's locks: nothing is taken under it.
  mutable SharedMutex mu_;
  std::unordered_map<uint32_t, IndexTableEntry> table_ GUARDED_BY(mu_);
  // Set before the table is shared (UseRandom, the test hook); read without
  // the lock.
  IndexSource source_;
};

}  // namespace bt::device
