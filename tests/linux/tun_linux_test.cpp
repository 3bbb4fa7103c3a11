// The Linux TUN device in a network namespace of the test's own: MTU,
// packets both ways at the device's offset, holds beside the reader, link
// events, and Close waking blocked calls.
#include "tun/tun_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/netns_util.h"
#include "test_util.h"

namespace bt::tun {
namespace {

using testutil::ThreadNetns;
using testutil::WaitUntil;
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

// An ICMP echo request from 10.99.0.2 to the host at 10.99.0.1 with
// sequence number `seq`, behind `kOffset` bytes of room.
std::vector<uint8_t> EchoRequest(uint16_t seq) {
  std::vector<uint8_t> b(kOffset + 36);
  uint8_t* ip = b.data() + kOffset;
  ip[0] = 0x45;
  ip[3] = 36;
  ip[8] = 64;
  ip[9] = 1;
  inet_pton(AF_INET, "10.99.0.2", ip + 12);
  inet_pton(AF_INET, "10.99.0.1", ip + 16);
  uint16_t c = Checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  uint8_t* icmp = ip + 20;
  icmp[0] = 8;  // echo request
  icmp[5] = 0x42;  // identifier
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  memcpy(icmp + 8, "bt-probe", 8);
  c = Checksum(icmp, 16);
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  return b;
}

// Whether the `size` bytes at `ip` are the host's echo reply to sequence `seq`.
bool IsEchoReply(const uint8_t* ip, int size, uint16_t seq) {
  return size >= 28 && (ip[0] >> 4) == 4 && ip[9] == 1 && ip[20] == 0 && ((ip[26] << 8) | ip[27]) == seq;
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
    auto created = CreateTUN("bt-mtu", asked);
    ASSERT_TRUE(created.ok()) << created.error().message();
    auto d = std::move(*created);
    Result<int> mtu = d->MTU();
    ASSERT_TRUE(mtu.ok());
    EXPECT_EQ(*mtu, want);
    EXPECT_EQ(d->Name(), "bt-mtu");
    // Offloads on: a read may bring a large segment cut into many packets.
    EXPECT_EQ(d->BatchSize(), 128);
    EXPECT_NE(ThreadNetns::Ip({"link", "show", "bt-mtu"}).output.find(" mtu " + std::to_string(want) + " "),
              std::string::npos);
    (void)d->Close();
    // The interface goes with the device.
    EXPECT_TRUE(ThreadNetns::Ip({"link", "show", "bt-mtu"}).err);
  }
}

TEST(TunLinuxTest, CreationFailures) {
  BT_ENTER_NETNS(ns);
  auto bad = CreateTUN("name-longer-than-fifteen", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("Error creating interface: ", 0), 0u) << bad.error().message();
  // The name is taken while the first device lives.
  auto first = CreateTUN("bt-dup", 0);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(CreateTUN("bt-dup", 0).ok());
  // So is the name of another kind of interface.
  ASSERT_FALSE(ThreadNetns::Ip({"link", "add", "bt-br", "type", "bridge"}).err);
  EXPECT_FALSE(CreateTUN("bt-br", 0).ok());
}

// The device comes up before the host configures the interface, and
// traffic can arrive in between (the reply to a keepalive sent at start):
// the interface is up from its creation, so writing to it works at once.
TEST(TunLinuxTest, WritableBeforeTheHostConfiguresIt) {
  BT_ENTER_NETNS(ns);
  auto created = CreateTUN("bt-early", 0);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto d = std::move(*created);
  EXPECT_NE(ThreadNetns::Ip({"link", "show", "bt-early"}).output.find(",UP"), std::string::npos);
  std::vector<uint8_t> pkt = UdpPacket("10.98.0.2", 5555, "10.98.0.1", 7777, "early");
  std::span<const uint8_t> bufs[] = {pkt};
  IOResult r = d->Write(bufs, kOffset);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 1);
  (void)d->Close();
}

class TunPacketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BT_REQUIRE_ROOT("network namespaces");
    ns_ = std::make_unique<ThreadNetns>();
    BT_SKIP_IF(!ns_->ok(), "no network namespace: " << ns_->error());
    auto created = CreateTUN("bt-tun0", 0);
    ASSERT_TRUE(created.ok()) << created.error().message();
    dev_ = std::move(*created);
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

TEST_F(TunPacketsTest, ReadsWhatTheHostRoutesIn) {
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

TEST_F(TunPacketsTest, WritesReachTheHost) {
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

// ---- TCP through the device with offloads ----------------------------------
//
// The test plays the remote end of a TCP connection by hand: the host
// connects to 10.99.0.2:80 through the TUN device, the test answers with
// packets it writes itself. The host's large sends come out of Read cut into
// MTU-sized packets; the test's own segments go in through one Write and
// reach the host's socket whole.

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xffff);
}

