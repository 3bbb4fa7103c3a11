/*
 * Implements the per-direction AEAD cipher, keypair construction and the rotation of a peer's
 * three keypair slots. The rotation functions run under the Keypairs write lock and delete the
 * index-table entry of each keypair that leaves a slot, so that keypair can no longer be found by
 * index. Promote checks the lock-free next slot first and checks it again under the lock before
 * moving next into current.
 */
#include "device/keypair.h"
#include "base/sync.h"

#include <cstring>
#include <mutex>

#include "device/constants.h"
#include "device/indextable.h"

namespace bt::device {

AEADCipher::~AEADCipher() { crypto::SecureZero(key_.data(), key_.size()); }

void AEADCipher::SetKey(const uint8_t key[crypto::kKeySize]) { std::memcpy(key_.data(), key, key_.size()); }

void AEADCipher::Seal(uint8_t* dst, uint64_t counter, crypto::Bytes plaintext, crypto::Bytes aad) const {
  uint8_t nonce[crypto::kNonceSize];
  // The nonce comes only from the counter, so one key must never seal two messages with the same
  // counter.
  crypto::CounterNonce(counter, nonce);
  crypto::ChaCha20Poly1305Seal(dst, key_.data(), nonce, plaintext, aad);
}

bool AEADCipher::Open(uint8_t* dst, uint64_t counter, crypto::Bytes ciphertext, crypto::Bytes aad) const {
  uint8_t nonce[crypto::kNonceSize];
  crypto::CounterNonce(counter, nonce);
  return crypto::ChaCha20Poly1305Open(dst, key_.data(), nonce, ciphertext, aad);
}

std::shared_ptr<Keypair> Keypair::New(const uint8_t sendKey[32], const uint8_t receiveKey[32], bool isInitiator,
                                      MonoTime created, uint32_t localIndex, uint32_t remoteIndex) {
  auto kp = std::make_shared<Keypair>();
  kp->send.SetKey(sendKey);
  kp->receive.SetKey(receiveKey);
  kp->replayFilter.Reset();
  kp->isInitiator = isInitiator;
  // A relaxed store is enough here: no other thread can see the keypair until it is published.
  kp->created.store(created, std::memory_order_relaxed);
  kp->localIndex = localIndex;
  kp->remoteIndex = remoteIndex;
  return kp;
}

std::shared_ptr<Keypair> Keypairs::Previous() const {
  ReaderLock lock(mu_);
  return previous_;
}

std::shared_ptr<Keypair> Keypairs::Current() const {
  ReaderLock lock(mu_);
  return current_;
}

std::shared_ptr<Keypair> Keypairs::Next() const {
  ReaderLock lock(mu_);
  return next_.Load();
}

void Keypairs::SetSlotsForTest(std::shared_ptr<Keypair> previous, std::shared_ptr<Keypair> current,
                               std::shared_ptr<Keypair> next) {
  WriterLock lock(mu_);
  previous_ = std::move(previous);
  current_ = std::move(current);
  next_.Store(std::move(next));
}

void Keypairs::InstallLocked(std::shared_ptr<Keypair> kp, IndexTable& table) {
  if (kp->isInitiator) {
    if (next_.IsSet()) {
      // A responder keypair that was never confirmed: keep it for receiving,
      // drop the current one.
      std::shared_ptr<Keypair> n = next_.Load();
      next_.Store(nullptr);
      table.DeleteKeypair(current_.get());
      if (previous_) table.DeleteKeypair(previous_.get());
      previous_ = std::move(n);
    } else {
      // With no pending responder keypair, current steps down to previous and the old previous
      // loses its index.
      if (previous_) table.DeleteKeypair(previous_.get());
      previous_ = std::move(current_);
    }
    current_ = std::move(kp);
  } else {
    // Responder: a newer unconfirmed keypair replaces any older one in next, and previous is
    // dropped; current stays in place until Promote.
    table.DeleteKeypair(next_.Load().get());
    next_.Store(std::move(kp));
    table.DeleteKeypair(previous_.get());
    previous_ = nullptr;
  }
}

bool Keypairs::Promote(const Keypair* kp, IndexTable& table) {
  // Packets for any keypair not in next return here without taking the write lock.
  if (!next_.Is(kp)) return false;
  WriterLock lock(mu_);
  // Checked again under the lock, since another receiver may have promoted or replaced next in
  // between; only one caller can return true for a given keypair.
  if (!next_.Is(kp)) return false;
  table.DeleteKeypair(previous_.get());
  previous_ = std::move(current_);
  current_ = next_.Load();
  next_.Store(nullptr);
  return true;
}

void Keypairs::ClearLocked(IndexTable& table) {
  table.DeleteKeypair(previous_.get());
  table.DeleteKeypair(current_.get());
  table.DeleteKeypair(next_.Load().get());
  previous_ = nullptr;
  current_ = nullptr;
  next_.Store(nullptr);
}

void Keypairs::ExpireLocked() {
  if (current_) current_->sendNonce.store(RejectAfterMessages);
  if (const auto& n = next_.Load()) n->sendNonce.store(RejectAfterMessages);
}

}  // namespace bt::device
