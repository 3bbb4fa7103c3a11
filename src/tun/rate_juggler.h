// The traffic-rate meter of the Wintun adapter: both directions add the bytes
// they move, and every half second one caller closes the window and turns
// its byte count into a rate. The adapter reader uses the last rate to decide
// whether an empty ring is worth polling a little before it sleeps.
//
// Portable and driven by explicit timestamps, so the window rules are tested
// without waiting.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace bt::tun {

// A window shorter than this is not closed yet.
inline constexpr Duration kRateWindow = 500 * kMillisecond;
// From this rate on (800 Mbit/s) the reader may spin on an empty ring ...
inline constexpr uint64_t kSpinRateThreshold = 100'000'000;  // bytes per second
// ... when that rate was measured within this span ...
inline constexpr Duration kSpinRateFreshness = kSecond;
// ... and for at most this long (1/80 ms) before sleeping on the read event.
inline constexpr Duration kSpinDuration = 12'500 * kNanosecond;

class rateJuggler {
 public:
  // Counts n bytes moved at monotonic time `now` and closes the window
  // when it is old enough. Lock-free; bytes added while another caller
  // closes the window may be lost from the count.
  void Update(uint64_t n, MonoTime now) {
    const uint64_t total = nextByteCount.fetch_add(n) + n;
    const Duration age = now - nextStartTime.load();
    if (age < kRateWindow) return;
    bool expected = false;
    if (!changing.compare_exchange_strong(expected, true)) return;
    nextStartTime.store(now);
    // 128 bits: total × 10^9 stays exact however many bytes a window saw.
    current.store(static_cast<uint64_t>(static_cast<unsigned __int128>(total) * 1'000'000'000u /
                                        static_cast<uint64_t>(age.count())));
    nextByteCount.store(0);
    changing.store(false);
  }

  // Whether a read that starts at `start` may spin on an empty ring: the
  // last measured rate is high and was measured within the last second.
  bool MaySpin(MonoTime start) const {
    return current.load() >= kSpinRateThreshold && start - nextStartTime.load() <= kSpinRateFreshness;
  }

  std::atomic<uint64_t> current{0};        // bytes per second of the last closed window
  std::atomic<uint64_t> nextByteCount{0};  // bytes counted in the current window
  std::atomic<MonoTime> nextStartTime{};   // when the current window began (zero at first)
  std::atomic<bool> changing{false};       // held by the one caller closing a window
};

}  // namespace bt::tun
