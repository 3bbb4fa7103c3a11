// The adapter's routes put back after it went down and up, and only then.
#include "main/route_keeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fake_tun.h"
#include "fixtures/log_capture.h"
#include "main/hostnet.h"

namespace bt::mainpkg {
namespace {

using testing::FakeTun;
using testing::LogCapture;

// A host network that only counts RestoreAdapterRoutes calls and returns restoreErr, which by
// default is an empty Error, meaning success.
class CountingNet final : public HostNetwork {
 public:
  std::string getDefaultGateway() override { return {}; }
  Error configureNetwork(const parsedConfig&, const std::string&) override { return {}; }
  void cleanupRoutes(const parsedConfig&, const std::string&) override {}
  Error RestoreAdapterRoutes() override {
    restores++;
    return restoreErr;
  }
  int restores = 0;
  Error restoreErr;
};

constexpr uint32_t kUp = tun::EventUp, kDown = tun::EventDown, kMTU = tun::EventMTUUpdate;

// Each case: the events seen before Arm, then after it; the restores made.
TEST(RouteKeeperTest, RestoresOnAnUpThatFollowsADownOnceArmed) {
  // A restore follows only an up seen after a down while armed. A down before Arm is forgotten,
  // and a word carrying both bits counts as down then up. An MTU event in between changes nothing,
  // and a second up without a new down does not restore again.
  struct Case {
    const char* name;
    std::vector<uint32_t> beforeArm, afterArm;
    int restores;
  } cases[] = {
      {"the start's own up", {}, {kUp}, 0},
      {"a down and up before the host is configured", {kDown, kUp}, {}, 0},
      {"a down before arming is forgotten", {kDown}, {kUp}, 0},
      {"down then up", {kUp}, {kDown, kUp}, 1},
      {"both in one event word", {}, {kDown | kUp}, 1},
      {"down, MTU change, up", {}, {kDown, kMTU, kUp}, 1},
      {"two rounds", {}, {kDown, kUp, kDown, kUp}, 2},
      {"a repeated up restores once", {}, {kDown, kUp, kUp}, 1},
      {"down without up", {}, {kDown}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingNet net;
    LogCapture log;
    FakeTun inner;
    RouteKeeper keeper(net, log.logger());
    KeptAdapter adapter(inner, keeper);
    // Each event is posted to the fake adapter and read back through KeptAdapter, which must hand
    // it on unchanged.
    auto feed = [&](const std::vector<uint32_t>& events) {
      for (uint32_t e : events) {
        inner.PostEvent(e);
        uint32_t got = 0;
        ASSERT_TRUE(adapter.NextEvent(got));
        EXPECT_EQ(got, e);  // the engine sees every event as it was
      }
    };
    feed(c.beforeArm);
    keeper.Arm();
    feed(c.afterArm);
    EXPECT_EQ(net.restores, c.restores);
    EXPECT_EQ(keeper.Restores(), static_cast<uint64_t>(c.restores));
    // The log line appears exactly when at least one restore was made.
    EXPECT_EQ(log.Has("vpnService: the adapter is up again: putting back its addresses and routes"),
              c.restores > 0);
  }
}

TEST(RouteKeeperTest, NothingAfterStopAndFailuresAreLogged) {
  CountingNet net;
  LogCapture log;
  FakeTun inner;
  RouteKeeper keeper(net, log.logger());
  KeptAdapter adapter(inner, keeper);
  uint32_t got = 0;
  keeper.Arm();
  // The failing restore's error text must reach the log behind the service prefix.
  net.restoreErr = Error::New("cannot put back route ::/1 dev X: ip: exit status 2");
  for (uint32_t e : {kDown, kUp}) {
    inner.PostEvent(e);
    ASSERT_TRUE(adapter.NextEvent(got));
  }
  EXPECT_EQ(net.restores, 1);
  EXPECT_TRUE(log.Has("vpnService: cannot put back route ::/1 dev X: ip: exit status 2"));

  // After Stop, a down and up still pass through to the reader but trigger no restore.
  keeper.Stop();
  for (uint32_t e : {kDown, kUp}) {
    inner.PostEvent(e);
    ASSERT_TRUE(adapter.NextEvent(got));
  }
  EXPECT_EQ(net.restores, 1);
  (void)adapter.Close();
  EXPECT_FALSE(adapter.NextEvent(got));
}

}  // namespace
}  // namespace bt::mainpkg
