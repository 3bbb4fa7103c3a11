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

// Canned interface table. The index 17 that every IPv4 tunnel route ends with (`if 17`) comes from
// the Idx column of the line whose Name column is the adapter's name. The loopback line is there
// to be passed over.
constexpr char kShowInterface[] =
    "Idx     Met         MTU          State                Name\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n"
    "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
    " 17           5        1420  connected     BrenSkalVPN\r\n";

// Each test builds its own Rig, so every case starts with a fresh command log, log capture and
// HostNetwork, and no state carries over between cases.
struct Rig {
  // Any command without an entry in answers gets this result, so every add, set and delete
  // succeeds unless a test overrides that exact command line.
  RecordingRunner runner{CommandResult{"Ok.\r\n", {}}};  // what netsh says on success
  LogCapture log;
  std::unique_ptr<HostNetwork> net;
  // The answers are looked up when a command runs, so a test can still replace them after
  // construction, as NoGatewayOrNoIndexFailsTheStart does for the interface table.
  Rig() {
    runner.answers["cmd /C route print 0.0.0.0"] = {kRoutePrint, {}};
    runner.answers["netsh interface ip show interface"] = {kShowInterface, {}};
    net = NewNetshHostNetwork(runner, log.logger());
  }
  // Returns the commands recorded from index `from` onward. `from` must not exceed lines.size().
  // Tests take the size as a mark just before a call, so they see only that call's commands.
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
  // getDefaultGateway runs `route print`, which is why that command is first in the expected list
  // below.
  const std::string gw = rig.net->getDefaultGateway();
  EXPECT_EQ(gw, "192.168.1.1");
  // configureNetwork returns an Error that tests as false on success.
  EXPECT_FALSE(rig.net->configureNetwork(Example(), gw));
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
  // Newest first, each route with the gateway and interface it was added
  // with: a route of the host's own to the same network stays.
  EXPECT_EQ(rig.Since(mark), (std::vector<std::string>{
                                 "route delete 128.0.0.0 mask 128.0.0.0 10.8.0.2 if 17",
                                 "route delete 0.0.0.0 mask 128.0.0.0 10.8.0.2 if 17",
                                 "route delete 198.51.100.7 mask 255.255.255.255 192.168.1.1",
                             }));
  // One line per command run with runNetsh/runCmd; the two queries log only
  // the gateway.
  const auto texts = rig.log.Texts();
  // One gateway line, plus five configureNetwork commands (address, DNS, host route and two tunnel
  // routes, with the interface query not logged), plus three deletes.
  ASSERT_EQ(texts.size(), 1u + 5u + 3u);
  EXPECT_EQ(texts[0], "getDefaultGateway: 192.168.1.1");
  // The log format is "<command> -> <output without its trailing CRLF> (err=<nil>)".
  EXPECT_EQ(texts[1],
            "netsh interface ip set address name=BrenSkalVPN source=static addr=10.8.0.2 mask=255.255.255.0 -> Ok. "
            "(err=<nil>)");
  // Index 3 follows the gateway line, the address line and the DNS line.
  EXPECT_EQ(texts[3], "route add 198.51.100.7/32 192.168.1.1 metric 1 -> Ok. (err=<nil>)");
}

TEST(HostnetNetshTest, DnsPrefixesAndSkippedEntries) {
  Rig rig;
  parsedConfig c = Example();
  c.dns = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
  // An empty endpoint means no host route, so `route print` is never run either.
  c.endpointHost = "";
  c.allowedIPs = {"10.1.2.3/16", "10.9.9.9", "nonsense/8", "192.168.7.1/32"};
  // Skipped allowed-IP entries do not fail the start.
  EXPECT_FALSE(rig.net->configureNetwork(c, "192.168.1.1"));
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
  // Only the two routes that were actually added are deleted, newest first.
  EXPECT_EQ(rig.Since(mark), (std::vector<std::string>{"route delete 192.168.7.1 mask 255.255.255.255 10.8.0.2 if 17",
                                                       "route delete 10.1.0.0 mask 255.255.0.0 10.8.0.2 if 17"}));
}