// The TCP checksum of the segment behind an IPv4 header, as the receiver
// checks it: 0 when valid.
uint16_t TcpChecksum(const uint8_t* ip, size_t total) {
  const size_t ihl = size_t{ip[0] & 0x0fu} * 4;
  std::vector<uint8_t> b(ip + 12, ip + 20);
  b.insert(b.end(), {0, 6, static_cast<uint8_t>((total - ihl) >> 8), static_cast<uint8_t>(total - ihl)});
  b.insert(b.end(), ip + ihl, ip + total);
  return Checksum(b.data(), b.size());
}

// An IPv4/TCP packet from 10.99.0.2:80 to 10.99.0.1:`dport`, behind kOffset
// bytes of room.
std::vector<uint8_t> TcpPacket(uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                               const std::vector<uint8_t>& options, const std::string& payload, uint16_t id) {
  const size_t thl = 20 + options.size();
  const size_t total = 20 + thl + payload.size();
  std::vector<uint8_t> b(kOffset + total);
  uint8_t* ip = b.data() + kOffset;
  ip[0] = 0x45;
  Put16(ip + 2, static_cast<uint32_t>(total));
  Put16(ip + 4, id);
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = 6;
  inet_pton(AF_INET, "10.99.0.2", ip + 12);
  inet_pton(AF_INET, "10.99.0.1", ip + 16);
  Put16(ip + 10, Checksum(ip, 20));
  uint8_t* t = ip + 20;
  Put16(t, 80);
  Put16(t + 2, dport);
  Put32(t + 4, seq);
  Put32(t + 8, ack);
  t[12] = static_cast<uint8_t>((thl / 4) << 4);
  t[13] = flags;
  Put16(t + 14, 65535);
  // memcpy from an empty vector's null data() is undefined even for 0 bytes.
  if (!options.empty()) memcpy(t + 20, options.data(), options.size());
  if (!payload.empty()) memcpy(t + thl, payload.data(), payload.size());
  Put16(t + 16, TcpChecksum(ip, total));
  return b;
}

TEST_F(TunPacketsTest, TCPSegmentsBothWays) {
  constexpr uint8_t kSYN = 0x02, kACK = 0x10, kPSH = 0x08;
  constexpr size_t kMSS = 1360;
  constexpr size_t kBatch = 128;
  std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(kBatch);
  uint16_t id = 1;
  auto write = [&](const std::vector<std::vector<uint8_t>>& pkts) {
    std::vector<std::span<const uint8_t>> v(pkts.begin(), pkts.end());
    IOResult r = dev_->Write(v, kOffset);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.n, static_cast<int>(pkts.size()));
  };

  Socket s(SOCK_STREAM);
  sockaddr_in to = Addr("10.99.0.2", 80);
  auto connected =
      std::async(std::launch::async, [&] { return connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to); });

  // The host's SYN, then our SYN-ACK with an MSS option and no window scale.
  uint16_t hostPort = 0;
  uint32_t hostSeq = 0;
  const uint32_t ourISN = 7000;
  for (int tries = 0; tries < 50 && hostPort == 0; tries++) {
    IOResult r = dev_->Read(bufs, sizes, kOffset);
    ASSERT_FALSE(r.err) << r.err.message();
    for (int i = 0; i < r.n; i++) {
      const uint8_t* ip = bufs[i].data() + kOffset;
      if ((ip[0] >> 4) == 4 && ip[9] == 6 && (ip[33] & kSYN)) {
        hostPort = Be16(ip + 20);
        hostSeq = Be32(ip + 24) + 1;
      }
    }
  }
  ASSERT_NE(hostPort, 0);
  write({TcpPacket(hostPort, ourISN, hostSeq, kSYN | kACK, {2, 4, kMSS >> 8, kMSS & 0xff}, "", id++)});
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(connected.get(), 0);

  // The host sends 40000 bytes; every packet that comes out is a proper
  // segment of at most the MSS, in order, and is acknowledged as it comes.
  std::string sent(40000, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7 + i / 251);
  auto sender = std::async(std::launch::async, [&] { return send(s.fd, sent.data(), sent.size(), 0); });
  std::string got;
  size_t mostPerRead = 0;
  for (int reads = 0; reads < 2000 && got.size() < sent.size(); reads++) {
    IOResult r = dev_->Read(bufs, sizes, kOffset);
    ASSERT_FALSE(r.err) << r.err.message();
    mostPerRead = std::max(mostPerRead, static_cast<size_t>(r.n));
    for (int i = 0; i < r.n; i++) {
      const uint8_t* ip = bufs[i].data() + kOffset;
      const size_t total = static_cast<size_t>(sizes[i]);
      if ((ip[0] >> 4) != 4 || ip[9] != 6) continue;
      ASSERT_EQ(Be16(ip + 2), total);
      ASSERT_EQ(Checksum(ip, 20), 0) << "IPv4 header checksum";
      ASSERT_EQ(TcpChecksum(ip, total), 0) << "TCP checksum";
      const size_t thl = static_cast<size_t>(ip[32] >> 4) * 4;
      const size_t payload = total - 20 - thl;
      ASSERT_LE(payload, kMSS);
      if (payload == 0) continue;
      ASSERT_EQ(Be32(ip + 24), hostSeq + got.size()) << "segments in order, none missing";
      got.append(reinterpret_cast<const char*>(ip + 20 + thl), payload);
    }
    write({TcpPacket(hostPort, ourISN + 1, hostSeq + static_cast<uint32_t>(got.size()), kACK, {}, "", id++)});
  }
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sender.get(), static_cast<ssize_t>(sent.size()));
  EXPECT_TRUE(got == sent) << "received " << got.size() << " bytes";
  EXPECT_GT(mostPerRead, 1u);

  // Twenty contiguous segments of ours in one Write reach the socket whole.
  std::vector<std::vector<uint8_t>> pkts;
  std::string ours;
  for (int k = 0; k < 20; k++) {
    std::string part(1000, static_cast<char>('A' + k));
    pkts.push_back(TcpPacket(hostPort, ourISN + 1 + static_cast<uint32_t>(ours.size()),
                             hostSeq + static_cast<uint32_t>(got.size()), k == 19 ? kACK | kPSH : kACK, {}, part,
                             id++));
    ours += part;
  }
  write(pkts);
  std::string back;
  while (back.size() < ours.size()) {
    pollfd p{s.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "got " << back.size() << " bytes";
    char tmp[65536];
    ssize_t n = recv(s.fd, tmp, sizeof tmp, 0);
    ASSERT_GT(n, 0);
    back.append(tmp, static_cast<size_t>(n));
  }
  EXPECT_TRUE(back == ours);
}

