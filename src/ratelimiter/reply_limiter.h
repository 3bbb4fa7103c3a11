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
#include <mutex>
#include <span>
#include <string_view>

#include "base/clock.h"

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
  std::mutex mu_;
  std::array<Bucket, kBuckets> buckets_{};
};

}  // namespace bt::ratelimiter