// Without a way out for the server or an interface for the routes, the
// tunnel would cut the host off or route nothing: the start fails, with
// what was added deleted again.
TEST(HostnetNetshTest, NoGatewayOrNoIndexFailsTheStart) {
  {
    Rig rig;
    // The gateway is checked only when a host route is needed, which happens after the address and
    // DNS commands have already run.
    EXPECT_EQ(rig.net->configureNetwork(Example(), "").message(),
              "no route to the server 198.51.100.7 outside the tunnel: the host has no IPv4 default gateway");
    // No route has been added yet, so nothing is deleted, and the address and DNS settings stay as
    // they are.
    EXPECT_EQ(rig.runner.lines.size(), 2u);  // the address and the DNS server of the adapter
    // A server outside the allowed IPs needs no host route.
    Rig other;
    parsedConfig c = Example();
    c.allowedIPs = {"10.0.0.0/8"};
    EXPECT_FALSE(other.net->configureNetwork(c, ""));
    EXPECT_EQ(other.runner.lines.back(), "route add 10.0.0.0 mask 255.0.0.0 10.8.0.2 metric 5 if 17");
  }
  {
    Rig rig;
    // The table has no line with the adapter's name, so no interface index is found.
    rig.runner.answers["netsh interface ip show interface"] = {"nothing here\r\n", {}};
    EXPECT_EQ(rig.net->configureNetwork(Example(), "192.168.1.1").message(),
              "cannot add route 0.0.0.0/1: the interface index of BrenSkalVPN was not found");
    // The host route added before the index lookup is deleted again as the last command.
    EXPECT_EQ(rig.runner.lines.back(), "route delete 198.51.100.7 mask 255.255.255.255 192.168.1.1");
  }
}

