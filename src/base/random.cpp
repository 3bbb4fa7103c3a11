#include "base/random.h"

namespace bt {

uint32_t Random::Uint32() {
  uint8_t b[4];
  Fill(b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t Random::Uint64() {
  uint8_t b[8];
  Fill(b);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

uint64_t Random::Below(uint64_t bound) {
  if (bound <= 1) return 0;
  // Values below 2^64 mod bound would make the low residues more likely;
  // drawing again when one comes up keeps the result uniform.
  const uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const uint64_t r = Uint64();
    if (r >= threshold) return r % bound;
  }
}

void SeededRandom::Fill(std::span<uint8_t> out) {
  // SplitMix64, one word per eight bytes (or fewer at the end).
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = state_.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t j = i; j < out.size() && j < i + 8; ++j, z >>= 8) out[j] = static_cast<uint8_t>(z);
  }
}

}  // namespace bt
