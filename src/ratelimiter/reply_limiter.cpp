#include "ratelimiter/reply_limiter.h"

#include <algorithm>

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
  const size_t slot = h.Finish() % kBuckets;

  MutexLock g(mu_);
  Bucket& b = buckets_[slot];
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

ReplyByteBudget::ReplyByteBudget(int64_t bytesPerSecond, int64_t burstBytes)
    : bytesPerSecond_(bytesPerSecond > 0 ? bytesPerSecond : 1), maxCredit_(Cost(burstBytes)) {}

Duration ReplyByteBudget::Cost(int64_t bytes) const {
  // Rounded up, so that many small replies never cost less than their total.
  const int64_t ns = kSecond.count();
  return Duration((bytes / bytesPerSecond_) * ns +
                  ((bytes % bytesPerSecond_) * ns + bytesPerSecond_ - 1) / bytesPerSecond_);
}

bool ReplyByteBudget::Allow(size_t bytes, MonoTime now) {
  const Duration c = Cost(static_cast<int64_t>(std::min<size_t>(bytes, size_t{1} << 32)));
  MutexLock g(mu_);
  if (lastTime_ == MonoTime{}) {
    credit_ = maxCredit_;
  } else if (now > lastTime_) {  // a clock that went back gives no credit
    credit_ = std::min(credit_ + (now - lastTime_), maxCredit_);
  }
  if (now > lastTime_ || lastTime_ == MonoTime{}) lastTime_ = now;
  if (credit_ < c) return false;
  credit_ -= c;
  return true;
}

}  // namespace bt::ratelimiter