// The index comes from the line whose name column is the adapter's name,
// not from the first line that contains it.
TEST(HostnetNetshTest, InterfaceIndexByExactName) {
  // Each case is an interface table paired with the index expected from it.
  struct Case {
    const char* table;
    // The first table holds two names that merely contain the adapter's name; only the exact name
    // yields 17. The second pads the name with spaces and has no header. The third has no exact
    // name. The fourth has a non-numeric Idx.
    std::string index;  // "" when none matches
  } cases[] = {
      {"Idx     Met         MTU          State                Name\r\n"
       "---  ----------  ----------  ------------  ---------------------------\r\n"
       "  9          25        1420  disconnected  BrenSkalVPN (old)\r\n"
       " 12          25        1500  connected     Ethernet BrenSkalVPN\r\n"
       " 17           5        1420  connected     BrenSkalVPN\r\n",
       "17"},
      {" 17           5        1420  connected     BrenSkalVPN   \r\n", "17"},
      {"  9          25        1420  disconnected  BrenSkalVPN 2\r\n"
       " 10          25        1420  connected     MyBrenSkalVPN\r\n",
       ""},
      {" x1           5        1420  connected     BrenSkalVPN\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Rig rig;
    rig.runner.answers["netsh interface ip show interface"] = {c.table, {}};
    parsedConfig cfg = Example();
    // With no endpoint there is no host route, so only the index lookup can fail the start.
    cfg.endpointHost = "";
    Error err = rig.net->configureNetwork(cfg, "192.168.1.1");
    if (c.index.empty()) {
      EXPECT_TRUE(err);
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(rig.runner.lines.back(), "route add 128.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if " + c.index);
    }
  }
}

TEST(HostnetNetshTest, FailureUndoesWhatWasAdded) {
  Rig rig;
  // The runner reports an error for `route print` itself.
  rig.runner.answers["cmd /C route print 0.0.0.0"] = {"", Error::New("exec: \"cmd\": file not found")};
  // A failed query yields an empty gateway and an error log line rather than a failure.
  EXPECT_EQ(rig.net->getDefaultGateway(), "");
  EXPECT_TRUE(rig.log.Has("getDefaultGateway error: exec: \"cmd\": file not found"));

  // A tool's failure ends the configuration with its words.
  rig.runner.answers["netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1"] = {
      "  The configured DNS server is incorrect.\r\n\r\n", Error::New("exit status 1")};
  // The message has the form "<what>: netsh: <error>: <output>", where the output loses its
  // leading spaces and trailing CRLFs.
  EXPECT_EQ(rig.net->configureNetwork(Example(), "192.168.1.1").message(),
            "cannot set DNS server 1.1.1.1: netsh: exit status 1: The configured DNS server is incorrect.");
  // Nothing runs after the failing DNS command, and the address set before it is not reverted.
  EXPECT_EQ(rig.runner.lines.back(), "netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1");
  EXPECT_TRUE(
      rig.log.Has("netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1 -> The "
                  "configured DNS server is incorrect. (err=exit status 1)"));

  // A route that fails: the ones added before go, newest first; the one
  // that failed (someone else's) stays.
  Rig other;
  parsedConfig c = Example();
  c.allowedIPs = {"0.0.0.0/0", "10.0.0.0/8"};
  other.runner.answers["route add 10.0.0.0 mask 255.0.0.0 10.8.0.2 metric 5 if 17"] = {
      "The route addition failed: The object already exists.\r\n", Error::New("exit status 1")};
  // For route.exe commands the tool label in the message is "route".
  EXPECT_EQ(other.net->configureNetwork(c, "192.168.1.1").message(),
            "cannot add route 10.0.0.0/8: route: exit status 1: The route addition failed: The object already exists.");
  const auto& l = other.runner.lines;
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(l.end() - 3, l.end()),
            (std::vector<std::string>{"route delete 128.0.0.0 mask 128.0.0.0 10.8.0.2 if 17",
                                      "route delete 0.0.0.0 mask 128.0.0.0 10.8.0.2 if 17",
                                      "route delete 198.51.100.7 mask 255.255.255.255 192.168.1.1"}));
  // The rollback already removed what was added, so a later cleanupRoutes deletes nothing a second
  // time.
  const size_t mark = l.size();
  other.net->cleanupRoutes(c, "192.168.1.1");
  EXPECT_EQ(l.size(), mark);

  // A gateway line without five fields or a route table without one.
  Rig third;
  // The first line has only four fields and the second one, so neither yields a gateway.
  third.runner.answers["cmd /C route print 0.0.0.0"] = {"0.0.0.0 0.0.0.0 On-link 1\r\nx\r\n", {}};
  EXPECT_EQ(third.net->getDefaultGateway(), "");
  // With five fields and a plain LF ending, the third field is returned unchecked, even though it
  // is not an address.
  third.runner.answers["cmd /C route print 0.0.0.0"] = {"  0.0.0.0  0.0.0.0  On-link  10.0.0.2  5\n", {}};
  EXPECT_EQ(third.net->getDefaultGateway(), "On-link");
  // configureNetwork is where the gateway is checked as an address, and only because the server
  // needs a host route.
  EXPECT_EQ(third.net->configureNetwork(Example(), "On-link").message(),
            "no route to the server 198.51.100.7 outside the tunnel: the default gateway \"On-link\" is not an "
            "address");
}

