// The service handler record handed to the service dispatcher by the
// `service` command, and its Execute operation: the service run loop, the
// whole life of the tunnel from the configuration file to the stop request.
//
// Execute is written against small interfaces (ServicePlatform and the
// request and status queues) so that each platform's dispatcher supplies its
// adapter, transport, control endpoint and host networking, and tests supply
// fakes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/timer.h"
#include "main/endpoint_refresh.h"
#include "main/name_resolver.h"
#include "main/tunnel_names.h"

namespace bt::conn {
class Bind;
}
namespace bt::tun {
class Device;
}
namespace bt::ipc {
class Conn;
class UAPIListener;
}  // namespace bt::ipc

namespace bt::mainpkg {

class HostNetwork;
struct CommandResult;

// Service states and controls as the Windows service manager numbers them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// A change request from the service manager.
struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  ServiceStatus currentStatus;  // the last status reported
};

// The requests Execute waits on, and the device's own closure. Posted from
// any task; taken by Execute only.
class ServiceRequests {
 public:
  void Post(const ChangeRequest& r) {
    {
      MutexLock g(mu_);
      queue_.push_back(r);
    }
    cv_.NotifyAll();
  }
  void NotifyDeviceClosed() {
    {
      MutexLock g(mu_);
      deviceClosed_ = true;
    }
    cv_.NotifyAll();
  }
  // Waits for a request (true) or the device's closure (false). Requests
  // already queued come first.
  bool Wait(ChangeRequest* out) {
    MutexLock l(mu_);
    while (queue_.empty() && !deviceClosed_) cv_.Wait(mu_);
    if (queue_.empty()) return false;
    *out = queue_.front();
    queue_.pop_front();
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<ChangeRequest> queue_ GUARDED_BY(mu_);
  bool deviceClosed_ GUARDED_BY(mu_) = false;
};

// Where Execute reports its state (the service manager on Windows).
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const ServiceStatus& s) = 0;
  // Why the start failed, in the service's own log lines, kept where the
  // controller that started the service finds it once the service has
  // stopped. Called at most once, before Execute returns.
  virtual void RecordFailure(const std::string& reason) { (void)reason; }
};

// The tunnel device as the service drives it.
class ServiceDevice {
 public:
  virtual ~ServiceDevice() = default;
  // Applies configuration-protocol "set" text.
  virtual Error IpcSet(const std::string& uapi) = 0;
  virtual Error Up() = 0;
  // Closes the device and its adapter; returns when it has closed.
  virtual void Close() = 0;
  // Blocks until the device has closed (by Close or by itself).
  virtual void WaitClosed() = 0;
  // Serves the configuration protocol on one connection until it ends; the
  // caller closes the connection afterwards.
  virtual void IpcHandle(ipc::Conn& conn) = 0;
  // The wall-clock time of the latest handshake with the peer of this
  // public key (lower-case hexadecimal), zero when there was none; an
  // error when the device has no such peer.
  virtual Result<UnixTime> LatestHandshake(const std::string& publicKeyHex) {
    return Error::New("the device does not tell its handshakes");
  }
};

// What Execute builds the tunnel from.
class ServicePlatform {
 public:
  virtual ~ServicePlatform() = default;
  virtual Result<std::unique_ptr<tun::Device>> CreateTUN(const std::string& name, int mtu) = 0;
  virtual std::unique_ptr<conn::Bind> NewBind() = 0;
  // A device over the adapter and the transport, which outlive it.
  virtual std::unique_ptr<ServiceDevice> NewDevice(tun::Device& tun, conn::Bind& bind, const Logger& log) = 0;
  // Fails when another live instance serves the name.
  virtual Result<std::unique_ptr<ipc::UAPIListener>> UAPIListen(const std::string& name) = 0;
  virtual HostNetwork& Network() = 0;
  // Runs one hook command through the shell (RunShellCommand, hooks.h).
  virtual CommandResult RunHook(const std::string& command, Duration limit);
  // Whether a file with hooks may be used: only administrators can write
  // it (CheckAdminOnlyFile, hooks.h).
  virtual Error CheckHookFile(const std::string& path);
  // Reads a temporary configuration copy whole and deletes it through the
  // same open file, so that what is read is what is deleted. `deleteErr`
  // gets a failure to delete; the result's error is a failure to read.
  virtual Result<std::string> TakeTempConfig(const std::string& path, Error* deleteErr) {
    return TakeTempConfigFile(path, deleteErr);
  }
  // What resolves the host names of endpoints, and when they are resolved
  // again (endpoint_refresh.h) on which timers.
  virtual std::shared_ptr<NameResolver> Resolver() { return SystemNameResolver(); }
  virtual EndpointRefreshTiming RefreshTiming() { return RefreshTimingFromEnvironment(); }
  virtual TimerService& Timers() { return TimerService::Shared(); }

  // The platform's TakeTempConfig (service_platform_*.cpp).
  static Result<std::string> TakeTempConfigFile(const std::string& path, Error* deleteErr);
};

struct ExecuteResult {
  bool serviceSpecific = false;  // always false
  uint32_t exitCode = 0;         // 1: bringing the tunnel up failed (the reason went to RecordFailure)
};

// Whether `path` names a temporary copy written by `start-stdin`: its file
// name is "bsvpn_", decimal digits, ".conf".
bool IsTempConfigPath(const std::string& path);

// The tunnel engine's device behind the ServiceDevice interface, with the
// given logger for the engine's lines.
std::unique_ptr<ServiceDevice> NewEngineDevice(tun::Device& tun, conn::Bind& bind, const Logger& log);

struct vpnService {
  std::string confPath;  // configuration file path given after `service`
  TunnelNames names;     // the adapter and control endpoint it makes

  // The service run loop. `log` gets the service's lines and is given to the
  // device. Returns when the service was asked to stop or the device closed
  // by itself, with everything it made closed. Running is reported only
  // once the tunnel works: a step that fails before undoes the steps done,
  // records its line as the reason (StatusReporter::RecordFailure) and
  // ends with exit code 1.
  ExecuteResult Execute(const std::vector<std::string>& args, ServiceRequests& requests, StatusReporter& statuses,
                        ServicePlatform& platform, const Logger& log);
};

}  // namespace bt::mainpkg
