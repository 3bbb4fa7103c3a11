// Linux-only checks of the socket layer under StdNetBind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/format.h"
#include "conn/bind_std.h"
#include "conn/udpsock.h"
#include "linux/netns_util.h"

namespace bt::conn {
namespace {

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// Every way through Open and Close gives back every descriptor: sockets of
// failed tries, the other family's socket and the wake-up descriptors.
TEST(ConnLinuxTest, OpenAndCloseLeakNoDescriptors) {
  StdNetBind warm;  // first use of the socket layer may open lasting fds
  ASSERT_FALSE(warm.Open(0).error());
  ASSERT_FALSE(warm.Close());
  const int before = OpenFds();
  for (int i = 0; i < 5; i++) {
    StdNetBind bind;
    Result<OpenedBind> r = bind.Open(0);
    ASSERT_FALSE(r.error());
    StdNetBind other;
    EXPECT_TRUE(IsAddrInUse(other.Open(r->port).error()));  // v4 socket made, then closed
    EXPECT_FALSE(bind.Close());
  }
  {
    int v6 = 0;
    ControlFns().push_back([&](std::string_view net, std::string_view, RawConn&) -> Error {
      return net == "udp6" && ++v6 <= 10 ? NewAddrInUseError() : Error();
    });
    StdNetBind bind;
    EXPECT_FALSE(bind.Open(0).error());
    EXPECT_FALSE(bind.Close());
    ControlFns().pop_back();
  }
  EXPECT_EQ(OpenFds(), before);
}

// ---- Batches, segmentation offload on send, coalescing on receive ------------

// Receive slots as the device keeps them, reused call after call.
struct Slots {
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  std::vector<EndpointPtr> eps;
  explicit Slots(size_t n) : store(n, std::vector<uint8_t>(2016)), sizes(n, -1), eps(n) {
    for (auto& b : store) bufs.emplace_back(b);
  }
};

struct Got {
  std::vector<std::string> data;
  std::vector<std::string> from;
  std::vector<int> perCall;
};

// Receives until `count` datagrams have arrived; a stuck read is ended by
// closing the bind so the test fails instead of hanging.
Got ReceiveCount(StdNetBind& bind, const ReceiveFunc& fn, Slots& slots, size_t count) {
  auto fut = std::async(std::launch::async, [&] {
    Got g;
    while (g.data.size() < count) {
      Result<int> r = fn(slots.bufs, slots.sizes, slots.eps);
      if (r.error()) break;
      g.perCall.push_back((*r));
      for (int i = 0; i < (*r); i++) {
        g.data.emplace_back(slots.bufs[i].begin(), slots.bufs[i].begin() + slots.sizes[i]);
        g.from.push_back(slots.eps[i] ? slots.eps[i]->DstToString() : "");
      }
    }
    return g;
  });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "datagrams missing";
    (void)bind.Close();
  }
  return fut.get();
}

// Datagram i of a test: its index in text, padded to `size` bytes.
std::string Datagram(size_t i, size_t size) {
  std::string s = Sprintf("#%d#", i);
  s.resize(size, static_cast<char>('a' + i % 26));
  return s.substr(0, size);
}

Error SendAll(Bind& bind, const EndpointPtr& to, const std::vector<std::string>& texts) {
  std::vector<ConstBytes> bufs;
  for (const auto& t : texts) bufs.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return bind.Send(bufs, to);
}

TEST(ConnLinuxTest, BatchesKeepOrderSizesAndSources) {
  StdNetBind a, b;
  Result<OpenedBind> oa = a.Open(0), ob = b.Open(0);
  ASSERT_FALSE(oa.error());
  ASSERT_FALSE(ob.error());
  EXPECT_EQ(b.BatchSize(), 128);
  // Runs of equal sizes (offload candidates, one longer than the 64 segments
  // one send may carry), odd sizes between them, an empty datagram.
  const std::pair<size_t, size_t> runs[] = {{5, 1000}, {1, 400}, {3, 1000}, {2, 64}, {70, 100}, {1, 0}, {1, 1500}};
  std::vector<size_t> sizes;
  for (auto [n, size] : runs) sizes.insert(sizes.end(), n, size);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    std::vector<std::string> texts;
    for (size_t i = 0; i < sizes.size(); i++) texts.push_back(Datagram(i, sizes[i]));
    EndpointPtr to = b.ParseEndpoint(Sprintf(v6 ? "[::1]:%d" : "127.0.0.1:%d", ob->port)).value_or(nullptr);
    ASSERT_FALSE(SendAll(a, to, texts));
    Slots slots(static_cast<size_t>(b.BatchSize()));
    Got g = ReceiveCount(b, ob->fns[v6 ? 1 : 0], slots, texts.size());
    EXPECT_EQ(g.data, texts);
    const std::string src = Sprintf(v6 ? "[::1]:%d" : "127.0.0.1:%d", oa->port);
    for (size_t i = 0; i < g.from.size(); i++) {
      if (!texts[i].empty()) EXPECT_EQ(g.from[i], src) << i;
    }
    // Everything was queued before the first call: calls carry many.
    size_t most = 0;
    for (int n : g.perCall) most = std::max(most, static_cast<size_t>(n));
    EXPECT_GT(most, 1u);
  }
}

