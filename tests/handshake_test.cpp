// The handshake exchange between two devices in one process: initiation
// (behind its decoys and junk), response, cookie replies under load, and the
// device-bound handshake steps with their edge cases.
//
// The in-memory network is intercepted: every datagram is captured instead
// of delivered, and the test hands the ones it chooses to the receiving
// device's handshake queue exactly as a receive task would (padding
// stripped, classified by size and type value). That makes replays, floods
// and out-of-order deliveries a matter of picking datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "device/device.h"
#include "device/peer.h"
#include "fixtures/fake_bind.h"
#include "fixtures/fake_tun.h"
#include "fixtures/log_capture.h"
#include "test_util.h"

namespace bt::device {
namespace {

using testing::FakeNetwork;
using Datagram = FakeNetwork::Datagram;

using testutil::WaitUntil;

// Counts hand-overs to the transport, to see that an initiation's whole
// batch goes out in one call.
class CountingBind : public testing::FakeBind {
 public:
  using FakeBind::FakeBind;
  Error Send(std::span<const conn::ConstBytes> bufs, const conn::EndpointPtr& ep) override {
    calls.fetch_add(1);
    return FakeBind::Send(bufs, ep);
  }
  std::atomic<int> calls{0};
};

// Captures every datagram of the network, in send order, and delivers none
// (or, when live, lets each one through as well).
class Wire {
 public:
  explicit Wire(FakeNetwork& net, bool live = false) : net_(net) {
    net_.SetFilter([this, live](const Datagram& d) {
      {
        std::lock_guard<std::mutex> g(mu_);
        sent_.push_back(d);
      }
      cv_.notify_all();
      return live;
    });
  }
  ~Wire() { net_.SetFilter(nullptr); }

  std::vector<Datagram> From(uint16_t port) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Datagram> out;
    for (auto& d : sent_)
      if (d.from == port) out.push_back(d);
    return out;
  }
  // Waits until `port` has sent at least n datagrams.
  std::vector<Datagram> WaitFrom(uint16_t port, size_t n) {
    WaitUntil([&] { return From(port).size() >= n; });
    return From(port);
  }

 private:
  FakeNetwork& net_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> sent_;
};

struct Node {
  explicit Node(FakeNetwork& net) : bind(net, 1) {
    DeviceOptions o;
    o.clock = &clock;
    o.workers = 2;
    dev = NewDevice(&tun, &bind, log.logger(), o);
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&sk));
    pk = sk.PublicKey();
    EXPECT_FALSE(dev->SetPrivateKey(sk));
  }
  uint16_t port() { return bind.Port(); }

  // What a receive task does with a datagram before the handshake queue:
  // classify, strip the padding, check the exact size, put without waiting.
  // Returns the kind queued, or 0 when the datagram is not a handshake
  // message.
  uint32_t Deliver(const Datagram& d) {
    if (d.data.size() < MinMessageSize) return 0;
    PacketTypeAndPadding t = dev->DeterminePacketTypeAndPadding(d.data, 0);
    static const size_t sizes[] = {0, MessageInitiationSize, MessageResponseSize, MessageCookieReplySize};
    if (t.kind < 1 || t.kind > 3 || d.data.size() - size_t(t.padding) != sizes[t.kind]) return 0;
    MessageBuffer* b = dev->pools().GetMessageBuffer();
    const size_t n = sizes[t.kind];
    std::memcpy(b->data(), d.data.data() + t.padding, n);
    QueueHandshakeElement e{t.kind, std::span<uint8_t>(b->data(), n), FakeNetwork::Endpoint(d.from), b};
    if (!dev->queues().Handshake().TryPut(e)) {
      dev->pools().PutMessageBuffer(b);
      return 0;
    }
    return t.kind;
  }

  ManualClock clock;
  testing::LogCapture log;
  testing::FakeTun tun;
  CountingBind bind;
  std::unique_ptr<Device> dev;
  NoisePrivateKey sk;
  NoisePublicKey pk;
};

// The kind a receiver with `dev`'s settings would give the datagram.
uint32_t KindOf(Device& dev, const Datagram& d) { return dev.DeterminePacketTypeAndPadding(d.data, 0).kind; }

std::vector<Datagram> OfKind(Device& receiver, const std::vector<Datagram>& ds, uint32_t kind) {
  std::vector<Datagram> out;
  for (auto& d : ds)
    if (KindOf(receiver, d) == kind) out.push_back(d);
  return out;
}

