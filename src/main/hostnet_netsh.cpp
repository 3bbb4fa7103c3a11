#include "main/hostnet_netsh.h"

#include <array>
#include <sstream>

#include "base/format.h"
#include "main/text.h"

namespace bt::mainpkg {

namespace {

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
    const int keep = std::clamp(bits - i * 8, 0, 8);
    b[static_cast<size_t>(i)] = (0xff00 >> keep) & 0xff;
  }
  return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

struct Route6 {
  std::string prefix;  // canonical "ADDR/LEN"
};

class NetshHostNetwork final : public HostNetwork {
 public:
  NetshHostNetwork(CommandRunner& runner, const Logger& log, std::string adapter)
      : runner_(runner), log_(log), adapter_(std::move(adapter)) {}

  std::string getDefaultGateway() override {
    CommandResult r = runner_.Run("cmd", {"/C", "route print 0.0.0.0"}, false);
    if (r.err) {
      log_.Verbosef("getDefaultGateway error: %v", r.err);
      return "";
    }
    for (std::string_view line : Split(r.output, '\n')) {
      std::vector<std::string> f = Fields(line);
      if (f.size() >= 5 && f[0] == "0.0.0.0" && f[1] == "0.0.0.0") {
        log_.Verbosef("getDefaultGateway: %s", f[2]);
        return f[2];
      }
    }
    return "";
  }

  std::string getInterfaceIndex() {
    CommandResult r = runner_.Run("netsh", {"interface", "ip", "show", "interface"}, false);
    if (r.err) return "";
    for (std::string_view line : Split(r.output, '\n')) {
      if (line.find(adapter_) == std::string_view::npos) continue;
      std::vector<std::string> f = Fields(line);
      return f.empty() ? "" : f[0];
    }
    return "";
  }

  void configureNetwork(const parsedConfig& cfg, const std::string& gateway) override {
    std::vector<conn::Prefix> addrs;
    if (Error err = ParseAddresses(cfg.address, &addrs)) {
      log_.Verbosef("configureNetwork: ParseCIDR error: %v", err);
      return;
    }
    conn::Prefix v4, v6;
    bool have4 = false, have6 = false;
    for (const conn::Prefix& a : addrs) {
      if (!a.Is6()) {
        if (!have4) {
          v4 = a;
          runNetsh({"interface", "ip", "set", "address", "name=" + adapter_, "source=static", "addr=" + a.addr.String(),
                    "mask=" + DottedMask(a.bits)});
        } else {
          runNetsh({"interface", "ip", "add", "address", "name=" + adapter_, "addr=" + a.addr.String(),
                    "mask=" + DottedMask(a.bits)});
        }
        have4 = true;
      } else {
        if (!have6) v6 = a;
        have6 = true;
        runNetsh(
            {"interface", "ipv6", "add", "address", "interface=" + adapter_, "address=" + a.String(), "store=active"});
      }
    }

    ConfigureDNS(cfg.dns);
    AddEndpointRoute(cfg.endpointHost, gateway);

    const std::string index = getInterfaceIndex();
    for (const std::string& entry : cfg.allowedIPs) {
      if (entry == "0.0.0.0/0") {
        if (!RequireV4(have4, entry)) continue;
        for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
          runCmd("route", {"add", half, "mask", "128.0.0.0", v4.addr.String(), "metric", "5", "if", index});
        }
        continue;
      }
      Result<conn::Prefix> parsed = conn::ParsePrefix(entry);
      if (!parsed.ok()) continue;
      const conn::Prefix p = parsed->Masked();
      if (!p.Is6()) {
        if (!RequireV4(have4, entry)) continue;
        runCmd("route",
               {"add", p.addr.String(), "mask", DottedMask(p.bits), v4.addr.String(), "metric", "5", "if", index});
        continue;
      }
      for (const std::string& r : Split6(p)) {
        runNetsh(
            {"interface", "ipv6", "add", "route", "prefix=" + r, "interface=" + adapter_, "metric=5", "store=active"});
      }
    }
  }

  void cleanupRoutes(const parsedConfig& cfg, const std::string&) override {
    for (const std::string& entry : cfg.allowedIPs) {
      if (entry == "0.0.0.0/0") {
        runCmd("route", {"delete", "0.0.0.0", "mask", "128.0.0.0"});
        runCmd("route", {"delete", "128.0.0.0", "mask", "128.0.0.0"});
        continue;
      }
      Result<conn::Prefix> parsed = conn::ParsePrefix(entry);
      if (!parsed.ok()) continue;
      const conn::Prefix p = parsed->Masked();
      if (!p.Is6()) {
        runCmd("route", {"delete", p.addr.String(), "mask", DottedMask(p.bits)});
        continue;
      }
      for (const std::string& r : Split6(p)) {
        runNetsh({"interface", "ipv6", "delete", "route", "prefix=" + r, "interface=" + adapter_});
      }
    }
    if (!cfg.endpointHost.empty()) {
      conn::IPAddr ep;
      if (!EndpointAddress(cfg.endpointHost, &ep)) return;
      if (ep.Is4()) {
        runCmd("route", {"delete", ep.String() + "/32"});
      } else if (!endpointRoute6_.empty()) {
        runNetsh(
            {"interface", "ipv6", "delete", "route", "prefix=" + ep.String() + "/128", "interface=" + endpointRoute6_});
      }
    }
  }

