// Host network configuration with netsh and route: every command line in
// order against a recording runner, the two values read back from the
// tools' output, the log lines, and what configuration values never reach a
// command line.
#include "main/hostnet_netsh.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/recording_runner.h"

namespace bt::mainpkg {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;

constexpr char kRoutePrint[] =
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
    "          0.0.0.0          0.0.0.0         10.0.0.1       10.0.0.20     50\r\n";

constexpr char kShowInterface[] =
    "Idx     Met         MTU          State                Name\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n"
    "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
    " 17           5        1420  connected     BrenSkalVPN\r\n";

struct Rig {
  RecordingRunner runner{CommandResult{"Ok.\r\n", {}}};  // what netsh says on success
  LogCapture log;
  std::unique_ptr<HostNetwork> net;
  Rig() {
    runner.answers["cmd /C route print 0.0.0.0"] = {kRoutePrint, {}};
    runner.answers["netsh interface ip show interface"] = {kShowInterface, {}};
    net = NewNetshHostNetwork(runner, log.logger());
  }
  std::vector<std::string> Since(size_t from) const {
    return {runner.lines.begin() + static_cast<long>(from), runner.lines.end()};
  }
};

parsedConfig Example() {
  parsedConfig c;
  c.address = "10.8.0.2/24";
  c.dns = {"1.1.1.1"};
  c.endpointHost = "198.51.100.7";
  c.allowedIPs = {"0.0.0.0/0"};
  return c;
}

TEST(HostnetNetshTest, ExampleCommandLinesInOrder) {
  Rig rig;
  const std::string gw = rig.net->getDefaultGateway();
  EXPECT_EQ(gw, "192.168.1.1");
  rig.net->configureNetwork(Example(), gw);
  EXPECT_EQ(rig.runner.lines,
            (std::vector<std::string>{
                "cmd /C route print 0.0.0.0",
                "netsh interface ip set address name=BrenSkalVPN source=static addr=10.8.0.2 mask=255.255.255.0",
                "netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1",
                "route add 198.51.100.7/32 192.168.1.1 metric 1",
                "netsh interface ip show interface",
                "route add 0.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if 17",
                "route add 128.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if 17",
            }));
  const size_t mark = rig.runner.lines.size();
  rig.net->cleanupRoutes(Example(), gw);
  EXPECT_EQ(rig.Since(mark), (std::vector<std::string>{
                                 "route delete 0.0.0.0 mask 128.0.0.0",
                                 "route delete 128.0.0.0 mask 128.0.0.0",
                                 "route delete 198.51.100.7/32",
                             }));
  // One line per command run with runNetsh/runCmd; the two queries log only
  // the gateway.
  const auto texts = rig.log.Texts();
  ASSERT_EQ(texts.size(), 1u + 5u + 3u);
  EXPECT_EQ(texts[0], "getDefaultGateway: 192.168.1.1");
  EXPECT_EQ(texts[1],
            "netsh interface ip set address name=BrenSkalVPN source=static addr=10.8.0.2 mask=255.255.255.0 -> Ok. "
            "(err=<nil>)");
  EXPECT_EQ(texts[3], "route add 198.51.100.7/32 192.168.1.1 metric 1 -> Ok. (err=<nil>)");
}

TEST(HostnetNetshTest, DnsPrefixesAndSkippedEntries) {
  Rig rig;
  parsedConfig c = Example();
  c.dns = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
  c.endpointHost = "";
  c.allowedIPs = {"10.1.2.3/16", "10.9.9.9", "nonsense/8", "192.168.7.1/32"};
  rig.net->configureNetwork(c, "192.168.1.1");
  EXPECT_EQ(rig.runner.lines,
            (std::vector<std::string>{
                "netsh interface ip set address name=BrenSkalVPN source=static addr=10.8.0.2 mask=255.255.255.0",
                "netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1",
                "netsh interface ip add dns name=BrenSkalVPN addr=8.8.8.8 index=2",
                "netsh interface ip add dns name=BrenSkalVPN addr=9.9.9.9 index=3",
                "netsh interface ip show interface",
                "route add 10.1.0.0 mask 255.255.0.0 10.8.0.2 metric 5 if 17",
                "route add 192.168.7.1 mask 255.255.255.255 10.8.0.2 metric 5 if 17",
            }));
  const size_t mark = rig.runner.lines.size();
  rig.net->cleanupRoutes(c, "192.168.1.1");
  EXPECT_EQ(rig.Since(mark), (std::vector<std::string>{"route delete 10.1.0.0 mask 255.255.0.0",
                                                       "route delete 192.168.7.1 mask 255.255.255.255"}));
}

TEST(HostnetNetshTest, NoGatewayNoHostRouteAndNoIndexLeavesItEmpty) {
  Rig rig;
  rig.runner.answers["netsh interface ip show interface"] = {"nothing here\r\n", {}};
  rig.net->configureNetwork(Example(), "");
  EXPECT_EQ(rig.runner.lines.size(), 5u);
  EXPECT_EQ(rig.runner.lines[2], "netsh interface ip show interface");
  EXPECT_EQ(rig.runner.lines[3], "route add 0.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if ");
}

TEST(HostnetNetshTest, FailuresAreOnlyLogged) {
  Rig rig;
  rig.runner.answers["cmd /C route print 0.0.0.0"] = {"", Error::New("exec: \"cmd\": file not found")};
  EXPECT_EQ(rig.net->getDefaultGateway(), "");
  EXPECT_TRUE(rig.log.Has("getDefaultGateway error: exec: \"cmd\": file not found"));
  rig.runner.answers["netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1"] = {
      "  The configured DNS server is incorrect.\r\n\r\n", Error::New("exit status 1")};
  rig.net->configureNetwork(Example(), "192.168.1.1");
  EXPECT_TRUE(
      rig.log.Has("netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1 -> The "
                  "configured DNS server is incorrect. (err=exit status 1)"));
  EXPECT_EQ(rig.runner.lines.back(), "route add 128.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if 17");

  // A gateway line without five fields or a route table without one.
  Rig other;
  other.runner.answers["cmd /C route print 0.0.0.0"] = {"0.0.0.0 0.0.0.0 On-link 1\r\nx\r\n", {}};
  EXPECT_EQ(other.net->getDefaultGateway(), "");
  other.runner.answers["cmd /C route print 0.0.0.0"] = {"  0.0.0.0  0.0.0.0  On-link  10.0.0.2  5\n", {}};
  EXPECT_EQ(other.net->getDefaultGateway(), "On-link");
}

TEST(HostnetNetshTest, UnparseableAddressSkipsEverything) {
  for (const char* address : {"10.8.0.2", "10.8.0.2/33", "banana/24", "10.8.0.2/24, nonsense", ""}) {
    SCOPED_TRACE(address);
    Rig rig;
    parsedConfig c = Example();
    c.address = address;
    rig.net->configureNetwork(c, "192.168.1.1");
    EXPECT_TRUE(rig.runner.lines.empty());
    ASSERT_EQ(rig.log.Texts().size(), 1u);
    EXPECT_EQ(rig.log.Texts()[0].rfind("configureNetwork: ParseCIDR error: invalid CIDR address: ", 0), 0u);
  }
}

TEST(HostnetNetshTest, ConfigurationValuesNeverBecomeOtherArguments) {
  Rig rig;
  parsedConfig c = Example();
  c.dns = {"1.1.1.1 & calc.exe", "1.1.1.1\" addr=6.6.6.6", "2.2.2.2"};
  c.endpointHost = "evil.example.com /32 10.0.0.1";
  c.allowedIPs = {"0.0.0.0/0 ", "10.0.0.0/8 delete"};
  rig.net->configureNetwork(c, "192.168.1.1");
  for (const auto& l : rig.runner.lines) {
    EXPECT_EQ(l.find("calc"), std::string::npos) << l;
    EXPECT_EQ(l.find("6.6.6.6"), std::string::npos) << l;
    EXPECT_EQ(l.find("evil"), std::string::npos) << l;
    EXPECT_EQ(l.find("delete"), std::string::npos) << l;
  }
  EXPECT_EQ(rig.runner.lines[1], "netsh interface ip set dns name=BrenSkalVPN source=static addr=2.2.2.2");
  EXPECT_TRUE(rig.log.Has("configureNetwork: skipping DNS server \"1.1.1.1 & calc.exe\": not an IP address"));
  EXPECT_TRUE(
      rig.log.Has("configureNetwork: no host route for endpoint \"evil.example.com /32 10.0.0.1\": not an IP address"));
  const size_t mark = rig.runner.lines.size();
  rig.net->cleanupRoutes(c, "192.168.1.1");
  EXPECT_TRUE(rig.Since(mark).empty());
}

TEST(HostnetNetshTest, DualStack) {
  Rig rig;
  rig.runner.answers["cmd /C route print -6 ::/0"] = {
      "Active Routes:\r\n If Metric Network Destination      Gateway\r\n 11    281 ::/0                     "
      "fe80::1\r\n",
      {}};
  parsedConfig c;
  c.address = "10.8.0.2/24, fd00::2/64";
  c.dns = {"2606:4700:4700::1111", "1.1.1.1", "2606:4700:4700::1001"};
  c.endpointHost = "[2001:db8::7]";
  c.allowedIPs = {"0.0.0.0/0", "::/0", "fd00:1::5/48"};
  rig.net->configureNetwork(c, "192.168.1.1");
  EXPECT_EQ(rig.runner.lines,
            (std::vector<std::string>{
                "netsh interface ip set address name=BrenSkalVPN source=static addr=10.8.0.2 mask=255.255.255.0",
                "netsh interface ipv6 add address interface=BrenSkalVPN address=fd00::2/64 store=active",
                "netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1",
                "netsh interface ipv6 set dns name=BrenSkalVPN source=static addr=2606:4700:4700::1111",
                "netsh interface ipv6 add dns name=BrenSkalVPN addr=2606:4700:4700::1001 index=2",
                "cmd /C route print -6 ::/0",
                "netsh interface ipv6 add route prefix=2001:db8::7/128 interface=11 nexthop=fe80::1 metric=1 "
                "store=active",
                "netsh interface ip show interface",
                "route add 0.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if 17",
                "route add 128.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if 17",
                "netsh interface ipv6 add route prefix=::/1 interface=BrenSkalVPN metric=5 store=active",
                "netsh interface ipv6 add route prefix=8000::/1 interface=BrenSkalVPN metric=5 store=active",
                "netsh interface ipv6 add route prefix=fd00:1::/48 interface=BrenSkalVPN metric=5 store=active",
            }));
  const size_t mark = rig.runner.lines.size();
  rig.net->cleanupRoutes(c, "192.168.1.1");
  EXPECT_EQ(rig.Since(mark), (std::vector<std::string>{
                                 "route delete 0.0.0.0 mask 128.0.0.0",
                                 "route delete 128.0.0.0 mask 128.0.0.0",
                                 "netsh interface ipv6 delete route prefix=::/1 interface=BrenSkalVPN",
                                 "netsh interface ipv6 delete route prefix=8000::/1 interface=BrenSkalVPN",
                                 "netsh interface ipv6 delete route prefix=fd00:1::/48 interface=BrenSkalVPN",
                                 "netsh interface ipv6 delete route prefix=2001:db8::7/128 interface=11",
                             }));
}

TEST(HostnetNetshTest, IPv6OnlyAdapterSkipsIPv4Routes) {
  Rig rig;
  parsedConfig c;
  c.address = "fd00::2/64";
  c.allowedIPs = {"0.0.0.0/0", "10.0.0.0/8", "::/0"};
  rig.net->configureNetwork(c, "192.168.1.1");
  EXPECT_EQ(rig.runner.lines,
            (std::vector<std::string>{
                "netsh interface ipv6 add address interface=BrenSkalVPN address=fd00::2/64 store=active",
                "netsh interface ip show interface",
                "netsh interface ipv6 add route prefix=::/1 interface=BrenSkalVPN metric=5 store=active",
                "netsh interface ipv6 add route prefix=8000::/1 interface=BrenSkalVPN metric=5 store=active",
            }));
  EXPECT_TRUE(rig.log.Has("configureNetwork: no route for 0.0.0.0/0: the adapter has no IPv4 address"));
}

}  // namespace
}  // namespace bt::mainpkg
