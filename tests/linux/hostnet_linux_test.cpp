// Host network configuration on Linux: the exact command lines against a
// recording runner (what is validated, what is skipped, what is undone), and
// the real `ip` in a network namespace of the test's own.
#include "main/hostnet_linux.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/recording_runner.h"
#include "linux/netns_util.h"
#include "tun/tun_linux.h"

namespace bt::mainpkg {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using testutil::ThreadNetns;

constexpr char kRoute4[] = "ip -4 route show default";
constexpr char kRoute6[] = "ip -6 route show default";

struct Rig {
  RecordingRunner runner;
  LogCapture log;
  bool resolved = true;
  std::unique_ptr<HostNetwork> net;

  Rig() {
    runner.answers[kRoute4] = {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100 \n", {}};
    runner.answers[kRoute6] = {"default via fe80::1 dev eth0 proto ra metric 1024 expires 1798sec pref medium\n", {}};
    LinuxHostNetworkOptions o;
    o.resolvedRunning = [this] { return resolved; };
    net = NewLinuxHostNetwork(runner, log.logger(), o);
  }
  // The commands run after `from`.
  std::vector<std::string> Since(size_t from) {
    return std::vector<std::string>(runner.lines.begin() + static_cast<long>(from), runner.lines.end());
  }
};

parsedConfig Config() {
  parsedConfig c;
  c.address = "10.8.0.2/24";
  c.dns = {"1.1.1.1", "2606:4700:4700::1111"};
  c.endpointHost = "198.51.100.7";
  c.allowedIPs = {"0.0.0.0/0", "::/0", "10.1.2.3/16", "10.9.9.9", "nonsense/8"};
  return c;
}

TEST(HostnetLinuxTest, ConfigureAndCleanupCommandLines) {
  Rig s;
  EXPECT_EQ(s.net->getDefaultGateway(), "192.168.1.1");
  EXPECT_TRUE(s.log.Has("getDefaultGateway: 192.168.1.1"));
  parsedConfig cfg = Config();
  size_t mark = s.runner.lines.size();
  s.net->configureNetwork(cfg, "192.168.1.1");
  EXPECT_EQ(s.Since(mark), (std::vector<std::string>{
                               "ip -4 address add 10.8.0.2/24 dev BrenSkalVPN",
                               "ip link set dev BrenSkalVPN up",
                               "resolvectl dns BrenSkalVPN 1.1.1.1 2606:4700:4700::1111",
                               "resolvectl domain BrenSkalVPN ~.",
                               "ip -4 route add 198.51.100.7/32 via 192.168.1.1 dev eth0",
                               "ip -4 route add 0.0.0.0/1 dev BrenSkalVPN",
                               "ip -4 route add 128.0.0.0/1 dev BrenSkalVPN",
                               "ip -6 route add ::/1 dev BrenSkalVPN",
                               "ip -6 route add 8000::/1 dev BrenSkalVPN",
                               "ip -4 route add 10.1.0.0/16 dev BrenSkalVPN",
                           }));
  EXPECT_TRUE(s.log.Has("ip -4 route add 0.0.0.0/1 dev BrenSkalVPN ->  (err=<nil>)"));

  mark = s.runner.lines.size();
  s.net->cleanupRoutes(cfg, "192.168.1.1");
  EXPECT_EQ(s.Since(mark), (std::vector<std::string>{
                               "ip -4 route del 0.0.0.0/1 dev BrenSkalVPN",
                               "ip -4 route del 128.0.0.0/1 dev BrenSkalVPN",
                               "ip -6 route del ::/1 dev BrenSkalVPN",
                               "ip -6 route del 8000::/1 dev BrenSkalVPN",
                               "ip -4 route del 10.1.0.0/16 dev BrenSkalVPN",
                               "ip -4 route del 198.51.100.7/32 via 192.168.1.1 dev eth0",
                           }));
  // A second clean-up has nothing left to remove.
  mark = s.runner.lines.size();
  s.net->cleanupRoutes(cfg, "192.168.1.1");
  EXPECT_TRUE(s.Since(mark).empty());
}

TEST(HostnetLinuxTest, RoutesThatFailedToAddAreNotRemoved) {
  Rig s;
  s.net->getDefaultGateway();
  // Someone else's routes: adding ours fails, and theirs must survive the stop.
  s.runner.answers["ip -4 route add 198.51.100.7/32 via 192.168.1.1 dev eth0"] = {"RTNETLINK answers: File exists\n",
                                                                                  Error::New("exit status 2")};
  s.runner.answers["ip -4 route add 10.1.0.0/16 dev BrenSkalVPN"] = {"RTNETLINK answers: File exists\n",
                                                                     Error::New("exit status 2")};
  parsedConfig cfg;
  cfg.address = "10.8.0.2/24";
  cfg.endpointHost = "198.51.100.7";
  cfg.allowedIPs = {"10.1.0.0/16", "10.2.0.0/16"};
  s.net->configureNetwork(cfg, "192.168.1.1");
  EXPECT_TRUE(
      s.log.Has("ip -4 route add 10.1.0.0/16 dev BrenSkalVPN -> RTNETLINK answers: File exists (err=exit status 2)"));
  size_t mark = s.runner.lines.size();
  s.net->cleanupRoutes(cfg, "192.168.1.1");
  EXPECT_EQ(s.Since(mark), std::vector<std::string>{"ip -4 route del 10.2.0.0/16 dev BrenSkalVPN"});
}

TEST(HostnetLinuxTest, ValuesFromTheFileAreValidated) {
  struct Case {
    const char* what;
    parsedConfig cfg;
    std::string gateway;
    std::vector<std::string> commands;  // after getDefaultGateway
    std::string logLine;                // a line that must be logged ("" for none)
  };
  auto cfg = [](std::string addr, std::vector<std::string> dns, std::string ep, std::vector<std::string> allowed) {
    parsedConfig c;
    c.address = std::move(addr);
    c.dns = std::move(dns);
    c.endpointHost = std::move(ep);
    c.allowedIPs = std::move(allowed);
    return c;
  };
  const std::vector<std::string> up = {"ip -4 address add 10.8.0.2/24 dev BrenSkalVPN",
                                       "ip link set dev BrenSkalVPN up"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> v = up;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  std::vector<Case> cases = {
      {"address without length",
       cfg("10.8.0.2", {}, "", {}),
       "192.168.1.1",
       {},
       "configureNetwork: ParseCIDR error: invalid CIDR address: 10.8.0.2"},
      {"two addresses",
       cfg("10.8.0.2/24, fd00::2/64", {}, "", {}),
       "192.168.1.1",
       {},
       "configureNetwork: ParseCIDR error: invalid CIDR address: 10.8.0.2/24, fd00::2/64"},
      {"option as address",
       cfg("-f/24", {}, "", {}),
       "192.168.1.1",
       {},
       "configureNetwork: ParseCIDR error: invalid CIDR address: -f/24"},
      {"IPv6 address",
       cfg("fd00::2/64", {}, "", {}),
       "",
       {"ip -6 address add fd00::2/64 dev BrenSkalVPN", "ip link set dev BrenSkalVPN up"},
       ""},
      {"option as DNS server", cfg("10.8.0.2/24", {"--interface=eth0", "9.9.9.9"}, "", {}), "",
       with({"resolvectl dns BrenSkalVPN 9.9.9.9", "resolvectl domain BrenSkalVPN ~."}),
       "configureNetwork: skipping DNS server \"--interface=eth0\": ParseAddr(\"--interface=eth0\"): unable to parse "
       "IP"},
      {"host name endpoint", cfg("10.8.0.2/24", {}, "vpn.example.com", {}), "192.168.1.1", up,
       "configureNetwork: no host route for endpoint \"vpn.example.com\": not an IP address"},
      {"no gateway", cfg("10.8.0.2/24", {}, "198.51.100.7", {}), "", up, ""},
      {"IPv6 endpoint", cfg("10.8.0.2/24", {}, "[2001:db8::7]", {}), "192.168.1.1",
       with({"ip -6 route add 2001:db8::7/128 via fe80::1 dev eth0"}), ""},
      {"prefixes", cfg("10.8.0.2/24", {}, "", {"-1.0.0.0/8", "10.0.0.0/33", "10.0.0.0/08", "fd00::1/48", "1.2.3.4/0"}),
       "",
       with({"ip -6 route add fd00::/48 dev BrenSkalVPN", "ip -4 route add 0.0.0.0/1 dev BrenSkalVPN",
             "ip -4 route add 128.0.0.0/1 dev BrenSkalVPN"}),
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig s;
    s.net->getDefaultGateway();
    size_t mark = s.runner.lines.size();
    s.net->configureNetwork(c.cfg, c.gateway);
    EXPECT_EQ(s.Since(mark), c.commands);
    if (!c.logLine.empty()) EXPECT_TRUE(s.log.Has(c.logLine)) << ::testing::PrintToString(s.log.Texts());
  }
}

TEST(HostnetLinuxTest, DNSWithoutResolved) {
  Rig s;
  s.resolved = false;
  parsedConfig cfg;
  cfg.address = "10.8.0.2/24";
  cfg.dns = {"1.1.1.1"};
  s.net->configureNetwork(cfg, "");
  EXPECT_EQ(s.runner.lines, (std::vector<std::string>{"ip -4 address add 10.8.0.2/24 dev BrenSkalVPN",
                                                      "ip link set dev BrenSkalVPN up"}));
  EXPECT_EQ(s.log.Count("configureNetwork: DNS not configured: systemd-resolved is not running"), 1);
}

TEST(HostnetLinuxTest, DefaultGatewayFromToolOutput) {
  struct Case {
    std::string output;
    Error err;
    std::string want;
  } cases[] = {
      {"default via 10.0.0.1 dev wlan0 proto dhcp metric 600\n", {}, "10.0.0.1"},
      {"default dev ppp0 scope link\ndefault via 10.0.0.9 dev eth1\n", {}, "10.0.0.9"},
      {"default via -evil dev eth0\n", {}, ""},
      {"", {}, ""},
      {"", Error::New("exec: \"ip\": no such file or directory"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.output);
    Rig s;
    s.runner.answers[kRoute4] = {c.output, c.err};
    EXPECT_EQ(s.net->getDefaultGateway(), c.want);
    if (c.err) EXPECT_TRUE(s.log.Has("getDefaultGateway error: " + c.err.message()));
  }
  // A device name that could pass for an option is not used.
  Rig s;
  s.runner.answers[kRoute4] = {"default via 10.0.0.1 dev -x\n", {}};
  EXPECT_EQ(s.net->getDefaultGateway(), "10.0.0.1");
  parsedConfig cfg;
  cfg.address = "10.8.0.2/24";
  cfg.endpointHost = "198.51.100.7";
  s.net->configureNetwork(cfg, "10.0.0.1");
  EXPECT_EQ(s.runner.lines.back(), "ip -4 route add 198.51.100.7/32 via 10.0.0.1");
}

TEST(HostnetLinuxTest, RunnerReportsOutcome) {
  CommandRunner& r = SystemCommandRunner();
  CommandResult ok = r.Run("sh", {"-c", "echo out; echo err >&2"}, true);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "out\nerr\n");
  EXPECT_EQ(r.Run("sh", {"-c", "echo out; echo err >&2"}, false).output, "out\n");
  EXPECT_EQ(r.Run("sh", {"-c", "exit 3"}, true).err.message(), "exit status 3");
  EXPECT_EQ(r.Run("sh", {"-c", "kill -TERM $$"}, true).err.message(), "signal: 15");
  // Arguments are passed as they are: no shell sees them.
  EXPECT_EQ(r.Run("echo", {"$(id)", ";", "*"}, true).output, "$(id) ; *\n");
  EXPECT_TRUE(r.Run("bt-no-such-program", {}, true).err);
}

// The real tools: an uplink with a default gateway, the tunnel interface,
// then configure and clean up.
TEST(HostnetLinuxTest, ConfigureAndCleanupInNamespace) {
  BT_ENTER_NETNS(ns);
  for (auto args :
       std::vector<std::vector<std::string>>{{"link", "add", "bt-up", "type", "veth", "peer", "name", "bt-peer"},
                                             {"link", "set", "bt-peer", "up"},
                                             {"link", "set", "bt-up", "up"},
                                             {"address", "add", "192.0.2.2/24", "dev", "bt-up"},
                                             {"route", "add", "default", "via", "192.0.2.1"},
                                             // Someone else's route to the server: it must survive the stop.
                                             {"route", "add", "198.51.100.7/32", "via", "192.0.2.1"}}) {
    auto r = ThreadNetns::Ip(args);
    ASSERT_FALSE(r.err) << r.output;
  }
  auto created = tun::CreateTUN("BrenSkalVPN", 0);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto tun = std::move(*created);

  LogCapture log;
  LinuxHostNetworkOptions o;
  o.resolvedRunning = [] { return false; };
  auto net = NewLinuxHostNetwork(SystemCommandRunner(), log.logger(), o);
  const std::string gw = net->getDefaultGateway();
  EXPECT_EQ(gw, "192.0.2.1");

  parsedConfig cfg;
  cfg.address = "10.8.0.2/24";
  cfg.dns = {"1.1.1.1"};
  cfg.endpointHost = "198.51.100.7";
  cfg.allowedIPs = {"0.0.0.0/0", "::/0", "10.1.2.3/16"};
  net->configureNetwork(cfg, gw);

  auto routes = [] {
    return ThreadNetns::Ip({"-4", "route", "show"}).output + ThreadNetns::Ip({"-6", "route", "show"}).output;
  };
  const std::vector<std::string> added = {"0.0.0.0/1 dev BrenSkalVPN",   "128.0.0.0/1 dev BrenSkalVPN",
                                          "10.1.0.0/16 dev BrenSkalVPN", "198.51.100.7 via 192.0.2.1 dev bt-up",
                                          "::/1 dev BrenSkalVPN",        "8000::/1 dev BrenSkalVPN"};
  std::string table = routes();
  for (const auto& r : added) EXPECT_NE(table.find(r), std::string::npos) << r << " in\n" << table;
  EXPECT_NE(ThreadNetns::Ip({"address", "show", "dev", "BrenSkalVPN"}).output.find("inet 10.8.0.2/24"),
            std::string::npos);
  EXPECT_TRUE(log.Has("configureNetwork: DNS not configured: systemd-resolved is not running"));

  // The server's address now leaves through the uplink, everything else
  // through the tunnel.
  EXPECT_NE(ThreadNetns::Ip({"route", "get", "198.51.100.7"}).output.find("dev bt-up"), std::string::npos);
  EXPECT_NE(ThreadNetns::Ip({"route", "get", "8.8.8.8"}).output.find("dev BrenSkalVPN"), std::string::npos);

  net->cleanupRoutes(cfg, gw);
  table = routes();
  for (const auto& r : added) {
    if (r.rfind("198.51.100.7", 0) == 0) continue;
    EXPECT_EQ(table.find(r), std::string::npos) << r << " in\n" << table;
  }
  EXPECT_NE(table.find("198.51.100.7 via 192.0.2.1 dev bt-up"), std::string::npos);
  EXPECT_NE(table.find("default via 192.0.2.1 dev bt-up"), std::string::npos);
  (void)tun->Close();
}

}  // namespace
}  // namespace bt::mainpkg
