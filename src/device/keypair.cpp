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
  kp->created.store(created, std::memory_order_relaxed);
  kp->localIndex = localIndex;
  kp->remoteIndex = remoteIndex;
  return kp;
}

std::shared_ptr<Keypair> Keypairs::Current() const {
  std::shared_lock<::bt::SharedMutex> lock(mutex);
  return current;
}

void Keypairs::InstallLocked(std::shared_ptr<Keypair> kp, IndexTable& table) {
  if (kp->isInitiator) {
    if (next.IsSet()) {
      // A responder keypair that was never confirmed: keep it for receiving,
      // drop the current one.
      std::shared_ptr<Keypair> n = next.Load();
      next.Store(nullptr);
      table.DeleteKeypair(current.get());
      if (previous) table.DeleteKeypair(previous.get());
      previous = std::move(n);
    } else {
      if (previous) table.DeleteKeypair(previous.get());
      previous = std::move(current);
    }
    current = std::move(kp);
  } else {
    table.DeleteKeypair(next.Load().get());
    next.Store(std::move(kp));
    table.DeleteKeypair(previous.get());
    previous = nullptr;
  }
}

bool Keypairs::Promote(const Keypair* kp, IndexTable& table) {
  if (!next.Is(kp)) return false;
  std::unique_lock<::bt::SharedMutex> lock(mutex);
  if (!next.Is(kp)) return false;
  table.DeleteKeypair(previous.get());
  previous = std::move(current);
  current = next.Load();
  next.Store(nullptr);
  return true;
}

void Keypairs::ClearLocked(IndexTable& table) {
  table.DeleteKeypair(previous.get());
  table.DeleteKeypair(current.get());
  table.DeleteKeypair(next.Load().get());
  previous = nullptr;
  current = nullptr;
  next.Store(nullptr);
}

void Keypairs::ExpireLocked() {
  if (current) current->sendNonce.store(RejectAfterMessages);
  if (const auto& n = next.Load()) n->sendNonce.store(RejectAfterMessages);
}

}  // namespace bt::device
