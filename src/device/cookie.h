// Status: declarations final; implementation in cookie.cpp.
//
// MAC1/MAC2 and cookie replies. The checker (one per device) verifies the
// MACs of received handshake messages and answers refused ones under load
// with an encrypted cookie; the generator (one per peer) stamps outgoing
// handshake messages and keeps the last cookie the peer sent us.
//
// Messages are passed as byte spans holding exactly one handshake message
// (padding removed): MAC1 is the 16 bytes at n-32, MAC2 the 16 at n-16.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "device/noise_protocol.h"
#include "device/noise_types.h"

namespace bt::device {

class CookieChecker {
 public:
  explicit CookieChecker(const Clock& clock = RealClock()) : clock_(&clock) {}
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;
  ~CookieChecker();

  // Set before use; the clock must outlive the checker.
  void SetClock(const Clock& clock) { clock_ = &clock; }

  // Derives the keys from the device's public key and forgets the secret.
  void Init(const NoisePublicKey& pk);
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  // `src` is the sender's address bytes (DstToBytes of its endpoint).
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
  // The reply to `msg` for `recv` (msg's Sender field); `typeValue` is the
  // cookie kind's wire value. Renews the secret when it is older than
  // CookieRefreshTime.
  Error CreateReply(std::span<const uint8_t> msg, uint32_t recv, std::span<const uint8_t> src, uint32_t typeValue,
                    MessageCookieReply* out);

 private:
  const Clock* clock_;
  mutable ::bt::SharedMutex mu_;
  std::array<uint8_t, 32> mac1Key_ GUARDED_BY(mu_){};
  std::array<uint8_t, 32> secret_ GUARDED_BY(mu_){};
  bool secretValid_ GUARDED_BY(mu_) = false;  // no secret drawn yet counts as expired
  MonoTime secretSet_ GUARDED_BY(mu_){};
  std::array<uint8_t, 32> encryptionKey_ GUARDED_BY(mu_){};
};

class CookieGenerator {
 public:
  explicit CookieGenerator(const Clock& clock = RealClock()) : clock_(&clock) {}
  CookieGenerator(const CookieGenerator&) = delete;
  CookieGenerator& operator=(const CookieGenerator&) = delete;
  ~CookieGenerator();

  void SetClock(const Clock& clock) { clock_ = &clock; }

  // Derives the keys from the peer's public key and forgets any cookie.
  void Init(const NoisePublicKey& pk);
  // Fills MAC1, and MAC2 while a cookie younger than CookieRefreshTime is
  // held (MAC2 is left as is, i.e. zero, otherwise). `msg` must be at least
  // 32 bytes; the whole span is the message.
  void AddMacs(std::span<uint8_t> msg);
  // Accepts a reply to the last message stamped by AddMacs.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  const Clock* clock_;
  mutable ::bt::SharedMutex mu_;
  std::array<uint8_t, 32> mac1Key_ GUARDED_BY(mu_){};
  std::array<uint8_t, 16> cookie_ GUARDED_BY(mu_){};
  bool cookieValid_ GUARDED_BY(mu_) = false;
  MonoTime cookieSet_ GUARDED_BY(mu_){};
  bool hasLastMAC1_ GUARDED_BY(mu_) = false;
  std::array<uint8_t, 16> lastMAC1_ GUARDED_BY(mu_){};
  std::array<uint8_t, 32> encryptionKey_ GUARDED_BY(mu_){};
};

}  // namespace bt::device
