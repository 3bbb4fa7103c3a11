#include "main/tunnel_control.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "main/config_conversion.h"
#include "main/console.h"
#include "main/hooks.h"
#include "main/platform_ops.h"
#include "main/text.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

namespace {

constexpr int kStartPolls = 30;
constexpr int kStopPolls = 10;
// After a forced end: the process is gone within moments, its state file
// or unit follows.
constexpr int kKillPolls = 5;

// Closes a manager handle on every way out.
class HandleCloser {
 public:
  HandleCloser(ServiceControlManager& serviceManager, ServiceHandle h) : manager_(serviceManager), h_(h) {}
  ~HandleCloser() { manager_.CloseHandle(h_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  ServiceControlManager& manager_;
  ServiceHandle h_;
};

// The words front ends look for come first, then the service's own reason,
// then where the rest of its story is.
Error StoppedUnexpectedly(const std::string& reason, const std::string& exe, const std::string& logFile) {
  std::string text = "service stopped unexpectedly";
  const std::string_view why = TrimSpace(reason);
  if (!why.empty()) {
    text += '\n';
    text += why;
  }
  const std::string log = PathToUtf8(PathFromUtf8(exe).parent_path() / PathFromUtf8(logFile));
  text += "\nsee the log: " + log;
  return Error::New(std::move(text));
}

}  // namespace

std::string QuoteWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  bool blank = false, quote = false, backslash = false;
  for (char c : arg) {
    if (c == ' ' || c == '\t') blank = true;
    else if (c == '"') quote = true;
    else if (c == '\\') backslash = true;
  }
  if (!blank && !quote) return arg;
  if (blank && !quote && !backslash) return "\"" + arg + "\"";

  std::string out;
  if (blank) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      out += c;
      continue;
    }
    if (c == '"') {
      out.append(slashes, '\\');  // doubles the run before the quote
      out += "\\\"";
    } else {
      out += c;
    }
    slashes = 0;
  }
  if (blank) {
    out.append(slashes, '\\');  // the run at the end, before the closing quote
    out += '"';
  }
  return out;
}

std::string JoinWindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) line += ' ';
    line += QuoteWindowsArg(args[i]);
  }
  return line;
}

const char* StatusWord(uint32_t state) {
  switch (state) {
    case kServiceStartPending: return "STARTING";
    case kServiceStopPending: return "STOPPING";
    case kServiceRunning: return "RUNNING";
    default: return "STOPPED";
  }
}

Error TunnelController::startTunnelFromFile(const std::string& path) {
  std::error_code ec;
  // An empty path would stand for the current folder.
  if (path.empty()) return Errorf("invalid path: %v", "empty path");
  const std::filesystem::path abs = std::filesystem::absolute(PathFromUtf8(path), ec);
  if (ec) return Errorf("invalid path: %v", ec.message());
  const std::string absText = PathToUtf8(abs);
  const auto st = std::filesystem::status(abs, ec);
  if (st.type() == std::filesystem::file_type::not_found) return Errorf("config not found: %s", absText);
  parsedConfig cfg;
  if (Error err = Checked(CheckWgQuickFile(path, &cfg))) return err;
  // Hooks run as root or SYSTEM. (start-stdin's text comes from the
  // administrator running it, and its copy is theirs alone.)
  if (!cfg.hooks.empty()) {
    if (Error err = env_.checkHookFile ? env_.checkHookFile(absText) : CheckAdminOnlyFile(absText)) return err;
  }
  return startTunnelService(absText);
}

// The name standard input goes by in the messages about its configuration.
constexpr char kStdinName[] = "<stdin>";

Error TunnelController::startTunnelFromMemory(const std::string& config) {
  if (Error err = Checked(CheckWgQuickText(config, kStdinName))) return err;
  const std::filesystem::path path =
      PathFromUtf8(env_.tempDir()) / Sprintf("bsvpn_%d.conf", env_.unixNow().time_since_epoch().count());
  const std::string pathText = PathToUtf8(path);
  if (Error err = env_.writeOwnerOnly(pathText, config)) return Errorf("cannot write temp config: %v", err);
  Error err = startTunnelService(pathText);
  if (err) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return err;
}

// Warnings matter only to a start that goes on; a failed one shows its
// errors alone.
Error TunnelController::Checked(const ConfigCheck& check) {
  if (!check.ok()) return check.AsError();
  for (const std::string& w : check.Warnings()) {
    if (env_.warn) env_.warn(w);
    else SystemConsole().WriteStderr(Sprintf("WARNING: %s\n", w));
  }
  return Error();
}

