// What the platform files behind udpsock.h share that needs no OS header.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/sync.h"

namespace bt::conn {

// "op net laddr: cause", keeping the cause for identity tests.
inline Error SocketOpError(std::string_view op, std::string_view net, uint16_t port, const Error& cause) {
  std::string local = net == "udp6" ? "[::]:" : "0.0.0.0:";
  return Errorf("%s %s %s%d: %w", op, net, local, port, cause);
}

// Counts the calls in flight on a socket, so that Close can release the OS
// handle only once the last of them has left: a handle value is never used
// after the system hands it out again.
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

}  // namespace bt::conn
