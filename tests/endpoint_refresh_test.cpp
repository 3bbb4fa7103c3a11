// Host names of endpoints: which address of a name is taken, the bound on a
// lookup, and the schedule that resolves a name again while its peer has
// no fresh handshake, moving the peer's endpoint and the server's host
// route when the address changed. Time is a manual clock; the resolver,
// the device and the host network are fakes.
#include "main/endpoint_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timer.h"
#include "fixtures/fake_resolver.h"
#include "fixtures/log_capture.h"
#include "main/hostnet.h"
#include "main/vpn_service.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeResolver;
using testing::LogCapture;

conn::IPAddr Addr(const std::string& text) {
  Result<conn::IPAddr> a = conn::ParseAddr(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : conn::IPAddr();
}

TEST(NameResolverTest, TakesTheFirstAddressWithARoute) {
  struct Case {
    const char* name;
    std::string answer;
    Strings routes;
    std::string want;  // an address, or "!" and the error
  } cases[] = {
      {"the resolver's order when every address has a route",
       "2001:db8::1,192.0.2.1",
       {"2001:db8::1", "192.0.2.1"},
       "2001:db8::1"},
      {"IPv4 on a host without IPv6", "2001:db8::1,192.0.2.1", {"192.0.2.1"}, "192.0.2.1"},
      {"IPv6 on a host without IPv4", "192.0.2.1,2001:db8::1", {"2001:db8::1"}, "2001:db8::1"},
      {"no address with a route",
       "192.0.2.1,2001:db8::1",
       {},
       "!this host has no route to its addresses (192.0.2.1, 2001:db8::1)"},
      {"one address without a route", "192.0.2.1", {}, "!this host has no route to its address (192.0.2.1)"},
      {"no address at all", "", {"192.0.2.1"}, "!no address"},
      {"the resolver's error",
       "!Temporary failure in name resolution",
       {"192.0.2.1"},
       "!Temporary failure in name resolution"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeResolver r;
    r.Answer("vpn.example.org", tc.answer);
    for (const std::string& a : tc.routes) r.Route(a);
    Result<conn::IPAddr> got = ResolveEndpoint(r, "vpn.example.org", 51820);
    EXPECT_EQ(got.ok() ? got->String() : "!" + got.error().message(), tc.want);
  }
}

// A resolver that does not answer costs the waiter its limit at most, and
// nothing once cancelled; lookups left running are capped.
TEST(NameResolverTest, BoundedWaits) {
  auto r = std::make_shared<FakeResolver>();
  r->Answer("vpn.example.org", "192.0.2.1");
  r->Route("192.0.2.1");
  BoundedResolver patient(r, std::chrono::hours(1));
  Result<conn::IPAddr> ok = patient.Resolve("vpn.example.org", 1);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->String(), "192.0.2.1");

  r->Close();
  BoundedResolver hasty(r, std::chrono::milliseconds(1));
  for (int i = 0; i < BoundedResolver::kMaxPending; i++) {
    Result<conn::IPAddr> late = hasty.Resolve("vpn.example.org", 1);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "no answer within 1 ms");
  }
  Result<conn::IPAddr> capped = hasty.Resolve("vpn.example.org", 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), "the resolver has not answered 4 earlier lookups yet");
  // Each left behind is a lookup of its own, waiting in the resolver.
  EXPECT_TRUE(testutil::WaitUntil([&] { return r->Started() == 1 + BoundedResolver::kMaxPending; }));

  // Cancelled: a wait in progress ends at once, whatever the limit.
  std::atomic<bool> ended{false};
  std::string why;
  std::thread waiter([&] {
    Result<conn::IPAddr> res = patient.Resolve("vpn.example.org", 1);
    why = res.ok() ? "resolved" : res.error().message();
    ended = true;
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return r->Started() == 2 + BoundedResolver::kMaxPending; }));
  patient.Cancel();
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(why, "stopped");
  EXPECT_EQ(patient.Resolve("vpn.example.org", 1).error().message(), "stopped");

  // The lookups left behind finish on their own once the resolver answers.
  r->Open();
  EXPECT_TRUE(testutil::WaitUntil([&] { return r->Finished() == r->Started(); }));
}

