// Wire compatibility with WireGuard as an independent implementation reads
// it: one handshake initiation, sent with default settings over the
// standard-socket transport on loopback, is captured by a plain UDP socket,
// written into a pcap file and given to tshark's WireGuard dissector with
// the responder's private key. The dissector must find the receiver by its
// MAC1, open the initiator's static key and the timestamp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "conn/bind_std.h"
#include "base/random.h"
#include "device/cookie.h"
#include "device/device.h"
#include "device/indextable.h"
#include "device/noise_protocol.h"
#include "device/obfuscation.h"
#include "device/seal.h"
#include "device/peer.h"
#include "fixtures/fake_tun.h"
#include "fixtures/log_capture.h"
#include "test_util.h"

namespace bt::device {
namespace {

std::string B64(const uint8_t* p) { return Base64Encode(std::string_view(reinterpret_cast<const char*>(p), 32)); }

// Runs a shell command and returns its standard output.
std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

void Put16BE(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}

// One UDP datagram between two loopback ports.
struct Datagram {
  uint16_t srcPort, dstPort;
  std::vector<uint8_t> payload;
};

// A pcap file (LINKTYPE_RAW: each record an IPv4 packet) holding the
// datagrams from 127.0.0.1 to 127.0.0.1, a millisecond apart.
void WritePcap(const std::string& path, const std::vector<Datagram>& datagrams) {
  std::ofstream f(path, std::ios::binary);
  auto w32 = [&](uint32_t x) {
    const std::array<uint8_t, 4> b{uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
    f.write(reinterpret_cast<const char*>(b.data()), 4);
  };
  w32(0xa1b2c3d4);      // magic, microsecond timestamps
  w32(2 | (4u << 16));  // version 2.4
  w32(0);               // zone
  w32(0);               // sigfigs
  w32(65535);           // snaplen
  w32(101);             // LINKTYPE_RAW
  uint32_t usec = 0;
  for (const Datagram& d : datagrams) {
    std::vector<uint8_t> pkt(20 + 8 + d.payload.size(), 0);
    pkt[0] = 0x45;
    Put16BE(pkt, 2, uint16_t(pkt.size()));
    pkt[8] = 64;  // TTL
    pkt[9] = 17;  // UDP
    const uint8_t lo[4] = {127, 0, 0, 1};
    std::memcpy(&pkt[12], lo, 4);
    std::memcpy(&pkt[16], lo, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(pkt[i]) << 8 | pkt[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    Put16BE(pkt, 10, uint16_t(~sum));
    Put16BE(pkt, 20, d.srcPort);
    Put16BE(pkt, 22, d.dstPort);
    Put16BE(pkt, 24, uint16_t(8 + d.payload.size()));  // checksum 0: none
    std::memcpy(&pkt[28], d.payload.data(), d.payload.size());
    w32(1700000000);  // record: seconds
    w32(usec);
    usec += 1000;
    w32(uint32_t(pkt.size()));  // captured
    w32(uint32_t(pkt.size()));  // on the wire
    f.write(reinterpret_cast<const char*>(pkt.data()), std::streamsize(pkt.size()));
  }
}

// tshark's tab-separated fields, one vector per line.
std::vector<std::vector<std::string>> Rows(const std::string& out) {
  std::vector<std::vector<std::string>> rows(1);
  std::string cur;
  for (char c : out) {
    if (c == '\t' || c == '\n') {
      rows.back().push_back(cur);
      cur.clear();
      if (c == '\n') rows.emplace_back();
    } else {
      cur += c;
    }
  }
  rows.pop_back();
  return rows;
}

TEST(WireCompatLinuxTest, TsharkDecryptsOurInitiation) {
  if (RunShell("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";

  // The responder is only a socket of this test and a key pair.
  NoisePrivateKey responder, initiator;
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&responder));
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&initiator));
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t alen = sizeof(addr);
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &alen), 0);
  const uint16_t responderPort = ntohs(addr.sin_port);
  timeval tv{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  testing::LogCapture log;
  testing::FakeTun tun;
  std::unique_ptr<conn::Bind> bindTransport = conn::NewStdNetBind();
  ManualClock clock;
  DeviceOptions o;
  o.clock = &clock;
  o.workers = 1;
  std::unique_ptr<Device> dev = NewDevice(&tun, bindTransport.get(), log.logger(), o);
  ASSERT_FALSE(dev->SetPrivateKey(initiator));
  auto added = dev->NewPeer(responder.PublicKey());
  ASSERT_TRUE(added.ok());
  auto peer = *added;
  Result<conn::EndpointPtr> ep = bindTransport->ParseEndpoint(Sprintf("127.0.0.1:%d", responderPort));
  ASSERT_FALSE(ep.error());
  peer->SetEndpointFromPacket((*ep));
  ASSERT_FALSE(dev->Up());
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));

