// Installation and control of the tunnel service: `start`, `start-stdin`,
// `stop` and `status`. The steps (stop the previous instance, register
// afresh, start, poll) are written once against ServiceControlManager, a
// thin interface shaped like the Windows Service Control Manager's calls.
// Windows implements it over the real manager; Linux over systemd when it
// runs, otherwise over a small supervisor of our own. Waits go through an
// injectable sleeper so that tests do not really wait.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "main/tunnel_names.h"

namespace bt::mainpkg {

struct ConfigCheck;

inline constexpr char kServiceDescription[] = "BrenSkalVPN Quillmesh tunnel";

// Quotes one argument so that the standard Windows command-line splitter
// gives it back unchanged.
std::string QuoteWindowsArg(const std::string& arg);
// The arguments quoted and joined by single blanks.
std::string JoinWindowsCommandLine(const std::vector<std::string>& args);

// What a fresh registration holds beyond the fixed settings (own process,
// started on demand, normal error control, local system account).
struct ServiceRegistration {
  std::string name;
  std::string displayName;
  std::vector<std::string> argv;  // executable, "service", configuration path
  std::string commandLine;        // argv quoted and joined (JoinWindowsCommandLine)
};

using ServiceHandle = uintptr_t;

class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // Full access is needed to change anything; a status query asks only for
  // reading (the Windows manager asks for full access either way).
  enum class Access { kAll, kQuery };
  virtual Result<ServiceHandle> OpenManager(Access access) = 0;
  // Fails when the service does not exist.
  virtual Result<ServiceHandle> OpenExisting(ServiceHandle manager, const std::string& name) = 0;
  virtual Result<ServiceHandle> Create(ServiceHandle manager, const ServiceRegistration& reg) = 0;
  virtual Error SetDescription(ServiceHandle service, const std::string& description) = 0;
  virtual Error Start(ServiceHandle service) = 0;
  // Asks the service to stop and returns its state. A service that cannot
  // take the request now (not running, not accepting it) still yields its
  // state without an error. States are kServiceStopped ... kServiceRunning.
  virtual Result<uint32_t> ControlStop(ServiceHandle service) = 0;
  virtual Result<uint32_t> QueryState(ServiceHandle service) = 0;
  // Marks the service for deletion; it goes once it has stopped.
  virtual Error Delete(ServiceHandle service) = 0;
  // Ends the service's process by force, for one that did not stop when
  // asked (a hung host tool, a deadlock). Where the platform has no such
  // step for its manager (Windows keeps to the manager's own stop), an
  // error says so.
  virtual Error Kill(ServiceHandle service) {
    (void)service;
    return Error::New("the service cannot be ended by force here");
  }
  virtual void CloseHandle(ServiceHandle handle) = 0;
  // Removes the control endpoint `endpoint` when a run that is gone left
  // it behind (a socket file outlives its killed owner; a pipe does not)
  // and nobody answers on it. Asked with full access only.
  virtual void RemoveDeadEndpoint(const std::string& endpoint) { (void)endpoint; }
  // Why the service's last run failed to start, as the service recorded it
  // (its log lines); empty when it recorded nothing. Asked once the service
  // has stopped. A start clears what an earlier run recorded.
  virtual std::string LastFailure(ServiceHandle service) = 0;
};

// The controller's texts that differ by platform: on Windows the ones users
// of the Windows program know; elsewhere without Windows API names.
// Formats with one %v, the cause.
extern const char kManagerConnectFailed[];  // "SCM connect failed (need admin): %v" on Windows
extern const char kCreateServiceFailed[];   // "CreateService failed: %v" on Windows

// What the controller needs from the system besides the manager.
struct TunnelControlEnv {
  ServiceControlManager* serviceManager = nullptr;
  std::function<void(Duration)> sleep;
  // Wall-clock time (temporary names).
  std::function<UnixTime()> unixNow;
  // The running executable's full path.
  std::function<Result<std::string>()> executablePath;
  // The temporary configuration's folder ("bsvpn_%d.conf" goes there): on
  // Linux the user's temporary folder; on Windows one that only
  // administrators and the local system account can write (writeOwnerOnly
  // makes it so before it writes there).
  std::function<std::string()> tempDir;
  // Creates a new file readable and writable by its owner only (on Windows:
  // by administrators and the local system account, which runs the
  // service) holding `data` byte for byte. Never opens an existing file.
  std::function<Error(const std::string& path, const std::string& data)> writeOwnerOnly;
  // Shows the user one warning about the configuration (a line without its
  // "WARNING: "); standard error when not set.
  std::function<void(const std::string&)> warn;
  // Undoes the host changes (routes, DNS) that a service of the adapter
  // which is gone left in its journal; null: nothing to undo.
  std::function<void(const std::string& adapter)> undoLeftHostChanges;
  // Whether a file with hooks may be started: only administrators can write
  // it. Null: CheckAdminOnlyFile (hooks.h).
  std::function<Error(const std::string& path)> checkHookFile;
};

// The controller of one tunnel, the one `names` names.
class TunnelController {
 public:
  explicit TunnelController(TunnelControlEnv env, TunnelNames names = {})
      : env_(std::move(env)), names_(std::move(names)) {}

  // Both check the configuration first: with an error nothing is stopped,
  // registered or written, and the error holds every problem, one per line;
  // without, its warnings are shown through the environment and the start
  // goes on.
  Error startTunnelFromFile(const std::string& path);
  Error startTunnelFromMemory(const std::string& config);
  Error startTunnelService(const std::string& absPath);
  Error stopTunnel();
  std::string tunnelStatus();

 private:
  Error Checked(const ConfigCheck& check);

  TunnelControlEnv env_;
  TunnelNames names_;
};

// The status word of a service state.
const char* StatusWord(uint32_t state);

// The running platform's manager, and its controller of the tunnel `names`
// names.
ServiceControlManager& SystemServiceControlManager();
TunnelController SystemTunnelController(const TunnelNames& names);

// The platform's owner-only file creation (TunnelControlEnv::writeOwnerOnly).
Error WriteOwnerOnlyFile(const std::string& path, const std::string& data);

}  // namespace bt::mainpkg
