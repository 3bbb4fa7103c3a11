/*
 * Turns a raw state value into its log name, printing the number for any value outside the three
 * named states.
 */
#include "device/device_state.h"

#include "base/format.h"

namespace bt::device {

std::string DeviceStateString(uint32_t s) {
  switch (static_cast<DeviceState>(s)) {
    case DeviceState::kDown: return "Down";
    case DeviceState::kUp: return "Up";
    case DeviceState::kClosed: return "Closed";
    default: return Sprintf("deviceState(%d)", s);
  }
}

}  // namespace bt::device