TEST(HostnetNetshTest, UnparseableAddressSkipsEverything) {
  // These fail in turn for: no prefix; prefix 33, over the IPv4 maximum of 32; a non-address; a
  // list with one bad entry, which fails the whole list; and an empty string.
  for (const char* address : {"10.8.0.2", "10.8.0.2/33", "banana/24", "10.8.0.2/24, nonsense", ""}) {
    SCOPED_TRACE(address);
    Rig rig;
    parsedConfig c = Example();
    c.address = address;
    Error err = rig.net->configureNetwork(c, "192.168.1.1");
    // The address is validated before any command runs, so nothing is left to undo.
    EXPECT_TRUE(rig.runner.lines.empty());
    // rfind with position 0 acts as a prefix check. The parser's text after "invalid CIDR address:
    // " is not pinned.
    EXPECT_EQ(err.message().rfind("invalid Address \"" + std::string(address) + "\": invalid CIDR address: ", 0), 0u)
        << err.message();
  }
}

TEST(HostnetNetshTest, ConfigurationValuesNeverBecomeOtherArguments) {
  Rig rig;
  parsedConfig c = Example();
  c.dns = {"1.1.1.1 & calc.exe", "1.1.1.1\" addr=6.6.6.6", "2.2.2.2"};
  c.endpointHost = "evil.example.com /32 10.0.0.1";
  c.allowedIPs = {"0.0.0.0/0 ", "10.0.0.0/8 delete"};
  EXPECT_FALSE(rig.net->configureNetwork(c, "192.168.1.1"));
  for (const auto& l : rig.runner.lines) {
    EXPECT_EQ(l.find("calc"), std::string::npos) << l;
    EXPECT_EQ(l.find("6.6.6.6"), std::string::npos) << l;
    EXPECT_EQ(l.find("evil"), std::string::npos) << l;
    EXPECT_EQ(l.find("delete"), std::string::npos) << l;
  }
  // Index 0 is the address command, so index 1 is the first DNS command.
  EXPECT_EQ(rig.runner.lines[1], "netsh interface ip set dns name=BrenSkalVPN source=static addr=2.2.2.2");
  EXPECT_TRUE(rig.log.Has("configureNetwork: skipping DNS server \"1.1.1.1 & calc.exe\": not an IP address"));
  EXPECT_TRUE(
      rig.log.Has("configureNetwork: no host route for endpoint \"evil.example.com /32 10.0.0.1\": not an IP address"));
  const size_t mark = rig.runner.lines.size();
  rig.net->cleanupRoutes(c, "192.168.1.1");
  // Cleanup runs nothing, which shows that both padded allowed-IP entries were rejected and no
  // route was ever added.
  EXPECT_TRUE(rig.Since(mark).empty());
}

TEST(HostnetNetshTest, DualStack) {
  Rig rig;
  // Canned IPv6 default route: the If column gives 11 and the Gateway column gives fe80::1, both
  // used for an IPv6 server's host route.
  rig.runner.answers["cmd /C route print -6 ::/0"] = {
      "Active Routes:\r\n If Metric Network Destination      Gateway\r\n 11    281 ::/0                     "
      "fe80::1\r\n",
      {}};
  parsedConfig c;
  // A comma-separated list. The IPv4 entry is set with a mask; the IPv6 entry is added with its
  // prefix length.
  c.address = "10.8.0.2/24, fd00::2/64";
  // DNS servers are grouped by family, each family with its own `set` and its own index count. The
  // second IPv6 server gets index=2 even though it is third in the list.
  c.dns = {"2606:4700:4700::1111", "1.1.1.1", "2606:4700:4700::1001"};
  // A bracketed endpoint is accepted as an IPv6 literal. Its /128 host route is added after
  // querying the IPv6 default route, not through the IPv4 gateway.
  c.endpointHost = "[2001:db8::7]";
  c.allowedIPs = {"0.0.0.0/0", "::/0", "fd00:1::5/48"};
  // IPv4 routes come first, using the looked-up index. The IPv6 routes name the adapter instead.
  // ::/0 is split into ::/1 and 8000::/1, and fd00:1::5/48 is masked to fd00:1::/48.
  EXPECT_FALSE(rig.net->configureNetwork(c, "192.168.1.1"));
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
  // The deletes are in the reverse order of the adds. The IPv6 host route is deleted with the same
  // interface and next hop it was added with.
  EXPECT_EQ(rig.Since(mark), (std::vector<std::string>{
                                 "netsh interface ipv6 delete route prefix=fd00:1::/48 interface=BrenSkalVPN",
                                 "netsh interface ipv6 delete route prefix=8000::/1 interface=BrenSkalVPN",
                                 "netsh interface ipv6 delete route prefix=::/1 interface=BrenSkalVPN",
                                 "route delete 128.0.0.0 mask 128.0.0.0 10.8.0.2 if 17",
                                 "route delete 0.0.0.0 mask 128.0.0.0 10.8.0.2 if 17",
                                 "netsh interface ipv6 delete route prefix=2001:db8::7/128 interface=11 "
                                 "nexthop=fe80::1",
                             }));
}

