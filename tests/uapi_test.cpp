// The configuration protocol on a device over the in-memory adapter and
// network: set transactions and their errors, the get reply, and the framing
// on a connection.
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "conn/netaddr.h"
#include "device/device.h"
#include "device/obfuscation.h"
#include "device/peer.h"
#include "device/uapi.h"
#include "fixtures/fake_bind.h"
#include "fixtures/fake_tun.h"
#include "fixtures/log_capture.h"

namespace bt::device {
namespace {

NoisePublicKey KeyFromSeed(uint8_t seed) {
  NoisePublicKey pk;
  for (size_t i = 0; i < pk.size(); i++) pk[i] = static_cast<uint8_t>(seed + i);
  return pk;
}

// Already clamped, so it reads back unchanged.
constexpr char kPrivateHex[] = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
constexpr char kPresharedHex[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class UapiTest : public ::testing::Test {
 protected:
  UapiTest() : bind(net, 1) {
    DeviceOptions o;
    o.clock = &clock;
    o.workers = 1;
    dev = NewDevice(&tun, &bind, log.logger(), o);
  }
  ~UapiTest() override { dev.reset(); }

  IPCError Set(std::string_view body) { return IpcSet(*dev, body); }
  std::string Get() {
    StringByteWriter w;
    IPCError err = IpcGetOperation(*dev, w);
    EXPECT_FALSE(err) << err.String();
    return w.str();
  }
  size_t PeerCount() { return dev->Peers().PeerCount(); }
  std::vector<std::string> Prefixes(const std::shared_ptr<Peer>& p) {
    std::vector<std::string> out;
    dev->Peers().AllowedIps().EntriesForPeer(p.get(), [&](const IPPrefix& x) {
      out.push_back(x.String());
      return true;
    });
    return out;
  }
  AllowedIPsPeer* Route(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t ip[4] = {a, b, c, d};
    return dev->Peers().AllowedIps().Lookup(ip);
  }

  ManualClock clock;
  testing::LogCapture log;
  testing::FakeNetwork net;
  testing::FakeTun tun;
  testing::FakeBind bind;
  std::unique_ptr<Device> dev;  // last: goes first
};

// ---- Errors of set ------------------------------------------------------------

TEST_F(UapiTest, EveryRejectedLineGivesItsCodeAndText) {
  const std::string peer = "public_key=" + KeyFromSeed(1).ToHex() + "\n";
  struct Case {
    std::string body;
    int64_t code;
    std::string cause;
    bool prefix = false;  // the cause carries a parser's text after `cause`
  } cases[] = {
      {"foo\n", -71, "failed to parse line \"foo\""},
      {"jc=3\nfo\to\n", -71, "failed to parse line \"fo\\to\""},
      // A key line without "=" does not put the key in the message.
      {std::string("private_key ") + kPrivateHex + "\n", -71, "failed to parse line \"private_key<redacted>\""},
      {"jc=0\n", -22, "jc must be a positive value"},
      {"jc=x\n", -22, "failed to parse jc: parsing \"x\": invalid syntax"},
      {"jc=99999999999999999999\n", -22, "failed to parse jc: parsing \"99999999999999999999\": value out of range"},
      {"jmin=-1\n", -22, "jmin must be a positive value"},
      {"jmax=0\n", -22, "jmax must be a positive value"},
      {"s1=-1\n", -22, "s1 must be non-negative"},
      {"s2= 1\n", -22, "failed to parse s2: parsing \" 1\": invalid syntax"},
      {"s3=-9\n", -22, "s3 must be non-negative"},
      {"s4=1.5\n", -22, "failed to parse s4: parsing \"1.5\": invalid syntax"},
      {"listen_port=65536\n", -22, "failed to parse listen_port: parsing \"65536\": value out of range"},
      {"listen_port=+1\n", -22, "failed to parse listen_port: parsing \"+1\": invalid syntax"},
      {"fwmark=4294967296\n", -22, "invalid fwmark: parsing \"4294967296\": value out of range"},
      {"replace_peers=yes\n", -22, "failed to set replace_peers, invalid value: yes"},
      {"size_hiding=1\n", -22, "failed to set size_hiding, invalid value: 1"},
      {"size_hiding=True\n", -22, "failed to set size_hiding, invalid value: True"},
      {"h1=10-5\n", -22, "failed to parse H1: wrong range specified"},
      {"h2=1-2-3\n", -22, "failed to parse H2: bad format"},
      {"h4=-5\n", -22, "failed to parse H4: failed to parse : parsing \"\": invalid syntax"},
      {"h1=5-10\nh2=8\n\n", -22, "failed to merge with device: headers must not overlap"},
      {"h3=1\n", -22, "failed to merge with device: headers must not overlap"},
      {"i1=<x 1>\n", -22, "failed to parse I1: unknown tag <x>"},
      {"i5=<r 4\n", -22, "failed to parse I5: missing enclosing >"},
      {"private_key=" + std::string(62, 'a') + "\n", -22,
       "failed to set private_key: hex string does not fit the slice"},
      {"private_key=" + std::string(63, 'a') + "x\n", -22, "failed to set private_key: encoding/hex: ", true},
      {"bogus=1\n", -22, "invalid UAPI device key: bogus"},
      {"I1=<b 00>\n", -22, "invalid UAPI device key: I1"},
      {"i6=<b 00>\n", -22, "invalid UAPI device key: i6"},
      {"public_key=1234\n", -22, "failed to get peer by public key: hex string does not fit the slice"},
      {peer + "protocol_version=2\n", -22, "invalid protocol version: 2"},
      {peer + "allowed_ip=10.0.0.0/33\n", -22, "failed to set allowed ip: ", true},
      {peer + "allowed_ip=-bogus\n", -22, "failed to set allowed ip: ", true},
      {peer + "remove=false\n", -22, "failed to set remove, invalid value: false"},
      {peer + "update_only=1\n", -22, "failed to set update only, invalid value: 1"},
      {peer + "preshared_key=abc\n", -22, "failed to set preshared key: ", true},
      {peer + "endpoint=nonsense\n", -22, "failed to set endpoint nonsense: ", true},
      {peer + "persistent_keepalive_interval=65536\n", -22,
       "failed to set persistent keepalive interval: parsing \"65536\": value out of range"},
      {peer + "replace_allowed_ips=false\n", -22, "failed to replace allowedips, invalid value: false"},
      {peer + "listen_port=1\n", -22, "invalid UAPI peer key: listen_port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    log.Clear();
    IPCError err = Set(c.body);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.ErrorCode(), c.code);
    const std::string& cause = err.Unwrap().message();
    if (c.prefix) {
      EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << cause;
      EXPECT_GT(cause.size(), c.cause.size());
    } else {
      EXPECT_EQ(cause, c.cause);
    }
    EXPECT_EQ(err.String(), Sprintf("IPC error %d: %s", c.code, cause));
    // The transaction logs its error once through Errorf.
    auto lines = log.LinesWithoutRoutine();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().error);
    EXPECT_EQ(lines.back().text, err.String());
  }
  // None of the rejected header changes reached the device.
  EXPECT_EQ(dev->wire().Headers().init.Load(), (MagicHeader{1, 1}));
  EXPECT_EQ(dev->wire().Headers().response.Load(), (MagicHeader{2, 2}));
  EXPECT_EQ(dev->wire().Headers().cookie.Load(), (MagicHeader{3, 3}));
}

TEST_F(UapiTest, TransportFailuresArePortInUse) {
  ASSERT_FALSE(dev->Up());
  ASSERT_TRUE(bind.IsOpen());

  // The mark is kept although the transport refused it.
  bind.SetMarkError(Error::New("mark refused"));
  IPCError err = Set("fwmark=9\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ErrorCode(), -98);
  EXPECT_EQ(err.Unwrap().message(), "failed to update fwmark: mark refused");
  EXPECT_NE(Get().find("fwmark=9\n"), std::string::npos);
  bind.SetMarkError(Error());

  // A port that cannot be bound leaves the transport closed with port 0 and
  // the device up.
  net.Occupy(40555);
  err = Set("listen_port=40555\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ErrorCode(), -98);
  EXPECT_EQ(err.Unwrap().message(), "failed to set listen_port: listen udp4 :40555: bind: address already in use");
  EXPECT_EQ(Get().find("listen_port="), std::string::npos);
  EXPECT_FALSE(bind.IsOpen());
  EXPECT_TRUE(dev->status().IsUp());

  net.Release(40555);
  EXPECT_FALSE(Set("listen_port=40555\n"));
  EXPECT_EQ(bind.Port(), 40555);
  EXPECT_NE(Get().find("listen_port=40555\n"), std::string::npos);
}

// A reader that hands out its text and then fails.
class FailingReader : public ByteReader {
 public:
  explicit FailingReader(std::string text) : text_(std::move(text)) {}
  StreamResult Read(std::span<uint8_t> buf) override {
    if (text_.empty()) return {0, Error::New("connection reset")};
    size_t n = std::min(buf.size(), text_.size());
    std::memcpy(buf.data(), text_.data(), n);
    text_.erase(0, n);
    return {n, {}};
  }

 private:
  std::string text_;
};

TEST_F(UapiTest, ReadFailuresAreIOErrorsAfterTheLinesReadSoFar) {
  // A broken stream: the complete lines are applied and the transaction is
  // finished; the torn last line is not applied.
  FailingReader r("jc=7\nh1=100\njmin");
  IPCError err = IpcSetOperation(*dev, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ErrorCode(), -5);
  EXPECT_EQ(err.Unwrap().message(), "failed to read input: connection reset");
  EXPECT_EQ(dev->wire().Junk().count.load(), 7);
  EXPECT_EQ(dev->wire().Junk().min.load(), 0);
  EXPECT_EQ(dev->wire().Headers().init.Load(), (MagicHeader{100, 100}));

  // A line may hold 65,535 bytes; one more ends the reading the same way.
  const std::string longest = "i1=" + std::string(MaxUAPILineLength - 3, 'x');
  EXPECT_FALSE(Set(longest + "\n\n"));
  ASSERT_TRUE(dev->wire().IPackets().Load(0));
  EXPECT_EQ(dev->wire().IPackets().Load(0)->Spec.size(), MaxUAPILineLength - 3);

  err = Set("h1=200\ns1=5\n" + longest + "x\n\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ErrorCode(), -5);
  EXPECT_EQ(err.Unwrap().message(), "failed to read input: line too long");
  EXPECT_EQ(dev->wire().Paddings().init.load(), 5);
  EXPECT_EQ(dev->wire().Headers().init.Load(), (MagicHeader{200, 200}));
}

TEST_F(UapiTest, GetWriteFailureIsIOError) {
  class Broken : public ByteWriter {
   public:
    StreamResult Write(std::span<const uint8_t>) override { return {0, Error::New("pipe broken")}; }
  } w;
  IPCError err = IpcGetOperation(*dev, w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ErrorCode(), -5);
  EXPECT_EQ(err.Unwrap().message(), "failed to write output: pipe broken");
}

// ---- What set does --------------------------------------------------------------

TEST_F(UapiTest, GetShowsEveryLineInOrder) {
  const NoisePublicKey pk = KeyFromSeed(7);
  ASSERT_FALSE(Set(std::string("private_key=") + kPrivateHex +
                   "\nlisten_port=51820\nfwmark=7\njc=4\njmin=10\njmax=50\ns1=0\ns2=20\n"
                   "h1=100-200\nh2=300\nh3=400\nh4=500-600\ni1=<b 0xc0ffee><r 4>\ni3=<t>\n"
                   "public_key=" +
                   pk.ToHex() + "\npreshared_key=" + kPresharedHex +
                   "\nendpoint=127.0.0.1:51821\npersistent_keepalive_interval=25\n"
                   "allowed_ip=10.0.0.0/8\nallowed_ip=192.168.1.77/24\nallowed_ip=fd00::/64\n\n"));
  auto peer = dev->LookupPeer(pk);
  ASSERT_TRUE(peer);
  peer->SetTransferForTest(UnixTime(Duration(1'700'000'000'123'456'789LL)), /*rxBytes=*/2000, /*txBytes=*/1000);

  EXPECT_EQ(Get(), std::string("private_key=") + kPrivateHex +
                       "\nlisten_port=51820\nfwmark=7\njc=4\njmin=10\njmax=50\ns2=20\n"
                       "h1=100-200\nh2=300\nh3=400\nh4=500-600\ni1=<b 0xc0ffee><r 4>\ni3=<t>\n"
                       "public_key=" +
                       pk.ToHex() + "\npreshared_key=" + kPresharedHex +
                       "\nprotocol_version=1\nendpoint=127.0.0.1:51821\n"
                       "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789\n"
                       "tx_bytes=1000\nrx_bytes=2000\npersistent_keepalive_interval=25\n"
                       "allowed_ip=10.0.0.0/8\nallowed_ip=192.168.1.0/24\nallowed_ip=fd00::/64\n");

  // No key reached the log.
  for (const auto& line : log.Texts()) {
    EXPECT_EQ(line.find(kPrivateHex), std::string::npos) << line;
    EXPECT_EQ(line.find(kPresharedHex), std::string::npos) << line;
  }
  EXPECT_TRUE(log.Has("UAPI: Updating private key"));
  EXPECT_TRUE(log.Has(peer->String() + " - UAPI: Updating preshared key"));
}

TEST_F(UapiTest, FreshDeviceAndBarePeer) {
  EXPECT_EQ(Get(), "h1=1\nh2=2\nh3=3\nh4=4\n");
  const NoisePublicKey pk = KeyFromSeed(3);
  ASSERT_FALSE(Set("public_key=" + pk.ToHex() + "\n\n"));
  EXPECT_EQ(Get(), "h1=1\nh2=2\nh3=3\nh4=4\npublic_key=" + pk.ToHex() + "\npreshared_key=" + std::string(64, '0') +
                       "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                       "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n");
  // An all-zero private key means none, and is not shown.
  ASSERT_FALSE(Set(std::string("private_key=") + kPrivateHex + "\n"));
  ASSERT_FALSE(Set("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(Get().find("private_key="), std::string::npos);
}

TEST_F(UapiTest, ValuesAndHeadersTakeEffect) {
  // s1=0 is accepted and shows no line; upper-case hex and CRLF line ends.
  std::string upper = kPrivateHex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_FALSE(Set("private_key=" + upper + "\r\njc=3\r\ns1=0\r\n\r\n"));
  EXPECT_EQ(dev->wire().Junk().count.load(), 3);
  EXPECT_EQ(Get().find("s1="), std::string::npos);
  EXPECT_NE(Get().find(std::string("private_key=") + kPrivateHex + "\n"), std::string::npos);

  // h1=5-10 with the others at 2, 3 and 4 is applied; a set that would
  // overlap keeps the previous h1 and h2.
  ASSERT_FALSE(Set("h1=5-10\n\n"));
  EXPECT_EQ(dev->wire().Headers().init.Load(), (MagicHeader{5, 10}));
  ASSERT_TRUE(Set("h2=11\nh1=5-11\n\n"));
  EXPECT_NE(Get().find("h1=5-10\nh2=2\n"), std::string::npos);
  // Swapping two ranges in one transaction is fine: only the result counts.
  ASSERT_FALSE(Set("h1=2\nh2=5-10\n\n"));
  EXPECT_NE(Get().find("h1=2\nh2=5-10\n"), std::string::npos);

  // Lines before a rejected one stay applied.
  EXPECT_TRUE(Set("jc=9\nfwmark=3\njc=0\n"));
  EXPECT_EQ(dev->wire().Junk().count.load(), 9);
  EXPECT_EQ(dev->transport().Mark(), 3u);

  // i-slots: a new template replaces the old, a rejected one leaves it.
  ASSERT_FALSE(Set("i2=<b 01>\ni2=<rd 3>\n"));
  EXPECT_EQ(dev->wire().IPackets().Load(1)->Spec, "<rd 3>");
  EXPECT_TRUE(Set("i2=<q>\n"));
  EXPECT_EQ(dev->wire().IPackets().Load(1)->Spec, "<rd 3>");
}

TEST_F(UapiTest, InputWithoutFinalEmptyLineIsAppliedTheSame) {
  const NoisePublicKey pk = KeyFromSeed(9);
  ASSERT_FALSE(Set("jc=3\nh1=42\npublic_key=" + pk.ToHex() + "\nallowed_ip=10.0.0.0/8"));
  EXPECT_EQ(dev->wire().Junk().count.load(), 3);
  EXPECT_EQ(dev->wire().Headers().init.Load(), (MagicHeader{42, 42}));
  auto peer = dev->LookupPeer(pk);
  ASSERT_TRUE(peer);
  EXPECT_EQ(Prefixes(peer), std::vector<std::string>{"10.0.0.0/8"});
  // Nothing after the empty line is read.
  ASSERT_FALSE(Set("jc=4\n\njc=bogus\n"));
  EXPECT_EQ(dev->wire().Junk().count.load(), 4);
}

TEST_F(UapiTest, PeerBlocks) {
  ASSERT_FALSE(Set(std::string("private_key=") + kPrivateHex + "\n"));
  const NoisePublicKey own = dev->Peers().PublicKey();
  const NoisePublicKey a = KeyFromSeed(1), b = KeyFromSeed(2);

  // The device's own key: lines are checked, nothing is added.
  ASSERT_FALSE(Set("public_key=" + own.ToHex() + "\nallowed_ip=10.0.0.0/8\nendpoint=127.0.0.1:1\n\n"));
  EXPECT_EQ(PeerCount(), 0u);
  EXPECT_EQ(Route(10, 1, 2, 3), nullptr);
  EXPECT_EQ(Set("public_key=" + own.ToHex() + "\nallowed_ip=10.0.0.0/40\n").ErrorCode(), -22);
  EXPECT_EQ(PeerCount(), 0u);

  // update_only on an unknown peer leaves nothing behind, the lines before
  // it included; on a known peer the following lines update it.
  ASSERT_FALSE(Set("public_key=" + a.ToHex() +
                   "\nallowed_ip=10.0.0.0/8\nupdate_only=true\n"
                   "allowed_ip=10.1.0.0/16\n\n"));
  EXPECT_EQ(PeerCount(), 0u);
  EXPECT_EQ(Route(10, 1, 2, 3), nullptr);
  ASSERT_FALSE(Set("public_key=" + b.ToHex() + "\n"));
  ASSERT_FALSE(Set("public_key=" + b.ToHex() +
                   "\nupdate_only=true\npersistent_keepalive_interval=5\n"
                   "allowed_ip=10.0.0.0/8\nallowed_ip=192.168.0.0/16\nallowed_ip=172.16.0.0/12\n"));
  auto pb = dev->LookupPeer(b);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->PersistentKeepaliveInterval(), 5u);

  // A leading '-' removes a prefix; replace_allowed_ips clears the rest
  // before the lines that follow it.
  ASSERT_FALSE(Set("public_key=" + b.ToHex() + "\nallowed_ip=-10.0.0.0/8\n"));
  EXPECT_EQ(Prefixes(pb), (std::vector<std::string>{"192.168.0.0/16", "172.16.0.0/12"}));
  EXPECT_TRUE(log.Has(pb->String() + " - UAPI: Removing allowedip"));
  ASSERT_FALSE(Set("public_key=" + b.ToHex() + "\nreplace_allowed_ips=true\nallowed_ip=fd00::/8\n"));
  EXPECT_EQ(Prefixes(pb), std::vector<std::string>{"fd00::/8"});

  // remove: the peer goes; the rest of its block has no effect.
  log.Clear();
  ASSERT_FALSE(Set("public_key=" + b.ToHex() +
                   "\nremove=true\nremove=true\nallowed_ip=10.0.0.0/8\n"
                   "public_key=" +
                   a.ToHex() + "\nallowed_ip=10.9.0.0/16\n"));
  EXPECT_EQ(dev->LookupPeer(b), nullptr);
  EXPECT_EQ(Route(10, 0, 0, 1), nullptr);
  EXPECT_EQ(log.Count(pb->String() + " - UAPI: Removing"), 1);
  ASSERT_TRUE(dev->LookupPeer(a));
  EXPECT_TRUE(log.Has(dev->LookupPeer(a)->String() + " - UAPI: Created"));

  // replace_peers removes every peer; anything but "true" is refused.
  ASSERT_FALSE(Set("public_key=" + b.ToHex() + "\n"));
  EXPECT_EQ(PeerCount(), 2u);
  EXPECT_TRUE(Set("replace_peers=yes\n"));
  EXPECT_EQ(PeerCount(), 2u);
  ASSERT_FALSE(Set("replace_peers=true\n"));
  EXPECT_EQ(PeerCount(), 0u);
  EXPECT_EQ(Route(10, 9, 0, 1), nullptr);
}

TEST_F(UapiTest, PeersStartOnlyWhenTheirBlockIsFinished) {
  ASSERT_FALSE(dev->Up());
  const NoisePublicKey a = KeyFromSeed(1), b = KeyFromSeed(2);
  // A rejected line leaves the block's new peer in the device, not started.
  EXPECT_TRUE(Set("public_key=" + a.ToHex() + "\nallowed_ip=10.0.0.0/8\nbogus=1\n"));
  auto pa = dev->LookupPeer(a);
  ASSERT_TRUE(pa);
  EXPECT_FALSE(pa->IsRunning());
  EXPECT_EQ(Route(10, 0, 0, 1), pa.get());
  // Each block is finished before the next one and at the end.
  ASSERT_FALSE(Set("public_key=" + a.ToHex() + "\npublic_key=" + b.ToHex() + "\n"));
  EXPECT_TRUE(pa->IsRunning());
  EXPECT_TRUE(dev->LookupPeer(b)->IsRunning());
}

// Size hiding is off until set, shows in get only when on (after the
// numbers), and goes off again.
TEST_F(UapiTest, SizeHidingSetAndGet) {
  EXPECT_FALSE(dev->wire().SizeHiding());
  EXPECT_EQ(Get().find("size_hiding"), std::string::npos);
  ASSERT_FALSE(Set("s4=23\nsize_hiding=true\n"));
  EXPECT_TRUE(dev->wire().SizeHiding());
  EXPECT_NE(Get().find("s4=23\nsize_hiding=true\nh1="), std::string::npos);
  ASSERT_FALSE(Set("size_hiding=false\n"));
  EXPECT_FALSE(dev->wire().SizeHiding());
  EXPECT_EQ(Get().find("size_hiding"), std::string::npos);
}

TEST_F(UapiTest, OutOfRangeObfuscationValuesAreStoredAndTamedWhereUsed) {
  ASSERT_FALSE(Set("jc=5\njmin=3000\njmax=100\ns1=5000\ns4=3000\ni2=<r -5><rc 100000>\n"));
  const std::string got = Get();
  EXPECT_NE(got.find("jc=5\njmin=3000\njmax=100\ns1=5000\ns4=3000\n"), std::string::npos);
  EXPECT_NE(got.find("i2=<r -5><rc 100000>\n"), std::string::npos);

  const JunkPlan plan = LoadJunkPlan(dev->wire().Junk());
  EXPECT_EQ(plan.count, 5u);
  EXPECT_LE(plan.min, plan.max);
  EXPECT_LE(plan.max, MaxMessageSize);
  EXPECT_LE(SendPadding(dev->wire().Paddings(), 1, MessageInitiationSize) + MessageInitiationSize, MaxMessageSize);
  EXPECT_LE(SendPadding(dev->wire().Paddings(), 4, 32) + 32, MaxMessageSize);
  std::vector<std::vector<uint8_t>> batch;
  AppendDecoysAndJunk(dev->wire().IPackets(), dev->wire().Junk(), batch, dev->random(), dev->clock());
  ASSERT_EQ(batch.size(), 6u);
  for (const auto& d : batch) EXPECT_LE(d.size(), MaxMessageSize);
}

TEST(UapiQuoteTest, TrailingByteIsAQuotedCharacterLiteral) {
  const std::pair<uint8_t, const char*> cases[] = {
      {'x', "'x'"},    {'\r', "'\\r'"},     {0, "'\\x00'"},      {0x7f, "'\\x7f'"},
      {'\'', "'\\''"}, {0x80, "'\\u0080'"}, {0xad, "'\\u00ad'"}, {0xe9, "'\xc3\xa9'"},
  };
  for (const auto& [b, want] : cases) EXPECT_EQ(QuoteByteLiteral(b), want);
}

// ---- On a connection -----------------------------------------------------------------

// An in-memory byte-stream connection: two ends over one shared state. Closing
// an end makes its own reads fail with ErrFileClosed and the other end's
// reads see the end of the stream once drained.
struct Duplex {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending[2];  // readable by end 0 / end 1
  bool closed[2] = {false, false};
};

class DuplexEnd : public ipc::Conn {
 public:
  DuplexEnd(std::shared_ptr<Duplex> d, int side) : d_(std::move(d)), side_(side) {}
  ipc::ConnResult Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(d_->mu);
    d_->cv.wait(l, [&] { return d_->closed[side_] || d_->closed[1 - side_] || !d_->pending[side_].empty(); });
    if (d_->closed[side_]) return {0, ipc::ErrConnClosed};
    std::string& p = d_->pending[side_];
    if (p.empty()) return {0, ipc::ErrEOF};
    size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    return {n, {}};
  }
  ipc::ConnResult Write(std::span<const uint8_t> buf) override {
    {
      std::lock_guard<std::mutex> g(d_->mu);
      if (d_->closed[side_]) return {0, ipc::ErrConnClosed};
      if (d_->closed[1 - side_]) return {0, Error::New("broken pipe")};
      d_->pending[1 - side_].append(reinterpret_cast<const char*>(buf.data()), buf.size());
    }
    d_->cv.notify_all();
    return {buf.size(), {}};
  }
  Error Close() override {
    {
      std::lock_guard<std::mutex> g(d_->mu);
      d_->closed[side_] = true;
    }
    d_->cv.notify_all();
    return {};
  }
  bool IsClosed() {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->closed[side_];
  }

  void Send(const std::string& s) {
    Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Reads one reply: everything up to and including "errno=N\n\n". Returns
  // what was read when the stream ends first.
  std::string Reply() {
    std::string got;
    uint8_t b;
    for (;;) {
      ipc::ConnResult r = Read(std::span<uint8_t>(&b, 1));
      if (r.err) return got;
      got.push_back(static_cast<char>(b));
      const size_t at = got.rfind("errno=");
      if (at != std::string::npos && (at == 0 || got[at - 1] == '\n') && got.size() >= 2 &&
          got.compare(got.size() - 2, 2, "\n\n") == 0 && got.size() > at + 7) {
        return got;
      }
    }
  }

 private:
  std::shared_ptr<Duplex> d_;
  int side_;
};

class UapiConnTest : public UapiTest {
 protected:
  UapiConnTest() {
    auto d = std::make_shared<Duplex>();
    server = std::make_unique<DuplexEnd>(d, 0);
    client = std::make_unique<DuplexEnd>(d, 1);
    handler = std::thread([this] { IpcHandle(*dev, *server); });
  }
  ~UapiConnTest() override {
    (void)client->Close();
    if (handler.joinable()) handler.join();
  }

  std::unique_ptr<DuplexEnd> server, client;
  std::thread handler;
};

TEST_F(UapiConnTest, SetThenGetAndErrnoReplies) {
  client->Send("get=1\n\n");
  EXPECT_EQ(client->Reply(), "h1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n");

  // Two operations in one write: the set body's read-ahead loses nothing.
  client->Send("set=1\njc=3\nh1=77\n\nget=1\n\n");
  EXPECT_EQ(client->Reply(), "errno=0\n\n");
  EXPECT_EQ(client->Reply(), "jc=3\nh1=77\nh2=2\nh3=3\nh4=4\nerrno=0\n\n");

  // A rejected set: the errno line only, and the error logged twice (by the
  // transaction and by the connection).
  client->Send("set=1\njc=0\n\n");
  EXPECT_EQ(client->Reply(), "errno=-22\n\n");
  EXPECT_EQ(log.Count("IPC error -22: jc must be a positive value"), 2);
  // The rest of a rejected body is skipped, so the connection stays in step.
  client->Send("set=1\nfoo\njc=8\n\nget=1\n\n");
  EXPECT_EQ(client->Reply(), "errno=-71\n\n");
  EXPECT_EQ(client->Reply(), "jc=3\nh1=77\nh2=2\nh3=3\nh4=4\nerrno=0\n\n");
  EXPECT_TRUE(log.Matching("invalid UAPI operation").empty());
}

TEST_F(UapiConnTest, KeysSentAsAnOperationAreNotLogged) {
  client->Send(std::string("private_key=") + kPrivateHex + "\n");
  EXPECT_EQ(client->Reply(), "");
  handler.join();
  EXPECT_TRUE(log.Has("invalid UAPI operation: private_key<redacted>"));
  for (const auto& line : log.Texts()) EXPECT_EQ(line.find(kPrivateHex), std::string::npos) << line;
}

TEST_F(UapiConnTest, GetWithTrailingCharacter) {
  client->Send("get=1\nx");
  EXPECT_EQ(client->Reply(), "errno=-22\n\n");
  EXPECT_TRUE(log.Has("IPC error -22: trailing character in UAPI get: 'x'"));
  // The connection stays usable.
  client->Send("get=1\n\n");
  EXPECT_EQ(client->Reply(), "h1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n");
}

TEST_F(UapiConnTest, UnknownOperationClosesWithoutReply) {
  client->Send("get=1\r\n\n");
  EXPECT_EQ(client->Reply(), "");
  handler.join();
  EXPECT_TRUE(server->IsClosed());
  EXPECT_TRUE(log.Has("invalid UAPI operation: get=1\r"));
}

TEST_F(UapiConnTest, ClientHangingUpEndsTheHandler) {
  client->Send("set=1\njc=6\n");  // no empty line: the end of the stream ends the body
  ASSERT_FALSE(client->Close());
  handler.join();
  EXPECT_TRUE(server->IsClosed());
  EXPECT_EQ(dev->wire().Junk().count.load(), 6);
}

TEST_F(UapiConnTest, OverlongOperationLineIsRefused) {
  client->Send(std::string(10000, 'g'));
  EXPECT_EQ(client->Reply(), "");
  handler.join();
  EXPECT_EQ(log.Matching("invalid UAPI operation: ").size(), 1u);
}

}  // namespace
}  // namespace bt::device