// Whether `sealer` and `opener` hold the same key.
bool SameKey(const AEADCipher& sealer, const AEADCipher& opener) {
  uint8_t plain[24] = "the same key both ways";
  uint8_t sealed[sizeof(plain) + 16];
  sealer.Seal(sealed, 42, plain);
  uint8_t out[sizeof(plain)];
  return opener.Open(out, 42, sealed);
}

using Configure = std::function<void(Device&)>;

void ConfigureObfuscation(Device& d) {
  d.wire().StoreHeader(0, {100, 200});
  d.wire().StoreHeader(1, {300, 400});
  d.wire().StoreHeader(2, {500, 600});
  d.wire().StoreHeader(3, {700, 800});
  d.wire().Store(WireSettings::Int::kPaddingInit, 8);
  d.wire().Store(WireSettings::Int::kPaddingResponse, 13);
  d.wire().Store(WireSettings::Int::kPaddingCookie, 7);
  d.wire().Store(WireSettings::Int::kPaddingTransport, 5);
  d.wire().Store(WireSettings::Int::kJunkCount, 2);
  d.wire().Store(WireSettings::Int::kJunkMin, 10);
  d.wire().Store(WireSettings::Int::kJunkMax, 20);
  auto i1 = NewObfChain("<b 0xc0ffee>");
  auto i3 = NewObfChain("<b 0x0102><r 4>");
  ASSERT_TRUE(i1.ok());
  ASSERT_TRUE(i3.ok());
  d.wire().StoreDecoy(0, *i1);
  d.wire().StoreDecoy(2, *i3);
}

// Two devices that know each other; A knows B's endpoint, B learns A's from
// the first initiation.
struct Pair {
  explicit Pair(const Configure& configure = nullptr, bool live = false) : wire(net, live) {
    ab = a.dev->NewPeer(b.pk).value_or(nullptr);
    ba = b.dev->NewPeer(a.pk).value_or(nullptr);
    if (configure) {
      configure(*a.dev);
      configure(*b.dev);
    }
    EXPECT_FALSE(a.dev->Up());
    EXPECT_FALSE(b.dev->Up());
    ab->SetEndpointFromPacket(FakeNetwork::Endpoint(b.port()));
  }

  // Sends one initiation from `from`'s peer and returns the datagram holding
  // it (the last of the batch).
  Datagram Initiate(Node& from, Peer& peer, Node& to) {
    const size_t before = wire.From(from.port()).size();
    EXPECT_FALSE(peer.SendHandshakeInitiation(false));
    auto sent = wire.From(from.port());
    EXPECT_GT(sent.size(), before);
    EXPECT_EQ(KindOf(*to.dev, sent.back()), MessageInitiationType);
    return sent.back();
  }

  // Five seconds later, another initiation: by this call, or by the
  // retransmit timer when its jitter happened to be 0.
  Datagram Reinitiate(Node& from, Peer& peer, Node& to) {
    const size_t before = wire.From(from.port()).size();
    from.clock.Advance(RekeyTimeout);
    EXPECT_FALSE(peer.SendHandshakeInitiation(false));
    auto sent = wire.From(from.port());
    EXPECT_GT(sent.size(), before);
    EXPECT_EQ(KindOf(*to.dev, sent.back()), MessageInitiationType);
    return sent.back();
  }

  // Delivers `d` to `to` and waits for `to`'s next datagram of `kind`.
  Datagram DeliverAndAwait(Node& to, const Datagram& d, uint32_t kind, Node& replyReader) {
    const size_t before = OfKind(*replyReader.dev, wire.From(to.port()), kind).size();
    EXPECT_NE(to.Deliver(d), 0u);
    std::vector<Datagram> got;
    EXPECT_TRUE(WaitUntil([&] {
      got = OfKind(*replyReader.dev, wire.From(to.port()), kind);
      return got.size() > before;
    }));
    return got.empty() ? Datagram{} : got.back();
  }

  // A full handshake initiated by `i` (peer `ip`) towards `r` (peer `rp`);
  // returns when the initiator has installed its keypair.
  void Handshake(Node& i, Peer& ip, Node& r, Peer& rp) {
    std::shared_ptr<Keypair> before = ip.keypairs().Current();
    Datagram init = Initiate(i, ip, r);
    Datagram resp = DeliverAndAwait(r, init, MessageResponseType, i);
    ASSERT_EQ(i.Deliver(resp), MessageResponseType);
    ASSERT_TRUE(WaitUntil([&] {
      auto c = ip.keypairs().Current();
      return c && c != before;
    }));
  }