  std::vector<uint8_t> datagram(2048);
  sockaddr_in from{};
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
  close(sock);
  ASSERT_EQ(n, ssize_t(MessageInitiationSize));
  datagram.resize(size_t(n));
  dev->Close();

  testutil::TempDir dir;
  const std::string pcap = dir.File("initiation.pcap");
  const std::string keylog = dir.File("wg.keys");
  WritePcap(pcap, {{ntohs(from.sin_port), responderPort, datagram}});
  {
    std::ofstream k(keylog);
    k << "LOCAL_STATIC_PRIVATE_KEY = " << B64(responder.data()) << "\n";
  }
  const std::string out =
      RunShell(Sprintf("tshark -n -r %s -o wg.keylog_file:%s -d udp.port==%d,wg -T fields -E separator=/t "
                       "-e wg.type -e wg.receiver_pubkey -e wg.receiver_pubkey.known_privkey -e wg.static "
                       "-e wg.timestamp.value 2>/dev/null",
                       pcap, keylog, responderPort));
  SCOPED_TRACE(out);
  std::vector<std::string> fields;
  std::string cur;
  for (char c : out) {
    if (c == '\t' || c == '\n') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  ASSERT_GE(fields.size(), 5u);
  EXPECT_EQ(fields[0], "1");
  NoisePublicKey responderPub = responder.PublicKey(), initiatorPub = initiator.PublicKey();
  EXPECT_EQ(fields[1], B64(responderPub.data()));  // found by MAC1
  EXPECT_EQ(fields[2], "1");
  EXPECT_EQ(fields[3], B64(initiatorPub.data()));        // static key opened
  EXPECT_NE(fields[4].find("2023"), std::string::npos);  // the manual clock's 1700000000 s
}

// Size hiding stays readable by any WireGuard reader: a session made by the
// handshake core (initiation, response) and transport messages sealed with
// size hiding on, captured into a pcap, is decrypted by tshark's WireGuard
// dissector given both ends' static keys and the initiator's ephemeral key;
// each decrypted message shows the inner IPv4 packet with its own length,
// the random padding after it ignored.
TEST(WireCompatLinuxTest, TsharkDecryptsSizeHiddenTransportMessages) {
  if (RunShell("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";

  struct Side {
    NoisePrivateKey priv;
    NoisePublicKey pub;
    Handshake hs;
    IndexTable table;
    noise::IndexAllocator Allocator() {
      return [this](uint32_t* index) {
        table.Delete(hs.localIndex);
        return table.NewIndexForHandshake(nullptr, &hs, index);
      };
    }
  } a, b;  // a initiates
  for (Side* x : {&a, &b}) {
    ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&x->priv));
    x->pub = x->priv.PublicKey();
  }
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->hs.remoteStatic = other->pub;
    ASSERT_FALSE(self->priv.SharedSecret(other->pub, self->hs.precomputedStaticStatic));
  }
  constexpr uint16_t kPortA = 40001, kPortB = 51820;
  std::vector<Datagram> capture;

  MessageInitiation init;
  NoisePrivateKey ephemeral;
  {
    std::unique_lock lock(a.hs.mutex);
    ASSERT_FALSE(noise::BuildInitiation(a.hs, a.pub, tai64n::Stamp(1700000000, 0), a.Allocator(), &init));
    ephemeral = a.hs.localEphemeral;
  }
  std::vector<uint8_t> initBytes(MessageInitiation::Size);
  ASSERT_TRUE(init.MarshalTo(initBytes));
  CookieGenerator toB;
  toB.Init(b.pub);
  toB.AddMacs(initBytes);
  capture.push_back({kPortA, kPortB, initBytes});