Error TunnelController::startTunnelService(const std::string& absPath) {
  ServiceControlManager& serviceManager = *env_.serviceManager;
  // A manager out of reach is reported by the same call below.
  (void)stopTunnel();
  env_.sleep(500 * kMillisecond);

  Result<std::string> exe = env_.executablePath();
  if (!exe.ok()) return Errorf("cannot get exe path: %v", exe.error());

  Result<ServiceHandle> mgr = serviceManager.OpenManager(ServiceControlManager::Access::kAll);
  if (!mgr.ok()) return Errorf(kManagerConnectFailed, mgr.error());
  HandleCloser closeManager(serviceManager, *mgr);

  if (Result<ServiceHandle> old = serviceManager.OpenExisting(*mgr, names_.service); old.ok()) {
    // Best effort: Create below fails if the old registration is still there.
    (void)serviceManager.Delete(*old);
    serviceManager.CloseHandle(*old);
    env_.sleep(2 * kSecond);
  }

  ServiceRegistration reg;
  reg.name = names_.service;
  reg.displayName = names_.displayName;
  // The service makes the adapter and endpoint of the name it is given.
  reg.argv = {*exe, "service"};
  if (!names_.name.empty()) reg.argv.insert(reg.argv.end(), {"--name", names_.name});
  reg.argv.push_back(absPath);
  reg.commandLine = JoinWindowsCommandLine(reg.argv);

  Result<ServiceHandle> svc = serviceManager.Create(*mgr, reg);
  if (!svc.ok()) return Errorf(kCreateServiceFailed, svc.error());
  if (Error err = serviceManager.SetDescription(*svc, kServiceDescription)) {
    (void)serviceManager.Delete(*svc);  // the description's error is the one reported
    serviceManager.CloseHandle(*svc);
    return Errorf(kCreateServiceFailed, err);
  }
  // Declared after the manager's closer, so it runs first.
  HandleCloser closeService(serviceManager, *svc);

  if (Error err = serviceManager.Start(*svc)) return Errorf("Start failed: %v", err);

  for (int i = 0; i < kStartPolls; i++) {
    Result<uint32_t> q = serviceManager.QueryState(*svc);
    if (q.ok() && *q == kServiceRunning) return {};
    if (q.ok() && *q == kServiceStopped) {
      Error err = StoppedUnexpectedly(serviceManager.LastFailure(*svc), *exe, names_.logFile);
      // A start that failed leaves nothing registered (its record goes too).
      (void)serviceManager.Delete(*svc);
      return err;
    }
    // No wait after the last poll: nothing would look again.
    if (i + 1 < kStartPolls) env_.sleep(kSecond);
  }
  return Error::New("timeout waiting for service");
}

Error TunnelController::stopTunnel() {
  ServiceControlManager& serviceManager = *env_.serviceManager;
  Result<ServiceHandle> mgr = serviceManager.OpenManager(ServiceControlManager::Access::kAll);
  if (!mgr.ok()) return mgr.error();
  HandleCloser closeManager(serviceManager, *mgr);
  // A service that died without its clean-up (killed) left its host
  // changes in a journal; one still running keeps its own.
  // A killed service's control socket stays too, and would refuse the next
  // start.
  struct UndoOnReturn {
    ServiceControlManager& serviceManager;
    const TunnelControlEnv& env;
    const TunnelNames& names;
    ~UndoOnReturn() {
      serviceManager.RemoveDeadEndpoint(names.endpoint);
      if (env.undoLeftHostChanges) env.undoLeftHostChanges(names.adapter);
    }
  } undoLeft{serviceManager, env_, names_};
  Result<ServiceHandle> svc = serviceManager.OpenExisting(*mgr, names_.service);
  if (!svc.ok()) return {};  // not installed
  HandleCloser closeService(serviceManager, *svc);

  uint32_t state = serviceManager.ControlStop(*svc).value_or(0);
  for (int i = 0; i < kStopPolls && state != kServiceStopped; i++) {
    env_.sleep(kSecond);
    state = serviceManager.QueryState(*svc).value_or(0);
  }
  // A service still there after the waits is hung: "OK" would leave it
  // running with its routes, and the next start would find it in the way.
  // It is ended by force where the platform can, and the hang is reported
  // either way.
  Error hang;
  if (state != kServiceStopped) {
    if (Error killErr = serviceManager.Kill(*svc)) {
      hang = Errorf("the service did not stop within %d s and still runs (%v); it is marked for deletion", kStopPolls,
                    killErr);
    } else {
      for (int i = 0; i < kKillPolls && state != kServiceStopped; i++) {
        env_.sleep(kSecond);
        state = serviceManager.QueryState(*svc).value_or(0);
      }
      hang = state == kServiceStopped
                 ? Errorf("the service did not stop within %d s and was killed", kStopPolls)
                 : Errorf("the service did not stop within %d s and did not end when killed", kStopPolls);
    }
  }
  // A registration that will not go is found again, and reported, by the
  // next start.
  (void)serviceManager.Delete(*svc);
  return hang;
}

std::string TunnelController::tunnelStatus() {
  ServiceControlManager& serviceManager = *env_.serviceManager;
  Result<ServiceHandle> mgr = serviceManager.OpenManager(ServiceControlManager::Access::kQuery);
  if (!mgr.ok()) return StatusWord(kServiceStopped);
  HandleCloser closeManager(serviceManager, *mgr);
  Result<ServiceHandle> svc = serviceManager.OpenExisting(*mgr, names_.service);
  if (!svc.ok()) return StatusWord(kServiceStopped);
  HandleCloser closeService(serviceManager, *svc);
  return StatusWord(serviceManager.QueryState(*svc).value_or(kServiceStopped));
}

// The command words' operations on the running platform.
Error startTunnelFromFile(const TunnelNames& names, const std::string& path) {
  return SystemTunnelController(names).startTunnelFromFile(path);
}
Error startTunnelFromMemory(const TunnelNames& names, const std::string& config) {
  return SystemTunnelController(names).startTunnelFromMemory(config);
}
Error stopTunnel(const TunnelNames& names) { return SystemTunnelController(names).stopTunnel(); }
std::string tunnelStatus(const TunnelNames& names) { return SystemTunnelController(names).tunnelStatus(); }

}  // namespace bt::mainpkg
