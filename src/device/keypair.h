// Status: declarations final; implementation in keypair.cpp.
//
// Transport session keys. A Keypair is shared (std::shared_ptr) by its
// peer's slots, its index-table entry and packets in flight, and lives as
// long as any of them holds it. Keypairs holds a peer's three slots and the
// rotation rules between them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "base/clock.h"
#include "base/sync.h"
#include "crypto/crypto.h"

#include "replay/replay.h"

namespace bt::device {

class IndexTable;

// One direction of a session: ChaCha20-Poly1305 under a fixed key, nonce
// from the message counter. The key is wiped on destruction.
class AEADCipher {
 public:
  AEADCipher() = default;
  AEADCipher(const AEADCipher&) = delete;
  AEADCipher& operator=(const AEADCipher&) = delete;
  ~AEADCipher();

  void SetKey(const uint8_t key[crypto::kKeySize]);
  // Writes plaintext.size() + 16 bytes to dst (may equal plaintext.data()).
  void Seal(uint8_t* dst, uint64_t counter, crypto::Bytes plaintext, crypto::Bytes aad = {}) const;
  // Writes ciphertext.size() - 16 bytes to dst (may equal ciphertext.data());
  // false on a bad tag or a short ciphertext.
  bool Open(uint8_t* dst, uint64_t counter, crypto::Bytes ciphertext, crypto::Bytes aad = {}) const;

 private:
  std::array<uint8_t, crypto::kKeySize> key_{};
};

struct Keypair {
  // Counter of the next message sent; fetch_add by the outbound path.
  std::atomic<uint64_t> sendNonce{0};
  AEADCipher send;
  AEADCipher receive;
  // Touched only by the peer's sequential receiver.
  replay::Filter replayFilter;
  bool isInitiator = false;
  // Clock::Now at creation. Atomic (relaxed loads, free on the packet path)
  // because aging a keypair in place, as tests do, races with the senders
  // and receivers that read it.
  std::atomic<MonoTime> created{MonoTime{}};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  // A keypair with the given keys (copied; the caller wipes its buffers) and
  // a fresh replay filter.
  static std::shared_ptr<Keypair> New(const uint8_t sendKey[32], const uint8_t receiveKey[32], bool isInitiator,
                                      MonoTime created, uint32_t localIndex, uint32_t remoteIndex);
};

// The `next` slot: written under the Keypairs write lock, compared without
// any lock (one atomic load) by the inbound path.
class NextKeypair {
 public:
  // Lock-free. True when `k` (non-null) is the keypair in the slot now.
  bool Is(const Keypair* k) const { return k != nullptr && raw_.load(std::memory_order_acquire) == k; }
  // Lock-free. Whether the slot holds a keypair.
  bool IsSet() const { return raw_.load(std::memory_order_acquire) != nullptr; }
  // Under the Keypairs lock (read or write).
  const std::shared_ptr<Keypair>& Load() const { return ptr_; }
  // Under the Keypairs write lock.
  void Store(std::shared_ptr<Keypair> k) {
    ptr_ = std::move(k);
    raw_.store(ptr_.get(), std::memory_order_release);
  }

 private:
  std::shared_ptr<Keypair> ptr_;
  std::atomic<const Keypair*> raw_{nullptr};
};

class Keypairs {
 public:
  // The slots' lock, for callers that test something else under it before
  // changing the slots (a handshake that must not install a keypair for a
  // peer stopped meanwhile). It comes after the peer's handshake lock and
  // before the index table's, which belong to other objects: the order is
  // kept by the callers.
  SharedMutex& Mu() const RETURN_CAPABILITY(mu_) { return mu_; }

  // Each slot under the read lock.
  std::shared_ptr<Keypair> Previous() const EXCLUDES(mu_);
  std::shared_ptr<Keypair> Current() const EXCLUDES(mu_);
  std::shared_ptr<Keypair> Next() const EXCLUDES(mu_);

  // Slot rotation. The *Locked operations expect the write lock held; they
  // take the index table's lock inside it.

  // Installs a keypair fresh from a handshake: as current for the initiator
  // (confirmed by the handshake), as next for the responder (confirmed by
  // the initiator's first packet), removing the indices of keypairs that
  // leave the slots.
  void InstallLocked(std::shared_ptr<Keypair> kp, IndexTable& table) REQUIRES(mu_);
  // The inbound path's confirmation: if `kp` is in next, it becomes current,
  // current becomes previous and the old previous is dropped. Returns
  // whether that happened. Takes the write lock only when `kp` is in next.
  bool Promote(const Keypair* kp, IndexTable& table) EXCLUDES(mu_);
  // Removes the indices of all three slots and empties them.
  void ClearLocked(IndexTable& table) REQUIRES(mu_);
  // Makes current and next unusable for sending (sendNonce =
  // RejectAfterMessages) while they can still receive.
  void ExpireLocked() REQUIRES(mu_);

  // Tests only: fills the slots as they are, under the write lock, without
  // touching any index table.
  void SetSlotsForTest(std::shared_ptr<Keypair> previous, std::shared_ptr<Keypair> current,
                       std::shared_ptr<Keypair> next) EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::shared_ptr<Keypair> previous_ GUARDED_BY(mu_);
  std::shared_ptr<Keypair> current_ GUARDED_BY(mu_);
  // Written under mu_ (the slot's own atomic lets the inbound path compare
  // without it); its fields cannot name mu_, so the rule is the slot's
  // comment and these functions.
  NextKeypair next_;
};

}  // namespace bt::device
