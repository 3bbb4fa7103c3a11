#include "main/hostnet_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "base/errno_posix.h"
#include "base/format.h"
#include "conn/netaddr.h"
#include "main/text.h"

extern char** environ;

namespace bt::mainpkg {

namespace {

// Output beyond this is read and dropped: the tools say little, and a
// runaway one must not grow the service without bound.
constexpr size_t kMaxOutput = 1 << 20;

class PosixCommandRunner final : public CommandRunner {
 public:
  CommandResult Run(const std::string& program, const std::vector<std::string>& args, bool withStderr) override {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {"", Errorf("exec: %q: %w", program, ErrnoError(errno))};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (withStderr) {
      posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // The service blocks its stop signals in every thread; the tools get the
    // ordinary mask and dispositions back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(p[1]);
    if (rc != 0) {
      close(p[0]);
      return {"", Errorf("exec: %q: %w", program, ErrnoError(rc))};
    }

    CommandResult r;
    char buf[4096];
    for (;;) {
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n > 0) {
        size_t room = kMaxOutput - std::min(kMaxOutput, r.output.size());
        r.output.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    close(p[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        r.err = Errorf("wait: %w", ErrnoError(errno));
        return r;
      }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      r.err = Errorf("exit status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      r.err = Errorf("signal: %d", WTERMSIG(status));
    }
    return r;
  }
};

// An interface name as the tools print it, safe to pass back as an argument.
bool ValidIfName(std::string_view s) {
  if (s.empty() || s.size() > 15 || s[0] == '-') return false;
  for (char c : s) {
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

struct Gateway {
  std::string via;  // canonical address text; empty when none
  std::string dev;  // empty when not given or not usable
};

// The first "default via ADDR ... dev NAME" line of `ip route show default`.
Gateway ParseDefaultRoute(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream ws(line);
    std::vector<std::string> f;
    for (std::string w; ws >> w;) f.push_back(w);
    if (f.empty() || f[0] != "default") continue;
    Gateway g;
    for (size_t i = 1; i + 1 < f.size(); i++) {
      if (f[i] == "via" && g.via.empty()) {
        Result<conn::IPAddr> a = conn::ParseAddr(f[i + 1]);
        if (a.ok() && a->Zone().empty()) g.via = a->String();
      } else if (f[i] == "dev" && g.dev.empty() && ValidIfName(f[i + 1])) {
        g.dev = f[i + 1];
      }
    }
    if (!g.via.empty()) return g;
  }
  return {};
}

bool ResolvedSocketExists() {
  struct stat st {};
  return stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0;
}

class LinuxHostNetwork final : public HostNetwork {
 public:
  LinuxHostNetwork(CommandRunner& runner, const Logger& log, LinuxHostNetworkOptions opts)
      : runner_(runner), log_(log), opts_(std::move(opts)) {
    if (!opts_.resolvedRunning) opts_.resolvedRunning = ResolvedSocketExists;
  }

  std::string getDefaultGateway() override {
    CommandResult r = runner_.Run("ip", {"-4", "route", "show", "default"}, false);
    if (r.err) {
      log_.Verbosef("getDefaultGateway error: %v", r.err);
      return "";
    }
    gw4_ = ParseDefaultRoute(r.output);
    if (!gw4_.via.empty()) log_.Verbosef("getDefaultGateway: %s", gw4_.via);
    // An IPv6 server needs the IPv6 default gateway for its host route.
    CommandResult r6 = runner_.Run("ip", {"-6", "route", "show", "default"}, false);
    if (!r6.err) gw6_ = ParseDefaultRoute(r6.output);
    return gw4_.via;
  }

  void configureNetwork(const parsedConfig& cfg, const std::string& gateway) override {
    const std::string& dev = opts_.adapterName;
    Result<conn::Prefix> parsed = conn::ParsePrefix(cfg.address);
    if (!parsed.ok()) {
      log_.Verbosef("configureNetwork: ParseCIDR error: %v", parsed.error());
      return;
    }
    const conn::Prefix& address = *parsed;
    Ip({address.Is6() ? "-6" : "-4", "address", "add", address.String(), "dev", dev});
    Ip({"link", "set", "dev", dev, "up"});

    ConfigureDNS(cfg.dns);
    AddEndpointRoute(cfg.endpointHost, gateway);

    for (const auto& entry : cfg.allowedIPs) {
      Result<conn::Prefix> parsed = conn::ParsePrefix(entry);
      if (!parsed.ok()) continue;
      const conn::Prefix p = parsed->Masked();
      std::vector<conn::Prefix> routes = {p};
      if (p.bits == 0) {
        // Two halves win over the host's default route without replacing it.
        const std::array<conn::Prefix, 2> halves = p.Halves();
        routes.assign(halves.begin(), halves.end());
      }
      for (const conn::Prefix& r : routes) {
        const char* family = r.Is6() ? "-6" : "-4";
        if (!Ip({family, "route", "add", r.String(), "dev", dev}).err) {
          tunnelRoutes_.push_back({family, "route", "del", r.String(), "dev", dev});
        }
      }
    }
  }

  // Only routes this process added go: a route that was already there (the
  // add failed) belongs to someone else.
  void cleanupRoutes(const parsedConfig&, const std::string&) override {
    for (const auto& args : tunnelRoutes_) Ip(args);
    tunnelRoutes_.clear();
    if (!endpointRoute_.empty()) Ip(endpointRoute_);
    endpointRoute_.clear();
  }

 private:
  CommandResult Ip(const std::vector<std::string>& args) { return RunLogged("ip", args); }

  CommandResult RunLogged(const std::string& program, const std::vector<std::string>& args) {
    CommandResult r = runner_.Run(program, args, true);
    LogCommand(log_, program, args, r);
    return r;
  }

  void ConfigureDNS(const std::vector<std::string>& servers) {
    if (servers.empty()) return;
    if (!opts_.resolvedRunning()) {
      log_.Verbosef("configureNetwork: DNS not configured: systemd-resolved is not running");
      return;
    }
    std::vector<std::string> args = {"dns", opts_.adapterName};
    for (const auto& s : servers) {
      Result<conn::IPAddr> a = conn::ParseAddr(s);
      if (!a.ok()) {
        log_.Verbosef("configureNetwork: skipping DNS server %q: %v", s, a.error());
        continue;
      }
      args.push_back(a->String());
    }
    if (args.size() == 2) return;
    RunLogged("resolvectl", args);
    // All names resolve through the tunnel's servers, as with the adapter's
    // DNS servers on Windows.
    RunLogged("resolvectl", {"domain", opts_.adapterName, "~."});
  }

  void AddEndpointRoute(const std::string& endpointHost, const std::string& gateway) {
    if (endpointHost.empty() || gateway.empty()) return;
    std::string_view host = endpointHost;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Result<conn::IPAddr> parsed = conn::ParseAddr(host);
    if (!parsed.ok() || !parsed->Zone().empty()) {
      log_.Verbosef("configureNetwork: no host route for endpoint %q: not an IP address", endpointHost);
      return;
    }
    const conn::IPAddr& ep = *parsed;
    Gateway gw;
    if (ep.Is4()) {
      Result<conn::IPAddr> g = conn::ParseAddr(gateway);
      if (!g.ok() || !g->Is4()) {
        log_.Verbosef("configureNetwork: no host route for endpoint: gateway %q is not an IPv4 address", gateway);
        return;
      }
      gw.via = g->String();
      if (gw.via == gw4_.via) gw.dev = gw4_.dev;
    } else {
      gw = gw6_;
      if (gw.via.empty()) return;
    }
    std::vector<std::string> args = {
        ep.Is6() ? "-6" : "-4", "route", "add", Sprintf("%s/%d", ep.String(), ep.BitLen()), "via", gw.via};
    if (!gw.dev.empty()) {
      args.push_back("dev");
      args.push_back(gw.dev);
    }
    if (!Ip(args).err) {
      args[2] = "del";
      endpointRoute_ = args;
    }
  }

  CommandRunner& runner_;
  Logger log_;
  LinuxHostNetworkOptions opts_;
  Gateway gw4_, gw6_;
  std::vector<std::vector<std::string>> tunnelRoutes_;  // "del" argument lists
  std::vector<std::string> endpointRoute_;
};

}  // namespace

CommandRunner& SystemCommandRunner() {
  static PosixCommandRunner runner;
  return runner;
}

std::unique_ptr<HostNetwork> NewLinuxHostNetwork(CommandRunner& runner, const Logger& log,
                                                 LinuxHostNetworkOptions options) {
  return std::make_unique<LinuxHostNetwork>(runner, log, std::move(options));
}

std::unique_ptr<HostNetwork> NewSystemHostNetwork(const Logger& log) {
  return NewLinuxHostNetwork(SystemCommandRunner(), log);
}

}  // namespace bt::mainpkg
