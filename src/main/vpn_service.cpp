#include "main/vpn_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <istream>
#include <list>
#include <streambuf>
#include <system_error>
#include <thread>

#include "conn/bind.h"
#include "crypto/crypto.h"
#include "ipc/uapi.h"
#include "main/config_conversion.h"
#include "main/hooks.h"
#include "main/hostnet.h"
#include "main/route_keeper.h"
#include "main/text.h"
#include "tun/tun.h"

namespace bt::mainpkg {

namespace {

// The control endpoint's accept task and one task per connection.
//
// The handlers use the device, so none may outlive it: Stop closes the
// listener, then the connections still open (which wakes a handler blocked
// in Read), and joins every task before the device is closed. A transaction
// being applied holds the device's configuration lock and completes first;
// only its reply is lost.
//
// At most kMaxClients connections are served at once: each holds a thread
// and up to one chunk of a set body (16 MiB), so clients without a cap would
// add up to any amount of memory. A connection past the cap is closed at
// once; the log says so once per run of refused connections.
class ControlServer {
 public:
  static constexpr size_t kMaxClients = 16;

  ControlServer(ServiceDevice& device, const Logger& log) : device_(device), log_(log) {}
  ~ControlServer() { Stop(); }

  void Start(std::unique_ptr<ipc::UAPIListener> listener) {
    listener_ = std::move(listener);
    acceptTask_ = std::thread([this] { AcceptLoop(); });
  }

  void Stop() {
    if (!listener_) return;
    {
      MutexLock g(mu_);
      stopping_ = true;
    }
    stopCv_.NotifyAll();
    (void)listener_->Close();
    if (acceptTask_.joinable()) acceptTask_.join();
    std::list<Handler> handlers;
    {
      MutexLock g(mu_);
      handlers.swap(handlers_);
    }
    for (auto& h : handlers) (void)h.conn->Close();
    for (auto& h : handlers) h.task.join();
    listener_.reset();
  }

 private:
  struct Handler {
    std::shared_ptr<ipc::Conn> conn;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread task;
  };

  // Closing the listener is how this loop ends. Any other failure of Accept
  // is taken as passing (out of descriptors, EMFILE or ENFILE, lasts until
  // some are closed) and Accept is tried again after a pause that grows
  // from kFirstPause to kLongestPause: giving up would cost the control
  // endpoint for the rest of the run, and trying again at once would spin.
  static constexpr auto kFirstPause = std::chrono::milliseconds(10);
  static constexpr auto kLongestPause = std::chrono::seconds(1);

  void AcceptLoop() {
    int failures = 0;
    auto pause = kFirstPause;
    for (;;) {
      auto c = listener_->Accept();
      if (!c.ok()) {
        if (IsClosed(c.error())) return;
        // One line per run of failures: a lasting one would fill the log.
        if (failures++ == 0) log_.Verbosef("vpnService: UAPI accept error: %v", c.error());
        const auto until = std::chrono::steady_clock::now() + pause;
        MutexLock l(mu_);
        while (!stopping_) {
          if (!stopCv_.WaitUntil(mu_, until)) break;
        }
        if (stopping_) return;
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
        continue;
      }
      if (failures > 0) {
        log_.Verbosef("vpnService: UAPI accept recovered after %d failures", failures);
        failures = 0;
        pause = kFirstPause;
      }
      Spawn(std::shared_ptr<ipc::Conn>(std::move(*c)));
    }
  }

  void Spawn(std::shared_ptr<ipc::Conn> c) {
    MutexLock g(mu_);
    // Finished handlers are joined here so that their number stays small.
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (it->done->load()) {
        it->task.join();
        it = handlers_.erase(it);
      } else {
        ++it;
      }
    }
    if (handlers_.size() >= kMaxClients) {
      if (refused_++ == 0) {
        log_.Verbosef("vpnService: UAPI client refused: %d clients connected already", handlers_.size());
      }
      (void)c->Close();
      return;
    }
    if (refused_ > 0) {
      log_.Verbosef("vpnService: UAPI clients accepted again after %d refused", refused_);
      refused_ = 0;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, c, done] {
      device_.IpcHandle(*c);
      (void)c->Close();
      done->store(true);
    });
    handlers_.push_back(Handler{std::move(c), std::move(done), std::move(t)});
  }