// The server's host route follows the address its name gives now, new
// route first, each with the gateway it is added through.
TEST(HostnetNetshTest, ServerHostRouteMoves) {
  Rig rig;
  rig.runner.answers["cmd /C route print -6 ::/0"] = {
      "Active Routes:\r\n If Metric Network Destination      Gateway\r\n 11    281 ::/0                     "
      "fe80::1\r\n",
      {}};
  // The gateway comes from the canned route table: 192.168.1.1.
  const std::string gw = rig.net->getDefaultGateway();
  parsedConfig c = Example();
  ASSERT_FALSE(rig.net->configureNetwork(c, gw));
  struct Step {
    const char* to;
    std::vector<std::string> ran;
  } steps[] = {
      {"198.51.100.9",
       {"route add 198.51.100.9/32 192.168.1.1 metric 1", "route delete 198.51.100.7 mask 255.255.255.255 192.168.1.1"}},
      {"198.51.100.9", {}},
      {"2001:db8::9",
       {"cmd /C route print -6 ::/0",
        "netsh interface ipv6 add route prefix=2001:db8::9/128 interface=11 nexthop=fe80::1 metric=1 store=active",
        "route delete 198.51.100.9 mask 255.255.255.255 192.168.1.1"}},
  };
  // The steps run in order against one network. A move to the current address runs nothing. Moving
  // from IPv4 to IPv6 queries the IPv6 default route at that moment, then deletes the old IPv4
  // route.
  for (const Step& st : steps) {
    SCOPED_TRACE(st.to);
    const size_t mark = rig.runner.lines.size();
    Result<conn::IPAddr> to = conn::ParseAddr(st.to);
    ASSERT_TRUE(to.ok());
    // MoveEndpointRoute, like configureNetwork, returns an Error that tests as false on success.
    EXPECT_FALSE(rig.net->MoveEndpointRoute(c, *to, gw));
    EXPECT_EQ(rig.Since(mark), st.ran);
  }
  // A gateway that is not an address: the route cannot move, and with the
  // server inside the tunnel's prefixes that is a failure.
  const size_t mark = rig.runner.lines.size();
  Result<conn::IPAddr> v4 = conn::ParseAddr("198.51.100.11");
  ASSERT_TRUE(v4.ok());
  // The error is raised before any command runs, so the route to 2001:db8::9 stays in place, as
  // the cleanup below shows.
  EXPECT_EQ(rig.net->MoveEndpointRoute(c, *v4, "On-link").message(),
            "no route to the server 198.51.100.11 outside the tunnel: the default gateway \"On-link\" is not an "
            "address");
  EXPECT_TRUE(rig.Since(mark).empty());

  const size_t before = rig.runner.lines.size();
  rig.net->cleanupRoutes(c, gw);
  // The moved host route is now the newest, so it is deleted first, ahead of the tunnel halves. In
  // ExampleCommandLinesInOrder the host route is deleted last.
  EXPECT_EQ(rig.Since(before), (std::vector<std::string>{
                                   "netsh interface ipv6 delete route prefix=2001:db8::9/128 interface=11 "
                                   "nexthop=fe80::1",
                                   "route delete 128.0.0.0 mask 128.0.0.0 10.8.0.2 if 17",
                                   "route delete 0.0.0.0 mask 128.0.0.0 10.8.0.2 if 17",
                               }));
}

