// Per-source-address limit on handshake messages processed under load: a
// token bucket per IP address, refilled at 20 per second with a burst of 5,
// whose table cleans itself once a second while it holds anything.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/sync.h"
#include "base/timer.h"

namespace bt::ratelimiter {

constexpr int64_t packetsPerSecond = 20;
constexpr int64_t packetsBurstable = 5;
constexpr Duration garbageCollectTime = kSecond;
constexpr Duration packetCost = kSecond / packetsPerSecond;    // 50 ms of credit
constexpr Duration maxTokens = packetCost * packetsBurstable;  // 250 ms of credit

struct RatelimiterEntry {
  Mutex mu;
  MonoTime lastTime GUARDED_BY(mu){};
  Duration tokens GUARDED_BY(mu){};  // credit
};

class Ratelimiter {
 public:
  // Time comes from the service's clock; the cleaning runs as a ticker on
  // the service (no thread of its own).
  explicit Ratelimiter(TimerService& timers = TimerService::Shared());
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Starts (or restarts) the limiter with an empty table.
  void Init();
  // Stops the cleaning. Idempotent.
  void Close();
  // Whether a handshake from this address (4 or 16 bytes, optional IPv6
  // zone) may be processed now. Allocates nothing for a known address.
  bool Allow(std::span<const uint8_t> ip, std::string_view zone = {});

  // Observers for tests and diagnostics.
  size_t Size() const;
  bool Cleaning() const;

 private:
  struct Key {
    uint8_t len = 0;
    std::array<uint8_t, 16> addr{};
    std::string zone;
  };
  struct KeyView {
    std::span<const uint8_t> addr;
    std::string_view zone;
  };
  // A keyed hash: the addresses are chosen by whoever sends the handshakes,
  // so a predictable hash would let them pile entries into one bucket.
  struct Hash {
    using is_transparent = void;
    std::array<uint64_t, 2> seed{};
    size_t operator()(const Key& k) const { return (*this)(KeyView{{k.addr.data(), k.len}, k.zone}); }
    size_t operator()(const KeyView& k) const;
  };
  struct Eq {
    using is_transparent = void;
    static bool Same(const KeyView& a, const KeyView& b) {
      return a.addr.size() == b.addr.size() && std::equal(a.addr.begin(), a.addr.end(), b.addr.begin()) &&
             a.zone == b.zone;
    }
    static KeyView View(const Key& k) { return KeyView{{k.addr.data(), k.len}, k.zone}; }
    static KeyView View(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Same(View(a), View(b));
    }
  };

  void Cleanup();

  TimerService& timers_;
  const Clock& clock_;  // timeNow
  // Taken before an entry's mu.
  mutable SharedMutex mu;
  std::unordered_map<Key, RatelimiterEntry, Hash, Eq> table GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = true;
  // Declared last so it goes first: its destructor waits out a running tick,
  // which uses everything above.
  std::unique_ptr<Ticker> ticker;
};

}  // namespace bt::ratelimiter