  void runNetsh(const std::vector<std::string>& args) { runCmd("netsh", args); }

  void runCmd(const std::string& program, const std::vector<std::string>& args) {
    LogCommand(log_, program, args, runner_.Run(program, args, true));
  }

 private:
  // One entry, or one per family separated by commas; every entry must
  // parse.
  static Error ParseAddresses(const std::string& text, std::vector<conn::Prefix>* out) {
    for (std::string_view part : Split(text, ',')) {
      Result<conn::Prefix> p = conn::ParsePrefix(TrimSpace(part));
      if (!p.ok()) return p.error();
      out->push_back(*p);
    }
    return {};
  }

  bool RequireV4(bool have4, const std::string& entry) {
    if (!have4) log_.Verbosef("configureNetwork: no route for %s: the adapter has no IPv4 address", entry);
    return have4;
  }

  // The whole IPv6 space goes as two halves, like 0.0.0.0/0.
  static std::vector<std::string> Split6(const conn::Prefix& p) {
    if (p.bits != 0) return {p.String()};
    const std::array<conn::Prefix, 2> halves = p.Halves();
    return {halves[0].String(), halves[1].String()};
  }

  void ConfigureDNS(const std::vector<std::string>& servers) {
    std::vector<std::string> v4, v6;
    for (const std::string& s : servers) {
      Result<conn::IPAddr> parsed = conn::ParseAddr(s);
      if (!parsed.ok() || !parsed->Zone().empty()) {
        log_.Verbosef("configureNetwork: skipping DNS server %q: not an IP address", s);
        continue;
      }
      const conn::IPAddr& a = *parsed;
      (a.Is4() ? v4 : v6).push_back(a.String());
    }
    for (const auto& [family, list] : {std::pair{"ip", &v4}, std::pair{"ipv6", &v6}}) {
      for (size_t i = 0; i < list->size(); i++) {
        if (i == 0) {
          runNetsh({"interface", family, "set", "dns", "name=" + adapter_, "source=static", "addr=" + (*list)[i]});
        } else {
          runNetsh({"interface", family, "add", "dns", "name=" + adapter_, "addr=" + (*list)[i],
                    Sprintf("index=%d", i + 1)});
        }
      }
    }
  }

  // The server's host as an address ("[...]" allowed for IPv6); a name
  // cannot be routed and is never handed to the tools.
  bool EndpointAddress(const std::string& host, conn::IPAddr* out) {
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    Result<conn::IPAddr> a = conn::ParseAddr(h);
    if (!a.ok() || !a->Zone().empty()) return false;
    *out = *a;
    return true;
  }

  void AddEndpointRoute(const std::string& endpointHost, const std::string& gateway) {
    if (endpointHost.empty()) return;
    conn::IPAddr ep;
    if (!EndpointAddress(endpointHost, &ep)) {
      log_.Verbosef("configureNetwork: no host route for endpoint %q: not an IP address", endpointHost);
      return;
    }
    if (ep.Is4()) {
      if (gateway.empty()) return;
      runCmd("route", {"add", ep.String() + "/32", gateway, "metric", "1"});
      return;
    }
    // An IPv6 server keeps its way out through the host's IPv6 default
    // route: its interface and next hop from `route print -6`.
    CommandResult r = runner_.Run("cmd", {"/C", "route print -6 ::/0"}, false);
    if (r.err) {
      log_.Verbosef("configureNetwork: no host route for endpoint: %v", r.err);
      return;
    }
    for (std::string_view line : Split(r.output, '\n')) {
      std::vector<std::string> f = Fields(line);
      if (f.size() < 4 || f[2] != "::/0") continue;
      Result<conn::IPAddr> parsed = conn::ParseAddr(f[3]);
      bool digits = !f[0].empty();
      for (char c : f[0]) digits = digits && c >= '0' && c <= '9';
      if (!parsed.ok() || !digits) continue;
      const conn::IPAddr& gw = *parsed;
      runNetsh({"interface", "ipv6", "add", "route", "prefix=" + ep.String() + "/128", "interface=" + f[0],
                "nexthop=" + gw.String(), "metric=1", "store=active"});
      endpointRoute6_ = f[0];
      return;
    }
  }

  CommandRunner& runner_;
  Logger log_;
  std::string adapter_;
  std::string endpointRoute6_;  // interface index of the IPv6 host route
};

}  // namespace

std::unique_ptr<HostNetwork> NewNetshHostNetwork(CommandRunner& runner, const Logger& log,
                                                 const std::string& adapterName) {
  return std::make_unique<NetshHostNetwork>(runner, log, adapterName);
}

}  // namespace bt::mainpkg