  FakeNetwork net;
  Wire wire;
  Node a{net};
  Node b{net};
  std::shared_ptr<Peer> ab;  // A's peer for B
  std::shared_ptr<Peer> ba;  // B's peer for A
};

std::shared_ptr<Keypair> NextOf(Peer& p) { return p.keypairs().Next(); }
std::shared_ptr<Keypair> PreviousOf(Peer& p) { return p.keypairs().Previous(); }
HandshakeState StateOf(Peer& p) { return p.HandshakeStateForTest(); }

// ---------------------------------------------------------------------------

struct ExchangeCase {
  const char* name;
  Configure configure;
  size_t initLen, respLen;
};

class HandshakeExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(HandshakeExchangeTest, BothDirectionsAgreeOnKeys) {
  const ExchangeCase& c = GetParam();
  Pair p(c.configure);

  // A initiates: B answers from the endpoint it learnt from the initiation.
  Datagram init = p.Initiate(p.a, *p.ab, p.b);
  EXPECT_EQ(init.data.size(), c.initLen);
  const uint32_t initType = Uint32LE(init.data.data() + p.a.dev->wire().Paddings().init.load());
  EXPECT_TRUE(p.a.dev->wire().Headers().init.Load().Contains(initType));

  Datagram resp = p.DeliverAndAwait(p.b, init, MessageResponseType, p.a);
  EXPECT_EQ(resp.to, p.a.port());
  EXPECT_EQ(resp.data.size(), c.respLen);
  EXPECT_TRUE(p.a.dev->wire().Headers().response.Load().Contains(
      Uint32LE(resp.data.data() + p.a.dev->wire().Paddings().response.load())));
  EXPECT_TRUE(p.b.log.Has(p.ba->String() + " - Received handshake initiation"));
  EXPECT_TRUE(p.b.log.Has(p.ba->String() + " - Sending handshake response"));
  EXPECT_EQ(p.ba->RxBytes(), MessageInitiationSize);
  EXPECT_EQ(p.ba->TxBytes(), c.respLen);

  ASSERT_EQ(p.a.Deliver(resp), MessageResponseType);
  ASSERT_TRUE(WaitUntil([&] { return p.ab->keypairs().Current() != nullptr; }));
  EXPECT_TRUE(WaitUntil([&] { return p.a.log.Has(p.ab->String() + " - Received handshake response"); }));
  // The initiator confirms the new keys to the responder at once.
  EXPECT_TRUE(WaitUntil([&] { return !OfKind(*p.b.dev, p.wire.From(p.a.port()), MessageTransportType).empty(); }));

  // The initiator's keypair is current at once; the responder's waits in
  // `next` for the first packet under it.
  auto ka = p.ab->keypairs().Current();
  auto kb = NextOf(*p.ba);
  ASSERT_TRUE(kb);
  EXPECT_EQ(p.ba->keypairs().Current(), nullptr);
  EXPECT_TRUE(ka->isInitiator);
  EXPECT_FALSE(kb->isInitiator);
  EXPECT_EQ(ka->remoteIndex, kb->localIndex);
  EXPECT_EQ(kb->remoteIndex, ka->localIndex);
  EXPECT_TRUE(SameKey(ka->send, kb->receive));
  EXPECT_TRUE(SameKey(kb->send, ka->receive));
  EXPECT_FALSE(SameKey(ka->send, ka->receive));
  EXPECT_EQ(StateOf(*p.ab), kHandshakeZeroed);
  EXPECT_EQ(StateOf(*p.ba), kHandshakeZeroed);
  EXPECT_NE(p.ab->LastHandshake(), UnixTime{});
  // The index table names each keypair by its local index.
  EXPECT_EQ(p.a.dev->Peers().Indices().Lookup(ka->localIndex).keypair, ka);
  EXPECT_EQ(p.b.dev->Peers().Indices().Lookup(kb->localIndex).keypair, kb);

