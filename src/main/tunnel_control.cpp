#include "main/tunnel_control.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "main/platform_ops.h"
#include "main/text.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

namespace {

constexpr int kStartPolls = 30;
constexpr int kStopPolls = 10;

// Closes a manager handle on every way out.
class HandleCloser {
 public:
  HandleCloser(ServiceControlManager& scm, ScmHandle h) : scm_(scm), h_(h) {}
  ~HandleCloser() { scm_.CloseHandle(h_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  ServiceControlManager& scm_;
  ScmHandle h_;
};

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
    }
    else {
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
  return startTunnelService(absText);
}

Error TunnelController::startTunnelFromMemory(const std::string& config) {
  const std::filesystem::path path =
      PathFromUtf8(env_.tempDir()) / Sprintf("bsvpn_%d.conf", env_.unixNanos());
  const std::string pathText = PathToUtf8(path);
  if (Error err = env_.writeOwnerOnly(pathText, config)) return Errorf("cannot write temp config: %v", err);
  Error err = startTunnelService(pathText);
  if (err) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return err;
}

Error TunnelController::startTunnelService(const std::string& absPath) {
  ServiceControlManager& scm = *env_.scm;
  (void)stopTunnel();
  env_.sleep(500 * kMillisecond);

  auto [exe, exeErr] = env_.executablePath();
  if (exeErr) return Errorf("cannot get exe path: %v", exeErr);

  ScmHandleResult mgr = scm.OpenManager(ServiceControlManager::Access::kAll);
  if (mgr.err) return Errorf("SCM connect failed (need admin): %v", mgr.err);
  HandleCloser closeManager(scm, mgr.handle);

  if (ScmHandleResult old = scm.OpenExisting(mgr.handle, kServiceName); !old.err) {
    (void)scm.Delete(old.handle);
    scm.CloseHandle(old.handle);
    env_.sleep(2 * kSecond);
  }

  ServiceRegistration reg;
  reg.name = kServiceName;
  reg.displayName = kServiceDisplayName;
  reg.argv = {exe, "service", absPath};
  reg.commandLine = JoinWindowsCommandLine(reg.argv);

  ScmHandleResult svc = scm.Create(mgr.handle, reg);
  if (svc.err) return Errorf("CreateService failed: %v", svc.err);
  if (Error err = scm.SetDescription(svc.handle, kServiceDescription)) {
    (void)scm.Delete(svc.handle);
    scm.CloseHandle(svc.handle);
    return Errorf("CreateService failed: %v", err);
  }
  // Declared after the manager's closer, so it runs first.
  HandleCloser closeService(scm, svc.handle);

  if (Error err = scm.Start(svc.handle)) return Errorf("Start failed: %v", err);

  for (int i = 0; i < kStartPolls; i++) {
    ScmStateResult q = scm.QueryState(svc.handle);
    if (!q.err && q.state == kServiceRunning) return {};
    if (!q.err && q.state == kServiceStopped) return Error::New("service stopped unexpectedly");
    // No wait after the last poll: nothing would look again.
    if (i + 1 < kStartPolls) env_.sleep(kSecond);
  }
  return Error::New("timeout waiting for service");
}

Error TunnelController::stopTunnel() {
  ServiceControlManager& scm = *env_.scm;
  ScmHandleResult mgr = scm.OpenManager(ServiceControlManager::Access::kAll);
  if (mgr.err) return mgr.err;
  HandleCloser closeManager(scm, mgr.handle);
  ScmHandleResult svc = scm.OpenExisting(mgr.handle, kServiceName);
  if (svc.err) return {};  // not installed
  HandleCloser closeService(scm, svc.handle);

  ScmStateResult st = scm.ControlStop(svc.handle);
  uint32_t state = st.err ? 0 : st.state;
  for (int i = 0; i < kStopPolls && state != kServiceStopped; i++) {
    env_.sleep(kSecond);
    ScmStateResult q = scm.QueryState(svc.handle);
    state = q.err ? 0 : q.state;
  }
  (void)scm.Delete(svc.handle);
  return {};
}

std::string TunnelController::tunnelStatus() {
  ServiceControlManager& scm = *env_.scm;
  ScmHandleResult mgr = scm.OpenManager(ServiceControlManager::Access::kQuery);
  if (mgr.err) return StatusWord(kServiceStopped);
  HandleCloser closeManager(scm, mgr.handle);
  ScmHandleResult svc = scm.OpenExisting(mgr.handle, kServiceName);
  if (svc.err) return StatusWord(kServiceStopped);
  HandleCloser closeService(scm, svc.handle);
  ScmStateResult q = scm.QueryState(svc.handle);
  return StatusWord(q.err ? kServiceStopped : q.state);
}

// The command words' operations on the running platform.
Error startTunnelFromFile(const std::string& path) {
  return SystemTunnelController().startTunnelFromFile(path);
}
Error startTunnelFromMemory(const std::string& config) {
  return SystemTunnelController().startTunnelFromMemory(config);
}
Error stopTunnel() { return SystemTunnelController().stopTunnel(); }
std::string tunnelStatus() { return SystemTunnelController().tunnelStatus(); }

}  // namespace bt::mainpkg
