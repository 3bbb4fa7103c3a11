#include "ratelimiter/reply_limiter.h"

#include "crypto/crypto.h"
#include "ratelimiter/ratelimiter.h"
#include "ratelimiter/siphash.h"

namespace bt::ratelimiter {

ReplyLimiter::ReplyLimiter() { crypto::RandomBytes(reinterpret_cast<uint8_t*>(seed_.data()), sizeof seed_); }

bool ReplyLimiter::Allow(std::span<const uint8_t> ip, std::string_view zone, MonoTime now) {
  SipHasher h(seed_[0], seed_[1]);
  const uint8_t len = static_cast<uint8_t>(ip.size());
  h.Write(&len, 1);
  h.Write(ip.data(), ip.size());
  h.Write(reinterpret_cast<const uint8_t*>(zone.data()), zone.size());
  Bucket& b = buckets_[h.Finish() % kBuckets];

  std::lock_guard<std::mutex> g(mu_);
  if (b.lastTime == MonoTime{}) {
    b.tokens = maxTokens;
  } else {
    // A clock that went back gives no credit.
    if (now > b.lastTime) b.tokens += now - b.lastTime;
    if (b.tokens > maxTokens) b.tokens = maxTokens;
  }
  b.lastTime = now;
  // The same arithmetic as the handshake limiter, so a new address gets
  // packetsBurstable answers at once: its first costs packetCost like any
  // other.
  if (b.tokens >= packetCost) {
    b.tokens -= packetCost;
    return true;
  }
  return false;
}

}  // namespace bt::ratelimiter