  // And the other way round. B's own response holds its initiations back
  // for 5 s.
  p.b.clock.Advance(RekeyTimeout);
  p.Handshake(p.b, *p.ba, p.a, *p.ab);
  auto kb2 = p.ba->keypairs().Current();
  auto ka2 = NextOf(*p.ab);
  ASSERT_TRUE(kb2 && ka2);
  EXPECT_TRUE(SameKey(kb2->send, ka2->receive));
  EXPECT_TRUE(SameKey(ka2->send, kb2->receive));
  EXPECT_FALSE(SameKey(kb2->send, kb->send));
  EXPECT_EQ(p.ab->keypairs().Current(), ka);  // A's current waits for B's first packet
}

INSTANTIATE_TEST_SUITE_P(Settings, HandshakeExchangeTest,
                         ::testing::Values(ExchangeCase{"Default", nullptr, MessageInitiationSize, MessageResponseSize},
                                           ExchangeCase{"Obfuscated", ConfigureObfuscation, MessageInitiationSize + 8,
                                                        MessageResponseSize + 13}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& i) { return std::string(i.param.name); });

// Over the network as it is, receive tasks included: the responder's keys
// become current with the initiator's keepalive.
TEST(HandshakeLiveTest, ObfuscatedHandshakeCompletesOverTheNetwork) {
  Pair p(ConfigureObfuscation, /*live=*/true);
  ASSERT_FALSE(p.ab->SendHandshakeInitiation(false));
  ASSERT_TRUE(WaitUntil([&] { return p.ba->keypairs().Current() != nullptr; }));
  auto ka = p.ab->keypairs().Current();
  auto kb = p.ba->keypairs().Current();
  ASSERT_TRUE(ka);
  EXPECT_TRUE(SameKey(ka->send, kb->receive));
  EXPECT_TRUE(SameKey(kb->send, ka->receive));
  // The keys become current on the keepalive before its line is written.
  EXPECT_TRUE(WaitUntil([&] { return p.b.log.Has(p.ba->String() + " - Receiving keepalive packet"); }));
  EXPECT_NE(p.ba->LastHandshake(), UnixTime{});
}

TEST(HandshakeSendTest, InitiationFollowsDecoysThenJunkInOneHandOver) {
  Pair p(ConfigureObfuscation);
  const int callsBefore = p.a.bind.calls.load();
  ASSERT_FALSE(p.ab->SendHandshakeInitiation(false));
  EXPECT_EQ(p.a.bind.calls.load(), callsBefore + 1);

  auto sent = p.wire.From(p.a.port());
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0xc0, 0xff, 0xee}));  // i1
  ASSERT_EQ(sent[1].data.size(), 6u);                                 // i3
  EXPECT_EQ(sent[1].data[0], 0x01);
  EXPECT_EQ(sent[1].data[1], 0x02);
  for (int i = 2; i <= 3; i++) {
    EXPECT_GE(sent[i].data.size(), 10u);
    EXPECT_LE(sent[i].data.size(), 20u);
  }
  EXPECT_EQ(sent[4].data.size(), 156u);
  EXPECT_EQ(KindOf(*p.b.dev, sent[4]), MessageInitiationType);
  EXPECT_EQ(p.ab->TxBytes(), 3u + 6u + sent[2].data.size() + sent[3].data.size() + 156u);

  // A retransmission carries fresh junk (and fresh random decoy bytes).
  p.a.clock.Advance(RekeyTimeout + RekeyTimeoutJitterMaxMs * kMillisecond);
  sent = p.wire.From(p.a.port());
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(KindOf(*p.b.dev, sent[9]), MessageInitiationType);
  EXPECT_NE(sent[4].data, sent[9].data);
  EXPECT_TRUE(sent[2].data != sent[7].data || sent[3].data != sent[8].data);
}

// A decoy's timestamp is the device's wall clock, like every other time the
// engine writes.
TEST(HandshakeSendTest, DecoyTimestampsReadTheDeviceClock) {
  Pair p([](Device& d) {
    auto t = NewObfChain("<t>");
    ASSERT_TRUE(t.ok());
    d.wire().StoreDecoy(0, *t);
  });
  p.a.clock.SetUnix(UnixTime(Duration(0x01020304LL * kSecond + 999 * kMillisecond)));
  ASSERT_FALSE(p.ab->SendHandshakeInitiation(false));
  auto sent = p.wire.From(p.a.port());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
}

