#include "main/tunnel_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bt::mainpkg {
namespace {

// The unnamed tunnel keeps the names every existing set-up relies on.
TEST(TunnelNamesTest, WithoutANameTheNamesAreTodays) {
  const TunnelNames n;
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.service, "BrenSkalVPNTunnel");
  EXPECT_EQ(n.displayName, "BrenSkalVPN Tunnel");
  EXPECT_EQ(n.adapter, "BrenSkalVPN");
  EXPECT_EQ(n.endpoint, "BrenSkalVPN");
  EXPECT_EQ(n.logFile, "debug.log");
}

TEST(TunnelNamesTest, ANameGivesEveryNameOfItsOwn) {
  struct Case {
    std::string name;
    ServiceNaming naming;
    std::string service;
  };
  const Case cases[] = {
      {"wg0", ServiceNaming::kWindows, "BrenSkalVPNTunnel$wg0"},
      {"wg0", ServiceNaming::kSystemd, "BrenSkalVPNTunnel-wg0"},
      // systemd's units take neither '+' nor '=': written as systemd-escape
      // writes them, so that two names never share a unit.
      {"a+b=c", ServiceNaming::kSystemd, "BrenSkalVPNTunnel-a\\x2bb\\x3dc"},
      {"a+b=c", ServiceNaming::kWindows, "BrenSkalVPNTunnel$a+b=c"},
      {"a.b_c-d", ServiceNaming::kSystemd, "BrenSkalVPNTunnel-a.b_c-d"},
      {"fifteen-chars-x", ServiceNaming::kSystemd, "BrenSkalVPNTunnel-fifteen-chars-x"},
      {"BrenSkalVPN", ServiceNaming::kWindows, "BrenSkalVPNTunnel$BrenSkalVPN"},
  };
  for (const Case& c : cases) {
    Result<TunnelNames> n = MakeTunnelNames(c.name, c.naming);
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().message();
    EXPECT_EQ(n->name, c.name);
    EXPECT_EQ(n->service, c.service);
    EXPECT_EQ(n->displayName, "BrenSkalVPN Tunnel (" + c.name + ")");
    EXPECT_EQ(n->adapter, c.name);
    EXPECT_EQ(n->endpoint, c.name);
    EXPECT_EQ(n->logFile, "debug-" + c.name + ".log");
    // Never the unnamed tunnel's, whatever the name.
    EXPECT_NE(n->service, kServiceName);
    EXPECT_NE(n->logFile, kLogFileName);
  }
}

// Names a Linux interface cannot have, or that would reach a path or a
// command line as something else.
TEST(TunnelNamesTest, BadNamesAreRefusedWithTheRule) {
  for (const std::string& bad :
       std::vector<std::string>{"", "-wg0", "-", "sixteen-chars-xx", "wg 0", "wg\t0", "wg/0", "..", ".", "a:b", "a\\b",
                                "$x", "a%b", "a@b", "w\xc3\xa9", std::string("a\0b", 3), "a\nb"}) {
    EXPECT_FALSE(ValidTunnelName(bad)) << bad;
    for (ServiceNaming naming : {ServiceNaming::kWindows, ServiceNaming::kSystemd}) {
      Result<TunnelNames> n = MakeTunnelNames(bad, naming);
      ASSERT_FALSE(n.ok()) << bad;
      EXPECT_NE(n.error().message().find(kTunnelNameRule), std::string::npos) << n.error().message();
    }
  }
  for (const std::string good : {"a", "0", "wg0", "A_b=c+d.e-f", "fifteen-chars-x", "x-", ".a"}) {
    EXPECT_TRUE(ValidTunnelName(good)) << good;
  }
}

}  // namespace
}  // namespace bt::mainpkg
