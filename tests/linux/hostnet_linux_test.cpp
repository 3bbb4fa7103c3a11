// Host network configuration on Linux: the exact command lines against a
// recording runner (what is validated, what is skipped, what is undone), and
// the real `ip` in a network namespace of the test's own.
#include "main/hostnet_linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "fixtures/log_capture.h"
#include "fixtures/recording_runner.h"
#include "linux/netns_util.h"
#include "main/host_journal.h"
#include "main/tunnel_control_linux.h"
#include "tun/tun_linux.h"

namespace bt::mainpkg {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using testutil::ThreadNetns;

// The exact command line the host network runs to find the IPv4 default route. The recording
// runner matches canned answers on the full text, so the command built in the code and this string
// must agree character for character, or the canned route is never seen.
constexpr char kRoute4[] = "ip -4 route show default";
constexpr char kRoute6[] = "ip -6 route show default";
// A failure as `ip` reports a route or address that already exists: output text plus an exit
// error. Errors built from it read "ip: exit status 2: RTNETLINK answers: File exists", without
// the trailing newline of the output.
const CommandResult kFileExists{"RTNETLINK answers: File exists\n", Error::New("exit status 2")};

// A Linux host network driven by a recording runner and a log capture, with one IPv4 and one IPv6
// default route prepared. The `resolved` and `resolvconf` flags are read through lambdas at each
// call, so a case may change them after construction and before configureNetwork.
struct Rig {
  RecordingRunner runner;
  LogCapture log;
  bool resolved = true;
  bool resolvconf = false;
  std::unique_ptr<HostNetwork> net;