TEST(HandshakeSendTest, JunkLengthsFollowTheSettings) {
  struct Case {
    int64_t jc, jmin, jmax;
    size_t lo, hi;
  } cases[] = {
      {1, 50, 50, 50, 50}, {3, 0, 0, 0, 0},  // jmin and jmax never set: empty datagrams
  };
  for (const auto& c : cases) {
    Pair p([&](Device& d) {
      d.wire().Store(WireSettings::Int::kJunkCount, c.jc);
      d.wire().Store(WireSettings::Int::kJunkMin, c.jmin);
      d.wire().Store(WireSettings::Int::kJunkMax, c.jmax);
    });
    ASSERT_FALSE(p.ab->SendHandshakeInitiation(false));
    auto sent = p.wire.From(p.a.port());
    ASSERT_EQ(sent.size(), size_t(c.jc) + 1);
    for (int64_t i = 0; i < c.jc; i++) {
      EXPECT_GE(sent[i].data.size(), c.lo);
      EXPECT_LE(sent[i].data.size(), c.hi);
    }
    EXPECT_EQ(sent.back().data.size(), MessageInitiationSize);
  }
}

TEST(HandshakeSendTest, FiveSecondGateHoldsInitiationsApart) {
  Pair p;
  ASSERT_FALSE(p.ab->SendHandshakeInitiation(false));
  p.a.clock.Advance(kSecond);
  EXPECT_FALSE(p.ab->SendHandshakeInitiation(false));
  EXPECT_EQ(p.wire.From(p.a.port()).size(), 1u);
  EXPECT_EQ(p.a.log.Count(p.ab->String() + " - Sending handshake initiation"), 1);

  // Five seconds after the first: sent again, by this call or by the
  // retransmit timer that fires at the same moment.
  p.a.clock.Advance(RekeyTimeout - kSecond);
  EXPECT_FALSE(p.ab->SendHandshakeInitiation(false));
  EXPECT_EQ(p.wire.From(p.a.port()).size(), 2u);
}

TEST(HandshakeSendTest, RacingCallersSendOneInitiation) {
  Pair p;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { (void)p.ab->SendHandshakeInitiation(false); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(p.wire.From(p.a.port()).size(), 1u);
}

TEST(HandshakeSendTest, FailuresAreLoggedAndRetriedByTheTimer) {
  Pair p;
  // No endpoint: the send fails, and the retransmit timer is armed anyway.
  NoisePrivateKey k;
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&k));
  auto added = p.a.dev->NewPeer(k.PublicKey());
  ASSERT_TRUE(added.ok());
  auto peer = *added;
  peer->Start();
  Error sendErr = peer->SendHandshakeInitiation(false);
  EXPECT_EQ(sendErr.message(), "no known endpoint for peer");
  EXPECT_TRUE(p.a.log.Has(peer->String() + " - Failed to send handshake initiation: no known endpoint for peer"));
  EXPECT_TRUE(peer->TimersForTest().retransmitHandshake->IsPending());
}

