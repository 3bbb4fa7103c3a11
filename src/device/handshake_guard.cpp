/*
 * Sets up the cookie checker and the handshake limiter, and keeps the under-load deadline as one
 * relaxed atomic.
 */
#include "device/handshake_guard.h"

#include "device/constants.h"

namespace bt::device {

HandshakeGuard::HandshakeGuard(const Clock& clock, TimerService& timers)
    : cookies_(clock), limiter_(std::make_unique<ratelimiter::Ratelimiter>(timers)) {
  limiter_->Init();
}

bool HandshakeGuard::UnderLoad(MonoTime now, bool crowded) {
  if (crowded) {
    // Each crowded call pushes the deadline on, so load lasts UnderLoadAfterTime past the last
    // crowded moment.
    underLoadUntil_.store(now + UnderLoadAfterTime, std::memory_order_relaxed);
    return true;
  }
  return underLoadUntil_.load(std::memory_order_relaxed) > now;
}

}  // namespace bt::device
