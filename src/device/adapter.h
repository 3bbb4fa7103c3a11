// The device's side of the adapter: the adapter itself and the MTU its
// packets are padded towards. The adapter is fixed when the device is made;
// the MTU is an atomic that the adapter-event task writes and the sealing
// steps read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "tun/tun.h"

namespace bt::device {

class AdapterLink {
 public:
  // `adapter` may be null (a device without one: nothing is read or
  // written) and must outlive this.
  explicit AdapterLink(::bt::tun::Device* adapter) : adapter_(adapter) {}
  AdapterLink(const AdapterLink&) = delete;
  AdapterLink& operator=(const AdapterLink&) = delete;

  ::bt::tun::Device* adapter() const { return adapter_; }
  std::atomic<int32_t>& mtu() { return mtu_; }
  const std::atomic<int32_t>& mtu() const { return mtu_; }
  // The adapter's batch size, 1 without an adapter.
  int BatchSize() const { return adapter_ ? adapter_->BatchSize() : 1; }

 private:
  ::bt::tun::Device* const adapter_;
  std::atomic<int32_t> mtu_{0};
};

}  // namespace bt::device