TEST(HandshakeSendTest, LowOrderPeerKeyCannotInitiate) {
  Pair p;
  // The all-zero public key is a low-order point: no static-static secret.
  auto added = p.a.dev->NewPeer(NoisePublicKey{});
  ASSERT_TRUE(added.ok());
  auto peer = *added;
  peer->Start();  // a stopped peer builds no handshake at all
  peer->SetEndpointFromPacket(FakeNetwork::Endpoint(p.b.port()));
  const size_t tableBefore = p.a.dev->Peers().Indices().Size();

  MessageInitiation msg;
  Error cerr = CreateMessageInitiation(p.a.dev->Handshakes(), *peer, &msg);
  EXPECT_TRUE(cerr.Is(ErrInvalidPublicKey()));
  EXPECT_EQ(p.a.dev->Peers().Indices().Size(), tableBefore);
  EXPECT_EQ(StateOf(*peer), kHandshakeZeroed);

  Error serr = peer->SendHandshakeInitiation(false);
  EXPECT_EQ(serr.message(), "invalid public key");
  auto lines = p.a.log.Lines();
  bool found = false;
  for (auto& l : lines) {
    if (l.text == peer->String() + " - Failed to create initiation message: invalid public key") found = l.error;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(p.wire.From(p.a.port()).empty());
}

// ---------------------------------------------------------------------------

TEST(HandshakeReceiveTest, ReplayAndFloodAreRejectedWithoutDisturbingState) {
  Pair p;
  Datagram first = p.Initiate(p.a, *p.ab, p.b);
  p.DeliverAndAwait(p.b, first, MessageResponseType, p.a);
  auto next = NextOf(*p.ba);
  ASSERT_TRUE(next);
  const std::string invalid = Sprintf("Received invalid initiation message from 127.0.0.1:%d", p.a.port());

  // A newer initiation within 20 ms of the last accepted one: a flood.
  Datagram second = p.Reinitiate(p.a, *p.ab, p.b);
  p.b.clock.Advance(10 * kMillisecond);
  ASSERT_EQ(p.b.Deliver(second), MessageInitiationType);
  ASSERT_TRUE(WaitUntil([&] { return p.b.log.Count(invalid) == 1; }));
  EXPECT_TRUE(p.b.log.Has(p.ba->String() + " - ConsumeMessageInitiation: handshake flood"));
  EXPECT_EQ(NextOf(*p.ba), next);

  // The first initiation again, a second later: a replay.
  p.b.clock.Advance(kSecond);
  ASSERT_EQ(p.b.Deliver(first), MessageInitiationType);
  ASSERT_TRUE(WaitUntil([&] { return p.b.log.Count(invalid) == 2; }));
  EXPECT_EQ(p.b.log.Matching(p.ba->String() + " - ConsumeMessageInitiation: handshake replay @ ").size(), 1u);
  EXPECT_EQ(NextOf(*p.ba), next);
  EXPECT_EQ(p.wire.From(p.b.port()).size(), 1u);

  // The flooding initiation was not recorded: now it is accepted.
  p.DeliverAndAwait(p.b, second, MessageResponseType, p.a);
  EXPECT_NE(NextOf(*p.ba), next);
}

TEST(HandshakeReceiveTest, UnknownInitiatorIsRejectedWithoutLineOfItsOwn) {
  Pair p;
  Node stranger(p.net);
  auto added = stranger.dev->NewPeer(p.b.pk);
  ASSERT_TRUE(added.ok());
  auto peer = *added;
  ASSERT_FALSE(stranger.dev->Up());
  peer->SetEndpointFromPacket(FakeNetwork::Endpoint(p.b.port()));
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  auto sent = p.wire.From(stranger.port());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(p.b.Deliver(sent[0]), MessageInitiationType);
  const std::string invalid = Sprintf("Received invalid initiation message from 127.0.0.1:%d", stranger.port());
  ASSERT_TRUE(WaitUntil([&] { return p.b.log.Has(invalid); }));
  EXPECT_TRUE(p.b.log.Matching("ConsumeMessageInitiation").empty());
}

TEST(HandshakeReceiveTest, BadMessagesAreDroppedWithTheirLines) {
  Pair p;
  Datagram init = p.Initiate(p.a, *p.ab, p.b);

  struct Case {
    const char* name;
    std::function<void(Datagram&)> mangle;
    uint32_t kindOverride;
    const char* line;
    bool error;
  } cases[] = {
      {"mac1", [](Datagram& d) { d.data[MessageInitiationSize - 20] ^= 1; }, 0, "Received packet with invalid mac1",
       false},
      {"kind4", [](Datagram&) {}, MessageTransportType, "Invalid packet ended up in the handshake queue", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram d = init;
    c.mangle(d);
    MessageBuffer* b = p.b.dev->pools().GetMessageBuffer();
    std::memcpy(b->data(), d.data.data(), d.data.size());
    uint32_t kind = c.kindOverride ? c.kindOverride : MessageInitiationType;
    ASSERT_TRUE(p.b.dev->queues().Handshake().TryPut(
        QueueHandshakeElement{kind, std::span<uint8_t>(b->data(), d.data.size()), FakeNetwork::Endpoint(d.from), b}));
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& l : p.b.log.Lines())
        if (l.text == c.line && l.error == c.error) return true;
      return false;
    }));
  }
  EXPECT_EQ(StateOf(*p.ba), kHandshakeZeroed);
  EXPECT_TRUE(p.wire.From(p.b.port()).empty());
}

