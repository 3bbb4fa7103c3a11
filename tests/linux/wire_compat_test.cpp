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
#include "device/device.h"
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

// A pcap file (LINKTYPE_RAW: each record an IPv4 packet) holding one UDP
// datagram from 127.0.0.1:srcPort to 127.0.0.1:dstPort.
void WritePcap(const std::string& path, uint16_t srcPort, uint16_t dstPort, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> pkt(20 + 8 + payload.size(), 0);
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
  Put16BE(pkt, 20, srcPort);
  Put16BE(pkt, 22, dstPort);
  Put16BE(pkt, 24, uint16_t(8 + payload.size()));  // checksum 0: none
  std::memcpy(&pkt[28], payload.data(), payload.size());

  auto le32 = [](uint32_t x) {
    return std::array<uint8_t, 4>{uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
  };
  std::ofstream f(path, std::ios::binary);
  auto w32 = [&](uint32_t x) {
    auto b = le32(x);
    f.write(reinterpret_cast<const char*>(b.data()), 4);
  };
  w32(0xa1b2c3d4);            // magic, microsecond timestamps
  w32(2 | (4u << 16));        // version 2.4
  w32(0);                     // zone
  w32(0);                     // sigfigs
  w32(65535);                 // snaplen
  w32(101);                   // LINKTYPE_RAW
  w32(1700000000);            // record: seconds
  w32(0);                     // microseconds
  w32(uint32_t(pkt.size()));  // captured
  w32(uint32_t(pkt.size()));  // on the wire
  f.write(reinterpret_cast<const char*>(pkt.data()), std::streamsize(pkt.size()));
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
  WritePcap(pcap, ntohs(from.sin_port), responderPort, datagram);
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

}  // namespace
}  // namespace bt::device
