/*
 * Computes and checks the two 16-byte MACs at the end of handshake messages, and builds and opens
 * cookie replies. Both classes get a MAC1 key and a cookie encryption key by hashing a label with
 * a public key, and only Init does so. The checker keys MAC2 with a cookie made from a random
 * secret and the sender's address, renewing the secret once it expires; the generator keys MAC2
 * with the last cookie it opened. A reply is sealed with the message's MAC1 as associated data,
 * and the generator opens it with the MAC1 it stamped last.
 */
#include "device/cookie.h"
#include "base/sync.h"

#include <cstring>
#include <mutex>

#include "crypto/crypto.h"
#include "device/constants.h"

namespace bt::device {

namespace {

constexpr char kLabelMAC1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

// Takes the eight label characters and leaves out the terminating NUL that makes the array nine
// long.
crypto::Bytes Label(const char (&s)[9]) { return crypto::Bytes(reinterpret_cast<const uint8_t*>(s), 8); }

// key = BLAKE2s-256(label || public key).
void DeriveKey(uint8_t out[32], const char (&l)[9], const NoisePublicKey& pk) {
  crypto::Blake2s256({Label(l), crypto::Bytes(pk.bytes)}, out);
}

// A handshake message carries MAC1 at n-32 and MAC2 at n-16; anything
// shorter than the two MACs cannot be one.
constexpr size_t kMacsSize = 32;

// Older than CookieRefreshTime, or never set.
bool Expired(bool valid, MonoTime set, MonoTime now) { return !valid || now - set > CookieRefreshTime; }

}  // namespace

// ---------------------------------------------------------------------------

CookieChecker::~CookieChecker() {
  crypto::SecureZero(secret_);
  crypto::SecureZero(mac1Key_);
  crypto::SecureZero(encryptionKey_);
}

void CookieChecker::Init(const NoisePublicKey& pk) {
  WriterLock lock(mu_);
  DeriveKey(mac1Key_.data(), kLabelMAC1, pk);
  DeriveKey(encryptionKey_.data(), kLabelCookie, pk);
  crypto::SecureZero(secret_);
  secretValid_ = false;
  secretSet_ = MonoTime{};
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  if (msg.size() < kMacsSize) return false;
  // MAC1 covers every byte before it; for a 148-byte initiation that is bytes 0 to 115, with MAC1
  // at 116.
  const size_t smac1 = msg.size() - kMacsSize;
  uint8_t mac1[16];
  {
    ReaderLock lock(mu_);
    crypto::Blake2s128Keyed(mac1Key_, {msg.first(smac1)}, mac1);
  }
  return crypto::ConstantTimeEqual(mac1, msg.data() + smac1, 16);
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  if (msg.size() < kMacsSize) return false;
  // MAC2 covers everything before it, MAC1 included; for 148 bytes that is bytes 0 to 131.
  const size_t smac2 = msg.size() - 16;
  uint8_t cookie[16];
  uint8_t mac2[16];
  {
    ReaderLock lock(mu_);
    if (Expired(secretValid_, secretSet_, clock_->Now())) return false;
    // The cookie for this sender is recomputed from the current secret, not stored.
    crypto::Blake2s128Keyed(secret_, {src}, cookie);
  }
  crypto::Blake2s128Keyed(crypto::Bytes(cookie, 16), {msg.first(smac2)}, mac2);
  crypto::SecureZero(cookie, sizeof(cookie));
  return crypto::ConstantTimeEqual(mac2, msg.data() + smac2, 16);
}

Error CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv, std::span<const uint8_t> src,
                                 uint32_t typeValue, MessageCookieReply* out) {
  if (msg.size() < kMacsSize) return Error::New("message too short for a cookie reply");
  const size_t smac1 = msg.size() - kMacsSize;

  ReaderLock rlock(mu_);
  if (Expired(secretValid_, secretSet_, clock_->Now())) {
    // A shared lock cannot be upgraded, so it is released and retaken after the renewal; the
    // secret used below is whichever one is current then.
    rlock.Unlock();
    {
      WriterLock wlock(mu_);
      // Another worker may have renewed it meanwhile; one fresh secret is
      // enough for both.
      const MonoTime now = clock_->Now();
      if (Expired(secretValid_, secretSet_, now)) {
        crypto::RandomBytes(secret_.data(), secret_.size());
        secretSet_ = now;
        secretValid_ = true;
      }
    }
    rlock.Lock();
  }

  uint8_t cookie[16];
  crypto::Blake2s128Keyed(secret_, {src}, cookie);

  MessageCookieReply reply;
  reply.Type = typeValue;
  reply.Receiver = recv;
  crypto::RandomBytes(reply.Nonce.data(), reply.Nonce.size());
  // The message's MAC1 is the associated data, which the generator reproduces from its own
  // lastMAC1_ when it opens the reply.
  crypto::XChaCha20Poly1305Seal(reply.Cookie.data(), encryptionKey_.data(), reply.Nonce.data(),
                                crypto::Bytes(cookie, 16), msg.subspan(smac1, 16));
  rlock.Unlock();
  crypto::SecureZero(cookie, sizeof(cookie));
  *out = reply;
  return Error();
}

// ---------------------------------------------------------------------------

CookieGenerator::~CookieGenerator() {
  crypto::SecureZero(cookie_);
  crypto::SecureZero(mac1Key_);
  crypto::SecureZero(encryptionKey_);
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  WriterLock lock(mu_);
  DeriveKey(mac1Key_.data(), kLabelMAC1, pk);
  DeriveKey(encryptionKey_.data(), kLabelCookie, pk);
  crypto::SecureZero(cookie_);
  cookieValid_ = false;
  cookieSet_ = MonoTime{};
  hasLastMAC1_ = false;
  lastMAC1_.fill(0);
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < kMacsSize) return;
  const size_t smac2 = msg.size() - 16;
  const size_t smac1 = smac2 - 16;
  uint8_t* mac1 = msg.data() + smac1;
  uint8_t* mac2 = msg.data() + smac2;

  WriterLock lock(mu_);
  crypto::Blake2s128Keyed(mac1Key_, {msg.first(smac1)}, mac1);
  // Kept so that a later cookie reply, sealed over this MAC1, can be opened by ConsumeReply.
  std::memcpy(lastMAC1_.data(), mac1, 16);
  hasLastMAC1_ = true;

  if (Expired(cookieValid_, cookieSet_, clock_->Now())) return;
  crypto::Blake2s128Keyed(cookie_, {msg.first(smac2)}, mac2);
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  WriterLock lock(mu_);
  if (!hasLastMAC1_) return false;
  uint8_t cookie[16];
  // Fails if the reply answers any message but the last one stamped, or was altered; the buffer is
  // wiped either way.
  if (!crypto::XChaCha20Poly1305Open(cookie, encryptionKey_.data(), reply.Nonce.data(), reply.Cookie, lastMAC1_)) {
    crypto::SecureZero(cookie, sizeof(cookie));
    return false;
  }
  std::memcpy(cookie_.data(), cookie, 16);
  crypto::SecureZero(cookie, sizeof(cookie));
  cookieSet_ = clock_->Now();
  cookieValid_ = true;
  return true;
}

}  // namespace bt::device