  noise::InitiationOpening opening;
  ASSERT_TRUE(noise::OpenInitiation(init, b.priv, b.pub, &opening));
  ASSERT_EQ(noise::AcceptInitiation(b.hs, init, opening, MonoTime(kSecond), nullptr),
            noise::InitiationVerdict::kAccepted);
  MessageResponse resp;
  {
    std::unique_lock lock(b.hs.mutex);
    ASSERT_FALSE(noise::BuildResponse(b.hs, b.Allocator(), &resp));
  }
  std::vector<uint8_t> respBytes(MessageResponse::Size);
  ASSERT_TRUE(resp.MarshalTo(respBytes));
  CookieGenerator toA;
  toA.Init(a.pub);
  toA.AddMacs(respBytes);
  capture.push_back({kPortB, kPortA, respBytes});
  ASSERT_TRUE(noise::ProcessResponse(a.hs, resp, a.priv));
  noise::SessionKeys keys;
  {
    std::unique_lock lock(a.hs.mutex);
    ASSERT_FALSE(noise::DeriveSessionKeys(a.hs, &keys));
  }

  // Inner IPv4/UDP packets from 10.0.0.1 to 10.0.0.2, of several lengths,
  // each sealed with random padding up to the MTU.
  WireSettings wire;
  wire.SetSizeHiding(true);
  SeededRandom random(5);
  std::atomic<int32_t> mtu{1420};
  AEADCipher send;
  send.SetKey(keys.send.data());
  const size_t kLengths[] = {40, 41, 100, 333, 576, 1000, 1399, 1420};
  std::vector<size_t> sealedSizes;
  for (uint64_t n = 0; n < std::size(kLengths); n++) {
    const size_t len = kLengths[n];
    std::vector<uint8_t> buf(MaxMessageSize);
    uint8_t* ip = buf.data() + MessageTransportOffsetContent;
    ip[0] = 0x45;
    ip[2] = uint8_t(len >> 8);
    ip[3] = uint8_t(len);
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    ip[20] = 0x30;  // UDP from port 12345 to 5201, no checksum
    ip[21] = 0x39;
    ip[22] = 0x14;
    ip[23] = 0x51;
    ip[24] = uint8_t((len - 20) >> 8);
    ip[25] = uint8_t(len - 20);
    for (size_t i = 28; i < len; i++) ip[i] = uint8_t(i);
    const size_t sealed = SealTransportMessage(SealParts{wire, random, mtu}, send, keys.remoteIndex, n, buf.data(), len);
    buf.resize(sealed);
    sealedSizes.push_back(sealed - MessageTransportSize);
    capture.push_back({kPortA, kPortB, buf});
  }
  // Not all at the usual multiple of 16: the padding was random.
  EXPECT_TRUE(std::any_of(sealedSizes.begin(), sealedSizes.end(), [](size_t s) { return s % 16 != 0; }));

  testutil::TempDir dir;
  const std::string pcap = dir.File("session.pcap");
  const std::string keylog = dir.File("wg.keys");
  WritePcap(pcap, capture);
  {
    std::ofstream k(keylog);
    k << "LOCAL_STATIC_PRIVATE_KEY = " << B64(a.priv.data()) << "\n"
      << "LOCAL_EPHEMERAL_PRIVATE_KEY = " << B64(ephemeral.data()) << "\n"
      << "LOCAL_STATIC_PRIVATE_KEY = " << B64(b.priv.data()) << "\n";
  }
  const std::string out = RunShell(
      Sprintf("tshark -n -r %s -o wg.keylog_file:%s -d udp.port==%d,wg -T fields -E separator=/t -E aggregator=, "
              "-e wg.type -e ip.src -e ip.len -e udp.dstport 2>/dev/null",
              pcap, keylog, kPortB));
  SCOPED_TRACE(out);
  const auto rows = Rows(out);
  ASSERT_EQ(rows.size(), capture.size());
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[1][0], "2");
  for (size_t n = 0; n < std::size(kLengths); n++) {
    const std::vector<std::string>& r = rows[2 + n];
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "4");
    // The outer header, then the decrypted inner one.
    EXPECT_EQ(r[1], "127.0.0.1,10.0.0.1") << "message " << n;
    EXPECT_EQ(r[2], Sprintf("%d,%d", 20 + 8 + MessageTransportSize + sealedSizes[n], kLengths[n])) << "message " << n;
    EXPECT_EQ(r[3], Sprintf("%d,5201", kPortB)) << "message " << n;
  }
}

}  // namespace
}  // namespace bt::device