  ServiceDevice& device_;
  Logger log_;
  std::unique_ptr<ipc::UAPIListener> listener_;
  std::thread acceptTask_;
  Mutex mu_;
  CondVar stopCv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Handler> handlers_ GUARDED_BY(mu_);
  size_t refused_ GUARDED_BY(mu_) = 0;  // connections refused since the last one served
};

ServiceStatus StatusOf(uint32_t state, uint32_t accepts = 0) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

// Keeps the last line Execute logged itself. Each failing step logs its line
// just before Execute returns, so on a failed start that line is the
// reason, whoever wrote the step.
class LastLine {
 public:
  Logger Wrap(const Logger& to) {
    Logger l;
    l.verbose = [this, to](const std::string& m) {
      Keep(m);
      if (to.verbose) to.verbose(m);
    };
    l.error = [this, to](const std::string& m) {
      Keep(m);
      if (to.error) to.error(m);
    };
    return l;
  }
  std::string Get() {
    MutexLock g(mu_);
    return last_;
  }

 private:
  void Keep(const std::string& m) {
    MutexLock g(mu_);
    last_ = m;
  }
  Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
};

// Until running is reported, every way out of Execute is a failed start,
// and its reason goes to whoever started the service.
class StartOutcome {
 public:
  StartOutcome(StatusReporter& statuses, LastLine& last) : statuses_(statuses), last_(last) {}
  ~StartOutcome() {
    if (!running_) statuses_.RecordFailure(last_.Get());
  }
  void Running() { running_ = true; }

 private:
  StatusReporter& statuses_;
  LastLine& last_;
  bool running_ = false;
};

// Closes the device (and with it the adapter) on every way out; closing a
// closed device does nothing.
class DeviceCloser {
 public:
  explicit DeviceCloser(ServiceDevice& d) : d_(d) {}
  ~DeviceCloser() { d_.Close(); }
  DeviceCloser(const DeviceCloser&) = delete;
  DeviceCloser& operator=(const DeviceCloser&) = delete;

 private:
  ServiceDevice& d_;
};

// A configuration held in memory: it has the private key in it.
struct SecretText {
  std::string s;
  ~SecretText() { crypto::SecureZero(s.data(), s.size()); }
};

// An input stream over text already in memory, without a copy of it.
class TextStreamBuf final : public std::streambuf {
 public:
  explicit TextStreamBuf(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }
};

}  // namespace

CommandResult ServicePlatform::RunHook(const std::string& command, Duration limit) {
  return RunShellCommand(command, limit);
}

Error ServicePlatform::CheckHookFile(const std::string& path) { return CheckAdminOnlyFile(path); }

