// The Windows TUN device: a Wintun adapter with one session whose 8 MiB rings
// carry one packet per Read and Write. Under heavy traffic the reader polls
// an empty ring for a few microseconds before it sleeps on the session's
// read event; below that it sleeps at once.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/queue.h"
#include "base/sync.h"
#include "tun/rate_juggler.h"
#include "tun/tun.h"
#include "tun/wintun_windows.h"

namespace bt::tun {

// The tunnel type given to the library for every adapter made.
extern std::string WintunTunnelType;
// The adapter GUID to request; none unless set (nothing in the program sets it).
extern std::optional<GUID> WintunStaticRequestedGUID;

inline constexpr int kDefaultNativeMTU = 1420;
inline constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB
inline constexpr size_t kEventQueueSize = 10;

class NativeTun final : public Device {
 public:
  ~NativeTun() override;

  IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override;
  IOResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;
  // Nothing is ever posted; the queue only closes, with the device.
  bool NextEvent(uint32_t& event) override;
  Result<int> MTU() override { return forcedMTU_; }
  std::string Name() override { return name_; }
  int BatchSize() override { return 1; }
  Error Close() override;

  // The traffic-rate meter (tests drive the reader's spin rule through it).
  rateJuggler& rate() { return rate_; }

 private:
  friend Result<std::unique_ptr<Device>> NewNativeTun(wintun::Library&, const std::string&, const GUID*, int,
                                                      const Clock&);
  NativeTun(wintun::Library& lib, wintun::Adapter wt, std::string name, int mtu, const Clock& clock);

  // Registers a Read or Write for its duration; Close waits for all to leave.
  struct Call {
    explicit Call(NativeTun& t);
    ~Call();
    NativeTun& t;
  };
  bool Closing() const { return close_.load(); }

  wintun::Library& lib_;
  const Clock& clock_;
  wintun::Adapter wt_;
  const std::string name_;
  rateJuggler rate_;
  wintun::Session session_ = nullptr;
  HANDLE readWait_ = nullptr;
  BoundedQueue<uint32_t> events_{kEventQueueSize};
  std::atomic<int64_t> running_{0};
  // Guards no field (running_ is atomic): the last call out notifies under
  // it so that Close cannot miss the wake-up.
  Mutex runningMu_;
  CondVar runningCv_;
  std::once_flag closeOnce_;
  std::atomic<bool> close_{false};
  const int forcedMTU_;
};

// Creates the adapter `name` with the requested GUID (or none) and starts its
// session. The MTU reported is `mtu` when positive, else 1420.
//   "Error creating interface: <cause>"   the adapter cannot be made, the
//       cause being the library's error or the library's load or lookup error
//   "Error starting session: <cause>"     the adapter is closed again
Result<std::unique_ptr<Device>> CreateTUNWithRequestedGUID(const std::string& name, const GUID* requestedGUID, int mtu);

// The same over a given library and clock (tests use other library files and
// a test clock).
Result<std::unique_ptr<Device>> NewNativeTun(wintun::Library& lib, const std::string& name, const GUID* requestedGUID,
                                             int mtu, const Clock& clock);

}  // namespace bt::tun
