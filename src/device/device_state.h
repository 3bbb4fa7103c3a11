// The device's state (Down, Up, Closed) as one atomic: the coordinator
// writes it under its state mutex, every other part reads it without a lock
// through a const reference (the packet paths ask it for every batch).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace bt::device {

enum class DeviceState : uint32_t {
  kDown = 0,
  kUp = 1,
  kClosed = 2,
};
// "Down", "Up", "Closed", or "deviceState(N)" for any other value.
std::string DeviceStateString(uint32_t s);
inline std::string DeviceStateString(DeviceState s) { return DeviceStateString(static_cast<uint32_t>(s)); }

class DeviceStatus {
 public:
  DeviceStatus() = default;
  DeviceStatus(const DeviceStatus&) = delete;
  DeviceStatus& operator=(const DeviceStatus&) = delete;

  DeviceState Load() const { return state_.load(); }
  bool IsUp() const { return Load() == DeviceState::kUp; }
  bool IsClosed() const { return Load() == DeviceState::kClosed; }
  // The coordinator's, under its state mutex.
  void Store(DeviceState s) { state_.store(s); }

 private:
  std::atomic<DeviceState> state_{DeviceState::kDown};
};

}  // namespace bt::device
