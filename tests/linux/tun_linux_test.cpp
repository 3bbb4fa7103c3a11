// The Linux TUN device in a network namespace of the test's own: MTU,
// packets both ways at the device's offset, link events, and Close waking
// blocked calls.
#include "tun/tun_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "linux/netns_util.h"

namespace bt::tun {
namespace {

using testutil::ThreadNetns;
using namespace std::chrono_literals;

constexpr size_t kOffset = 16;  // room the device keeps for its header

struct Socket {
  int fd = -1;
  explicit Socket(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0: none) behind `kOffset` bytes of room.
std::vector<uint8_t> UdpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                               const std::string& payload) {
  std::vector<uint8_t> b(kOffset + 28 + payload.size());
  uint8_t* ip = b.data() + kOffset;
  const size_t total = 28 + payload.size();
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;
  ip[9] = 17;
  inet_pton(AF_INET, src, ip + 12);
  inet_pton(AF_INET, dst, ip + 16);
  uint16_t c = Checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  uint8_t* udp = ip + 20;
  udp[0] = static_cast<uint8_t>(sport >> 8);
  udp[1] = static_cast<uint8_t>(sport);
  udp[2] = static_cast<uint8_t>(dport >> 8);
  udp[3] = static_cast<uint8_t>(dport);
  udp[4] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  udp[5] = static_cast<uint8_t>(8 + payload.size());
  memcpy(udp + 8, payload.data(), payload.size());
  return b;
}

// Waits (real time, generously) for an event word with all of `bits`.
bool WaitEvent(Device& d, uint32_t bits) {
  auto f = std::async(std::launch::async, [&] {
    uint32_t ev = 0;
    while (d.NextEvent(ev)) {
      if ((ev & bits) == bits) return true;
    }
    return false;
  });
  if (f.wait_for(10s) != std::future_status::ready) {
    (void)d.Close();  // unblocks the waiter so the test can end
    return false;
  }
  return f.get();
}

TEST(TunLinuxTest, MTUAtCreation) {
  BT_ENTER_NETNS(ns);
  for (auto [asked, want] : {std::pair{0, 1420}, {-5, 1420}, {1280, 1280}}) {
    auto [d, err] = CreateTUN("bt-mtu", asked);
    ASSERT_FALSE(err) << err.message();
    auto [mtu, merr] = d->MTU();
    EXPECT_FALSE(merr);
    EXPECT_EQ(mtu, want);
    EXPECT_EQ(d->Name(), "bt-mtu");
    EXPECT_EQ(d->BatchSize(), 1);
    EXPECT_NE(ThreadNetns::Ip({"link", "show", "bt-mtu"}).output.find(" mtu " + std::to_string(want) + " "),
              std::string::npos);
    (void)d->Close();
    // The interface goes with the device.
    EXPECT_TRUE(ThreadNetns::Ip({"link", "show", "bt-mtu"}).err);
  }
}

TEST(TunLinuxTest, CreationFailures) {
  BT_ENTER_NETNS(ns);
  auto [bad, err] = CreateTUN("name-longer-than-fifteen", 0);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err.message().rfind("Error creating interface: ", 0), 0u) << err.message();
  // The name is taken while the first device lives.
  auto [first, ferr] = CreateTUN("bt-dup", 0);
  ASSERT_FALSE(ferr);
  auto [dup, derr] = CreateTUN("bt-dup", 0);
  EXPECT_EQ(dup, nullptr);
  EXPECT_TRUE(derr);
  // So is the name of another kind of interface.
  ASSERT_FALSE(ThreadNetns::Ip({"link", "add", "bt-br", "type", "bridge"}).err);
  auto [clash, cerr] = CreateTUN("bt-br", 0);
  EXPECT_EQ(clash, nullptr);
  EXPECT_TRUE(cerr);
}

// The device comes up before the host configures the interface, and
// traffic can arrive in between (the reply to a keepalive sent at start):
// the interface is up from its creation, so writing to it works at once.
TEST(TunLinuxTest, WritableBeforeTheHostConfiguresIt) {
  BT_ENTER_NETNS(ns);
  auto [d, err] = CreateTUN("bt-early", 0);
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(ThreadNetns::Ip({"link", "show", "bt-early"}).output.find(",UP"), std::string::npos);
  std::vector<uint8_t> pkt = UdpPacket("10.98.0.2", 5555, "10.98.0.1", 7777, "early");
  std::span<const uint8_t> bufs[] = {pkt};
  IOResult r = d->Write(bufs, kOffset);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 1);
  (void)d->Close();
}

class TunPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    BT_REQUIRE_ROOT("network namespaces");
    ns_ = std::make_unique<ThreadNetns>();
    BT_SKIP_IF(!ns_->ok(), "no network namespace: " << ns_->error());
    auto [d, err] = CreateTUN("bt-tun0", 0);
    ASSERT_FALSE(err) << err.message();
    dev_ = std::move(d);
    ASSERT_FALSE(ThreadNetns::Ip({"address", "add", "10.99.0.1/24", "dev", "bt-tun0"}).err);
    ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "dev", "bt-tun0", "up"}).err);
  }
  void TearDown() override {
    if (dev_) (void)dev_->Close();
    dev_.reset();
    ns_.reset();
  }

  // Reads packets until one for UDP port `dport` (the kernel also sends
  // its own, such as IPv6 router solicitations).
  std::vector<uint8_t> ReadUdpTo(uint16_t dport, size_t bufSize) {
    std::vector<uint8_t> buf(bufSize);
    for (int i = 0; i < 50; i++) {
      std::span<uint8_t> b(buf);
      int size = 0;
      IOResult r = dev_->Read(std::span<const std::span<uint8_t>>(&b, 1), std::span<int>(&size, 1), kOffset);
      EXPECT_FALSE(r.err) << r.err.message();
      if (r.err) return {};
      EXPECT_EQ(r.n, 1);
      const uint8_t* ip = buf.data() + kOffset;
      if (size >= 24 && (ip[0] >> 4) == 4 && ip[9] == 17 && ((ip[22] << 8) | ip[23]) == dport) {
        return std::vector<uint8_t>(ip, ip + size);
      }
    }
    return {};
  }

  std::unique_ptr<ThreadNetns> ns_;
  std::unique_ptr<Device> dev_;
};

TEST_F(TunPackets, ReadsWhatTheHostRoutesIn) {
  Socket s(SOCK_DGRAM);
  sockaddr_in to = Addr("10.99.0.2", 9999);
  const std::string payload(1000, 'x');
  ASSERT_EQ(sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));
  std::vector<uint8_t> pkt = ReadUdpTo(9999, 2016);
  ASSERT_EQ(pkt.size(), 1028u);  // no packet-information header in front
  EXPECT_EQ(memcmp(pkt.data() + 16, "\x0a\x63\x00\x02", 4), 0);

  // A packet longer than the room after the offset is cut to fit.
  ASSERT_GT(sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::vector<uint8_t> cut = ReadUdpTo(9999, kOffset + 100);
  EXPECT_EQ(cut.size(), 100u);
}

TEST_F(TunPackets, WritesReachTheHost) {
  Socket s(SOCK_DGRAM);
  sockaddr_in local = Addr("10.99.0.1", 7777);
  ASSERT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  std::vector<uint8_t> a = UdpPacket("10.99.0.2", 5555, "10.99.0.1", 7777, "hello");
  std::vector<uint8_t> b = UdpPacket("10.99.0.2", 5555, "10.99.0.1", 7777, "world");
  std::span<const uint8_t> bufs[] = {a, b};
  IOResult r = dev_->Write(bufs, kOffset);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 2);
  for (const char* want : {"hello", "world"}) {
    pollfd p{s.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char got[64];
    ssize_t n = recv(s.fd, got, sizeof got, 0);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), want);
  }
}

TEST_F(TunPackets, LinkEvents) {
  ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "dev", "bt-tun0", "mtu", "1300"}).err);
  EXPECT_TRUE(WaitEvent(*dev_, EventMTUUpdate));
  EXPECT_EQ(dev_->MTU().first, 1300);
  ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "dev", "bt-tun0", "down"}).err);
  EXPECT_TRUE(WaitEvent(*dev_, EventDown));
  ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "dev", "bt-tun0", "up"}).err);
  EXPECT_TRUE(WaitEvent(*dev_, EventUp));
}

TEST_F(TunPackets, CloseWakesBlockedCalls) {
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(2016);
    std::span<uint8_t> b(buf);
    int size = 0;
    for (;;) {  // the kernel's own packets may come first
      IOResult r = dev_->Read(std::span<const std::span<uint8_t>>(&b, 1), std::span<int>(&size, 1), kOffset);
      if (r.err) return r.err;
    }
  });
  auto events = std::async(std::launch::async, [&] {
    uint32_t ev;
    while (dev_->NextEvent(ev)) {
    }
    return true;
  });
  std::this_thread::sleep_for(50ms);  // let both block, though either order must work
  EXPECT_FALSE(dev_->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get().Is(ErrFileClosed()));
  ASSERT_EQ(events.wait_for(5s), std::future_status::ready);

  EXPECT_FALSE(dev_->Close());
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> b(buf);
  int size = 0;
  EXPECT_TRUE(dev_->Read(std::span<const std::span<uint8_t>>(&b, 1), std::span<int>(&size, 1), 0)
                  .err.Is(ErrFileClosed()));
  std::span<const uint8_t> cb(buf);
  EXPECT_TRUE(dev_->Write(std::span<const std::span<const uint8_t>>(&cb, 1), 0).err.Is(ErrFileClosed()));
}

}  // namespace
}  // namespace bt::tun