TEST(HostnetNetshTest, IPv6OnlyAdapterSkipsIPv4Routes) {
  Rig rig;
  parsedConfig c;
  // This config has no DNS servers and no endpoint, so neither DNS nor host-route commands appear.
  c.address = "fd00::2/64";
  // IPv4 prefixes are skipped with a log line rather than an error. The interface table is still
  // read.
  c.allowedIPs = {"0.0.0.0/0", "10.0.0.0/8", "::/0"};
  EXPECT_FALSE(rig.net->configureNetwork(c, "192.168.1.1"));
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

namespace bt::mainpkg {
namespace {

// MTU sets the adapter's MTU for each family the tunnel has, for this run
// only; Table = off leaves every route out, the server's too; a tool that
// refuses the MTU ends the start.
TEST(HostnetNetshTest, MTUAndTableOff) {
  // Each case gives the address list, the MTU (0 for none), the route table mode and the exact
  // command lines expected.
  struct Case {
    const char* name;
    std::string address;
    int mtu;
    RouteTable::Kind table;
    std::vector<std::string> lines;
  };
  const std::string setAddress =
      "netsh interface ip set address name=BrenSkalVPN source=static addr=10.8.0.2 mask=255.255.255.0";
  const std::string setDns = "netsh interface ip set dns name=BrenSkalVPN source=static addr=1.1.1.1";
  // The MTU is set after the addresses and before DNS, one command per family present. With kOff
  // there is no host route, no interface query and no tunnel route.
  const Case cases[] = {
      {"IPv4",
       "10.8.0.2/24",
       1280,
       RouteTable::Kind::kOff,
       {setAddress, "netsh interface ipv4 set subinterface BrenSkalVPN mtu=1280 store=active", setDns}},
      {"both families",
       "10.8.0.2/24, fd00::2/64",
       1400,
       RouteTable::Kind::kOff,
       {setAddress, "netsh interface ipv6 add address interface=BrenSkalVPN address=fd00::2/64 store=active",
        "netsh interface ipv4 set subinterface BrenSkalVPN mtu=1400 store=active",
        "netsh interface ipv6 set subinterface BrenSkalVPN mtu=1400 store=active", setDns}},
      {"no MTU, routes as usual",
       "10.8.0.2/24",
       0,
       RouteTable::Kind::kAuto,
       {setAddress, setDns, "route add 198.51.100.7/32 192.168.1.1 metric 1", "netsh interface ip show interface",
        "route add 0.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if 17",
        "route add 128.0.0.0 mask 128.0.0.0 10.8.0.2 metric 5 if 17"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    parsedConfig cfg = Example();
    cfg.address = c.address;
    cfg.mtu = c.mtu;
    cfg.table.kind = c.table;
    // kOff drops routes without failing the start.
    EXPECT_FALSE(rig.net->configureNetwork(cfg, "192.168.1.1"));
    EXPECT_EQ(rig.runner.lines, c.lines);
  }

  // The MTU command for IPv4 at 1280 fails in this rig.
  Rig refused;
  refused.runner.answers["netsh interface ipv4 set subinterface BrenSkalVPN mtu=1280 store=active"] = {
      "The parameter is incorrect.\r\n", Error::New("exit status 1")};
  parsedConfig cfg = Example();
  cfg.mtu = 1280;
  EXPECT_EQ(refused.net->configureNetwork(cfg, "192.168.1.1").message(),
            "cannot set the MTU of BrenSkalVPN to 1280: netsh: exit status 1: The parameter is incorrect.");
  // Only the address and the refused MTU command ran; DNS never did.
  EXPECT_EQ(refused.runner.lines.size(), 2u);
}

}  // namespace
}  // namespace bt::mainpkg
