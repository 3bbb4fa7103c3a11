// SipHash-1-3, the keyed hash of the limiters' tables: their keys are
// addresses chosen by whoever sends the datagrams, so a predictable hash
// would let a sender pile them into one bucket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bt::ratelimiter {

class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  void Write(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      buf |= uint64_t{p[i]} << (8 * (total & 7));
      if ((++total & 7) == 0) {
        Absorb(buf);
        buf = 0;
      }
    }
  }

  uint64_t Finish() {
    Absorb(buf | (uint64_t{total & 0xff} << 56));
    v2 ^= 0xff;
    Round();
    Round();
    Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void Round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
  uint64_t v0, v1, v2, v3;
  uint64_t buf = 0;
  uint64_t total = 0;
};

}  // namespace bt::ratelimiter