// A thread's state letter and voluntary context switches, from /proc.
char ThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}
long VoluntarySwitches(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

class TunAnswersTest : public TunPacketsTest {
 protected:
  static constexpr size_t kBatch = 128;
  void SetUp() override {
    TunPacketsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_.assign(kBatch, std::vector<uint8_t>(2016));
    bufs_.assign(store_.begin(), store_.end());
    sizes_.assign(kBatch, 0);
    // Without IPv6 the host sends nothing of its own (router
    // solicitations) after what is queued now, which is drained.
    std::ofstream("/proc/sys/net/ipv6/conf/bt-tun0/disable_ipv6") << "1";
    ASSERT_TRUE(dev_->HoldReads());
    while (dev_->TryRead(bufs_, sizes_, kOffset).n > 0) {
    }
    dev_->ReleaseReads();
  }
  void Write(uint16_t seq) {
    std::vector<uint8_t> p = EchoRequest(seq);
    std::span<const uint8_t> b[] = {p};
    IOResult w = dev_->Write(b, kOffset);
    ASSERT_FALSE(w.err) << w.err.message();
    ASSERT_EQ(w.n, 1);
  }
  bool Has(int n, uint16_t seq) {
    for (int i = 0; i < n; i++) {
      if (IsEchoReply(store_[static_cast<size_t>(i)].data() + kOffset, sizes_[static_cast<size_t>(i)], seq)) return true;
    }
    return false;
  }
  // TryRead until the answer to `seq` or nothing is taken; the host may
  // have queued packets of its own (router solicitations) first.
  bool TryAnswer(uint16_t seq) {
    for (int i = 0; i < 20; i++) {
      IOResult r = dev_->TryRead(bufs_, sizes_, kOffset);
      EXPECT_FALSE(r.err) << r.err.message();
      if (Has(r.n, seq)) return true;
      if (r.n == 0) return false;
    }
    return false;
  }
  // Read (which waits) until the answer to `seq`.
  bool ReadAnswer(uint16_t seq) {
    for (int i = 0; i < 20; i++) {
      IOResult r = dev_->Read(bufs_, sizes_, kOffset);
      EXPECT_FALSE(r.err) << r.err.message();
      if (r.err) return false;
      if (Has(r.n, seq)) return true;
    }
    return false;
  }
  std::vector<std::vector<uint8_t>> store_;
  std::vector<std::span<uint8_t>> bufs_;
  std::vector<int> sizes_;
};

// The host answers an echo request before the write that brings it returns.
// A hold begins only while the reader holds nothing it has not handled (it
// has not read yet, or waits); the holder then takes the answer at once.
// Once Read has returned packets, whose caller may still be handling them,
// no hold begins, and the next answer is the reader's.
TEST_F(TunAnswersTest, HoldTakesTheHostsAnswerOnlyWhileTheReaderHoldsNothing) {
  ASSERT_TRUE(dev_->HoldReads());
  ASSERT_NO_FATAL_FAILURE(Write(1));
  EXPECT_TRUE(TryAnswer(1)) << "no answer waiting when the write returned";
  dev_->ReleaseReads();

  ASSERT_NO_FATAL_FAILURE(Write(2));
  ASSERT_TRUE(ReadAnswer(2));
  EXPECT_FALSE(dev_->HoldReads()) << "a hold began while the reader's caller held packets";
  ASSERT_NO_FATAL_FAILURE(Write(3));
  EXPECT_TRUE(ReadAnswer(3));

  EXPECT_FALSE(dev_->Close());
  EXPECT_FALSE(dev_->HoldReads());
}

// With the reader asleep, a hold keeps it asleep through the write and the
// answer (it is not woken, which is the point: a thread fewer per round
// trip), and the reader never sees what the holder took. An answer left
// waiting when the hold ends wakes the reader then.
TEST_F(TunAnswersTest, HeldReadsDoNotWakeTheReader) {
  std::mutex mu;
  std::vector<uint16_t> seen;  // echo replies the reader read
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = gettid();
    std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<int> sizes(kBatch);
    for (;;) {
      IOResult r = dev_->Read(bufs, sizes, kOffset);
      if (r.err) return;
      std::lock_guard<std::mutex> g(mu);
      for (int i = 0; i < r.n; i++) {
        const uint8_t* ip = store[static_cast<size_t>(i)].data() + kOffset;
        for (uint16_t seq : {0, 1, 2, 3}) {
          if (IsEchoReply(ip, sizes[static_cast<size_t>(i)], seq)) seen.push_back(seq);
        }
      }
    }
  });
  auto readerSaw = [&](uint16_t seq) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(seen.begin(), seen.end(), seq) != seen.end();
  };
  // A first answer takes the reader through a read: before its first, a
  // hold would find it idle but still on its way in.
  ASSERT_NO_FATAL_FAILURE(Write(0));
  ASSERT_TRUE(WaitUntil([&] { return readerSaw(0); }));
  // Until the reader sleeps with nothing in hand and a hold begins: then it
  // waits only in the kernel.
  ASSERT_TRUE(WaitUntil([&] {
    if (tid == 0 || !dev_->HoldReads()) return false;
    if (ThreadState(tid) == 'S') return true;
    dev_->ReleaseReads();
    return false;
  }));
  const long before = VoluntarySwitches(tid);
  ASSERT_NO_FATAL_FAILURE(Write(1));
  EXPECT_TRUE(TryAnswer(1));
  dev_->ReleaseReads();
  // A wake shows as a running reader, or one that has slept again since.
  ASSERT_TRUE(WaitUntil([&] { return ThreadState(tid) == 'S'; }));
  EXPECT_EQ(VoluntarySwitches(tid), before) << "the answer woke the reader";

  ASSERT_TRUE(WaitUntil([&] { return dev_->HoldReads(); }));
  ASSERT_NO_FATAL_FAILURE(Write(2));
  dev_->ReleaseReads();
  EXPECT_TRUE(WaitUntil([&] { return readerSaw(2); })) << "the answer left waiting did not wake the reader";

  ASSERT_NO_FATAL_FAILURE(Write(3));
  EXPECT_TRUE(WaitUntil([&] { return readerSaw(3); }));
  EXPECT_FALSE(readerSaw(1)) << "the reader read what the holder took";
  EXPECT_FALSE(dev_->Close());
  reader.join();
}

TEST_F(TunPacketsTest, LinkEvents) {
  ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "dev", "bt-tun0", "mtu", "1300"}).err);
  EXPECT_TRUE(WaitEvent(*dev_, EventMTUUpdate));
  EXPECT_EQ(dev_->MTU().value_or(0), 1300);
  ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "dev", "bt-tun0", "down"}).err);
  EXPECT_TRUE(WaitEvent(*dev_, EventDown));
  ASSERT_FALSE(ThreadNetns::Ip({"link", "set", "dev", "bt-tun0", "up"}).err);
  EXPECT_TRUE(WaitEvent(*dev_, EventUp));
}

TEST_F(TunPacketsTest, CloseWakesBlockedCalls) {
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
  EXPECT_TRUE(
      dev_->Read(std::span<const std::span<uint8_t>>(&b, 1), std::span<int>(&size, 1), 0).err.Is(ErrFileClosed()));
  std::span<const uint8_t> cb(buf);
  EXPECT_TRUE(dev_->Write(std::span<const std::span<const uint8_t>>(&cb, 1), 0).err.Is(ErrFileClosed()));
}

}  // namespace
}  // namespace bt::tun