// The platform's resolver, on names that never leave the machine.
TEST(NameResolverTest, SystemResolverKnowsLocalhostAndLiterals) {
  std::shared_ptr<NameResolver> system = SystemNameResolver();
  for (const char* literal : {"127.0.0.1", "::1", "192.0.2.7"}) {
    SCOPED_TRACE(literal);
    Result<std::vector<conn::IPAddr>> got = system->Lookup(literal);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, std::vector<conn::IPAddr>{Addr(literal)});
  }
  Result<conn::IPAddr> local = ResolveEndpoint(*system, "localhost", 51820);
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_TRUE(local->IsLoopback()) << local->String();
  EXPECT_TRUE(system->Routable(conn::AddrPort{Addr("127.0.0.1"), 51820}));
}

constexpr char kPeerA[] = "aa00000000000000000000000000000000000000000000000000000000000000";
constexpr char kPeerB[] = "bb00000000000000000000000000000000000000000000000000000000000000";

class FakeDevice final : public ServiceDevice {
 public:
  Error IpcSet(const std::string& uapi) override {
    std::lock_guard<std::mutex> g(mu_);
    sets_.push_back(uapi);
    return setErr;
  }
  Error Up() override { return {}; }
  void Close() override {}
  void WaitClosed() override {}
  void IpcHandle(ipc::Conn&) override {}
  Result<UnixTime> LatestHandshake(const std::string& publicKeyHex) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = handshakes_.find(publicKeyHex);
    if (it == handshakes_.end()) return Error::New("no such peer");
    return it->second;
  }
  void SetHandshake(const std::string& peer, UnixTime at) {
    std::lock_guard<std::mutex> g(mu_);
    handshakes_[peer] = at;
  }
  void RemovePeer(const std::string& peer) {
    std::lock_guard<std::mutex> g(mu_);
    handshakes_.erase(peer);
  }
  Strings Sets() {
    std::lock_guard<std::mutex> g(mu_);
    return sets_;
  }
  Error setErr;

 private:
  std::mutex mu_;
  std::map<std::string, UnixTime> handshakes_;
  Strings sets_;
};

class FakeNet final : public HostNetwork {
 public:
  std::string getDefaultGateway() override { return "192.168.1.1"; }
  Error configureNetwork(const parsedConfig&, const std::string&) override { return {}; }
  void cleanupRoutes(const parsedConfig&, const std::string&) override {}
  Error MoveEndpointRoute(const parsedConfig&, const conn::IPAddr& to, const std::string& gateway) override {
    std::lock_guard<std::mutex> g(mu_);
    moves_.push_back(to.String() + " via " + gateway);
    return moveErr;
  }
  Strings Moves() {
    std::lock_guard<std::mutex> g(mu_);
    return moves_;
  }
  Error moveErr;

 private:
  std::mutex mu_;
  Strings moves_;
};

struct Refresh {
  ManualClock clock;
  TimerService timers{clock};
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  FakeDevice device;
  FakeNet net;
  parsedConfig cfg;
  LogCapture log;
  EndpointRefreshTiming timing;
  std::unique_ptr<EndpointRefresher> refresher;

  Refresh() { timing.lookupLimit = std::chrono::hours(1); }
  ~Refresh() {
    if (refresher) refresher->Stop();
    resolver->Open();
    EXPECT_TRUE(testutil::WaitUntil([&] { return resolver->Finished() == resolver->Started(); }));
  }

  // Peer A behind vpn.example.org (the last Endpoint, whose host route
  // follows it), peer B behind other.example.org, both resolved at start
  // to the addresses given.
  void Start(const std::string& addrA, const std::string& addrB = "") {
    std::vector<ResolvedEndpoint> named;
    named.push_back({namedEndpoint{kPeerA, "vpn.example.org", 51820, true}, Addr(addrA)});
    device.SetHandshake(kPeerA, UnixTime{});
    if (!addrB.empty()) {
      named.push_back({namedEndpoint{kPeerB, "other.example.org", 4500, false}, Addr(addrB)});
      device.SetHandshake(kPeerB, UnixTime{});
    }
    refresher = std::make_unique<EndpointRefresher>(std::move(named), device, net, cfg, "192.168.1.1", resolver, timers,
                                                    timing, log.logger());
    refresher->Start();
  }
  // One period on, and the look it brings completed.
  void Look() {
    const uint64_t before = refresher->Rounds();
    clock.Advance(timing.period);
    ASSERT_TRUE(testutil::WaitUntil([&] { return refresher->Rounds() == before + 1; }));
  }
  Strings Lines() { return log.Matching("vpnService: Endpoint"); }
};

std::string SetText(const char* peer, const std::string& endpoint) {
  return std::string("public_key=") + peer + "\nupdate_only=true\nendpoint=" + endpoint + "\n";
}

