// Randomness as an injectable dependency, like the clock. What the engine
// draws for the wire without it being secret (magic header values, padding
// and junk bytes, junk lengths, decoy fill, session indices, the timer
// jitter's seed) comes from a Random handed in through DeviceOptions, so a
// test can fix the stream and see the same datagrams every run. The default
// is the secure source (crypto::SecureRandom). Secrets never come from an
// injected source: keys, cookie secrets, nonces and hash seeds are drawn
// from crypto::RandomBytes directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bt {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with random bytes. Safe to call from any thread.
  virtual void Fill(std::span<uint8_t> out) = 0;

  // Little-endian words of Fill's bytes.
  uint32_t Uint32();
  uint64_t Uint64();
  // A uniform integer in [0, bound); 0 when bound is 0 or 1.
  uint64_t Below(uint64_t bound);
};

// A fixed stream for tests: the same seed and the same calls give the same
// bytes. Thread-safe; lock-free.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  void Fill(std::span<uint8_t> out) override;

 private:
  std::atomic<uint64_t> state_;
};

}  // namespace bt
