// Counts the calls in flight on an OS handle, so that closing it can wait
// for the last of them to leave before the handle is released: a handle
// value is never used after the system hands it out again.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/sync.h"

namespace bt {

class CallGate {
 public:
  // Registers a call; false once closing has begun (the call must fail).
  bool Enter() {
    uint32_t s = state_.load();
    do {
      if (s & kClosingBit) return false;
    } while (!state_.compare_exchange_weak(s, s + 1));
    return true;
  }
  void Leave() {
    if (state_.fetch_sub(1) == (kClosingBit | 1)) {
      MutexLock g(mu_);
      cv_.NotifyAll();
    }
  }
  // Starts closing; false when it had already begun.
  bool BeginClose() { return (state_.fetch_or(kClosingBit) & kClosingBit) == 0; }
  // After BeginClose: blocks until every call in flight has left.
  void WaitIdle() {
    MutexLock l(mu_);
    while ((state_.load() & ~kClosingBit) != 0) cv_.Wait(mu_);
  }
  bool Closing() const { return (state_.load() & kClosingBit) != 0; }

 private:
  static constexpr uint32_t kClosingBit = 0x80000000u;

  std::atomic<uint32_t> state_{0};  // calls in flight, plus kClosingBit
  // Guards no field (state_ is atomic): the last Leave notifies under it so
  // that WaitIdle cannot miss the wake-up.
  Mutex mu_;
  CondVar cv_;
};

// One call registered for its scope; ok() is false when closing had begun.
class CallScope {
 public:
  explicit CallScope(CallGate& gate) : gate_(gate), ok_(gate.Enter()) {}
  ~CallScope() {
    if (ok_) gate_.Leave();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  bool ok() const { return ok_; }

 private:
  CallGate& gate_;
  const bool ok_;
};

}  // namespace bt