bool IsTempConfigPath(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  constexpr std::string_view kPrefix = "bsvpn_", kSuffix = ".conf";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  for (char c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

ExecuteResult vpnService::Execute(const std::vector<std::string>&, ServiceRequests& requests, StatusReporter& statuses,
                                  ServicePlatform& platform, const Logger& serviceLog) {
  statuses.Report(StatusOf(kServiceStartPending));
  LastLine last;
  // Execute's own lines; the device and the control handlers log to
  // serviceLog directly, so that none of theirs is taken for the reason.
  const Logger log = last.Wrap(serviceLog);
  StartOutcome outcome(statuses, last);
  log.Verbosef("vpnService: config=%s", confPath);

  parsedConfig cfg;
  Error parseErr;
  if (IsTempConfigPath(confPath)) {
    // Read whole and deleted through one open file: what start-stdin wrote
    // is what is used, and no copy of the key stays on disk, even when the
    // start fails further on.
    Error deleteErr;
    Result<std::string> taken = platform.TakeTempConfig(confPath, &deleteErr);
    if (!taken.ok()) {
      log.Verbosef("vpnService: parse error: %v", taken.error());
      return {false, 1};
    }
    SecretText text{std::move(*taken)};
    if (deleteErr) {
      log.Verbosef("vpnService: warning: could not delete temp config: %v", deleteErr);
    } else {
      log.Verbosef("vpnService: temp config deleted");
    }
    TextStreamBuf buf(text.s);
    std::istream in(&buf);
    parseErr = parseWgQuickReaderToUAPI(in, confPath, &cfg, &log);
  } else {
    parseErr = parseWgQuickToUAPI(confPath, &cfg, &log);
  }
  if (parseErr) {
    // One line for each problem of the file.
    for (std::string_view line : Split(parseErr.message(), '\n')) log.Verbosef("vpnService: parse error: %s", line);
    return {false, 1};
  }

  // A copy from start-stdin was written by the administrator's own
  // controller, readable and writable by administrators only.
  if (!cfg.hooks.empty() && !IsTempConfigPath(confPath)) {
    if (Error err = platform.CheckHookFile(confPath)) {
      log.Verbosef("vpnService: hooks refused: %v", err);
      return {false, 1};
    }
  }
  // The name "%i" stands for in the hooks.
  const std::string adapterName = names.adapter;
  auto shell = [&platform](const std::string& command, Duration limit) { return platform.RunHook(command, limit); };
  HookRunner upHooks(shell, log, adapterName, kUpHooksBudget, RealClock());
  // PreDown and PostDown run when a running tunnel goes down, as with
  // wg-quick: a start that fails undoes its own steps without them.
  auto runDownHooks = [&](auto&& between) {
    HookRunner downHooks(shell, log, adapterName, kDownHooksBudget, RealClock());
    (void)downHooks.Run("PreDown", cfg.hooks.preDown, false);
    between();
    (void)downHooks.Run("PostDown", cfg.hooks.postDown, false);
  };

  HostNetwork& net = platform.Network();
  // Routes a run killed before its clean-up left behind go first.
  net.UndoLeftChanges();
  // Asked before the adapter exists: the gateway of the host's own network.
  const std::string gateway = net.getDefaultGateway();

  // The control endpoint comes first: it is what tells a second instance
  // of the tunnel from the first, before the second touches the adapter.
  // Clients that connect before the device exists wait to be accepted.
  Result<std::unique_ptr<ipc::UAPIListener>> listener = platform.UAPIListen(names.endpoint);
  if (!listener.ok()) {
    log.Verbosef("vpnService: UAPIListen error: %v", listener.error());
    return {false, 1};
  }

  // Before the adapter exists, so that whether the host has a route to an
  // address is the host's own answer, not the tunnel's.
  const EndpointRefreshTiming refreshTiming = platform.RefreshTiming();
  std::vector<ResolvedEndpoint> named;
  {
    BoundedResolver resolver(platform.Resolver(), refreshTiming.lookupLimit);
    if (Error err = ResolveNamedEndpoints(cfg, resolver, &named, log)) {
      log.Verbosef("vpnService: %v", err);
      return {false, 1};
    }
  }

  if (Error err = upHooks.Run("PreUp", cfg.hooks.preUp, true)) {
    log.Verbosef("vpnService: hook error: %v", err);
    return {false, 1};
  }

  Result<std::unique_ptr<tun::Device>> createdTun = platform.CreateTUN(names.adapter, cfg.mtu);
  if (!createdTun.ok()) {
    log.Verbosef("vpnService: CreateTUN error: %v", createdTun.error());
    return {false, 1};
  }
  std::unique_ptr<tun::Device> tunDevice = std::move(*createdTun);
  if (cfg.mtuGiven) {
    log.Verbosef("vpnService: adapter MTU %d, as configured", cfg.mtu);
  } else {
    log.Verbosef("vpnService: adapter MTU %d: %d less the transport padding (S4), so messages are not fragmented",
                 cfg.mtu, device::DefaultMTU);
  }
  std::unique_ptr<conn::Bind> bind = platform.NewBind();
  RouteKeeper routeKeeper(net, serviceLog);
  KeptAdapter keptAdapter(*tunDevice, routeKeeper);
  std::unique_ptr<ServiceDevice> device = platform.NewDevice(keptAdapter, *bind, serviceLog);
  DeviceCloser closeDevice(*device);

  if (Error err = device->IpcSet(cfg.uapi)) {
    log.Verbosef("vpnService: IpcSet error: %v", err);
    return {false, 1};
  }
  for (const ResolvedEndpoint& e : named) {
    if (Error err = device->IpcSet(EndpointSetText(e.name.publicKeyHex, conn::AddrPort{e.addr, e.name.port}))) {
      log.Verbosef("vpnService: IpcSet error: %v", err);
      return {false, 1};
    }
  }

  // A device without its transport (the listening port taken, say) would
  // run without carrying a packet.
  if (Error err = device->Up()) {
    log.Verbosef("vpnService: Up error: %v", err);
    return {false, 1};
  }
  log.Verbosef("vpnService: device UP");

  // Declared after the device's closer: on every way out the handlers end
  // before the device closes.
  ControlServer control(*device, serviceLog);
  control.Start(std::move(*listener));

  // A tunnel without its addresses, DNS servers or routes would report
  // running while the host's traffic goes around it (or the server's own
  // traffic into it): the start fails instead, with what the host network
  // code has undone.
  if (Error err = net.configureNetwork(cfg, gateway)) {
    log.Verbosef("vpnService: configureNetwork error: %v", err);
    return {false, 1};
  }
  routeKeeper.Arm();

  // Declared after the control endpoint: on every way out it ends before
  // the routes, the handlers and the device it uses.
  EndpointRefresher refresher(std::move(named), *device, net, cfg, gateway, platform.Resolver(), platform.Timers(),
                              refreshTiming, serviceLog);
  refresher.Start();

  // What PreUp did is the hook's own; the steps after it are undone here.
  if (Error err = upHooks.Run("PostUp", cfg.hooks.postUp, true)) {
    log.Verbosef("vpnService: hook error: %v", err);
    routeKeeper.Stop();
    net.cleanupRoutes(cfg, gateway);
    return {false, 1};
  }

  statuses.Report(StatusOf(kServiceRunning, kAcceptStop | kAcceptShutdown));
  outcome.Running();
  log.Verbosef("vpnService: RUNNING");

  std::thread watcher([&] {
    device->WaitClosed();
    requests.NotifyDeviceClosed();
  });

  for (;;) {
    ChangeRequest r;
    if (!requests.Wait(&r)) {
      log.Verbosef("vpnService: device closed");
      refresher.Stop();
      routeKeeper.Stop();
      runDownHooks([&] {
        net.cleanupRoutes(cfg, gateway);
        // The control handlers use the device's memory, which goes with
        // this call, so the endpoint is closed here too.
        control.Stop();
      });
      watcher.join();
      return {false, 0};
    }
    switch (r.cmd) {
      case kControlStop:
      case kControlShutdown:
        log.Verbosef("vpnService: stopping");
        statuses.Report(StatusOf(kServiceStopPending));
        // Routes go while the adapter still exists; the listener before the
        // device, so no connection arrives while the device closes.
        refresher.Stop();
        routeKeeper.Stop();
        runDownHooks([&] {
          net.cleanupRoutes(cfg, gateway);
          control.Stop();
          device->Close();
        });
        watcher.join();
        return {false, 0};
      case kControlInterrogate: statuses.Report(r.currentStatus); break;
      default: break;
    }
  }
}

}  // namespace bt::mainpkg
