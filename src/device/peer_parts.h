// What a peer uses of its device, as the device's parts rather than the
// device: the environment (log, clock, random source, executor, timers), the
// pools its queues drain into, the encryption queue it feeds, the wire
// settings it pads and stamps with, the transport it sends on, the peer
// table (identity and index table for its handshakes), the adapter its
// receiver writes to, and a read-only view of the device's state. The
// device builds the record once and every peer holds it by reference (one
// pointer per peer, as a pointer to the device would be); it stays valid
// for the device's lifetime, which no peer outlives.
#pragma once

#include <algorithm>

#include "device/adapter.h"
#include "device/device_state.h"
#include "device/environment.h"
#include "device/obfuscation.h"
#include "device/pools.h"
#include "device/queues.h"
#include "device/transport.h"

namespace bt::device {

class PeerTable;

struct PeerParts {
  DeviceEnvironment& env;
  DevicePools& pools;
  WorkQueues& queues;
  const WireSettings& wire;
  Transport& transport;
  PeerTable& table;
  AdapterLink& adapter;
  const DeviceStatus& status;

  // The larger of the transport's and the adapter's batch sizes, asked now.
  int BatchSize() const {
    const int size = transport.BatchSize();
    const int adapterSize = adapter.BatchSize();
    return std::max(1, std::max(size, adapterSize));
  }
};

}  // namespace bt::device