  // The caller's options are kept, except that ipv6Enabled is filled in only when empty. The two
  // resolver probes are always replaced by this rig's fields, so a caller sets them through
  // `resolved` and `resolvconf`, not through the options.
  explicit Rig(LinuxHostNetworkOptions o = {}) {
    // An empty std::function tests false, so a caller that chose an ipv6Enabled answer keeps it;
    // otherwise IPv6 counts as enabled.
    if (!o.ipv6Enabled) o.ipv6Enabled = [] { return true; };
    runner.answers[kRoute4] = {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100 \n", {}};
    runner.answers[kRoute6] = {"default via fe80::1 dev eth0 proto ra metric 1024 expires 1798sec pref medium\n", {}};
    // The lambdas capture `this`, so a Rig must stay at one address for as long as `net` lives.
    // `net` is the last member, so it is destroyed before the fields it reads.
    o.resolvedRunning = [this] { return resolved; };
    o.resolvconfAvailable = [this] { return resolvconf; };
    // `runner` and `log` are declared before `net`, so they are built before it and destroyed
    // after it.
    net = NewLinuxHostNetwork(runner, log.logger(), o);
  }
  // The commands run after `from`.
  std::vector<std::string> Since(size_t from) {
    // Copies the recorded command lines from index `from` to the end. `from` is a size taken from
    // runner.lines earlier, so it is never past the end. Example: with 2 lines recorded, a mark of
    // 2 and 11 new commands give those 11.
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

// The full command lines of a start, a restore after the adapter was cycled, and a stop, in the
// order they must run.
TEST(HostnetLinuxTest, ConfigureAndCleanupCommandLines) {
  Rig s;
  EXPECT_EQ(s.net->getDefaultGateway(), "192.168.1.1");
  EXPECT_TRUE(s.log.Has("getDefaultGateway: 192.168.1.1"));
  parsedConfig cfg = Config();
  // An IPv6 address is added so that both families' address steps appear. The entries are
  // separated by a comma and a space.
  cfg.address = "10.8.0.2/24, fd00::2/64";
  size_t mark = s.runner.lines.size();
  // An Error tests false on success, so EXPECT_FALSE asserts that the start went through.
  EXPECT_FALSE(s.net->configureNetwork(cfg, "192.168.1.1"));
  // DNS goes through resolvectl because `resolved` is true by default. The server's host route
  // uses the uplink device read by getDefaultGateway. Each default route is split into two halves,
  // and the other prefixes follow. The stop further down expects exactly the reverse of the route
  // lines.
  EXPECT_EQ(s.Since(mark), (std::vector<std::string>{
                               "ip -4 address add 10.8.0.2/24 dev BrenSkalVPN",
                               "ip -6 address add fd00::2/64 dev BrenSkalVPN",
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
  // Each command is logged as the line, "->", its output and its error. Empty output leaves two
  // spaces, and no error is written as <nil>.
  EXPECT_TRUE(s.log.Has("ip -4 route add 0.0.0.0/1 dev BrenSkalVPN ->  (err=<nil>)"));

  // After the adapter went down and up: its addresses (which may still be
  // there) and its routes (which a restore does not journal again); a route
  // that is there already is no failure.
  mark = s.runner.lines.size();
  // The first route is reported as already there. The restore below must still succeed and go on
  // with the other routes.
  s.runner.answers["ip -4 route add 0.0.0.0/1 dev BrenSkalVPN"] = kFileExists;
  // Addresses are put back with "replace", so one that survived the cycle does not fail. The
  // server's host route lives on eth0, not on the adapter, so it is not repeated.
  EXPECT_FALSE(s.net->RestoreAdapterRoutes());
  EXPECT_EQ(s.Since(mark), (std::vector<std::string>{
                               "ip -4 address replace 10.8.0.2/24 dev BrenSkalVPN",
                               "ip -6 address replace fd00::2/64 dev BrenSkalVPN",
                               "ip -4 route add 0.0.0.0/1 dev BrenSkalVPN",
                               "ip -4 route add 128.0.0.0/1 dev BrenSkalVPN",
                               "ip -6 route add ::/1 dev BrenSkalVPN",
                               "ip -6 route add 8000::/1 dev BrenSkalVPN",
                               "ip -4 route add 10.1.0.0/16 dev BrenSkalVPN",
                           }));
  // Any other failure is not passed over. The restore returns an error that names the route and
  // carries the tool's own words.
  s.runner.answers["ip -6 route add ::/1 dev BrenSkalVPN"] = {"RTNETLINK answers: Network is down\n",
                                                              Error::New("exit status 2")};
  EXPECT_EQ(s.net->RestoreAdapterRoutes().message(),
            "cannot put back route ::/1 dev BrenSkalVPN: ip: exit status 2: RTNETLINK answers: Network is down");
  // Without this erase, the failing answer would stay in place for the commands recorded below.
  s.runner.answers.erase("ip -6 route add ::/1 dev BrenSkalVPN");

  // Newest first; the adapter's own settings go with the adapter.
  mark = s.runner.lines.size();
  // Only the routes are removed, in the reverse order of their adding, from the last prefix to the
  // server's host route. The failed restore above left nothing extra to remove.
  s.net->cleanupRoutes(cfg, "192.168.1.1");
  EXPECT_EQ(s.Since(mark), (std::vector<std::string>{
                               "ip -4 route del 10.1.0.0/16 dev BrenSkalVPN",
                               "ip -6 route del 8000::/1 dev BrenSkalVPN",
                               "ip -6 route del ::/1 dev BrenSkalVPN",
                               "ip -4 route del 128.0.0.0/1 dev BrenSkalVPN",
                               "ip -4 route del 0.0.0.0/1 dev BrenSkalVPN",
                               "ip -4 route del 198.51.100.7/32 via 192.168.1.1 dev eth0",
                           }));
  // A second clean-up has nothing left to remove.
  mark = s.runner.lines.size();
  // Each step is dropped once it has been undone, so a repeated stop runs no command.
  s.net->cleanupRoutes(cfg, "192.168.1.1");
  EXPECT_TRUE(s.Since(mark).empty());
}

// The first step that fails ends the configuration: what was done is undone
// newest first, what failed (someone else's route) is left, and the reason
// names the step and the tool's words.
TEST(HostnetLinuxTest, FailureUndoesDoneStepsNewestFirst) {
  // One failing command per case. The rollback that follows it is compared with `undo`.
  struct Case {
    const char* failing;  // the command that fails
    std::string err;
    // The commands recorded after the failing one: the rollback, newest first.
    std::vector<std::string> undo;  // what runs after it
  } cases[] = {
      {"ip -4 route add 10.2.0.0/16 dev BrenSkalVPN",
       "cannot add route 10.2.0.0/16 dev BrenSkalVPN: ip: exit status 2: RTNETLINK answers: File exists",
       {"ip -4 route del 10.1.0.0/16 dev BrenSkalVPN", "ip -4 route del 198.51.100.7/32 via 192.168.1.1 dev eth0"}},
      {"ip -4 route add 198.51.100.7/32 via 192.168.1.1 dev eth0",
       "cannot add route 198.51.100.7/32 via 192.168.1.1 dev eth0: ip: exit status 2: RTNETLINK answers: File exists",
       {}},
      {"ip -6 address add fd00::2/64 dev BrenSkalVPN",
       "cannot add address fd00::2/64 to BrenSkalVPN: ip: exit status 2: RTNETLINK answers: File exists",
       {}},
      {"resolvectl dns BrenSkalVPN 1.1.1.1",
       "cannot set DNS servers: resolvectl: exit status 2: RTNETLINK answers: File exists",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Rig s;
    // The uplink device on the server's host route comes from this call, as the expected "dev
    // eth0" lines show. Each case calls it before configuring.
    s.net->getDefaultGateway();
    // Only this exact command line fails; every other command gets the runner's ordinary answer.
    s.runner.answers[c.failing] = kFileExists;
    parsedConfig cfg;
    // No space after the comma: this form is accepted as well.
    cfg.address = "10.8.0.2/24,fd00::2/64";
    cfg.dns = {"1.1.1.1"};
    cfg.endpointHost = "198.51.100.7";
    cfg.allowedIPs = {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"};
    const size_t mark = s.runner.lines.size();
    Error err = s.net->configureNetwork(cfg, "192.168.1.1");
    EXPECT_EQ(err.message(), c.err);
    std::vector<std::string> ran = s.Since(mark);
    // Everything after the failing command is rollback. The assertion stops the case if the
    // command never ran.
    auto at = std::find(ran.begin(), ran.end(), c.failing);
    ASSERT_NE(at, ran.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, ran.end()), c.undo);
    // Nothing is left to undo at stop.
    const size_t after = s.runner.lines.size();
    // The rollback already removed every step that was done, so a stop after a failed start runs
    // no command.
    s.net->cleanupRoutes(cfg, "192.168.1.1");
    EXPECT_EQ(s.runner.lines.size(), after);
  }
}

// The server's host route follows the address its name gives now: the new
// route is added before the old one goes, each through the journal, so that
// a run killed in between leaves nothing a replay would miss; a route that
// cannot be added leaves the one before.
TEST(HostnetLinuxTest, ServerHostRouteMoves) {
  testutil::TempDir dir;
  LinuxHostNetworkOptions o;
  // With a state directory, each host change is written to a journal file named after the
  // interface.
  o.stateDir = dir.path().string();
  Rig s(o);
  s.net->getDefaultGateway();
  parsedConfig cfg;
  cfg.address = "10.8.0.2/24";
  cfg.endpointHost = "198.51.100.7";
  cfg.allowedIPs = {"0.0.0.0/0", "::/0"};
  // Both default routes are allowed, so the server lies inside them and needs a host route outside
  // the tunnel.
  ASSERT_FALSE(s.net->configureNetwork(cfg, "192.168.1.1"));
  // The journal path follows from the state directory and the interface name; it is read and
  // checked below.
  const std::string journal = HostJournalPath(o.stateDir, "BrenSkalVPN");

  struct Step {
    const char* to;
    const char* failing;  // a command that fails; null: none
    std::string err;
    std::vector<std::string> ran;
  } steps[] = {
      {"198.51.100.9", nullptr, "",
       {"ip -4 route add 198.51.100.9/32 via 192.168.1.1 dev eth0",
        "ip -4 route del 198.51.100.7/32 via 192.168.1.1 dev eth0"}},
      {"198.51.100.9", nullptr, "", {}},
      {"198.51.100.11", "ip -4 route add 198.51.100.11/32 via 192.168.1.1 dev eth0",
       "cannot add route 198.51.100.11/32 via 192.168.1.1 dev eth0: ip: exit status 2: RTNETLINK answers: File exists",
       {"ip -4 route add 198.51.100.11/32 via 192.168.1.1 dev eth0"}},
      {"2001:db8::9", nullptr, "",
       {"ip -6 route add 2001:db8::9/128 via fe80::1 dev eth0",
        "ip -4 route del 198.51.100.9/32 via 192.168.1.1 dev eth0"}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.to);
    // An answer set here is never cleared, so later steps would meet it too. The last step does
    // not run this command.
    if (st.failing) s.runner.answers[st.failing] = kFileExists;
    const size_t mark = s.runner.lines.size();
    // ParseAddr gives the bare address; MoveEndpointRoute derives the /32 or /128 host route from
    // it.
    Result<conn::IPAddr> to = conn::ParseAddr(st.to);
    ASSERT_TRUE(to.ok());
    // A success Error's message reads "<nil>". That keeps one comparison for both kinds of steps.
    EXPECT_EQ(s.net->MoveEndpointRoute(cfg, *to, "192.168.1.1").message(), st.err.empty() ? "<nil>" : st.err);
    // The second step asks for the address already routed and runs nothing. A failed add runs no
    // delete, so the earlier route stays.
    EXPECT_EQ(s.Since(mark), st.ran);
  }

  // What a replay of the journal would undo now: the route of the last
  // address, and the tunnel's own routes.
  RecordingRunner replay;
  // A replay undoes only entries that neither failed nor were undone already. The undo fields
  // joined with spaces give each command line. The first host route and the one to .9 were undone,
  // and the add of .11 failed, so only the IPv6 host route remains of the server's routes.
  for (const auto& e : ParseJournal(testutil::ReadWholeFile(journal)).entries) {
    if (e.failed || e.undone) continue;
    std::string line;
    for (const auto& f : e.undo) line += (line.empty() ? "" : " ") + f;
    replay.lines.push_back(line);
  }
  EXPECT_EQ(replay.lines, (std::vector<std::string>{
                              "ip -4 route del 0.0.0.0/1 dev BrenSkalVPN",
                              "ip -4 route del 128.0.0.0/1 dev BrenSkalVPN",
                              "ip -6 route del ::/1 dev BrenSkalVPN",
                              "ip -6 route del 8000::/1 dev BrenSkalVPN",
                              "ip -6 route del 2001:db8::9/128 via fe80::1 dev eth0",
                          }));
  const size_t mark = s.runner.lines.size();
  // The stop runs the journal's open entries newest first, then deletes the journal file.
  s.net->cleanupRoutes(cfg, "192.168.1.1");
  EXPECT_EQ(s.Since(mark), (std::vector<std::string>{
                               "ip -6 route del 2001:db8::9/128 via fe80::1 dev eth0",
                               "ip -6 route del 8000::/1 dev BrenSkalVPN",
                               "ip -6 route del ::/1 dev BrenSkalVPN",
                               "ip -4 route del 128.0.0.0/1 dev BrenSkalVPN",
                               "ip -4 route del 0.0.0.0/1 dev BrenSkalVPN",
                           }));
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// What comes from the configuration file is checked before anything is run: a bad value either
// fails the start with no command run or is skipped with a log line.
TEST(HostnetLinuxTest, ValuesFromTheFileAreValidated) {
  struct Case {
    const char* what;
    parsedConfig cfg;
    std::string gateway;
    // Commands recorded after the gateway lookup. An empty list means the start stopped before any
    // command.
    std::vector<std::string> commands;  // after getDefaultGateway
    std::string logLine;                // a line that must be logged ("" for none)
    std::string err;                    // the error returned ("" for none)
  };
  // Builds a configuration from its four fields; the other fields keep their defaults.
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
  // `up` followed by the case's own commands.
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
       "",
       "invalid Address \"10.8.0.2\": invalid CIDR address: 10.8.0.2"},
      {"one bad entry of two",
       cfg("10.8.0.2/24, fd00::2", {}, "", {}),
       "192.168.1.1",
       {},
       "",
       "invalid Address \"10.8.0.2/24, fd00::2\": invalid CIDR address: fd00::2"},
      {"no address", cfg("", {}, "", {}), "192.168.1.1", {}, "", "invalid Address \"\": invalid CIDR address: "},
      {"option as address",
       cfg("-f/24", {}, "", {}),
       "192.168.1.1",
       {},
       "",
       "invalid Address \"-f/24\": invalid CIDR address: -f/24"},
      {"IPv6 address",
       cfg("fd00::2/64", {}, "", {}),
       "",
       {"ip -6 address add fd00::2/64 dev BrenSkalVPN", "ip link set dev BrenSkalVPN up"},
       "",
       ""},
      {"option as DNS server", cfg("10.8.0.2/24", {"--interface=eth0", "9.9.9.9"}, "", {}), "",
       with({"resolvectl dns BrenSkalVPN 9.9.9.9", "resolvectl domain BrenSkalVPN ~."}),
       "configureNetwork: skipping DNS server \"--interface=eth0\": ParseAddr(\"--interface=eth0\"): unable to parse "
       "IP",
       ""},
      {"host name endpoint", cfg("10.8.0.2/24", {}, "vpn.example.com", {}), "192.168.1.1", up,
       "configureNetwork: no host route for endpoint \"vpn.example.com\": not an IP address", ""},
      {"no gateway, server outside the allowed IPs", cfg("10.8.0.2/24", {}, "198.51.100.7", {"10.0.0.0/8"}), "",
       with({"ip -4 route add 10.0.0.0/8 dev BrenSkalVPN"}), "", ""},
      {"IPv6 endpoint", cfg("10.8.0.2/24", {}, "[2001:db8::7]", {}), "192.168.1.1",
       with({"ip -6 route add 2001:db8::7/128 via fe80::1 dev eth0"}), "", ""},
      {"IPv6 disabled on the host", cfg("10.8.0.2/24", {}, "", {"0.0.0.0/0", "fd00::/8", "::/0"}), "",
       with({"ip -4 route add 0.0.0.0/1 dev BrenSkalVPN", "ip -4 route add 128.0.0.0/1 dev BrenSkalVPN"}),
       "configureNetwork: no route for ::/0: IPv6 is disabled on this host", ""},
      {"prefixes", cfg("10.8.0.2/24", {}, "", {"-1.0.0.0/8", "10.0.0.0/33", "10.0.0.0/08", "fd00::1/48", "1.2.3.4/0"}),
       "",
       with({"ip -6 route add fd00::/48 dev BrenSkalVPN", "ip -4 route add 0.0.0.0/1 dev BrenSkalVPN",
             "ip -4 route add 128.0.0.0/1 dev BrenSkalVPN"}),
       "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinuxHostNetworkOptions o;
    // IPv6 is switched off by matching the case's text, so renaming that case would change its
    // setup without any error.
    const bool noIPv6 = std::string(c.what) == "IPv6 disabled on the host";
    o.ipv6Enabled = [noIPv6] { return !noIPv6; };
    Rig s(o);
    // Each case reads the default routes first, so an endpoint case finds the uplink device, as
    // the real start does.
    s.net->getDefaultGateway();
    size_t mark = s.runner.lines.size();
    Error err = s.net->configureNetwork(c.cfg, c.gateway);
    // An empty string stands for "no error", matching the `err` column.
    EXPECT_EQ(err ? err.message() : "", c.err);
    EXPECT_EQ(s.Since(mark), c.commands);
    if (!c.logLine.empty()) EXPECT_TRUE(s.log.Has(c.logLine)) << ::testing::PrintToString(s.log.Texts());
  }
}

// A default route without a next hop (PPP, mobile broadband): the server's
// host route goes through that route's device. Without any default route of
// the server's family, a server inside the allowed IPs fails the start.
TEST(HostnetLinuxTest, DefaultRouteWithoutGateway) {
  // The gateway column is getDefaultGateway's IPv4 answer. The host route for an IPv6 server still
  // comes from the IPv6 default route, as the third case shows with ppp0.
  struct Case {
    const char* what;
    std::string route4, route6;
    std::string endpoint;
    std::string gateway;    // what getDefaultGateway gives
    std::string hostRoute;  // "" for none
    std::string err;
  } cases[] = {
      {"IPv4 over PPP", "default dev ppp0 scope link \n", "", "198.51.100.7", "dev ppp0",
       "ip -4 route add 198.51.100.7/32 dev ppp0", ""},
      {"the first default route wins", "default dev ppp0 scope link \ndefault via 10.0.0.9 dev eth1\n", "",
       "198.51.100.7", "dev ppp0", "ip -4 route add 198.51.100.7/32 dev ppp0", ""},
      {"IPv6 over PPP", "default via 192.168.1.1 dev eth0\n", "default dev ppp0 metric 1024 pref medium\n",
       "[2001:db8::7]", "192.168.1.1", "ip -6 route add 2001:db8::7/128 dev ppp0", ""},
      {"no IPv4 default route", "", "", "198.51.100.7", "", "",
       "no route to the server 198.51.100.7 outside the tunnel: the host has no IPv4 default route"},
      {"no IPv6 default route", "default via 192.168.1.1 dev eth0\n", "", "[2001:db8::7]", "192.168.1.1", "",
       "no route to the server 2001:db8::7 outside the tunnel: the host has no IPv6 default route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig s;
    // The canned routes are replaced before getDefaultGateway reads them; an empty answer means no
    // default route of that family.
    s.runner.answers[kRoute4] = {c.route4, {}};
    s.runner.answers[kRoute6] = {c.route6, {}};
    EXPECT_EQ(s.net->getDefaultGateway(), c.gateway);
    parsedConfig cfg;
    cfg.address = "10.8.0.2/24";
    cfg.endpointHost = c.endpoint;
    cfg.allowedIPs = {"0.0.0.0/0", "::/0"};
    const size_t mark = s.runner.lines.size();
    Error err = s.net->configureNetwork(cfg, c.gateway);
    EXPECT_EQ(err ? err.message() : "", c.err);
    const std::vector<std::string> ran = s.Since(mark);
    if (!c.hostRoute.empty()) {
      // Expected order: the address, the link, the host route at index 2, then four route halves,
      // seven commands in all. This configuration has no IPv6 address and no DNS servers.
      ASSERT_GE(ran.size(), 3u);
      EXPECT_EQ(ran[2], c.hostRoute);  // after the address and the link
      EXPECT_EQ(ran.size(), 7u);       // and before the four halves
    } else {
      // Nothing routed: the server would have been cut off.
      EXPECT_EQ(ran.size(), 2u);
    }
  }
}

// Without systemd-resolved: resolvconf with the servers on its standard
// input, else the resolver file itself, saved and restored; never a start
// whose DNS servers silently do not apply.
TEST(HostnetLinuxTest, DNSWithoutResolved) {
  parsedConfig cfg;
  cfg.address = "10.8.0.2/24";
  cfg.dns = {"1.1.1.1", "2606:4700:4700::1111"};
  // resolvconf and the resolver file both receive one nameserver line per server, in the
  // configured order.
  const std::string servers = "nameserver 1.1.1.1\nnameserver 2606:4700:4700::1111\n";
  {
    SCOPED_TRACE("resolvconf");
    Rig s;
    s.resolved = false;
    s.resolvconf = true;
    EXPECT_FALSE(s.net->configureNetwork(cfg, ""));
    // With no gateway and no endpoint, the first two commands set the address and the link, and
    // resolvconf comes third.
    ASSERT_EQ(s.runner.lines.size(), 3u);
    EXPECT_EQ(s.runner.lines[2], "resolvconf -a tun.BrenSkalVPN -m 0 -x");
    // The runner keeps one input for each command line, so index 2 is resolvconf's standard input.
    EXPECT_EQ(s.runner.inputs[2], servers);
    s.net->cleanupRoutes(cfg, "");
    // The stop removes the registration under the same name it was added with.
    EXPECT_EQ(s.runner.lines.back(), "resolvconf -d tun.BrenSkalVPN");
  }
  {
    SCOPED_TRACE("resolvconf fails");
    Rig s;
    s.resolved = false;
    s.resolvconf = true;
    // The tool's error output ends up in the returned error without its trailing newline.
    s.runner.answers["resolvconf -a tun.BrenSkalVPN -m 0 -x"] = {
        "resolvconf: Error: /run/resolvconf/interface either "
        "does not exist or is not a directory\n",
        Error::New("exit status 1")};
    EXPECT_EQ(s.net->configureNetwork(cfg, "").message(),
              "cannot set DNS servers: resolvconf: exit status 1: resolvconf: Error: /run/resolvconf/interface either "
              "does not exist or is not a directory");
    EXPECT_EQ(s.runner.lines.size(), 3u);  // a failed registration is not undone
  }
  {
    // These options have no resolver file path, so nothing is left to write to and the start
    // fails.
    SCOPED_TRACE("neither, and no file to replace");
    Rig s;
    s.resolved = false;
    EXPECT_EQ(s.net->configureNetwork(cfg, "").message(),
              "cannot set DNS servers: neither systemd-resolved nor resolvconf is there");
  }

  // One directory is shared by the next three blocks in turn. The second relies on the file the
  // first restored, and the third removes it to put a link in its place.
  testutil::TempDir dir;
  const std::string original = "# the host's own\nnameserver 192.168.1.1\nsearch lan\n";
  // Each Rig is built in place on the heap because its lambdas capture `this`: a copied or moved
  // Rig would leave them pointing at the old object. The state directory must exist before the
  // start writes its journal there.
  auto fileRig = [&](std::unique_ptr<Rig>* out) {
    LinuxHostNetworkOptions o;
    o.stateDir = dir.File("state");
    o.resolvConfPath = dir.File("resolv.conf");
    std::filesystem::create_directories(o.stateDir);
    *out = std::make_unique<Rig>(o);
    (*out)->resolved = false;
  };
  {
    SCOPED_TRACE("the file, restored at stop");
    ASSERT_TRUE(testutil::WriteWholeFile(dir.File("resolv.conf"), original));
    std::unique_ptr<Rig> s;
    fileRig(&s);
    EXPECT_FALSE(s->net->configureNetwork(cfg, ""));
    const std::string now = testutil::ReadWholeFile(dir.File("resolv.conf"));
    // The file now lists the tunnel's servers, and the host's own server is gone from it.
    EXPECT_NE(now.find(servers), std::string::npos) << now;
    EXPECT_EQ(now.find("192.168.1.1"), std::string::npos) << now;
    // The journal records the saved file while the tunnel runs.
    EXPECT_TRUE(std::filesystem::exists(dir.File("state/BrenSkalVPN.host")));
    s->net->cleanupRoutes(cfg, "");
    // The stop puts the host's file back byte for byte and removes the journal, so the state
    // directory is empty.
    EXPECT_EQ(testutil::ReadWholeFile(dir.File("resolv.conf")), original);
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("state")));
  }
  {
    SCOPED_TRACE("changed by someone else meanwhile: theirs stays");
    std::unique_ptr<Rig> s;
    fileRig(&s);
    EXPECT_FALSE(s->net->configureNetwork(cfg, ""));
    // Another program writes the file between the start and the stop.
    ASSERT_TRUE(testutil::WriteWholeFile(dir.File("resolv.conf"), "nameserver 10.0.0.53\n"));
    s->net->cleanupRoutes(cfg, "");
    // Content the tunnel did not write is left in place at the stop, and the log says so.
    EXPECT_EQ(testutil::ReadWholeFile(dir.File("resolv.conf")), "nameserver 10.0.0.53\n");
    EXPECT_TRUE(
        s->log.Has("hostJournal: " + dir.File("resolv.conf") + " was changed by another program since; left as it is"));
  }
  {
    SCOPED_TRACE("a link is never written through");
    // Removing the file lets the symbolic link take its path.
    std::filesystem::remove(dir.File("resolv.conf"));
    ASSERT_TRUE(testutil::WriteWholeFile(dir.File("stub-resolv.conf"), original));
    std::filesystem::create_symlink(dir.File("stub-resolv.conf"), dir.File("resolv.conf"));
    std::unique_ptr<Rig> s;
    fileRig(&s);
    Error err = s->net->configureNetwork(cfg, "");
    // The error names the link's target; the target keeps its content and no journal is written.
    EXPECT_NE(err.message().find("is a symbolic link (to " + dir.File("stub-resolv.conf")), std::string::npos)
        << err.message();
    EXPECT_EQ(testutil::ReadWholeFile(dir.File("stub-resolv.conf")), original);
    EXPECT_FALSE(std::filesystem::exists(dir.File("state/BrenSkalVPN.host")));
  }
}

// getDefaultGateway reads the first default route. It returns the value after "via", or "dev" and
// the device when there is no next hop. A value that begins with a dash, empty output or a failing
// command gives an empty string.
TEST(HostnetLinuxTest, DefaultGatewayFromToolOutput) {
  struct Case {
    std::string output;
    Error err;
    std::string want;
  } cases[] = {
      {"default via 10.0.0.1 dev wlan0 proto dhcp metric 600\n", {}, "10.0.0.1"},
      {"default dev ppp0 scope link\ndefault via 10.0.0.9 dev eth1\n", {}, "dev ppp0"},
      {"default via -evil dev eth0\n", {}, ""},
      {"default dev -evil\n", {}, ""},
      {"", {}, ""},
      {"", Error::New("exec: \"ip\": no such file or directory"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.output);
    Rig s;
    s.runner.answers[kRoute4] = {c.output, c.err};
    EXPECT_EQ(s.net->getDefaultGateway(), c.want);
    // A runner error is logged with its message as well as giving an empty gateway.
    if (c.err) EXPECT_TRUE(s.log.Has("getDefaultGateway error: " + c.err.message()));
  }
  // A device name that could pass for an option is not used.
  Rig s;
  // The gateway is kept but the device "-x" is not, so the host route below has no "dev" part.
  s.runner.answers[kRoute4] = {"default via 10.0.0.1 dev -x\n", {}};
  EXPECT_EQ(s.net->getDefaultGateway(), "10.0.0.1");
  parsedConfig cfg;
  cfg.address = "10.8.0.2/24";
  cfg.endpointHost = "198.51.100.7";
  // The host route is the last command run, after the address and the link.
  EXPECT_FALSE(s.net->configureNetwork(cfg, "10.0.0.1"));
  EXPECT_EQ(s.runner.lines.back(), "ip -4 route add 198.51.100.7/32 via 10.0.0.1");
}

// The journal of a run that is still alive (here: the test's parent) is
// neither replayed nor written over; one of a process that is gone (same
// id, another start time) is replayed.
TEST(HostnetLinuxTest, JournalOfALiveRunIsLeftAlone) {
  testutil::TempDir dir;
  uint64_t start = 0;
  // The parent process is alive throughout the test, so its pid and start time make an owner that
  // is still running.
  ASSERT_TRUE(ProcessStartTime(getppid(), &start));
  const std::string path = HostJournalPath(dir.path().string(), "BrenSkalVPN");
  for (bool alive : {true, false}) {
    SCOPED_TRACE(alive);
    // A journal with a header, an owner line (pid and start time) and one entry to undo. In the
    // second round the start time is one off, so the same pid counts as a process that is gone.
    const std::string text =
        Sprintf("brenskal-tunnel host journal 1\nowner %d %d\ndo 1 ip -4 route del 10.0.0.0/8 dev X\n",
                static_cast<int64_t>(getppid()), alive ? start : start + 1);
    ASSERT_TRUE(testutil::WriteWholeFile(path, text));
    RecordingRunner runner;
    LogCapture log;
    LinuxHostNetworkOptions o;
    o.stateDir = dir.path().string();
    o.resolvedRunning = [] { return false; };
    auto net = NewLinuxHostNetwork(runner, log.logger(), o);
    // Journals left by runs that are gone are replayed here, before the new start.
    net->UndoLeftChanges();
    parsedConfig cfg;
    cfg.address = "10.8.0.2/24";
    Error err = net->configureNetwork(cfg, "");
    // The live owner's journal blocks the start: a log line, an error, no command run and the file
    // unchanged.
    if (alive) {
      EXPECT_TRUE(log.Has(Sprintf("hostJournal: the host changes of a running tunnel (process %d) are recorded in %s",
                                  static_cast<int64_t>(getppid()), path)))
          << ::testing::PrintToString(log.Texts());
      EXPECT_EQ(err.message(), Sprintf("the host changes of another run (process %d) are recorded in %s",
                                       static_cast<int64_t>(getppid()), path));
      EXPECT_TRUE(runner.lines.empty());
      EXPECT_EQ(testutil::ReadWholeFile(path), text);
    } else {
      EXPECT_FALSE(err);
      ASSERT_FALSE(runner.lines.empty());
      EXPECT_EQ(runner.lines[0], "ip -4 route del 10.0.0.0/8 dev X");
      EXPECT_NE(testutil::ReadWholeFile(path).find(Sprintf("owner %d ", static_cast<int64_t>(getpid()))),
                std::string::npos);
      net->cleanupRoutes(cfg, "");
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(HostnetLinuxTest, RunnerReportsOutcome) {
  CommandRunner& r = SystemCommandRunner();
  // `true` as the last argument joins standard error to the output; `false` keeps standard output
  // alone.
  CommandResult ok = r.Run("sh", {"-c", "echo out; echo err >&2"}, true);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "out\nerr\n");
  EXPECT_EQ(r.Run("sh", {"-c", "echo out; echo err >&2"}, false).output, "out\n");
  EXPECT_EQ(r.Run("sh", {"-c", "exit 3"}, true).err.message(), "exit status 3");
  // A killed program reports its signal number instead of an exit status.
  EXPECT_EQ(r.Run("sh", {"-c", "kill -TERM $$"}, true).err.message(), "signal: 15");
  // Standard input, when given, is the program's.
  EXPECT_EQ(r.RunWithInput("cat", {}, "nameserver 1.1.1.1\n", true).output, "nameserver 1.1.1.1\n");
  // A program that closes its standard input without reading the 8000 bytes neither stalls the
  // runner nor loses its output.
  EXPECT_EQ(r.RunWithInput("sh", {"-c", "exec 0<&-; echo closed"}, std::string(8000, 'x'), true).output, "closed\n");
  // Arguments are passed as they are: no shell sees them.
  EXPECT_EQ(r.Run("echo", {"$(id)", ";", "*"}, true).output, "$(id) ; *\n");
  // A program that cannot be found is reported as an error, not as empty output.
  EXPECT_TRUE(r.Run("bt-no-such-program", {}, true).err);
}

// A hung tool cannot hang the start or the stop: past its limit it is
// killed, even when a child of its own still holds the output open.
TEST(HostnetLinuxTest, RunnerKillsAToolPastItsLimit) {
  // A runner whose commands are killed after 200 ms.
  std::unique_ptr<CommandRunner> r = NewCommandRunner(200 * kMillisecond);
  // The background sleep keeps the output pipe open after the foreground shell is gone, so waiting
  // for the end of the output alone would take 30 seconds.
  CommandResult hung = r->Run("sh", {"-c", "echo started; sleep 30 & sleep 30"}, true);
  EXPECT_EQ(hung.err.message(), "no answer within 200 ms: killed");
  // The shell may not have got as far as its echo on a loaded machine.
  EXPECT_EQ(std::string("started\n").rfind(hung.output, 0), 0u) << hung.output;
  // The same runner goes on running commands after a kill.
  EXPECT_FALSE(r->Run("true", {}, true).err);
}

// The real tools: an uplink with a default gateway, the tunnel interface,
// then configure (both families, DNS through the resolver file) and clean
// up.
TEST(HostnetLinuxTest, ConfigureAndCleanupInNamespace) {
  // The namespace keeps these links and routes away from the host running the tests.
  BT_ENTER_NETNS(ns);
  for (auto args :
       std::vector<std::vector<std::string>>{{"link", "add", "bt-up", "type", "veth", "peer", "name", "bt-peer"},
                                             {"link", "set", "bt-peer", "up"},
                                             {"link", "set", "bt-up", "up"},
                                             {"address", "add", "192.0.2.2/24", "dev", "bt-up"},
                                             {"route", "add", "default", "via", "192.0.2.1"},
                                             // Someone else's route to the server: it must survive the stop.
                                             {"route", "add", "198.51.100.7/32", "via", "192.0.2.1"}}) {
    // `ip` failures stop the test with the tool's output.
    auto r = ThreadNetns::Ip(args);
    ASSERT_FALSE(r.err) << r.output;
  }
  // A TUN adapter under the interface name the host network uses in each command; an MTU of 0 is
  // passed here.
  auto created = tun::CreateTUN("BrenSkalVPN", 0);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto tun = std::move(*created);

  testutil::TempDir dir;
  const std::string original = "nameserver 192.0.2.53\n";
  ASSERT_TRUE(testutil::WriteWholeFile(dir.File("resolv.conf"), original));
  LogCapture log;
  LinuxHostNetworkOptions o;
  // Both resolver probes answer false, so DNS goes through the file in the temporary directory.
  o.resolvedRunning = [] { return false; };
  o.resolvconfAvailable = [] { return false; };
  o.resolvConfPath = dir.File("resolv.conf");
  o.stateDir = dir.path().string();
  auto net = NewLinuxHostNetwork(SystemCommandRunner(), log.logger(), o);
  // Read from the real `ip` output of the default route added above.
  const std::string gw = net->getDefaultGateway();
  EXPECT_EQ(gw, "192.0.2.1");

  parsedConfig cfg;
  cfg.address = "10.8.0.2/24, fd00::2/64";
  cfg.dns = {"1.1.1.1"};
  cfg.endpointHost = "198.51.100.7";
  // The addresses' own prefixes too, as a client's file has them: the
  // kernel's routes serve those.
  cfg.allowedIPs = {"0.0.0.0/0", "::/0", "10.1.2.3/16", "10.8.0.0/24", "fd00::/64"};
  // Someone else's host route to the server is there: adding ours fails,
  // and so does the start, leaving theirs and undoing ours.
  Error err = net->configureNetwork(cfg, gw);
  // The start fails at the server's host route because a route to the same address is already
  // there.
  EXPECT_EQ(err.message(),
            "cannot add route 198.51.100.7/32 via 192.0.2.1 dev bt-up: ip: exit status 2: RTNETLINK answers: File "
            "exists");
  // The resolver file was already written when the host route failed; the rollback restored it.
  EXPECT_EQ(testutil::ReadWholeFile(dir.File("resolv.conf")), original);
  // Removing the other route lets the second try add its own.
  ASSERT_FALSE(ThreadNetns::Ip({"route", "del", "198.51.100.7/32"}).err);
  // The adapter's addresses go with the adapter, which the service closes
  // after a failure; this one stays for the second try.
  ASSERT_FALSE(ThreadNetns::Ip({"address", "flush", "dev", "BrenSkalVPN"}).err);

  err = net->configureNetwork(cfg, gw);
  ASSERT_FALSE(err) << err.message();
  auto routes = [] {
    return ThreadNetns::Ip({"-4", "route", "show"}).output + ThreadNetns::Ip({"-6", "route", "show"}).output;
  };
  // As `ip route show` prints them: the server's host route appears without "/32".
  const std::vector<std::string> added = {"0.0.0.0/1 dev BrenSkalVPN",   "128.0.0.0/1 dev BrenSkalVPN",
                                          "10.1.0.0/16 dev BrenSkalVPN", "198.51.100.7 via 192.0.2.1 dev bt-up",
                                          "::/1 dev BrenSkalVPN",        "8000::/1 dev BrenSkalVPN"};
  std::string table = routes();
  for (const auto& r : added) EXPECT_NE(table.find(r), std::string::npos) << r << " in\n" << table;
  // The address prefixes are served by the routes the kernel adds with the addresses ("proto
  // kernel").
  EXPECT_NE(table.find("10.8.0.0/24 dev BrenSkalVPN proto kernel"), std::string::npos) << table;
  EXPECT_NE(table.find("fd00::/64 dev BrenSkalVPN proto kernel"), std::string::npos) << table;
  const std::string addrs = ThreadNetns::Ip({"address", "show", "dev", "BrenSkalVPN"}).output;
  EXPECT_NE(addrs.find("inet 10.8.0.2/24"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd00::2/64"), std::string::npos) << addrs;
  EXPECT_NE(testutil::ReadWholeFile(dir.File("resolv.conf")).find("nameserver 1.1.1.1\n"), std::string::npos);

  // The server's address now leaves through the uplink, everything else
  // through the tunnel.
  EXPECT_NE(ThreadNetns::Ip({"route", "get", "198.51.100.7"}).output.find("dev bt-up"), std::string::npos);
  // Any address other than the server's now uses the tunnel, because the two halves are more
  // specific than the uplink's default route.
  EXPECT_NE(ThreadNetns::Ip({"route", "get", "8.8.8.8"}).output.find("dev BrenSkalVPN"), std::string::npos);

  // Down and up drops the routes and the IPv6 address; the restore brings
  // them back, and a second one changes nothing.
  ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "BrenSkalVPN", "down"}).err);
  // Bringing the link down drops the adapter's routes and its IPv6 address. The assertion below
  // confirms this, so the restore is not passed by routes that never went away.
  ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "BrenSkalVPN", "up"}).err);
  table = routes();
  EXPECT_EQ(table.find("0.0.0.0/1 dev BrenSkalVPN"), std::string::npos) << "the kernel kept the routes:\n" << table;
  // The second round meets routes and addresses that are already there and must still succeed.
  for (int i = 0; i < 2; i++) {
    err = net->RestoreAdapterRoutes();
    EXPECT_FALSE(err) << err.message();
    table = routes();
    for (const auto& r : added) EXPECT_NE(table.find(r), std::string::npos) << r << " in\n" << table;
    EXPECT_NE(table.find("fd00::/64 dev BrenSkalVPN proto kernel"), std::string::npos) << table;
    EXPECT_NE(ThreadNetns::Ip({"address", "show", "dev", "BrenSkalVPN"}).output.find("inet6 fd00::2/64"),
              std::string::npos);
  }

  // The stop removes each added route and restores the resolver file. The uplink's default route,
  // which the tunnel did not add, stays.
  net->cleanupRoutes(cfg, gw);
  table = routes();
  for (const auto& r : added) EXPECT_EQ(table.find(r), std::string::npos) << r << " in\n" << table;
  EXPECT_NE(table.find("default via 192.0.2.1 dev bt-up"), std::string::npos);
  EXPECT_EQ(testutil::ReadWholeFile(dir.File("resolv.conf")), original);
  (void)tun->Close();
}

// A default route without a next hop, as PPP gives: the server stays
// reachable through the uplink's device, in both families.
TEST(HostnetLinuxTest, DefaultRouteWithoutGatewayInNamespace) {
  // An uplink with a single host address of each family and default routes without a next hop, as
  // a PPP link has. "nodad" makes the IPv6 address usable at once.
  BT_ENTER_NETNS(ns);
  for (auto args :
       std::vector<std::vector<std::string>>{{"link", "add", "bt-ppp", "type", "veth", "peer", "name", "bt-peer"},
                                             {"link", "set", "bt-peer", "up"},
                                             {"link", "set", "bt-ppp", "up"},
                                             {"address", "add", "192.0.2.2/32", "dev", "bt-ppp"},
                                             {"-6", "address", "add", "2001:db8:1::2/128", "dev", "bt-ppp", "nodad"},
                                             {"route", "add", "default", "dev", "bt-ppp"},
                                             {"-6", "route", "add", "default", "dev", "bt-ppp"}}) {
    auto r = ThreadNetns::Ip(args);
    ASSERT_FALSE(r.err) << r.output;
  }
  auto created = tun::CreateTUN("BrenSkalVPN", 0);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto tun = std::move(*created);

  // Both families in turn, on one adapter. The IPv6 server is written in brackets, as in an
  // endpoint.
  for (const char* endpoint : {"198.51.100.7", "[2001:db8:2::7]"}) {
    SCOPED_TRACE(endpoint);
    LogCapture log;
    auto net = NewLinuxHostNetwork(SystemCommandRunner(), log.logger());
    const std::string gw = net->getDefaultGateway();
    // No next hop, so the gateway is reported as the device.
    EXPECT_EQ(gw, "dev bt-ppp");
    parsedConfig cfg;
    cfg.address = "10.8.0.2/24, fd00::2/64";
    cfg.endpointHost = endpoint;
    cfg.allowedIPs = {"0.0.0.0/0", "::/0"};
    ASSERT_FALSE(net->configureNetwork(cfg, gw)) << ::testing::PrintToString(log.Texts());
    // The server's address without brackets, for `ip route get`.
    const std::string server = cfg.endpointHost[0] == '[' ? "2001:db8:2::7" : "198.51.100.7";
    EXPECT_NE(ThreadNetns::Ip({"route", "get", server}).output.find("dev bt-ppp"), std::string::npos);
    // Some other address of the server's family must go through the tunnel.
    EXPECT_NE(ThreadNetns::Ip({"route", "get", server[0] == '2' ? "2001:db8:3::1" : "8.8.8.8"})
                  .output.find("dev BrenSkalVPN"),
              std::string::npos);
    net->cleanupRoutes(cfg, gw);
    // After the stop, no address goes through the tunnel any more.
    EXPECT_EQ(ThreadNetns::Ip({"route", "get", "8.8.8.8"}).output.find("dev BrenSkalVPN"), std::string::npos);
    // The addresses stay with the adapter for the next round.
    ThreadNetns::Ip({"address", "flush", "dev", "BrenSkalVPN"});
  }
  (void)tun->Close();
}

}  // namespace
}  // namespace bt::mainpkg

namespace bt::mainpkg {
namespace {

// Table = off sets the addresses and the DNS servers and adds no route, not
// even the server's; a table of the user's gets the allowed prefixes and
// nothing else (the user's rules say what looks it up), and the clean-up
// takes them from there.
TEST(HostnetLinuxTest, RoutingTableKeys) {
  // Each case runs a full start and stop with the shared configuration; only the table changes.
  struct Case {
    const char* name;
    RouteTable table;
    std::vector<std::string> routes;
  };
  const Case cases[] = {
      {"off", {RouteTable::Kind::kOff, 0}, {}},
      {"a table of the user's",
       {RouteTable::Kind::kId, 1234},
       {"ip -4 route add 0.0.0.0/1 dev BrenSkalVPN table 1234", "ip -4 route add 128.0.0.0/1 dev BrenSkalVPN table 1234",
        "ip -6 route add ::/1 dev BrenSkalVPN table 1234", "ip -6 route add 8000::/1 dev BrenSkalVPN table 1234",
        "ip -4 route add 10.1.0.0/16 dev BrenSkalVPN table 1234"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    const std::string gw = s.net->getDefaultGateway();
    // The shared configuration has an endpoint, both default routes and a masked prefix. With
    // Table = off the server still gets no host route.
    parsedConfig cfg = Config();
    cfg.table = c.table;
    size_t mark = s.runner.lines.size();
    ASSERT_FALSE(s.net->configureNetwork(cfg, gw));
    // Address, link and DNS are set with any table; only the route lines differ.
    std::vector<std::string> want = {"ip -4 address add 10.8.0.2/24 dev BrenSkalVPN", "ip link set dev BrenSkalVPN up",
                                     "resolvectl dns BrenSkalVPN 1.1.1.1 2606:4700:4700::1111",
                                     "resolvectl domain BrenSkalVPN ~."};
    want.insert(want.end(), c.routes.begin(), c.routes.end());
    EXPECT_EQ(s.Since(mark), want);

    mark = s.runner.lines.size();
    s.net->cleanupRoutes(cfg, gw);
    std::vector<std::string> undo;
    for (auto it = c.routes.rbegin(); it != c.routes.rend(); ++it) {
      std::string line = *it;
      line.replace(line.find(" add "), 5, " del ");
      undo.push_back(line);
    }
    // With Table = off there is no route, so the stop runs nothing.
    EXPECT_EQ(s.Since(mark), undo);
  }
}

// In a namespace: MTU = 1280 gives an adapter of 1280, which the engine
// reads back as its own; Table = 1234 puts the routes into table 1234 and
// leaves the main table alone; Table = off adds none.
TEST(HostnetLinuxTest, MTUAndTableInNamespace) {
  BT_ENTER_NETNS(ns);
  for (auto args :
       std::vector<std::vector<std::string>>{{"link", "add", "bt-up", "type", "veth", "peer", "name", "bt-peer"},
                                             {"link", "set", "bt-up", "up"},
                                             {"address", "add", "192.0.2.2/24", "dev", "bt-up"},
                                             {"route", "add", "default", "via", "192.0.2.1"}}) {
    auto r = ThreadNetns::Ip(args);
    ASSERT_FALSE(r.err) << r.output;
  }
  // The adapter is created with MTU 1280; the engine reads it back from the device, and `ip` shows
  // it too.
  auto created = tun::CreateTUN("BrenSkalVPN", 1280);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto tun = std::move(*created);
  Result<int> mtu = tun->MTU();
  ASSERT_TRUE(mtu.ok());
  EXPECT_EQ(*mtu, 1280);
  EXPECT_NE(ThreadNetns::Ip({"link", "show", "dev", "BrenSkalVPN"}).output.find("mtu 1280"), std::string::npos);

  LogCapture log;
  LinuxHostNetworkOptions o;
  // Both probes answer false; this configuration has no DNS servers anyway.
  o.resolvedRunning = [] { return false; };
  o.resolvconfAvailable = [] { return false; };
  auto net = NewLinuxHostNetwork(SystemCommandRunner(), log.logger(), o);
  const std::string gw = net->getDefaultGateway();
  parsedConfig cfg;
  cfg.address = "10.8.0.2/24";
  cfg.endpointHost = "198.51.100.7";
  cfg.allowedIPs = {"0.0.0.0/0", "10.1.2.3/16"};
  cfg.table = {RouteTable::Kind::kId, 1234};
  ASSERT_FALSE(net->configureNetwork(cfg, gw));
  // The halves and the masked prefix are in table 1234.
  const std::string inTable = ThreadNetns::Ip({"-4", "route", "show", "table", "1234"}).output;
  for (const char* r : {"0.0.0.0/1 dev BrenSkalVPN", "128.0.0.0/1 dev BrenSkalVPN", "10.1.0.0/16 dev BrenSkalVPN"}) {
    EXPECT_NE(inTable.find(r), std::string::npos) << r << " in\n" << inTable;
  }
  std::string mainTable = ThreadNetns::Ip({"-4", "route", "show"}).output;
  // The main table has neither the server's host route nor the halves.
  EXPECT_EQ(mainTable.find("198.51.100.7"), std::string::npos) << mainTable;
  EXPECT_EQ(mainTable.find("0.0.0.0/1"), std::string::npos) << mainTable;
  net->cleanupRoutes(cfg, gw);
  // The stop empties table 1234 completely.
  EXPECT_EQ(ThreadNetns::Ip({"-4", "route", "show", "table", "1234"}).output, "");

  // The addresses stay with the adapter after a stop; flushing them keeps the next start's
  // "address add" from failing.
  ASSERT_FALSE(ThreadNetns::Ip({"address", "flush", "dev", "BrenSkalVPN"}).err);
  cfg.table = {RouteTable::Kind::kOff, 0};
  ASSERT_FALSE(net->configureNetwork(cfg, gw));
  // "table all" lists every table, so no route half and no server route was added to any of them.
  mainTable = ThreadNetns::Ip({"-4", "route", "show", "table", "all"}).output;
  EXPECT_EQ(mainTable.find("0.0.0.0/1"), std::string::npos) << mainTable;
  EXPECT_EQ(mainTable.find("198.51.100.7"), std::string::npos) << mainTable;
  // Even with Table = off the address is set.
  EXPECT_NE(ThreadNetns::Ip({"address", "show", "dev", "BrenSkalVPN"}).output.find("inet 10.8.0.2/24"),
            std::string::npos);
  (void)tun->Close();
}

}  // namespace
}  // namespace bt::mainpkg
