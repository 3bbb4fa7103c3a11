// The Linux TUN device: a kernel TUN interface from /dev/net/tun, layer 3
// without the packet-information header. With virtio-net headers (every
// kernel of the last decade) the kernel hands over large TCP segments that
// Read cuts into packets, many per call, and Write merges consecutive
// segments of a TCP flow for it (tun/offload.h); otherwise one packet per
// Read. Up/down and
// MTU changes of the interface that the kernel reports over rtnetlink become
// device events.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tun/tun.h"

namespace bt::tun {

inline constexpr int kDefaultTUNMTU = 1420;

// Creates the interface `name` with the given MTU (kDefaultTUNMTU when mtu is
// 0 or negative). The interface exists until Close (or the process's end);
// it starts up (so packets can be written at once), without addresses.
Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu);

}  // namespace bt::tun
