#include "main/hostnet_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/errno_posix.h"
#include "base/format.h"
#include "conn/netaddr.h"
#include "main/host_journal.h"
#include "main/text.h"

extern char** environ;

namespace bt::mainpkg {

namespace {

// Output beyond this is read and dropped: the tools say little, and a
// runaway one must not grow the service without bound.
constexpr size_t kMaxOutput = 1 << 20;

// Input beyond what a pipe holds would need a writer of its own while the
// output is read; the tools get a few lines.
constexpr size_t kMaxInput = 16 << 10;

class PosixCommandRunner final : public CommandRunner {
 public:
  explicit PosixCommandRunner(Duration limit) : limit_(limit) {}

  CommandResult Run(const std::string& program, const std::vector<std::string>& args, bool withStderr) override {
    return Spawn(program, args, nullptr, withStderr);
  }
  CommandResult RunWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                             bool withStderr) override {
    return Spawn(program, args, &input, withStderr);
  }

 private:
  const Duration limit_;

  CommandResult Spawn(const std::string& program, const std::vector<std::string>& args, const std::string* input,
                      bool withStderr) const {
    if (input != nullptr && input->size() > kMaxInput) return {"", Errorf("exec: %q: input too large", program)};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {"", Errorf("exec: %q: %w", program, ErrnoError(errno))};
    int in[2] = {-1, -1};
    if (input != nullptr && pipe2(in, O_CLOEXEC) != 0) {
      const int e = errno;
      close(p[0]);
      close(p[1]);
      return {"", Errorf("exec: %q: %w", program, ErrnoError(e))};
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input != nullptr) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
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
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own, so that a tool killed past its limit takes the
    // programs it started with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(p[1]);
    if (input != nullptr) close(in[0]);
    if (rc != 0) {
      close(p[0]);
      if (input != nullptr) close(in[1]);
      return {"", Errorf("exec: %q: %w", program, ErrnoError(rc))};
    }

    if (input != nullptr) {
      // Fits the pipe (kMaxInput), so this never waits on the program. A
      // program that does not read it makes the write fail with EPIPE; the
      // signal that comes with it is taken here, not by the service.
      sigset_t pipeSet, old;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
      std::string_view rest = *input;
      while (!rest.empty()) {
        const ssize_t n = write(in[1], rest.data(), rest.size());
        if (n > 0) {
          rest.remove_prefix(static_cast<size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
          break;
        }
      }
      close(in[1]);
      timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    CommandResult r;
    char buf[4096];
    // A tool that hangs (a stuck netlink request, a resolver waiting on a
    // bus) must not hang the start or the stop with it: past the limit it is
    // killed. Reading stops then too, as a child of the tool may still hold
    // the pipe open.
    const MonoTime deadline = RealClock().Now() + limit_;
    bool timedOut = false;
    for (;;) {
      const Duration left = deadline - RealClock().Now();
      if (left <= Duration::zero()) {
        timedOut = true;
        break;
      }
      pollfd pf{p[0], POLLIN, 0};
      const int ready = poll(&pf, 1, static_cast<int>(std::max<int64_t>(1, (left + kMillisecond - Duration(1)) / kMillisecond)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      if (ready < 0) break;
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
    if (timedOut) kill(-pid, SIGKILL);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        r.err = Errorf("wait: %w", ErrnoError(errno));
        return r;
      }
    }
    if (timedOut) {
      r.err = Errorf("no answer within %d ms: killed", limit_ / kMillisecond);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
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
  bool found() const { return !via.empty() || !dev.empty(); }
};

// The first "default" line of `ip route show default` with a next hop or a
// device: the route the kernel takes. A next hop that is not an address
// makes the line unusable.
Gateway ParseDefaultRoute(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream ws(line);
    std::vector<std::string> f;
    for (std::string w; ws >> w;) f.push_back(w);
    if (f.empty() || f[0] != "default") continue;
    Gateway g;
    bool bad = false;
    for (size_t i = 1; i + 1 < f.size(); i++) {
      if (f[i] == "via" && g.via.empty()) {
        Result<conn::IPAddr> a = conn::ParseAddr(f[i + 1]);
        if (a.ok() && a->Zone().empty()) {
          g.via = a->String();
        } else {
          bad = true;
        }
      } else if (f[i] == "dev" && g.dev.empty() && ValidIfName(f[i + 1])) {
        g.dev = f[i + 1];
      }
    }
    if (!bad && g.found()) return g;
  }
  return {};
}

std::string GatewayText(const Gateway& g) {
  if (!g.via.empty()) return g.via;
  if (!g.dev.empty()) return "dev " + g.dev;
  return "";
}

bool ResolvedSocketExists() {
  struct stat st {};
  return stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0;
}

bool KernelIPv6Enabled() {
  struct stat st {};
  if (stat("/proc/net/if_inet6", &st) != 0) return false;  // no IPv6 stack (ipv6.disable=1)
  bool exists = false;
  Result<std::string> all = ReadStateFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", &exists);
  return !(all.ok() && exists && TrimSpace(*all) == "1");
}

bool OnSearchPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (std::string_view dir : Split(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin", ':')) {
    if (dir.empty()) continue;
    const std::string full = std::string(dir) + "/" + program;
    if (access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& args, size_t from) {
  std::string s;
  for (size_t i = from; i < args.size(); i++) {
    if (!s.empty()) s += ' ';
    s += args[i];
  }
  return s;
}

class LinuxHostNetwork final : public HostNetwork {
 public:
  LinuxHostNetwork(CommandRunner& runner, const Logger& log, LinuxHostNetworkOptions opts)
      : runner_(runner),
        log_(log),
        opts_(std::move(opts)),
        journal_(opts_.stateDir.empty() ? std::string() : HostJournalPath(opts_.stateDir, opts_.adapterName), runner,
                 log) {
    if (!opts_.resolvedRunning) opts_.resolvedRunning = ResolvedSocketExists;
    if (!opts_.resolvconfAvailable) opts_.resolvconfAvailable = [] { return OnSearchPath("resolvconf"); };
    if (!opts_.ipv6Enabled) opts_.ipv6Enabled = KernelIPv6Enabled;
  }

  std::string getDefaultGateway() override {
    CommandResult r = runner_.Run("ip", {"-4", "route", "show", "default"}, false);
    if (r.err) {
      log_.Verbosef("getDefaultGateway error: %v", r.err);
    } else {
      gw4_ = ParseDefaultRoute(r.output);
    }
    const std::string text = GatewayText(gw4_);
    if (!text.empty()) log_.Verbosef("getDefaultGateway: %s", text);
    // An IPv6 server needs the IPv6 default route for its host route.
    CommandResult r6 = runner_.Run("ip", {"-6", "route", "show", "default"}, false);
    if (!r6.err) gw6_ = ParseDefaultRoute(r6.output);
    return text;
  }

  void UndoLeftChanges() override {
    if (Error err = journal_.UndoLeft()) log_.Verbosef("hostJournal: %v", err);
  }

  Error configureNetwork(const parsedConfig& cfg, const std::string& gateway) override {
    if (opts_.stateDirError) return Errorf("cannot keep the host journal: %w", opts_.stateDirError);
    const std::string& dev = opts_.adapterName;
    std::vector<conn::Prefix> addresses;
    for (std::string_view part : Split(cfg.address, ',')) {
      Result<conn::Prefix> p = conn::ParsePrefix(TrimSpace(part));
      if (!p.ok()) return Errorf("invalid Address %q: %w", cfg.address, p.error());
      addresses.push_back(*p);
    }
    if (Error err = journal_.Begin()) return err;

    adapterCommands_.clear();
    // The adapter's own settings go with the adapter: no undo of their own.
    for (const conn::Prefix& a : addresses) {
      CommandResult r = Ip({a.Is6() ? "-6" : "-4", "address", "add", a.String(), "dev", dev});
      if (r.err) return Fail(CommandError(Sprintf("cannot add address %s to %s", a.String(), dev), "ip", r));
      // Back after a down and up with "replace": the IPv4 ones stay through
      // it, the IPv6 ones do not.
      adapterCommands_.push_back({a.Is6() ? "-6" : "-4", "address", "replace", a.String(), "dev", dev});
    }
    if (CommandResult r = Ip({"link", "set", "dev", dev, "up"}); r.err) {
      return Fail(CommandError(Sprintf("cannot bring %s up", dev), "ip", r));
    }
    if (Error err = ConfigureDNS(cfg.dns)) return Fail(err);
    // Table = off: no route at all. A table of the user's: only the allowed
    // prefixes go there; which traffic looks that table up is for the
    // user's own rules to say, so the server's way out is theirs too.
    const RouteTable& table = cfg.table;
    if (table.kind == RouteTable::Kind::kOff) {
      log_.Verbosef("configureNetwork: Table = off: no routes added");
      return {};
    }
    if (table.kind == RouteTable::Kind::kAuto) {
      if (Error err = server_.Add(cfg.endpointHost, log_, RouteToServerFor(cfg, gateway))) return Fail(err);
    }

    for (const auto& entry : cfg.allowedIPs) {
      Result<conn::Prefix> parsed = conn::ParsePrefix(entry);
      if (!parsed.ok()) continue;
      const conn::Prefix p = parsed->Masked();
      std::vector<conn::Prefix> routes = {p};
      if (p.bits == 0) {
        const std::array<conn::Prefix, 2> halves = p.Halves();
        routes.assign(halves.begin(), halves.end());
      }
      if (p.Is6() && !opts_.ipv6Enabled()) {
        log_.Verbosef("configureNetwork: no route for %s: IPv6 is disabled on this host", entry);
        continue;
      }
      for (const conn::Prefix& r : routes) {
        // The kernel made the route to an address's own prefix with the
        // address (a client's "Address = 10.8.0.2/24" beside "AllowedIPs =
        // 10.8.0.0/24"): adding it again fails with "File exists", and it
        // goes with the adapter.
        const bool kernels = table.kind == RouteTable::Kind::kAuto &&
                             std::any_of(addresses.begin(), addresses.end(),
                                         [&](const conn::Prefix& a) { return a.Masked() == r; });
        if (kernels) {
          log_.Verbosef("configureNetwork: %s is %s's own prefix: the kernel's route serves it", r.String(), dev);
          continue;
        }
        std::vector<std::string> args = {r.Is6() ? "-6" : "-4", "route", "add", r.String(), "dev", dev};
        if (table.kind == RouteTable::Kind::kId) {
          args.push_back("table");
          args.push_back(std::to_string(table.id));
        }
        if (Error err = AddRoute(args)) return Fail(err);
        // Its undo is in the journal already, and the same "del" serves the
        // route put back after a down and up.
        adapterCommands_.push_back(args);
      }
    }
    return {};
  }

  // The kernel drops every route through a link that goes down, and the
  // link's IPv6 addresses with them; on up it brings back only the routes of
  // the addresses it kept. A route that is there again ("File exists") is
  // left as it is: it is ours or someone else's, as at the start. Reads
  // only what configureNetwork left, so a move of the server's route may
  // run beside it.
  Error RestoreAdapterRoutes() override {
    Error first;
    for (const std::vector<std::string>& args : adapterCommands_) {
      CommandResult r = Ip(args);
      if (r.err && r.output.find("File exists") == std::string::npos && !first) {
        first = CommandError(Sprintf("cannot put back %s %s", args[1], Joined(args, 3)), "ip", r);
      }
    }
    return first;
  }

  // Only what this run made goes: a route that was already there (the add
  // failed) belongs to someone else.
  void cleanupRoutes(const parsedConfig&, const std::string&) override {
    journal_.UndoAll();
    server_.step = 0;
  }

  Error MoveEndpointRoute(const parsedConfig& cfg, const conn::IPAddr& to, const std::string& gateway) override {
    return server_.MoveTo(to, journal_, RouteToServerFor(cfg, gateway));
  }

 private:
  CommandResult Ip(const std::vector<std::string>& args) { return RunLogged("ip", args); }

  CommandResult RunLogged(const std::string& program, const std::vector<std::string>& args) {
    CommandResult r = runner_.Run(program, args, true);
    LogCommand(log_, program, args, r);
    return r;
  }

  Error Fail(Error err) {
    journal_.UndoAll();
    return err;
  }

  // `ip ... route add ...`, recorded with its "del" first. `made` gets the
  // journal's number of the change once it is made.
  Error AddRoute(const std::vector<std::string>& args, int* made = nullptr) {
    std::vector<std::string> undo = {"ip"};
    undo.insert(undo.end(), args.begin(), args.end());
    undo[3] = "del";
    Result<int> step = journal_.Intend(undo);
    if (!step.ok()) return step.error();
    CommandResult r = Ip(args);
    journal_.Settle(*step, !r.err);
    if (r.err) return CommandError("cannot add route " + Joined(args, 3), "ip", r);
    if (made != nullptr) *made = *step;
    return {};
  }

  Error ConfigureDNS(const std::vector<std::string>& servers) {
    std::vector<std::string> valid;
    for (const auto& s : servers) {
      Result<conn::IPAddr> a = conn::ParseAddr(s);
      if (!a.ok()) {
        log_.Verbosef("configureNetwork: skipping DNS server %q: %v", s, a.error());
        continue;
      }
      valid.push_back(a->String());
    }
    if (valid.empty()) return {};
    if (opts_.resolvedRunning()) {
      std::vector<std::string> args = {"dns", opts_.adapterName};
      args.insert(args.end(), valid.begin(), valid.end());
      if (CommandResult r = RunLogged("resolvectl", args); r.err) {
        return CommandError("cannot set DNS servers", "resolvectl", r);
      }
      // All names resolve through the tunnel's servers, as with the
      // adapter's DNS servers on Windows.
      if (CommandResult r = RunLogged("resolvectl", {"domain", opts_.adapterName, "~."}); r.err) {
        return CommandError("cannot route every DNS name to the tunnel", "resolvectl", r);
      }
      return {};
    }
    std::string text;
    for (const auto& s : valid) text += "nameserver " + s + "\n";
    if (opts_.resolvconfAvailable()) return Resolvconf(text);
    return ReplaceResolvConf(text);
  }

  Error Resolvconf(const std::string& text) {
    const std::string record = "tun." + opts_.adapterName;
    Result<int> step = journal_.Intend({"resolvconf", "-d", record});
    if (!step.ok()) return step.error();
    const std::vector<std::string> args = {"-a", record, "-m", "0", "-x"};
    CommandResult r = runner_.RunWithInput("resolvconf", args, text, true);
    LogCommand(log_, "resolvconf", args, r);
    journal_.Settle(*step, !r.err);
    if (r.err) return CommandError("cannot set DNS servers", "resolvconf", r);
    return {};
  }

  Error ReplaceResolvConf(const std::string& servers) {
    const std::string& target = opts_.resolvConfPath;
    if (target.empty() || opts_.stateDir.empty()) {
      return Error::New("cannot set DNS servers: neither systemd-resolved nor resolvconf is there");
    }
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) return Errorf("cannot set DNS servers: %s: %w", target, ErrnoError(errno));
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::string to = std::filesystem::read_symlink(target, ec).string();
      return Errorf(
          "cannot set DNS servers: %s is a symbolic link (to %s) of a program that manages it, and neither "
          "systemd-resolved nor resolvconf is there",
          target, to);
    }
    if (!S_ISREG(st.st_mode)) return Errorf("cannot set DNS servers: %s is not a regular file", target);
    bool exists = false;
    Result<std::string> original = ReadStateFile(target, &exists);
    if (!original.ok()) return Errorf("cannot set DNS servers: %w", original.error());

    const std::string content = Sprintf("# %s: the DNS servers of the tunnel %s; the original comes back at stop\n%s",
                                        "brenskal-tunnel", opts_.adapterName, servers);
    const std::string saved = opts_.stateDir + "/" + opts_.adapterName + ".resolv.orig";
    const std::string ours = opts_.stateDir + "/" + opts_.adapterName + ".resolv.ours";
    for (const auto& [path, data] : {std::pair<std::string, std::string>{saved, *original}, {ours, content}}) {
      (void)RemoveStateFile(path);
      if (Error err = AppendDurable(path, data)) return Errorf("cannot save %s: %w", target, err);
    }
    Result<int> step = journal_.Intend({kRestoreFileAction, target, saved, ours});
    if (!step.ok()) return step.error();
    Error err = WriteInPlace(target, content);
    journal_.Settle(*step, !err);
    if (err) return Errorf("cannot set DNS servers: %w", err);
    log_.Verbosef("configureNetwork: DNS servers written to %s", target);
    return {};
  }

  static Error WriteInPlace(const std::string& path, const std::string& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errorf("open %s: %w", path, ErrnoError(errno));
    Error err;
    if (Error werr = WriteAllFd(fd, data)) err = Errorf("write %s: %w", path, werr);
    if (!err && fsync(fd) != 0) err = Errorf("fsync %s: %w", path, ErrnoError(errno));
    if (close(fd) != 0 && !err) err = Errorf("close %s: %w", path, ErrnoError(errno));
    return err;
  }

  ServerHostRoute::RouteTo RouteToServerFor(const parsedConfig& cfg, const std::string& gateway) {
    return [this, &cfg, &gateway](const conn::IPAddr& ep) { return RouteToServer(cfg.allowedIPs, ep, gateway); };
  }

  // The server's host route through the host's default route of its
  // family; none when there is no such route and the tunnel's prefixes
  // leave the server out anyway. Sets server_.step when one is made.
  Error RouteToServer(const std::vector<std::string>& allowedIPs, const conn::IPAddr& ep, const std::string& gateway) {
    // A link-local server (a name can give one) is reached on its link,
    // whose own route no tunnel prefix outranks.
    if (!ep.Zone().empty()) return {};
    Gateway gw;
    if (ep.Is4()) {
      if (gateway.rfind("dev ", 0) == 0) {
        gw.dev = gateway.substr(4);
        if (!ValidIfName(gw.dev)) gw.dev.clear();
      } else if (!gateway.empty()) {
        Result<conn::IPAddr> g = conn::ParseAddr(gateway);
        if (g.ok() && g->Is4()) {
          gw.via = g->String();
          if (gw.via == gw4_.via) gw.dev = gw4_.dev;
        } else {
          log_.Verbosef("configureNetwork: gateway %q is not an IPv4 address", gateway);
        }
      }
    } else {
      gw = gw6_;
    }
    if (!gw.found()) {
      if (AllowedIPsCover(allowedIPs, ep)) {
        return Errorf("no route to the server %s outside the tunnel: the host has no IPv%d default route", ep.String(),
                      ep.Is4() ? 4 : 6);
      }
      return {};
    }
    std::vector<std::string> args = {ep.Is6() ? "-6" : "-4", "route", "add",
                                     Sprintf("%s/%d", ep.String(), ep.BitLen())};
    if (!gw.via.empty()) {
      args.push_back("via");
      args.push_back(gw.via);
    }
    if (!gw.dev.empty()) {
      args.push_back("dev");
      args.push_back(gw.dev);
    }
    return AddRoute(args, &server_.step);
  }

  CommandRunner& runner_;
  Logger log_;
  LinuxHostNetworkOptions opts_;
  HostJournal journal_;
  Gateway gw4_, gw6_;
  ServerHostRoute server_;
  // What configureNetwork gave the adapter, as the `ip` arguments that put
  // it back after the adapter went down and up.
  std::vector<std::vector<std::string>> adapterCommands_;
};

}  // namespace

std::unique_ptr<CommandRunner> NewCommandRunner(Duration limit) {
  return std::make_unique<PosixCommandRunner>(limit);
}

CommandRunner& SystemCommandRunner() {
  static PosixCommandRunner runner(kToolTimeLimit);
  return runner;
}

std::unique_ptr<HostNetwork> NewLinuxHostNetwork(CommandRunner& runner, const Logger& log,
                                                 LinuxHostNetworkOptions options) {
  return std::make_unique<LinuxHostNetwork>(runner, log, std::move(options));
}

std::unique_ptr<HostNetwork> NewSystemHostNetwork(const Logger& log, const std::string& adapter) {
  LinuxHostNetworkOptions o;
  o.adapterName = adapter;
  o.resolvConfPath = "/etc/resolv.conf";
  Result<std::string> dir = HostStateDir();
  if (dir.ok()) {
    o.stateDir = *dir;
  } else {
    o.stateDirError = dir.error();
  }
  return NewLinuxHostNetwork(SystemCommandRunner(), log, std::move(o));
}

}  // namespace bt::mainpkg