TEST(HandshakeReceiveTest, ResponseForAnotherStateIsRefused) {
  Pair p;
  // A has initiated (state 1): it cannot answer as a responder, and the
  // refusal leaves its own handshake intact.
  Datagram init = p.Initiate(p.a, *p.ab, p.b);
  MessageResponse resp;
  Error err = CreateMessageResponse(p.a.dev->Handshakes(), *p.ab, &resp);
  EXPECT_EQ(err.message(), "handshake initiation must be consumed first");
  EXPECT_EQ(StateOf(*p.ab), kHandshakeInitiationCreated);
  EXPECT_EQ(p.ab->BeginSymmetricSession().message(),
            "invalid state for keypair derivation: handshakeInitiationCreated");
  EXPECT_EQ(p.ba->BeginSymmetricSession().message(), "invalid state for keypair derivation: handshakeZeroed");

  Datagram r = p.DeliverAndAwait(p.b, init, MessageResponseType, p.a);
  ASSERT_EQ(p.a.Deliver(r), MessageResponseType);
  ASSERT_TRUE(WaitUntil([&] { return p.ab->keypairs().Current() != nullptr; }));

  // The same response again finds no handshake waiting for it.
  ASSERT_EQ(p.a.Deliver(r), MessageResponseType);
  const std::string invalid = Sprintf("Received invalid response message from 127.0.0.1:%d", p.b.port());
  ASSERT_TRUE(WaitUntil([&] { return p.a.log.Has(invalid); }));
}

TEST(HandshakeReceiveTest, KeypairsRotateAsInitiatorAndResponder) {
  Pair p;
  p.Handshake(p.a, *p.ab, p.b, *p.ba);
  auto a1 = p.ab->keypairs().Current();
  auto b1 = NextOf(*p.ba);

  // A initiates again: A's first keypair becomes previous; B's unconfirmed
  // first keypair is replaced in `next` and its index withdrawn.
  p.a.clock.Advance(RekeyTimeout);
  p.b.clock.Advance(RekeyTimeout);
  p.Handshake(p.a, *p.ab, p.b, *p.ba);
  auto a2 = p.ab->keypairs().Current();
  auto b2 = NextOf(*p.ba);
  EXPECT_NE(a2, a1);
  EXPECT_EQ(PreviousOf(*p.ab), a1);
  EXPECT_NE(b2, b1);
  EXPECT_FALSE(p.b.dev->Peers().Indices().Lookup(b1->localIndex).keypair);
  EXPECT_TRUE(SameKey(a2->send, b2->receive));

  // B's first packet under the new keys confirms them.
  EXPECT_FALSE(p.ba->ReceivedWithKeypair(a2.get()));
  EXPECT_TRUE(p.ba->ReceivedWithKeypair(b2.get()));
  EXPECT_EQ(p.ba->keypairs().Current(), b2);
  EXPECT_FALSE(p.ba->ReceivedWithKeypair(b2.get()));  // current: nothing changes

  // Now B initiates: A, as responder, keeps current and drops previous.
  p.a.clock.Advance(RekeyTimeout);
  p.b.clock.Advance(RekeyTimeout);
  p.Handshake(p.b, *p.ba, p.a, *p.ab);
  auto a3 = NextOf(*p.ab);
  ASSERT_TRUE(a3);
  EXPECT_EQ(p.ab->keypairs().Current(), a2);
  EXPECT_EQ(PreviousOf(*p.ab), nullptr);
  EXPECT_FALSE(p.a.dev->Peers().Indices().Lookup(a1->localIndex).keypair);
  EXPECT_EQ(PreviousOf(*p.ba), b2);
  EXPECT_TRUE(p.ab->ReceivedWithKeypair(a3.get()));
  EXPECT_EQ(PreviousOf(*p.ab), a2);
  EXPECT_EQ(p.ab->keypairs().Current(), a3);
}

