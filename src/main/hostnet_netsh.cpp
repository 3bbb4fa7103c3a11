/*
 * Configures a Windows host for the tunnel adapter by running netsh, route and cmd through a
 * CommandRunner. configureNetwork sets the adapter's addresses, MTU and DNS servers, then a host
 * route to the server outside the tunnel, then the tunnel's routes. Each route is recorded with
 * its undo in a HostJournal before it is made, so Fail after a partial start, cleanupRoutes and
 * UndoLeftChanges remove exactly the routes that were added. Addresses, MTU and DNS servers are
 * not journaled. The server's route is held in ServerHostRoute, made by RouteToServer and moved by
 * MoveEndpointRoute.
 */
#include "main/hostnet_netsh.h"

#include <algorithm>
#include <array>
#include <sstream>

#include "base/format.h"
#include "main/host_journal.h"
#include "main/text.h"

namespace bt::mainpkg {

namespace {

// Splits a line at runs of whitespace, so aligned table columns of `route print` come out as one
// field each.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> f;
  std::istringstream ws{std::string(line)};
  for (std::string w; ws >> w;) f.push_back(w);
  return f;
}

// "%d.%d.%d.%d" of the first four bytes of the prefix's mask.
std::string DottedMask(int bits) {
  std::array<int, 4> b{};
  for (int i = 0; i < 4; i++) {
    // Bits of this byte that are ones. For bits=20 the keeps are 8, 8, 4, 0, and 0xff00>>4 masked
    // to 0xf0, which gives 255.255.240.0.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    b[static_cast<size_t>(i)] = (0xff00 >> keep) & 0xff;
  }
  return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

class NetshHostNetwork final : public HostNetwork {
 public:
  // The member initializers depend on declaration order: adapter_ reads opts_ after the move, and
  // journal_ needs adapter_ for its path. An empty stateDir gives the journal an empty path.
  NetshHostNetwork(CommandRunner& runner, const Logger& log, NetshHostNetworkOptions opts)
      : runner_(runner),
        log_(log),
        opts_(std::move(opts)),
        adapter_(opts_.adapterName),
        journal_(opts_.stateDir.empty() ? std::string() : HostJournalPath(opts_.stateDir, adapter_), runner, log) {}

  // Reads the IPv4 route table and returns the gateway column of the first line whose destination
  // and netmask are both 0.0.0.0. An empty string means a failed command or no default route.
  std::string getDefaultGateway() override {
    CommandResult r = runner_.Run("cmd", {"/C", "route print 0.0.0.0"}, false);
    if (r.err) {
      log_.Verbosef("getDefaultGateway error: %v", r.err);
      return "";
    }
    for (std::string_view line : Split(r.output, '\n')) {
      std::vector<std::string> f = Fields(line);
      // Destination, netmask, gateway, interface and metric make five fields, so shorter lines are
      // headers or text.
      if (f.size() >= 5 && f[0] == "0.0.0.0" && f[1] == "0.0.0.0") {
        log_.Verbosef("getDefaultGateway: %s", f[2]);
        return f[2];
      }
    }
    return "";
  }

  // The index of the line whose name column (what follows the index,
  // metric, MTU and state columns) is exactly the adapter's name: a line
  // that merely contains it ("BrenSkalVPN (old)") is another adapter.
  std::string getInterfaceIndex() {
    CommandResult r = runner_.Run("netsh", {"interface", "ip", "show", "interface"}, false);
    if (r.err) return "";
    for (std::string_view line : Split(r.output, '\n')) {
      std::string_view rest = TrimSpace(line);
      std::string_view index;
      // Strips the index, metric, MTU and state columns and keeps only the first. A line with
      // fewer columns leaves rest empty and cannot match.
      for (int column = 0; column < 4 && !rest.empty(); column++) {
        const size_t blank = rest.find_first_of(" \t");
        if (column == 0) index = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(blank));
      }
      // A non-numeric first column marks a header line, not an adapter.
      if (rest != adapter_ || index.empty()) continue;
      bool digits = true;
      for (char c : index) digits = digits && c >= '0' && c <= '9';
      if (digits) return std::string(index);
    }
    return "";
  }

  // Undoes what an earlier run's journal still holds. Errors are only logged, so a start is not
  // blocked by them.
  void UndoLeftChanges() override {
    if (Error err = journal_.UndoLeft()) log_.Verbosef("hostJournal: %v", err);
  }

  Error configureNetwork(const parsedConfig& cfg, const std::string& gateway) override {
    // Both checks come before journal_.Begin, so a bad configuration leaves the journal untouched.
    if (opts_.stateDirError) return Errorf("cannot keep the host journal: %w", opts_.stateDirError);
    std::vector<conn::Prefix> addrs;
    if (Error err = ParseAddresses(cfg.address, &addrs)) return Errorf("invalid Address %q: %w", cfg.address, err);
    if (Error err = journal_.Begin()) return err;

    // The adapter's own settings go with the adapter: no undo of their own.
    conn::Prefix v4;
    bool have4 = false;
    for (const conn::Prefix& a : addrs) {
      std::vector<std::string> args;
      if (!a.Is6()) {
        if (!have4) {
          v4 = a;
          // The first IPv4 address uses `set address source=static`, which replaces the adapter's
          // IPv4 settings. Later ones are added next to it. v4 keeps this first one as the gateway
          // for every IPv4 route.
          args = {"interface",
                  "ip",
                  "set",
                  "address",
                  "name=" + adapter_,
                  "source=static",
                  "addr=" + a.addr.String(),
                  "mask=" + DottedMask(a.bits)};
        } else {
          args = {"interface",
                  "ip",
                  "add",
                  "address",
                  "name=" + adapter_,
                  "addr=" + a.addr.String(),
                  "mask=" + DottedMask(a.bits)};
        }
        have4 = true;
      } else {
        // IPv6 addresses are only added, and only for this run (store=active).
        args = {"interface",   "ipv6", "add", "address", "interface=" + adapter_, "address=" + a.String(),
                "store=active"};
      }
      if (CommandResult r = runCmd("netsh", args); r.err) {
        return Fail(CommandError(Sprintf("cannot set address %s on %s", a.String(), adapter_), "netsh", r));
      }
    }

    if (Error err = SetMTU(cfg, addrs)) return Fail(err);
    if (Error err = ConfigureDNS(cfg.dns)) return Fail(err);
    // Table = off: addresses and DNS servers, no route at all.
    if (cfg.table.kind == RouteTable::Kind::kOff) {
      log_.Verbosef("configureNetwork: Table = off: no routes added");
      return {};
    }
    // From here on every change is journaled. RouteToServerFor keeps references to cfg and
    // gateway, so it may only be used during this call.
    if (Error err = server_.Add(cfg.endpointHost, log_, RouteToServerFor(cfg, gateway))) return Fail(err);

    // Read once. It is needed only for IPv4 routes, and its absence fails only when such a route
    // comes up.
    const std::string index = getInterfaceIndex();
    for (const std::string& entry : cfg.allowedIPs) {
      std::vector<conn::Prefix> routes;
      if (entry == "0.0.0.0/0") {
        routes = {conn::Prefix{conn::IPAddr::From4({0, 0, 0, 0}), 1},
                  conn::Prefix{conn::IPAddr::From4({128, 0, 0, 0}), 1}};
      } else {
        Result<conn::Prefix> parsed = conn::ParsePrefix(entry);
        // An entry that does not parse is skipped without a word.
        if (!parsed.ok()) continue;
        const conn::Prefix p = parsed->Masked();
        if (p.Is6() && p.bits == 0) {
          const std::array<conn::Prefix, 2> halves = p.Halves();
          routes.assign(halves.begin(), halves.end());
        } else {
          routes = {p};
        }
      }
      for (const conn::Prefix& p : routes) {
        if (p.Is6()) {
          if (Error err = Change(
                  "netsh",
                  {"interface", "ipv6", "add", "route", "prefix=" + p.String(), "interface=" + adapter_, "metric=5",
                   "store=active"},
                  {"netsh", "interface", "ipv6", "delete", "route", "prefix=" + p.String(), "interface=" + adapter_},
                  "cannot add route " + p.String())) {
            return Fail(err);
          }
          continue;
        }
        if (!have4) {
          log_.Verbosef("configureNetwork: no route for %s: the adapter has no IPv4 address", entry);
          // Ends only this entry's routes, including its second half. Later IPv6 entries are still
          // added.
          break;
        }
        if (index.empty())
          return Fail(Errorf("cannot add route %s: the interface index of %s was not found", p.String(), adapter_));
        // IPv4 routes go through the tunnel's own first IPv4 address on the adapter's index, with
        // metric 5.
        const std::string net = p.addr.String(), mask = DottedMask(p.bits), gw = v4.addr.String();
        if (Error err =
                Change("route", {"add", net, "mask", mask, gw, "metric", "5", "if", index},
                       {"route", "delete", net, "mask", mask, gw, "if", index}, "cannot add route " + p.String())) {
          return Fail(err);
        }
      }
    }
    return {};
  }

  // Only what this run added goes, each route with its gateway and
  // interface.
  void cleanupRoutes(const parsedConfig&, const std::string&) override {
    // Removes every journaled route, the server's included. Addresses, MTU and DNS servers stay
    // with the adapter.
    journal_.UndoAll();
    // Forgets the journal number of the server's route, which UndoAll has just undone.
    server_.step = 0;
  }

  Error MoveEndpointRoute(const parsedConfig& cfg, const conn::IPAddr& to, const std::string& gateway) override {
    return server_.MoveTo(to, journal_, RouteToServerFor(cfg, gateway));
  }

  // Runs a command that changes the host and logs it with its result. Queries call runner_.Run
  // directly with false instead.
  CommandResult runCmd(const std::string& program, const std::vector<std::string>& args) {
    CommandResult r = runner_.Run(program, args, true);
    LogCommand(log_, program, args, r);
    return r;
  }

 private:
  // One entry, or one per family separated by commas; every entry must
  // parse.
  static Error ParseAddresses(const std::string& text, std::vector<conn::Prefix>* out) {
    // Appends to out as it goes, so out is partly filled when an entry fails.
    for (std::string_view part : Split(text, ',')) {
      Result<conn::Prefix> p = conn::ParsePrefix(TrimSpace(part));
      if (!p.ok()) return p.error();
      out->push_back(*p);
    }
    return {};
  }

  // Undoes only journaled changes. Addresses, MTU and DNS servers already set remain.
  Error Fail(Error err) {
    journal_.UndoAll();
    return err;
  }

  // A change of the host, recorded with its undo before it is made. `made`
  // gets the journal's number of the change once it is made.
  Error Change(const std::string& program, const std::vector<std::string>& args, const UndoAction& undo,
               const std::string& what, int* made = nullptr) {
    // The undo is recorded before the command runs, so an interruption between the two still
    // leaves it for UndoLeft. Settle records whether the command succeeded.
    Result<int> step = journal_.Intend(undo);
    if (!step.ok()) return step.error();
    CommandResult r = runCmd(program, args);
    journal_.Settle(*step, !r.err);
    if (r.err) return CommandError(what, program, r);
    if (made != nullptr) *made = *step;
    return {};
  }

  // The adapter's MTU for IPv4, and for IPv6 when the tunnel has an IPv6
  // address (a host without IPv6 on the adapter would refuse it). Only for
  // this run (store=active): the adapter goes at stop.
  Error SetMTU(const parsedConfig& cfg, const std::vector<conn::Prefix>& addrs) {
    // An MTU of zero or less means the adapter's own is kept. With mtu=1420 and only IPv4
    // addresses, one netsh command runs, for ipv4.
    if (cfg.mtu <= 0) return {};
    const bool v6 = std::any_of(addrs.begin(), addrs.end(), [](const conn::Prefix& a) { return a.Is6(); });
    for (const char* family : {"ipv4", "ipv6"}) {
      if (std::string_view(family) == "ipv6" && !v6) continue;
      const std::vector<std::string> args = {"interface",  family, "set", "subinterface", adapter_,
                                             Sprintf("mtu=%d", cfg.mtu), "store=active"};
      if (CommandResult r = runCmd("netsh", args); r.err) {
        return CommandError(Sprintf("cannot set the MTU of %s to %d", adapter_, cfg.mtu), "netsh", r);
      }
    }
    return {};
  }

  Error ConfigureDNS(const std::vector<std::string>& servers) {
    std::vector<std::string> v4, v6;
    for (const std::string& s : servers) {
      Result<conn::IPAddr> parsed = conn::ParseAddr(s);
      // Zoned (link-local) addresses cannot serve as adapter-wide DNS servers here and are skipped
      // like names.
      if (!parsed.ok() || !parsed->Zone().empty()) {
        log_.Verbosef("configureNetwork: skipping DNS server %q: not an IP address", s);
        continue;
      }
      const conn::IPAddr& a = *parsed;
      (a.Is4() ? v4 : v6).push_back(a.String());
    }
    for (const auto& [family, list] : {std::pair{"ip", &v4}, std::pair{"ipv6", &v6}}) {
      for (size_t i = 0; i < list->size(); i++) {
        std::vector<std::string> args;
        // The first server of a family replaces the adapter's static list. Each later one is added
        // at index i+1, so the second server gets index=2. A family without servers gets no
        // command at all.
        if (i == 0) {
          args = {"interface", family, "set", "dns", "name=" + adapter_, "source=static", "addr=" + (*list)[i]};
        } else {
          args = {
              "interface", family, "add", "dns", "name=" + adapter_, "addr=" + (*list)[i], Sprintf("index=%d", i + 1)};
        }
        if (CommandResult r = runCmd("netsh", args); r.err) {
          return CommandError("cannot set DNS server " + (*list)[i], "netsh", r);
        }
      }
    }
    return {};
  }

  // A missing way out is an error only when the tunnel's prefixes would capture the server's own
  // traffic. Otherwise that traffic already leaves through the host's routes.
  Error NoWayOut(const std::vector<std::string>& allowedIPs, const conn::IPAddr& ep, const std::string& why) {
    if (!AllowedIPsCover(allowedIPs, ep)) return {};
    return Errorf("no route to the server %s outside the tunnel: %s", ep.String(), why);
  }

  ServerHostRoute::RouteTo RouteToServerFor(const parsedConfig& cfg, const std::string& gateway) {
    return [this, &cfg, &gateway](const conn::IPAddr& ep) { return RouteToServer(cfg.allowedIPs, ep, gateway); };
  }

  // The server's host route through the host's default gateway of its
  // family; none when there is none and the tunnel's prefixes leave the
  // server out anyway. Sets server_.step when one is made.
  Error RouteToServer(const std::vector<std::string>& allowedIPs, const conn::IPAddr& ep, const std::string& gateway) {
    // A link-local server (a name can give one) is reached on its link,
    // whose own route no tunnel prefix outranks.
    if (!ep.Zone().empty()) return {};
    if (ep.Is4()) {
      Result<conn::IPAddr> gw = conn::ParseAddr(gateway);
      if (!gw.ok() || !gw->Is4()) {
        return NoWayOut(allowedIPs, ep,
                        gateway.empty() ? "the host has no IPv4 default gateway"
                                        : Sprintf("the default gateway %q is not an address", gateway));
      }
      // The undo names the /32 as an explicit mask, the form `route delete` takes. Metric 1
      // outranks the tunnel routes' metric 5.
      return Change("route", {"add", ep.String() + "/32", gw->String(), "metric", "1"},
                    {"route", "delete", ep.String(), "mask", "255.255.255.255", gw->String()},
                    "cannot add route " + ep.String() + "/32 via " + gw->String(), &server_.step);
    }
    // An IPv6 server keeps its way out through the host's IPv6 default
    // route: its interface and next hop from `route print -6`.
    CommandResult r = runner_.Run("cmd", {"/C", "route print -6 ::/0"}, false);
    // The gateway argument serves only IPv4. An IPv6 server's next hop is read here.
    if (r.err) {
      log_.Verbosef("configureNetwork: no host route for endpoint: %v", r.err);
      return NoWayOut(allowedIPs, ep, "the host's IPv6 routes cannot be read");
    }
    for (std::string_view line : Split(r.output, '\n')) {
      std::vector<std::string> f = Fields(line);
      // Fields are interface index, metric, destination and gateway. The first line with a numeric
      // index and a parseable next hop wins.
      if (f.size() < 4 || f[2] != "::/0") continue;
      Result<conn::IPAddr> parsed = conn::ParseAddr(f[3]);
      bool digits = !f[0].empty();
      for (char c : f[0]) digits = digits && c >= '0' && c <= '9';
      if (!parsed.ok() || !digits) continue;
      const std::string prefix = "prefix=" + ep.String() + "/128", nexthop = "nexthop=" + parsed->String();
      return Change(
          "netsh",
          {"interface", "ipv6", "add", "route", prefix, "interface=" + f[0], nexthop, "metric=1", "store=active"},
          {"netsh", "interface", "ipv6", "delete", "route", prefix, "interface=" + f[0], nexthop},
          "cannot add route " + ep.String() + "/128 via " + parsed->String(), &server_.step);
    }
    // Also reached when every ::/0 line had a gateway that is not an address, such as an on-link
    // route.
    return NoWayOut(allowedIPs, ep, "the host has no IPv6 default route");
  }

  CommandRunner& runner_;
  Logger log_;
  NetshHostNetworkOptions opts_;
  std::string adapter_;
  HostJournal journal_;
  // Holds the journal number of the server's host route once one is made. cleanupRoutes resets it.
  ServerHostRoute server_;
};

}  // namespace

std::unique_ptr<HostNetwork> NewNetshHostNetwork(CommandRunner& runner, const Logger& log,
                                                 NetshHostNetworkOptions options) {
  return std::make_unique<NetshHostNetwork>(runner, log, std::move(options));
}

}  // namespace bt::mainpkg
