// What stands between an unauthenticated handshake message and the
// public-key work it would cost: the cookie checker (MAC1, MAC2 and the
// cookie replies), the under-load deadline, the per-source limiter that
// applies under load, and the limits on cookie replies (per claimed source,
// then for the whole device). Its state has locks of its own inside each
// member; none is held across a call, so it stands outside the device's
// lock order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/timer.h"
#include "device/cookie.h"
#include "device/noise_types.h"
#include "ratelimiter/ratelimiter.h"
#include "ratelimiter/reply_limiter.h"

namespace bt::device {

class HandshakeGuard {
 public:
  // The limiter's cleaning ticker runs on `timers`, which must outlive the
  // guard or see Release first.
  HandshakeGuard(const Clock& clock, TimerService& timers);
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;

  // The checker whose keys follow the device's public key.
  CookieChecker& Cookies() { return cookies_; }
  bool CheckMAC1(std::span<const uint8_t> msg) const { return cookies_.CheckMAC1(msg); }
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
    return cookies_.CheckMAC2(msg, src);
  }
  Error CreateReply(std::span<const uint8_t> msg, uint32_t recv, std::span<const uint8_t> src, uint32_t typeValue,
                    MessageCookieReply* out) {
    return cookies_.CreateReply(msg, recv, src, typeValue, out);
  }

  // Whether the device is under load at `now`: `crowded` (the handshake
  // queue is filling) makes it so for UnderLoadAfterTime from now. Lock-free.
  bool UnderLoad(MonoTime now, bool crowded);
  // For tests that need the state without filling a queue.
  void SetUnderLoadUntilForTest(MonoTime until) { underLoadUntil_.store(until, std::memory_order_relaxed); }

  // Under load: whether this source may go on to the public-key work.
  bool AllowHandshake(std::span<const uint8_t> ip, std::string_view zone) { return limiter_->Allow(ip, zone); }
  // Whether a cookie reply of `bytes` may go to this source now: the
  // source's own budget first, then the device's.
  bool AllowReply(std::span<const uint8_t> ip, std::string_view zone, size_t bytes, MonoTime now) {
    return replies_.Allow(ip, zone, now) && replyBytes_.Allow(bytes, now);
  }

  // Stops the limiter's ticker (the device is closing).
  void Close() { limiter_->Close(); }
  // Lets the limiter go before the timer service it ticks on.
  void Release() { limiter_.reset(); }

 private:
  CookieChecker cookies_;
  std::atomic<MonoTime> underLoadUntil_{};  // Clock::Now
  std::unique_ptr<ratelimiter::Ratelimiter> limiter_;
  // Cookie replies per claimed source address.
  ratelimiter::ReplyLimiter replies_;
  // Cookie-reply bytes of the whole device, whatever sources are claimed.
  ratelimiter::ReplyByteBudget replyBytes_;
};

}  // namespace bt::device