TEST(HandshakeReceiveTest, UnderLoadDemandsCookieThenAccepts) {
  Pair p([](Device& d) { d.wire().Store(WireSettings::Int::kPaddingCookie, 7); });
  // Keep B under load for the whole test (its clock does not move).
  p.b.dev->guard().SetUnderLoadUntilForTest(p.b.clock.Now() + kMinute);

  Datagram init = p.Initiate(p.a, *p.ab, p.b);
  Datagram cookie = p.DeliverAndAwait(p.b, init, MessageCookieReplyType, p.a);
  EXPECT_EQ(cookie.to, p.a.port());
  EXPECT_EQ(cookie.data.size(), MessageCookieReplySize + 7);
  EXPECT_TRUE(
      p.b.log.Has(Sprintf("Sending cookie response for denied handshake message for 127.0.0.1:%d", p.a.port())));
  EXPECT_EQ(StateOf(*p.ba), kHandshakeZeroed);  // not consumed
  EXPECT_TRUE(OfKind(*p.a.dev, p.wire.From(p.b.port()), MessageResponseType).empty());

  // A tampered reply does not decrypt and leaves A waiting for the real one.
  Datagram tampered = cookie;
  tampered.data.back() ^= 1;
  ASSERT_EQ(p.a.Deliver(tampered), MessageCookieReplyType);
  ASSERT_TRUE(WaitUntil([&] { return p.a.log.Has("Could not decrypt invalid cookie response"); }));
  // Until it decrypts, a reply is anyone's: it is not said to have come.
  EXPECT_TRUE(p.a.log.Matching("Receiving cookie response from").empty());

  // A takes the cookie; its next initiation carries a MAC2 and is consumed.
  ASSERT_EQ(p.a.Deliver(cookie), MessageCookieReplyType);
  const std::string receiving = Sprintf("Receiving cookie response from 127.0.0.1:%d", p.b.port());
  ASSERT_TRUE(WaitUntil([&] { return p.a.log.Count(receiving) == 1; }));
  EXPECT_EQ(p.a.log.Count("Could not decrypt invalid cookie response"), 1);
  Datagram init2 = p.Reinitiate(p.a, *p.ab, p.b);
  p.DeliverAndAwait(p.b, init2, MessageResponseType, p.a);
  EXPECT_EQ(p.b.log.Count(Sprintf("Sending cookie response for denied handshake message for 127.0.0.1:%d", p.a.port())),
            1);
}

TEST(HandshakeReceiveTest, UnderLoadRateLimitsBySourceAddress) {
  Pair p;
  p.b.dev->guard().SetUnderLoadUntilForTest(p.b.clock.Now() + kMinute);
  Datagram init = p.Initiate(p.a, *p.ab, p.b);
  Datagram cookie = p.DeliverAndAwait(p.b, init, MessageCookieReplyType, p.a);
  ASSERT_EQ(p.a.Deliver(cookie), MessageCookieReplyType);
  ASSERT_TRUE(
      WaitUntil([&] { return p.a.log.Has(Sprintf("Receiving cookie response from 127.0.0.1:%d", p.b.port())); }));

  // Copies of one initiation with a valid MAC2, on a clock that stands
  // still. A new address starts with credit for a burst of four: the first
  // copy is consumed, the next three get as far as the replay check, and
  // the rest are dropped silently before any public-key work.
  Datagram init2 = p.Reinitiate(p.a, *p.ab, p.b);
  const std::string replay = p.ba->String() + " - ConsumeMessageInitiation: handshake replay @ ";
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(p.b.Deliver(init2), MessageInitiationType);
    // One at a time, so the order of the limiter's decisions is known.
    if (i == 0) {
      ASSERT_TRUE(WaitUntil([&] { return p.b.log.Has(p.ba->String() + " - Received handshake initiation"); }));
    }
    if (i > 0 && i < 4) ASSERT_TRUE(WaitUntil([&] { return int(p.b.log.Matching(replay).size()) == i; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return p.b.dev->queues().Handshake().Len() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return p.b.log.Matching("Received invalid initiation message").size() >= 3u; }));
  // The last two leave no trace when dropped; the pause only gives a worker
  // still holding one the time to break the rule, and cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.b.log.Matching(replay).size(), 3u);
  EXPECT_EQ(p.b.log.Matching("Received invalid initiation message").size(), 3u);
}

TEST(HandshakeReceiveTest, CookieReplyForNoRunningPeerIsDroppedSilently) {
  Pair p;
  MessageCookieReply reply;
  reply.Type = MessageCookieReplyType;
  reply.Receiver = 0x12345678;  // nobody's index
  uint8_t wire[MessageCookieReplySize];
  reply.MarshalTo(wire);
  Datagram d{p.b.port(), p.a.port(), std::vector<uint8_t>(wire, wire + sizeof(wire))};
  ASSERT_EQ(p.a.Deliver(d), MessageCookieReplyType);
  ASSERT_TRUE(WaitUntil([&] { return p.a.dev->queues().Handshake().Len() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(p.a.log.Matching("cookie").empty());
}

TEST(HandshakeReceiveTest, WorkersLogTheirLifeAndEndWithTheDevice) {
  FakeNetwork net;
  Node n(net);
  n.dev->Close();
  for (int id = 1; id <= 2; id++) {
    EXPECT_TRUE(n.log.Has(Sprintf("Routine: handshake worker %d - started", id)));
    EXPECT_TRUE(n.log.Has(Sprintf("Routine: handshake worker %d - stopped", id)));
  }
}

}  // namespace
}  // namespace bt::device