// One look at the peers, each case from a fresh start: what is resolved
// and what changes.
TEST(EndpointRefreshTest, LookResolvesStalePeersAndFollowsChanges) {
  struct Case {
    const char* name;
    Duration handshakeAge;  // zero: no handshake since the start
    std::string answer;     // vpn.example.org's addresses now
    Error moveErr, setErr;
    int lookups;
    Strings moves, sets, lines;
  };
  const EndpointRefreshTiming t;
  const std::string moved =
      "vpnService: Endpoint \"vpn.example.org\" moved from 192.0.2.1:51820 to 192.0.2.9:51820: the peer's endpoint "
      "and the host route follow";
  const Case cases[] = {
      {"no handshake yet, the address changed",
       Duration::zero(),
       "192.0.2.9",
       {},
       {},
       1,
       {"192.0.2.9 via 192.168.1.1"},
       {SetText(kPeerA, "192.0.2.9:51820")},
       {moved}},
      {"no handshake yet, the address is the same", Duration::zero(), "192.0.2.1", {}, {}, 1, {}, {}, {}},
      {"a handshake just now", std::chrono::seconds(1), "192.0.2.9", {}, {}, 0, {}, {}, {}},
      {"a handshake exactly as old as allowed", t.staleAfter, "192.0.2.9", {}, {}, 0, {}, {}, {}},
      {"a handshake older than allowed, the address changed",
       t.staleAfter + kSecond,
       "192.0.2.9",
       {},
       {},
       1,
       {"192.0.2.9 via 192.168.1.1"},
       {SetText(kPeerA, "192.0.2.9:51820")},
       {moved}},
      {"the second address is the same", Duration::zero(), "192.0.2.1,192.0.2.9", {}, {}, 1, {}, {}, {}},
      {"to IPv6",
       Duration::zero(),
       "2001:db8::9",
       {},
       {},
       1,
       {"2001:db8::9 via 192.168.1.1"},
       {SetText(kPeerA, "[2001:db8::9]:51820")},
       {"vpnService: Endpoint \"vpn.example.org\" moved from 192.0.2.1:51820 to [2001:db8::9]:51820: the peer's "
        "endpoint and the host route follow"}},
      {"the name does not resolve now",
       Duration::zero(),
       "!Temporary failure in name resolution",
       {},
       {},
       1,
       {},
       {},
       {"vpnService: Endpoint: could not resolve \"vpn.example.org\" again: Temporary failure in name resolution"}},
      {"the host route cannot move",
       Duration::zero(),
       "192.0.2.9",
       Error::New("cannot add route"),
       {},
       1,
       {"192.0.2.9 via 192.168.1.1"},
       {},
       {"vpnService: Endpoint \"vpn.example.org\": now 192.0.2.9:51820, but the host route cannot follow: cannot add "
        "route"}},
      {"the device refuses the endpoint",
       Duration::zero(),
       "192.0.2.9",
       {},
       Error::New("IPC error -22"),
       1,
       {"192.0.2.9 via 192.168.1.1"},
       {SetText(kPeerA, "192.0.2.9:51820")},
       {"vpnService: Endpoint \"vpn.example.org\": now 192.0.2.9:51820, but the peer cannot take it: IPC error -22"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Refresh f;
    f.resolver->Answer("vpn.example.org", tc.answer);
    for (const char* a : {"192.0.2.1", "192.0.2.9", "2001:db8::9"}) f.resolver->Route(a);
    f.net.moveErr = tc.moveErr;
    f.device.setErr = tc.setErr;
    f.Start("192.0.2.1");
    if (tc.handshakeAge != Duration::zero()) {
      // As old as that when the look comes, one period from now.
      f.device.SetHandshake(kPeerA, f.clock.UnixNow() + f.timing.period - tc.handshakeAge);
    }
    f.Look();
    EXPECT_EQ(f.resolver->Started(), tc.lookups);
    EXPECT_EQ(f.net.Moves(), tc.moves);
    EXPECT_EQ(f.device.Sets(), tc.sets);
    EXPECT_EQ(f.Lines(), tc.lines);
  }
}

// Over several looks: a change is made once, a failure is logged once per
// run of it and tried again, a peer whose host route is not followed has
// its endpoint set alone, and a peer the device no longer has is left.
TEST(EndpointRefreshTest, LooksOverTime) {
  Refresh f;
  f.resolver->Answer("vpn.example.org", "!Temporary failure in name resolution");
  f.resolver->Answer("other.example.org", "198.51.100.4");
  for (const char* a : {"192.0.2.1", "192.0.2.9", "198.51.100.4", "198.51.100.5"}) f.resolver->Route(a);
  f.Start("192.0.2.1", "198.51.100.4");

  f.Look();
  f.Look();
  EXPECT_EQ(f.resolver->Started(), 4);
  EXPECT_EQ(f.Lines(),
            Strings{"vpnService: Endpoint: could not resolve \"vpn.example.org\" again: Temporary failure in name "
                    "resolution"});

  // The name resolves again, to a new address; the other peer's moves too.
  f.resolver->Answer("vpn.example.org", "192.0.2.9");
  f.resolver->Answer("other.example.org", "198.51.100.5");
  f.net.moveErr = Error::New("cannot add route");
  f.Look();
  EXPECT_EQ(f.device.Sets(), Strings{SetText(kPeerB, "198.51.100.5:4500")});
  // Not followed by the route, so not set: tried again at the next look.
  f.net.moveErr = Error();
  f.Look();
  EXPECT_EQ(f.net.Moves(), (Strings{"192.0.2.9 via 192.168.1.1", "192.0.2.9 via 192.168.1.1"}));
  EXPECT_EQ(f.device.Sets(), (Strings{SetText(kPeerB, "198.51.100.5:4500"), SetText(kPeerA, "192.0.2.9:51820")}));
  EXPECT_EQ(f.Lines(),
            (Strings{"vpnService: Endpoint: could not resolve \"vpn.example.org\" again: Temporary failure in name "
                     "resolution",
                     "vpnService: Endpoint \"vpn.example.org\" resolves again",
                     "vpnService: Endpoint \"vpn.example.org\": now 192.0.2.9:51820, but the host route cannot follow: "
                     "cannot add route",
                     "vpnService: Endpoint \"other.example.org\" moved from 198.51.100.4:4500 to 198.51.100.5:4500: "
                     "the peer's endpoint follows",
                     "vpnService: Endpoint \"vpn.example.org\" moved from 192.0.2.1:51820 to 192.0.2.9:51820: the "
                     "peer's endpoint and the host route follow"}));

  // A handshake with A again; B removed from the device by a client of the
  // control endpoint. Nothing is looked up for either.
  const int lookups = f.resolver->Started();
  f.device.SetHandshake(kPeerA, f.clock.UnixNow() + f.timing.period);
  f.device.RemovePeer(kPeerB);
  f.Look();
  EXPECT_EQ(f.resolver->Started(), lookups);
  EXPECT_EQ(f.device.Sets().size(), 2u);
}

// Stop never waits for a lookup: a resolver that hangs leaves the stop
// unaffected, and the lookup finishes alone later.
TEST(EndpointRefreshTest, StopDoesNotWaitForAHungResolver) {
  Refresh f;
  f.resolver->Answer("vpn.example.org", "192.0.2.9");
  f.resolver->Route("192.0.2.9");
  f.resolver->Close();
  f.Start("192.0.2.1");
  f.clock.Advance(f.timing.period);
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.resolver->Started() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    f.refresher->Stop();
    stopped = true;
  });
  EXPECT_TRUE(testutil::WaitUntil([&] { return stopped.load(); }));
  stopper.join();
  // Nothing of the abandoned lookup reaches the device or the host.
  f.resolver->Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.resolver->Finished() == 1; }));
  EXPECT_EQ(f.device.Sets(), Strings{});
  EXPECT_EQ(f.net.Moves(), Strings{});
}

// Sets an environment variable (null: removes it) for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    Set(value);
  }
  ~ScopedEnv() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_.c_str(), value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_, old_;
  bool had_ = false;
};

TEST(EndpointRefreshTest, TimingFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    Duration period, stale;
  } cases[] = {
      {nullptr, std::chrono::seconds(30), std::chrono::seconds(135)},
      {"200", std::chrono::milliseconds(200), std::chrono::milliseconds(900)},
      {"0", std::chrono::seconds(30), std::chrono::seconds(135)},
      {"12x", std::chrono::seconds(30), std::chrono::seconds(135)},
      {"", std::chrono::seconds(30), std::chrono::seconds(135)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value ? tc.value : "unset");
    ScopedEnv env("BT_TEST_RESOLVE_PERIOD_MS", tc.value);
    const EndpointRefreshTiming t = RefreshTimingFromEnvironment();
    EXPECT_EQ(t.period, tc.period);
    EXPECT_EQ(t.staleAfter, tc.stale);
  }
}

}  // namespace
}  // namespace bt::mainpkg