TEST(ConnLinuxTest, FewSlotsTakeTheRestOnLaterCalls) {
  StdNetBind a, b;
  Result<OpenedBind> oa = a.Open(0), ob = b.Open(0);
  ASSERT_FALSE(oa.error());
  ASSERT_FALSE(ob.error());
  std::vector<std::string> texts;
  for (size_t i = 0; i < 10; i++) texts.push_back(Datagram(i, 200));
  ASSERT_FALSE(SendAll(a, b.ParseEndpoint(Sprintf("127.0.0.1:%d", ob->port)).value_or(nullptr), texts));
  Slots slots(3);
  Got g = ReceiveCount(b, ob->fns[0], slots, texts.size());
  EXPECT_EQ(g.data, texts);
  for (int n : g.perCall) EXPECT_LE(n, 3);
}

// A segment larger than the path MTU makes the kernel refuse offload: the
// send goes out without it, says so once, and later sends just work. A send
// that fails the same way without offload (port 0 is refused with the
// error offload also causes) is that send's own error: offload is neither
// blamed nor turned off for it.
TEST(ConnLinuxTest, SegmentationOffloadTurnedOffWhenRefused) {
  BT_ENTER_NETNS(ns);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"link", "add", "bt-g0", "type", "veth", "peer", "name", "bt-g1"},
                                             {"link", "set", "bt-g0", "mtu", "1280", "up"},
                                             {"link", "set", "bt-g1", "up"},
                                             {"address", "add", "10.9.0.1/24", "dev", "bt-g0"}}) {
    auto r = testutil::ThreadNetns::Ip(args);
    ASSERT_FALSE(r.err) << r.output;
  }
  StdNetBind a, b;
  Result<OpenedBind> oa = a.Open(0), ob = b.Open(0);
  ASSERT_FALSE(oa.error());
  ASSERT_FALSE(ob.error());
  std::vector<std::string> big(3, std::string(1400, 'x'));
  const uint8_t farAddr[4] = {10, 9, 0, 2};
  Error plain = SendAll(a, std::make_shared<StdNetEndpoint>(IPAddr::From4(farAddr), 0), big);
  EXPECT_FALSE(AsUDPGSODisabled(plain)) << plain.message();
  EXPECT_NE(plain.message().find("invalid argument"), std::string::npos) << plain.message();

  EndpointPtr far = a.ParseEndpoint("10.9.0.2:9").value_or(nullptr);
  Error e = SendAll(a, far, big);
  auto gso = AsUDPGSODisabled(e);
  ASSERT_TRUE(gso) << e.message();
  EXPECT_FALSE(gso->RetryErr) << gso->RetryErr.message();
  EXPECT_EQ(gso->onLaddr, Sprintf("0.0.0.0:%d", oa->port));
  EXPECT_FALSE(SendAll(a, far, big));  // said once; now plain sends

  std::vector<std::string> texts;
  for (size_t i = 0; i < 5; i++) texts.push_back(Datagram(i, 300));
  ASSERT_FALSE(SendAll(a, a.ParseEndpoint(Sprintf("127.0.0.1:%d", ob->port)).value_or(nullptr), texts));
  Slots slots(8);
  EXPECT_EQ(ReceiveCount(b, ob->fns[0], slots, texts.size()).data, texts);
}

}  // namespace
}  // namespace bt::conn
