// Per-source budget for the answers a device sends to addresses it has not
// authenticated: the cookie replies to handshakes refused under load. The
// source address of such a handshake may be anyone's, and with padding a
// reply can be larger than the message that drew it, so without a budget a
// device would reflect (and amplify) a flood onto whatever address the
// flood claims.
//
// The budget is the handshake limiter's (a burst of packetsBurstable, then
// packetsPerSecond), kept in a fixed table of token buckets indexed by a
// keyed hash of the address. The table never grows, whatever number of
// addresses a flood claims; addresses that share a bucket share its budget,
// so a claimed address never gets more than its budget, only less.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/sync.h"

namespace bt::ratelimiter {

class ReplyLimiter {
 public:
  static constexpr size_t kBuckets = 4096;

  ReplyLimiter();
  ReplyLimiter(const ReplyLimiter&) = delete;
  ReplyLimiter& operator=(const ReplyLimiter&) = delete;

  // Whether an answer may go to this address (4 or 16 bytes, optional IPv6
  // zone) at monotonic time `now`; takes one from its budget if so.
  // Allocates nothing.
  bool Allow(std::span<const uint8_t> ip, std::string_view zone, MonoTime now);

 private:
  struct Bucket {
    MonoTime lastTime{};  // zero: never used
    Duration tokens{};    // credit
  };

  std::array<uint64_t, 2> seed_{};
  Mutex mu_;
  std::array<Bucket, kBuckets> buckets_ GUARDED_BY(mu_){};
};

// The device-wide budget of cookie-reply bytes, beside the per-source one:
// a flood that claims a different source for each message gets a reply
// budget per claimed address, so only a total bounds what the device sends
// to addresses nobody has shown it owns.
//
// The figure: an initiator without a cookie asks again at most once per
// RekeyTimeout (5 s), and each ask needs one reply. 256 KiB/s (about
// 2 Mbit/s) answers 4096 plain 64-byte replies a second, 20 000 peers
// asking at once; even replies of the largest datagram a peer can receive
// (2016 bytes) still serve 130 a second, 650 peers. Whatever the flood, the
// replies add up to no more than that on the wire. The burst (a quarter of a
// second's worth) answers the peers that all ask in the moment the device
// goes under load.
//
// A token bucket kept in nanoseconds of credit, as the per-source limiter
// keeps its own: a reply of n bytes costs n / bytesPerSecond seconds.
class ReplyByteBudget {
 public:
  static constexpr int64_t kBytesPerSecond = 256 * 1024;
  static constexpr int64_t kBurstBytes = kBytesPerSecond / 4;

  explicit ReplyByteBudget(int64_t bytesPerSecond = kBytesPerSecond, int64_t burstBytes = kBurstBytes);
  ReplyByteBudget(const ReplyByteBudget&) = delete;
  ReplyByteBudget& operator=(const ReplyByteBudget&) = delete;

  // Whether a reply of `bytes` may be sent at monotonic time `now`; takes
  // its cost from the budget if so. A reply larger than the burst is never
  // allowed.
  bool Allow(size_t bytes, MonoTime now);

 private:
  Duration Cost(int64_t bytes) const;

  const int64_t bytesPerSecond_;
  const Duration maxCredit_;
  Mutex mu_;
  MonoTime lastTime_ GUARDED_BY(mu_){};  // zero: never used
  Duration credit_ GUARDED_BY(mu_){};
};

}  // namespace bt::ratelimiter
