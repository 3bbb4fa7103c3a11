// The packet data path between two in-process devices over the in-memory
// adapter and network: handshake on demand, ordered delivery, obfuscation,
// the inbound drops, the counter limit, staging, adapter events, receive
// errors and closing under traffic.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "base/format.h"
#include "device/obf_chain.h"
#include "fixtures/device_harness.h"
#include "test_util.h"

namespace bt::device {
namespace {

using testing::DeviceHarness;
using testing::DeviceHarnessOptions;
using testing::FakeNetwork;

using testutil::WaitUntil;

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

constexpr V4 kAddrA = {10, 0, 0, 1};
constexpr V4 kAddrB = {10, 0, 0, 2};
constexpr V4 kStranger = {10, 9, 9, 9};
constexpr V6 kAddrA6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr V6 kAddrB6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// An IPv4 packet of `len` bytes carrying `seq` right behind the header; the
// total length field says `totalLen` (the real length when 0).
std::vector<uint8_t> IPv4(V4 src, V4 dst, size_t len, uint32_t seq, size_t totalLen = 0) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; i++) p[i] = static_cast<uint8_t>(i * 7 + seq);
  p[0] = 0x45;
  const size_t t = totalLen ? totalLen : len;
  p[2] = static_cast<uint8_t>(t >> 8);
  p[3] = static_cast<uint8_t>(t);
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  if (len >= 24) std::memcpy(&p[20], &seq, 4);
  return p;
}

std::vector<uint8_t> IPv6(V6 src, V6 dst, size_t payloadLen, uint32_t seq, int payloadField = -1) {
  std::vector<uint8_t> p(40 + payloadLen);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 3 + seq);
  p[0] = 0x60;
  const size_t f = payloadField >= 0 ? static_cast<size_t>(payloadField) : payloadLen;
  p[4] = static_cast<uint8_t>(f >> 8);
  p[5] = static_cast<uint8_t>(f);
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  if (payloadLen >= 4) std::memcpy(&p[40], &seq, 4);
  return p;
}

uint32_t Seq(const std::vector<uint8_t>& p) {
  uint32_t s = 0;
  const size_t at = (p[0] >> 4) == 6 ? 40 : 20;
  if (p.size() >= at + 4) std::memcpy(&s, &p[at], 4);
  return s;
}

uint32_t LE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t LE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

DeviceHarnessOptions PairOpts(int tunBatch = 8, int bindBatch = 4) {
  DeviceHarnessOptions o;
  o.tunBatch = tunBatch;
  o.bindBatch = bindBatch;
  return o;
}

// Two devices that route 10.0.0.1 / fd00::1 to A and 10.0.0.2 / fd00::2 to
// B, each knowing the other's port; both up, no handshake yet.
class TunnelPair {
 public:
  explicit TunnelPair(DeviceHarnessOptions o = PairOpts()) : a(o, &net), b(o, &net) {
    NoisePrivateKey ska, skb;
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&ska));
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&skb));
    EXPECT_FALSE(a.dev->SetPrivateKey(ska));
    EXPECT_FALSE(b.dev->SetPrivateKey(skb));
    toB = a.AddPeer(skb.PublicKey());
    toA = b.AddPeer(ska.PublicKey());
    a.dev->Peers().AllowedIps().Insert(IPPrefix::V4(kAddrB, 32), toB.get());
    a.dev->Peers().AllowedIps().Insert(IPPrefix::V6(kAddrB6, 128), toB.get());
    b.dev->Peers().AllowedIps().Insert(IPPrefix::V4(kAddrA, 32), toA.get());
    b.dev->Peers().AllowedIps().Insert(IPPrefix::V6(kAddrA6, 128), toA.get());
  }

  void Up() {
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    SetEndpoint(*toB, b.bind->Port());
    SetEndpoint(*toA, a.bind->Port());
  }
  static void SetEndpoint(Peer& p, uint16_t port) { p.SetEndpoint(FakeNetwork::Endpoint(port)); }
  static uint16_t EndpointPort(Peer& p) {
    conn::EndpointPtr endpoint = p.Endpoint();
    auto* ep = dynamic_cast<conn::StdNetEndpoint*>(endpoint.get());
    return ep ? ep->Port() : 0;
  }

  // The first packet A sends starts the handshake and arrives at B.
  void Handshake() {
    const size_t before = b.tun.Written().size();
    a.tun.Inject(IPv4(kAddrA, kAddrB, 60, 0xffff));
    ASSERT_TRUE(b.tun.WaitWritten(before + 1));
  }

  // `count` packets each way at once, 20 to 1420 bytes, IPv6 now and then;
  // each side's adapter must receive exactly the other's, in order (B's
  // first packet is Handshake's).
  void CrossBothWays(uint32_t count) {
    std::vector<std::vector<uint8_t>> sentAB, sentBA;
    for (uint32_t i = 0; i < count; i++) {
      const size_t len = 20 + (i * 37) % 1401;
      sentAB.push_back(i % 5 == 4 ? IPv6(kAddrA6, kAddrB6, len, i) : IPv4(kAddrA, kAddrB, len, i));
      sentBA.push_back(i % 5 == 4 ? IPv6(kAddrB6, kAddrA6, len, i) : IPv4(kAddrB, kAddrA, len, i));
    }
    const size_t beforeA = a.tun.Written().size(), beforeB = b.tun.Written().size();
    for (uint32_t i = 0; i < count; i++) {
      a.tun.Inject(sentAB[i]);
      b.tun.Inject(sentBA[i]);
    }
    ASSERT_TRUE(b.tun.WaitWritten(beforeB + count, 20000));
    ASSERT_TRUE(a.tun.WaitWritten(beforeA + count, 20000));
    auto gotB = b.tun.Written();
    gotB.erase(gotB.begin(), gotB.begin() + static_cast<std::ptrdiff_t>(beforeB));
    auto gotA = a.tun.Written();
    gotA.erase(gotA.begin(), gotA.begin() + static_cast<std::ptrdiff_t>(beforeA));
    ASSERT_EQ(gotB.size(), count);
    ASSERT_EQ(gotA.size(), count);
    for (uint32_t i = 0; i < count; i++) {
      ASSERT_EQ(gotB[i], sentAB[i]) << "packet " << i << " A->B";
      ASSERT_EQ(gotA[i], sentBA[i]) << "packet " << i << " B->A";
    }
  }

  FakeNetwork net;
  DeviceHarness a;
  DeviceHarness b;
  std::shared_ptr<Peer> toB;  // on A
  std::shared_ptr<Peer> toA;  // on B
};

// ---- Delivery ----------------------------------------------------------------------

TEST(DatapathTest, PacketsCrossInOrderBothWaysAfterAnAutomaticHandshake) {
  TunnelPair t;
  t.Up();
  t.Handshake();
  EXPECT_TRUE(t.a.log.Has(t.toB->String() + " - Sending handshake initiation"));
  EXPECT_TRUE(t.a.log.Has(t.toB->String() + " - Routine: sequential sender - started"));
  EXPECT_TRUE(t.b.log.Has(t.toA->String() + " - Routine: sequential receiver - started"));

  constexpr uint32_t kCount = 2000;
  ASSERT_NO_FATAL_FAILURE(t.CrossBothWays(kCount));

  // RxBytes: each transport message counts its plaintext (padded to 16) plus 32.
  EXPECT_GT(t.toA->RxBytes(), uint64_t(kCount) * 32);
  EXPECT_GT(t.toB->TxBytes(), uint64_t(kCount) * 32);
}

// After the handshake of `t`, whose devices share `ex` (one thread), keeps
// that thread busy until `release` fires, so that nothing the sequential
// tasks would do there gets done.
void HoldExecutorAfterHandshake(Executor& ex, TunnelPair& t, Event& release) {
  // B confirmed the new keypair on the packet it just wrote and left the
  // follow-up (sending what it staged) to its receiver's run on the executor;
  // that run must be over before the executor is held, or B's receiver stays
  // scheduled behind the blocker and every later packet waits for it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       t.toA->DeferredReceiveWorkForTest() != 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "B's deferred work never ran";
    std::this_thread::yield();
  }
  Event drained;
  ex.Post([&] { drained.Fire(); });
  ASSERT_TRUE(drained.WaitFor(std::chrono::seconds(10)));
  // One thread: once the blocker runs, everything posted before has run.
  Event holding;
  ex.Post([&] {
    holding.Fire();
    release.Wait();
  });
  ASSERT_TRUE(holding.WaitFor(std::chrono::seconds(10)));
}

// Fires an event when it goes: declared after the devices' executor and
// before the devices, whose closing needs the executor.
struct Releaser {
  Event& e;
  ~Releaser() { e.Fire(); }
};

// A pair whose devices share one executor thread, which Start holds busy
// after the handshake until `release` fires, at the latest when the pair
// goes (HoldExecutorAfterHandshake).
struct PairOnAHeldExecutor {
  static DeviceHarnessOptions Options(Executor& ex) {
    DeviceHarnessOptions o = PairOpts(1, 1);
    o.executor = &ex;
    return o;
  }
  void Start() {
    t.Up();
    t.Handshake();
    HoldExecutorAfterHandshake(ex, t, release);
  }

  // In this order: the executor outlives the devices, and the release
  // fires before the devices close.
  Executor ex{1};
  Event release;
  TunnelPair t{Options(ex)};
  Releaser releaser{release};
};

// What the host of B answers to a packet written to its adapter: the packet
// sent back with the addresses swapped and its sequence number plus 1000.
std::vector<uint8_t> EchoReply(const std::vector<uint8_t>& p) {
  if (p.size() < 24 || (p[0] >> 4) != 4) return {};
  std::vector<uint8_t> r = p;
  std::memcpy(&r[12], &p[16], 4);
  std::memcpy(&r[16], &p[12], 4);
  const uint32_t seq = Seq(p) + 1000;
  std::memcpy(&r[20], &seq, 4);
  return r;
}

// Light traffic skips every hand-off: the adapter reader seals and sends a
// lone packet itself and the receive task opens and writes it, so a
// ping-pong crosses while the executor that runs the sequential tasks is held
// up. A burst right behind it, partly through the workers and the executor
// once released, still arrives complete and in order.
TEST(DatapathTest, LightTrafficCrossesWithoutHandOffsAndBurstsKeepTheirOrder) {
  PairOnAHeldExecutor p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  TunnelPair& t = p.t;

  const auto gap = 2 * LightTraffic::kLightGap;
  for (uint32_t i = 0; i < 3; i++) {
    std::this_thread::sleep_for(gap);
    t.a.tun.Inject(IPv4(kAddrA, kAddrB, 100, i));
    ASSERT_TRUE(t.b.tun.WaitWritten(2 + i)) << "ping " << i << " waited for a hand-off";
    std::this_thread::sleep_for(gap);
    t.b.tun.Inject(IPv4(kAddrB, kAddrA, 100, i));
    ASSERT_TRUE(t.a.tun.WaitWritten(1 + i)) << "pong " << i << " waited for a hand-off";
  }

  constexpr uint32_t kBurst = 200;
  std::this_thread::sleep_for(gap);
  for (uint32_t i = 0; i < kBurst; i++) t.a.tun.Inject(IPv4(kAddrA, kAddrB, 100 + i % 900, 100 + i));
  p.release.Fire();
  ASSERT_TRUE(t.b.tun.WaitWritten(4 + kBurst, 20000));
  auto got = t.b.tun.Written();
  ASSERT_EQ(got.size(), 4 + kBurst);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(Seq(got[1 + i]), i);
  for (uint32_t i = 0; i < kBurst; i++) ASSERT_EQ(Seq(got[4 + i]), 100 + i) << "burst packet " << i;
}

// Light pings from A to B, each written by B before the next: `seq` numbers
// them across calls.
void LightPings(TunnelPair& t, uint32_t& seq, size_t n) {
  const size_t written0 = t.b.tun.Written().size();
  for (size_t i = 0; i < n; i++) {
    // B's reader may still be sending an answer it read; the gap then makes
    // the next reads of both B's reader and its receive task light.
    ASSERT_TRUE(t.b.tun.WaitReaderIdle());
    std::this_thread::sleep_for(2 * LightTraffic::kLightGap);
    t.a.tun.Inject(IPv4(kAddrA, kAddrB, 100, seq++));
    ASSERT_TRUE(t.b.tun.WaitWritten(written0 + i + 1)) << "ping " << seq - 1 << " was not written";
  }
  // A hold around the last write has ended, and B's reader has sent what
  // it read.
  ASSERT_TRUE(t.b.tun.WaitReaderIdle());
}

// Brings B's receive task to hold on its next write, whatever its earlier
// writes met (one unanswered, as the handshake's last may be, makes it skip
// a few holds), then has B's host answer at once. B's reader is stalled
// from here on and no answer is made before the end, so nothing goes
// through the reader.
void SettleHolds(TunnelPair& t, uint32_t& seq) {
  constexpr int kSkip = Device::AdapterAnswers::kSkipAfterMiss;
  t.b.tun.StallReader(true);
  t.b.tun.AnswerWrites(nullptr);
  // A hold that finds nothing: kSkip holds to skip after it...
  const int holds = t.b.tun.Holds();
  for (int i = 0; i <= kSkip && t.b.tun.Holds() == holds; i++) ASSERT_NO_FATAL_FAILURE(LightPings(t, seq, 1));
  ASSERT_GT(t.b.tun.Holds(), holds) << "B's receive task never held the reads";
  // ...and then none.
  ASSERT_NO_FATAL_FAILURE(LightPings(t, seq, kSkip));
  ASSERT_EQ(t.b.tun.Holds(), holds + 1);
  t.b.tun.AnswerWrites(EchoReply);
}

// An answer the host has ready when the receive task's write to the adapter
// returns (the kernel's echo reply) leaves from that task, sealed and sent
// there: neither B's adapter reader, held up here as a reader not yet woken
// would be, nor the executor, held too, takes part in the round trip.
TEST(DatapathTest, AnswerReadyAfterAnAdapterWriteLeavesFromTheReceiveTask) {
  PairOnAHeldExecutor p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  TunnelPair& t = p.t;
  uint32_t seq = 0;
  ASSERT_NO_FATAL_FAILURE(SettleHolds(t, seq));

  const auto gap = 2 * LightTraffic::kLightGap;
  for (uint32_t i = 0; i < 3; i++) {
    std::this_thread::sleep_for(gap);
    const uint32_t n = seq++;
    t.a.tun.Inject(IPv4(kAddrA, kAddrB, 100, n));
    ASSERT_TRUE(t.a.tun.WaitWritten(1 + i)) << "the answer to ping " << n << " did not leave from the receive task";
    EXPECT_EQ(Seq(t.a.tun.Written()[i]), 1000 + n);
  }
  EXPECT_EQ(t.b.tun.TryReadPackets(), 3);
  t.b.tun.StallReader(false);
}

// Where the host does not answer at once, a hold that found nothing makes
// the next kSkipAfterMiss writes go without one (an answer would wake the
// reader); an answered hold keeps every write holding, so each answer
// leaves from the receive task.
TEST(DatapathTest, HoldsAfterAnUnansweredWriteAreSkippedUntilOneIsAnswered) {
  PairOnAHeldExecutor p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  TunnelPair& t = p.t;
  constexpr int kSkip = Device::AdapterAnswers::kSkipAfterMiss;
  uint32_t seq = 0;
  ASSERT_NO_FATAL_FAILURE(SettleHolds(t, seq));

  // Answered: every write holds, and the answers leave from the receive task.
  // Each ping waits for the answer before it: A's reader and receive task
  // working at once may leave work to the held executor.
  int holds = t.b.tun.Holds();
  for (size_t i = 0; i < 3; i++) {
    ASSERT_NO_FATAL_FAILURE(LightPings(t, seq, 1));
    ASSERT_TRUE(t.a.tun.WaitWritten(i + 1)) << "no answer to ping " << seq - 1;
  }
  EXPECT_EQ(t.b.tun.Holds() - holds, 3);
  EXPECT_EQ(t.b.tun.TryReadPackets(), 3);

  // Unanswered: one hold, kSkip writes without, then one again.
  t.b.tun.AnswerWrites(nullptr);
  holds = t.b.tun.Holds();
  ASSERT_NO_FATAL_FAILURE(LightPings(t, seq, 1));
  EXPECT_EQ(t.b.tun.Holds() - holds, 1);
  ASSERT_NO_FATAL_FAILURE(LightPings(t, seq, kSkip));
  EXPECT_EQ(t.b.tun.Holds() - holds, 1);
  ASSERT_NO_FATAL_FAILURE(LightPings(t, seq, 1));
  EXPECT_EQ(t.b.tun.Holds() - holds, 2);
  EXPECT_EQ(t.b.tun.TryReadPackets(), 3);
  t.b.tun.StallReader(false);
}

// Sending the adapter's answers, a receive task never waits for the peers
// lock (a configuration change holding it may be stopping a peer whose
// sender waits on the transport lock) or the transport lock (closing the
// transport holds it while it waits for the receive tasks): with either held
// elsewhere, B's receive task goes on writing what arrives. Answers found
// while the transport is held leave from the executor once it is free
// (those found while the peers are held are dropped), and answers flow again
// once the lock is free.
TEST(DatapathTest, AnswersOnAReceiveTaskNeverWaitForThePeersOrTheTransport) {
  struct Case {
    const char* name;
    std::function<SharedMutex&(Device&)> lock;
    bool heldAnswersArrive;
  };
  const Case cases[] = {
      {"peers lock", [](Device& d) -> SharedMutex& { return d.Peers().PeersMutex(); }, false},
      {"transport lock", [](Device& d) -> SharedMutex& { return d.transport().Mutex(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelPair t(PairOpts(1, 1));
    t.Up();
    t.Handshake();
    t.b.tun.AnswerWrites(EchoReply);
    t.b.tun.StallReader(true);
    const auto gap = 2 * LightTraffic::kLightGap;

    SharedMutex& held = c.lock(*t.b.dev);
    held.lock();
    for (uint32_t i = 0; i < 2; i++) {
      std::this_thread::sleep_for(gap);
      t.a.tun.Inject(IPv4(kAddrA, kAddrB, 100, i));
      const bool written = t.b.tun.WaitWritten(2 + i);
      if (!written) held.unlock();
      ASSERT_TRUE(written) << "B's receive task waited for the lock after ping " << i;
    }
    held.unlock();
    // From here the reader may take an answer too: a receiver busy on the
    // executor (with the deferred sending) writes after the task has looked.
    t.b.tun.StallReader(false);
    auto arrived = [&](uint32_t seq) {
      for (const auto& p : t.a.tun.Written()) {
        if (Seq(p) == seq) return true;
      }
      return false;
    };
    if (c.heldAnswersArrive) EXPECT_TRUE(WaitUntil([&] { return arrived(1000) && arrived(1001); }));
    std::this_thread::sleep_for(gap);
    t.a.tun.Inject(IPv4(kAddrA, kAddrB, 100, 7));
    EXPECT_TRUE(WaitUntil([&] { return arrived(1007); }));
  }
}

// Work on the executor (a timer handler, a receiver's deferred sending)
// never waits for room in a peer's queue: the queue's consumer, the peer's
// sender, is a task of the same executor. Here the executor's only thread
// runs such work while the sender waits behind it and a burst from the
// adapter has filled A's queue: the work must drop what does not fit and
// return, after which the queue drains and the burst goes on.
TEST(DatapathTest, WorkOnTheExecutorDropsForAFullPeerQueueInsteadOfWaitingForTheSender) {
  Executor ex(1);  // outlives the devices
  DeviceHarnessOptions o = PairOpts(1, 1);
  o.executor = &ex;
  TunnelPair t(o);
  t.Up();
  t.Handshake();
  auto& outbound = t.toB->outboundQueue();
  const uint64_t sentBefore = t.toB->TxBytes();

  Event holding, filled, done;
  std::atomic<bool> sawFull{false};
  ex.Post([&] {
    holding.Fire();
    sawFull = filled.WaitFor(std::chrono::seconds(30));
    t.toB->SendKeepalive();  // as the keepalive timer's handler does
    done.Fire();
  });
  ASSERT_TRUE(holding.WaitFor(std::chrono::seconds(10)));
  // Far more than the queue holds: the sender's inline runs on other threads
  // hand over to the executor after a few containers and then wait there.
  constexpr uint32_t kBurst = 3 * QueueOutboundSize;
  for (uint32_t i = 0; i < kBurst; i++) t.a.tun.Inject(IPv4(kAddrA, kAddrB, 64, i));
  if (WaitUntil([&] { return outbound.Len() == outbound.Capacity(); })) filled.Fire();
  if (!done.WaitFor(std::chrono::seconds(10))) {
    // Lets the waiting put return, then takes puts again, so the devices can
    // close.
    outbound.Close();
    (void)done.WaitFor(std::chrono::seconds(10));
    outbound.Open();
    FAIL() << "work on the executor waited for room in the peer's queue";
  }
  ASSERT_TRUE(sawFull) << "the queue never filled (" << outbound.Len() << " queued)";
  // With the executor free the sender drains the queue and the reader goes on.
  EXPECT_TRUE(WaitUntil([&] { return t.toB->TxBytes() > sentBefore + uint64_t{QueueOutboundSize} * 64; }));
}

TEST(DatapathTest, ObfuscatedTunnelCarriesDataAndPaddedKeepalives) {
  TunnelPair t;
  for (DeviceHarness* h : {&t.a, &t.b}) {
    Device& d = *h->dev;
    d.wire().Store(WireSettings::Int::kPaddingInit, 10);
    d.wire().Store(WireSettings::Int::kPaddingResponse, 20);
    d.wire().Store(WireSettings::Int::kPaddingCookie, 30);
    d.wire().Store(WireSettings::Int::kPaddingTransport, 8);
    d.wire().StoreHeader(0, {1000, 1999});
    d.wire().StoreHeader(1, {2000, 2999});
    d.wire().StoreHeader(2, {3000, 3999});
    d.wire().StoreHeader(3, {4000, 4999});
  }
  t.net.SetRecording(true);
  t.Up();
  t.Handshake();

  for (uint32_t i = 0; i < 50; i++) t.a.tun.Inject(IPv4(kAddrA, kAddrB, 100 + i, i));
  ASSERT_TRUE(t.b.tun.WaitWritten(51));
  auto got = t.b.tun.Written();
  for (uint32_t i = 0; i < 50; i++) EXPECT_EQ(got[i + 1], IPv4(kAddrA, kAddrB, 100 + i, i));

  // A keepalive from either side, padded like every transport message, is
  // recognised and counted.
  const std::string kaB = t.toA->String() + " - Receiving keepalive packet";
  const int before = t.b.log.Count(kaB);
  const uint64_t rxBefore = t.toA->RxBytes();
  t.toB->SendKeepalive();
  ASSERT_TRUE(WaitUntil([&] { return t.b.log.Count(kaB) > before; }));
  EXPECT_TRUE(t.a.log.Has(t.toB->String() + " - Sending keepalive packet"));
  EXPECT_TRUE(WaitUntil([&] { return t.toA->RxBytes() == rxBefore + 32; }));

  const uint16_t pa = t.a.bind->Port();
  bool sawKeepalive = false;
  int transport = 0;
  for (const auto& d : t.net.Recorded()) {
    if (d.from != pa) continue;
    if (d.data.size() == 10 + 148) {
      EXPECT_GE(LE32(&d.data[10]), 1000u);
      EXPECT_LE(LE32(&d.data[10]), 1999u);
      continue;
    }
    // Every other datagram from A is a transport message behind 8 bytes.
    ASSERT_GE(d.data.size(), 8u + 32u);
    EXPECT_GE(LE32(&d.data[8]), 4000u);
    EXPECT_LE(LE32(&d.data[8]), 4999u);
    EXPECT_EQ((d.data.size() - 8 - 32) % 16, 0u);
    transport++;
    if (d.data.size() == 8 + 32) sawKeepalive = true;
  }
  EXPECT_GE(transport, 51);
  EXPECT_TRUE(sawKeepalive);
}

// Size hiding on one end only: its messages carry random padding up to the
// MTU, which the other end, without the option, trims by each packet's own
// length. Packets of every size and both families cross both ways intact;
// the hiding end's lengths take every residue, its keepalives stay empty.
TEST(DatapathTest, SizeHidingOnOneEndIsReadByAPeerWithoutIt) {
  TunnelPair t;
  for (DeviceHarness* h : {&t.a, &t.b}) h->dev->wire().Store(WireSettings::Int::kPaddingTransport, 8);
  t.a.dev->wire().SetSizeHiding(true);
  t.net.SetRecording(true);
  t.Up();
  t.Handshake();

  ASSERT_NO_FATAL_FAILURE(t.CrossBothWays(600));

  const std::string kaB = t.toA->String() + " - Receiving keepalive packet";
  t.toB->SendKeepalive();
  ASSERT_TRUE(WaitUntil([&] { return t.b.log.Count(kaB) > 0; }));

  const uint16_t pa = t.a.bind->Port();
  std::array<int, 16> residues{};
  bool sawKeepalive = false;
  for (const auto& d : t.net.Recorded()) {
    if (d.from != pa || d.data.size() == 148) continue;  // the initiation
    ASSERT_GE(d.data.size(), 8u + 32u);
    if (d.data.size() == 8 + 32) sawKeepalive = true;
    residues[(d.data.size() - 8 - 32) % 16]++;
  }
  for (size_t r = 0; r < residues.size(); r++) EXPECT_GT(residues[r], 0) << "no message with residue " << r;
  EXPECT_TRUE(sawKeepalive);
}

// ---- Inbound drops -----------------------------------------------------------------

TEST(DatapathTest, ReplayedOrTamperedDatagramsAreDroppedWithoutMovingTheEndpoint) {
  TunnelPair t;
  t.net.SetRecording(true);
  t.Up();
  t.Handshake();
  const uint16_t pa = t.a.bind->Port(), pb = t.b.bind->Port();

  std::vector<uint8_t> data;
  for (const auto& d : t.net.Recorded()) {
    if (d.from == pa && d.to == pb && d.data.size() > 32 && LE32(d.data.data()) == 4) data = d.data;
  }
  ASSERT_FALSE(data.empty());
  std::vector<uint8_t> tampered = data;
  tampered[20] ^= 1;

  // Both come from elsewhere, then a fresh packet from A.
  auto intruder = t.net.NewBind();
  ASSERT_FALSE(intruder->Open(0).error());
  const uint64_t rx = t.toA->RxBytes();
  for (const auto* d : {&data, &tampered}) {
    conn::ConstBytes one[] = {conn::ConstBytes(d->data(), d->size())};
    ASSERT_FALSE(intruder->Send(one, FakeNetwork::Endpoint(pb)));
  }
  t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, 7));
  ASSERT_TRUE(t.b.tun.WaitWritten(2));
  EXPECT_EQ(t.b.tun.Written().size(), 2u);
  EXPECT_EQ(Seq(t.b.tun.Written()[1]), 7u);
  EXPECT_EQ(TunnelPair::EndpointPort(*t.toA), pa);
  EXPECT_EQ(t.toA->RxBytes(), rx + 48 + 32);
}

// A failed send names UDP offload only when the transport says offload was
// turned off on the way; then the outcome of its retry without offload, if
// it failed, is the failure.
TEST(DatapathTest, SendFailureBlamesOffloadOnlyWhenTheTransportSaysSo) {
  const Error plain = Error::New("write udp4 0.0.0.0:51820: network is unreachable");
  const std::string gsoLine = conn::ErrUDPGSODisabled{"0.0.0.0:51820", {}}.Message();
  struct Case {
    Error sendErr;
    bool delivered;
    bool gsoLine;
    std::string failure;  // "" for none
  };
  const Case cases[] = {
      {plain, false, false, plain.message()},
      {conn::ErrUDPGSODisabled{"0.0.0.0:51820", {}}.ToError(), true, true, ""},
      {conn::ErrUDPGSODisabled{"0.0.0.0:51820", plain}.ToError(), false, true, plain.message()},
  };
  for (const Case& c : cases) {
    TunnelPair t;
    t.Up();
    t.Handshake();
    t.a.log.Clear();
    const size_t before = t.b.tun.Written().size();
    t.a.bind->FailNextSend(c.sendErr, c.delivered);
    t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, 1));
    ASSERT_TRUE(WaitUntil([&] { return t.a.log.Has(gsoLine) || !t.a.log.Matching("Failed to send").empty(); }));
    // The peer's sender sends in order: once the next packet is through,
    // every line of the failed send is in.
    t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, 2));
    ASSERT_TRUE(t.b.tun.WaitWritten(before + (c.delivered ? 2 : 1)));

    EXPECT_EQ(t.a.log.Count(gsoLine), c.gsoLine ? 1 : 0) << c.sendErr.message();
    const std::vector<std::string> failures = t.a.log.Matching("Failed to send");
    if (c.failure.empty()) {
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    } else {
      ASSERT_EQ(failures.size(), 1u) << c.sendErr.message();
      EXPECT_TRUE(failures[0].ends_with(" - Failed to send data packets: " + c.failure)) << failures[0];
    }
    EXPECT_EQ(t.a.log.Matching("offload").size(), c.gsoLine ? 1u : 0u) << c.sendErr.message();
  }
}

// A network that is down fails every batch: the log gets the first few
// failures of each second and then one line with the count of the rest.
TEST(DatapathTest, SendFailuresOfAnOutageAreLimitedInTheLog) {
  const Error down = Error::New("write udp4 0.0.0.0:51820: network is unreachable");
  TunnelPair t;
  t.Up();
  t.Handshake();
  t.a.log.Clear();
  const size_t before = t.b.tun.Written().size();
  constexpr int kFailures = LimitedLog::kLinesPerWindow + 7;
  for (uint32_t seq = 1; seq <= kFailures; seq++) {
    t.a.bind->FailNextSend(down);
    t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, seq));
    ASSERT_TRUE(WaitUntil([&] { return !t.a.bind->SendFailurePending(); }));
  }
  // The last failure's line (if written) follows its send: the next
  // packet's arrival shows it is in.
  t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, kFailures + 1));
  ASSERT_TRUE(t.b.tun.WaitWritten(before + 1));
  EXPECT_EQ(t.a.log.Matching("Failed to send data packets: " + down.message()).size(),
            size_t{LimitedLog::kLinesPerWindow});
  t.a.clock.Advance(LimitedLog::kWindow);
  ASSERT_TRUE(WaitUntil([&] {
    return t.a.log.Has("Suppressed " + std::to_string(kFailures - LimitedLog::kLinesPerWindow) +
                       " similar lines: %v - Failed to send data packets: %v");
  })) << ::testing::PrintToString(t.a.log.Matching("Suppressed"));
}

// A handshake initiation goes out with its junk and decoys in one batch,
// which the transport may send with offload; offload turned off on the way
// is no failure of the initiation.
TEST(DatapathTest, InitiationSentAfterOffloadWasTurnedOffIsNoFailure) {
  TunnelPair t;
  t.Up();
  const std::string gsoLine = conn::ErrUDPGSODisabled{"0.0.0.0:51820", {}}.Message();
  t.a.bind->FailNextSend(conn::ErrUDPGSODisabled{"0.0.0.0:51820", {}}.ToError(), true);
  t.Handshake();
  // The sender logs after the transport returns, which may be after the
  // whole handshake is through.
  ASSERT_TRUE(WaitUntil([&] { return t.a.log.Has(gsoLine); }));
  EXPECT_EQ(t.a.log.Count(gsoLine), 1);
  EXPECT_TRUE(t.a.log.Matching("Failed to send").empty()) << ::testing::PrintToString(t.a.log.Matching("Failed"));
}

TEST(DatapathTest, KeypairOlderThanTheRejectTimeReceivesNothing) {
  TunnelPair t;
  t.Up();
  t.Handshake();
  // B's keys are 181 s old; A, whose clock stands still, still sends on them.
  // B's own timers would start a new handshake: keep B from reaching A.
  const uint16_t pb = t.b.bind->Port();
  t.net.SetFilter([pb](const FakeNetwork::Datagram& d) { return d.from != pb; });
  t.b.clock.Advance(181 * kSecond);
  const uint64_t rx = t.toA->RxBytes();
  const size_t before = t.b.tun.Written().size();
  t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, 1));
  ASSERT_TRUE(WaitUntil([&] { return t.toB->TxBytes() > 0; }));
  // A datagram of no known kind behind it shows when B's receive task is past it.
  auto other = t.net.NewBind();
  ASSERT_FALSE(other->Open(0).error());
  std::vector<uint8_t> junk(40, 0xee);
  conn::ConstBytes one[] = {conn::ConstBytes(junk.data(), junk.size())};
  ASSERT_FALSE(other->Send(one, FakeNetwork::Endpoint(pb)));
  ASSERT_TRUE(WaitUntil([&] { return !t.b.log.Matching("Received message with unknown type").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(t.b.tun.Written().size(), before);
  EXPECT_EQ(t.toA->RxBytes(), rx);
}

TEST(DatapathTest, InitiatorAsksForALastMinuteHandshakeOnTrafficAfter165Seconds) {
  TunnelPair t;
  t.Up();
  t.Handshake();
  // The clocks stand still, so the initiation rate limit keeps any new
  // handshake from clearing the flag this test watches.

  // The responder's keys do not trigger it, whatever their age.
  std::shared_ptr<Keypair> bkp = t.toA->keypairs().Current();
  ASSERT_TRUE(bkp && !bkp->isInitiator);
  bkp->created = t.b.clock.Now() - 170 * kSecond;
  t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, 1));
  ASSERT_TRUE(t.b.tun.WaitWritten(2));
  EXPECT_FALSE(t.toA->TimersForTest().sentLastMinuteHandshake.load());

  std::shared_ptr<Keypair> akp = t.toB->keypairs().Current();
  ASSERT_TRUE(akp && akp->isInitiator);
  akp->created = t.a.clock.Now() - 165 * kSecond;  // not yet: strictly greater
  t.b.tun.Inject(IPv4(kAddrB, kAddrA, 48, 2));
  ASSERT_TRUE(t.a.tun.WaitWritten(1));
  EXPECT_FALSE(t.toB->TimersForTest().sentLastMinuteHandshake.load());

  akp->created = akp->created.load() - kNanosecond;
  t.b.tun.Inject(IPv4(kAddrB, kAddrA, 48, 3));
  ASSERT_TRUE(t.a.tun.WaitWritten(2));
  EXPECT_TRUE(t.toB->TimersForTest().sentLastMinuteHandshake.load());
}

TEST(DatapathTest, MalformedOrForeignPacketsAreDroppedOnReceipt) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    const char* log;  // verbose line on B, or null
  };
  const Case cases[] = {
      {"source outside the allowed IPs", IPv4(kStranger, kAddrB, 60, 1),
       "IPv4 packet with disallowed source address from "},
      {"IPv4 total length below 20", IPv4(kAddrA, kAddrB, 60, 2, 19), nullptr},
      {"IPv4 total length beyond the data", IPv4(kAddrA, kAddrB, 60, 3, 1000), nullptr},
      {"IPv6 payload length 65535", IPv6(kAddrA6, kAddrB6, 60, 4, 65535), nullptr},
      {"IPv6 source outside the allowed IPs", IPv6(kAddrB6, kAddrB6, 60, 5),
       "IPv6 packet with disallowed source address from "},
  };
  TunnelPair t;
  t.Up();
  t.Handshake();
  uint32_t marker = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = t.b.tun.Written().size();
    const uint64_t rx = t.toA->RxBytes();
    t.a.tun.Inject(c.packet);
    t.a.tun.Inject(IPv4(kAddrA, kAddrB, 44, ++marker));
    ASSERT_TRUE(t.b.tun.WaitWritten(before + 1));
    ASSERT_TRUE(WaitUntil([&] { return t.toA->RxBytes() >= rx + 2 * 32 + 48 + 64; }));
    auto got = t.b.tun.Written();
    ASSERT_EQ(got.size(), before + 1);  // only the marker
    EXPECT_EQ(Seq(got.back()), marker);
    if (c.log) EXPECT_TRUE(t.b.log.Has(c.log + t.toA->String()));
  }

  // Bytes beyond the IPv4 total length are cut off before the write.
  auto padded = IPv4(kAddrA, kAddrB, 60, 9, 40);
  const size_t before = t.b.tun.Written().size();
  t.a.tun.Inject(padded);
  ASSERT_TRUE(t.b.tun.WaitWritten(before + 1));
  EXPECT_EQ(t.b.tun.Written().back(), std::vector<uint8_t>(padded.begin(), padded.begin() + 40));
}

// ---- Counter limit -----------------------------------------------------------------

TEST(DatapathTest, KeypairReachingTheCounterLimitSendsWhatFitsAndRestagesTheRest) {
  TunnelPair t;
  t.net.SetRecording(true);
  t.Up();
  t.Handshake();
  // Past the initiation rate limit of both sides.
  t.a.clock.Advance(6 * kSecond);
  t.b.clock.Advance(6 * kSecond);

  // Read first: the clocks stand still from here on, so the rate limit lets
  // exactly one more initiation out, whoever asks for it.
  const int initiations = t.a.log.Count(t.toB->String() + " - Sending handshake initiation");
  std::shared_ptr<Keypair> kp = t.toB->keypairs().Current();
  ASSERT_TRUE(kp);
  kp->sendNonce.store(RejectAfterMessages - 3);

  // One container of eight packets, numbered across the limit.
  QueueOutboundElementsContainer* c = t.a.dev->pools().GetOutboundElementsContainer();
  for (uint32_t i = 0; i < 8; i++) {
    QueueOutboundElement* e = t.a.dev->pools().NewOutboundElement().release();
    auto p = IPv4(kAddrA, kAddrB, 64, 200 + i);
    std::memcpy(e->buffer->data() + MessageTransportHeaderSize, p.data(), p.size());
    e->packet = std::span<uint8_t>(e->buffer->data() + MessageTransportHeaderSize, p.size());
    c->elems.push_back(e);
  }
  t.toB->StagePackets(c);
  t.toB->SendStagedPackets();

  ASSERT_TRUE(t.b.tun.WaitWritten(1 + 8));
  auto got = t.b.tun.Written();
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(Seq(got[1 + i]), 200 + i);
  EXPECT_EQ(t.a.log.Count(t.toB->String() + " - Sending handshake initiation"), initiations + 1);
  EXPECT_EQ(kp->sendNonce.load(), RejectAfterMessages);

  // The first three went under the old keypair with the last counters.
  std::vector<uint64_t> oldCounters;
  for (const auto& d : t.net.Recorded()) {
    if (d.from == t.a.bind->Port() && d.data.size() > 32 && LE32(d.data.data()) == 4 &&
        LE32(&d.data[4]) == kp->remoteIndex) {
      oldCounters.push_back(LE64(&d.data[8]));
    }
  }
  ASSERT_GE(oldCounters.size(), 3u);
  EXPECT_EQ(std::vector<uint64_t>(oldCounters.end() - 3, oldCounters.end()),
            (std::vector<uint64_t>{RejectAfterMessages - 3, RejectAfterMessages - 2, RejectAfterMessages - 1}));
  EXPECT_NE(t.toB->keypairs().Current(), kp);
}

// ---- Staging -----------------------------------------------------------------------

TEST(DatapathTest, FullStagedQueueDropsTheOldestAndTheRestLeaveInOrderOnceKeyed) {
  TunnelPair t(PairOpts(1, 1));
  // No handshake gets through at first.
  std::atomic<bool> open{false};
  t.net.SetFilter([&](const FakeNetwork::Datagram&) { return open.load(); });
  t.Up();

  constexpr uint32_t kCount = QueueStagedSize + 2;
  for (uint32_t i = 0; i < kCount; i++) t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, i));
  // A packet of an unknown version marks the end of what the reader took.
  auto mark = IPv4(kAddrA, kAddrB, 48, 0);
  mark[0] = 0x55;
  t.a.tun.Inject(mark);
  ASSERT_TRUE(WaitUntil([&] { return t.a.log.Has("Received packet with unknown IP version"); }));
  EXPECT_EQ(t.toB->stagedQueue().Len(), QueueStagedSize);

  // The retransmission after 5 s gets through.
  open.store(true);
  t.a.clock.Advance(6 * kSecond);
  ASSERT_TRUE(t.b.tun.WaitWritten(QueueStagedSize));
  auto got = t.b.tun.Written();
  ASSERT_EQ(got.size(), QueueStagedSize);
  for (uint32_t i = 0; i < QueueStagedSize; i++) EXPECT_EQ(Seq(got[i]), i + 2);
}

TEST(DatapathTest, PacketsForAStoppedPeerOrWithoutRouteAreDropped) {
  TunnelPair t;
  t.Up();
  t.toB->Stop();
  t.a.tun.Inject(IPv4(kAddrA, kAddrB, 48, 1));
  t.a.tun.Inject(IPv4(kAddrA, kStranger, 48, 2));
  auto mark = IPv4(kAddrA, kAddrB, 48, 0);
  mark[0] = 0x55;
  t.a.tun.Inject(mark);
  ASSERT_TRUE(WaitUntil([&] { return t.a.log.Has("Received packet with unknown IP version"); }));
  EXPECT_EQ(t.toB->stagedQueue().Len(), 0u);
  EXPECT_FALSE(t.a.log.Has(t.toB->String() + " - Sending handshake initiation"));
}

// ---- Adapter events ----------------------------------------------------------------

TEST(DatapathTest, AdapterEventsCapTheMTUAndBringTheDeviceUpAndDown) {
  DeviceHarness h;
  h.tun.SetMTU(9000);
  h.tun.PostEvent(::bt::tun::EventMTUUpdate);
  h.tun.PostEvent(::bt::tun::EventMTUUpdate);
  h.tun.PostEvent(::bt::tun::EventUp);
  ASSERT_TRUE(WaitUntil([&] { return h.dev->status().IsUp(); }));
  EXPECT_EQ(h.dev->adapter().mtu().load(), 1984);
  EXPECT_EQ(h.log.Count("MTU updated: 1984 (too large, capped at 1984)"), 1);
  EXPECT_TRUE(h.log.Has("Interface up requested"));

  // A failed MTU query skips the rest of its event.
  h.tun.SetMTUError(Error::New("gone"));
  h.tun.PostEvent(::bt::tun::EventMTUUpdate | ::bt::tun::EventDown);
  h.tun.PostEvent(::bt::tun::EventDown);
  ASSERT_TRUE(WaitUntil([&] { return !h.dev->status().IsUp(); }));
  EXPECT_EQ(h.log.Count("Interface down requested"), 1);
  EXPECT_TRUE(h.log.Has("Failed to load updated MTU of device: gone"));
}

TEST(DatapathTest, MultiSegmentReadErrorIsLoggedAndReadingGoesOn) {
  TunnelPair t;
  t.Up();
  t.a.tun.InjectReadError(Errorf("read: %w", ::bt::tun::ErrTooManySegments()));
  t.Handshake();
  EXPECT_TRUE(
      WaitUntil([&] { return t.a.log.Has("Dropped some packets from multi-segment read: read: too many segments"); }));
  EXPECT_FALSE(t.a.dev->status().IsClosed());
}

// ---- Receive task ------------------------------------------------------------------

TEST(DatapathTest, ReceiveTaskStripsPaddingAndQueuesHandshakesByExactSize) {
  DeviceHarnessOptions o;
  o.startWorkers = false;  // the test takes from the handshake queue itself
  DeviceHarness h(o);
  h.dev->wire().Store(WireSettings::Int::kPaddingInit, 10);
  ASSERT_FALSE(h.dev->Up());
  auto sender = h.net.NewBind();
  ASSERT_FALSE(sender->Open(0).error());
  auto send = [&](std::vector<uint8_t> d) {
    conn::ConstBytes one[] = {conn::ConstBytes(d.data(), d.size())};
    ASSERT_FALSE(sender->Send(one, FakeNetwork::Endpoint(h.bind->Port())));
  };

  std::vector<uint8_t> init(158, 0xab);
  init[10] = 1;
  init[11] = init[12] = init[13] = 0;
  send(std::vector<uint8_t>(31, 0));  // too short: silence
  std::vector<uint8_t> unknown(64, 0);
  unknown[0] = 99;
  send(unknown);
  send(std::vector<uint8_t>(init.begin(), init.end() - 1));  // 157 bytes: unknown too
  send(init);

  QueueHandshakeElement e;
  ASSERT_TRUE(WaitUntil([&] { return h.dev->queues().Handshake().Len() == 1; }));
  ASSERT_TRUE(h.dev->queues().Handshake().TryTake(e));
  EXPECT_EQ(e.msgType, MessageInitiationType);
  ASSERT_EQ(e.packet.size(), 148u);
  EXPECT_EQ(e.packet.data(), e.buffer->data());
  EXPECT_TRUE(std::equal(e.packet.begin(), e.packet.end(), init.begin() + 10));
  // The line names the sender and the likely cause.
  EXPECT_EQ(h.log.Count(Sprintf("Received message with unknown type from 127.0.0.1:%d (the obfuscation settings "
                                "H1-H4, S1-S4 may differ between the peers)",
                                sender->Port())),
            2);
  h.dev->pools().PutMessageBuffer(e.buffer);
}

// An unknown datagram with the length of our own junk or decoys is most
// likely a peer's junk ahead of its initiation: the line says so instead of
// blaming the settings; any other length keeps the settings hint.
TEST(DatapathTest, UnknownDatagramOfAJunkOrDecoyLengthIsNamedAsSuch) {
  DeviceHarnessOptions o;
  o.startWorkers = false;
  DeviceHarness h(o);
  h.dev->wire().Store(WireSettings::Int::kJunkCount, 3);
  h.dev->wire().Store(WireSettings::Int::kJunkMin, 40);
  h.dev->wire().Store(WireSettings::Int::kJunkMax, 60);
  auto decoy = NewObfChain("<b 0xc0ffee><r 100>");
  ASSERT_TRUE(decoy.ok());
  h.dev->wire().StoreDecoy(0, *decoy);
  ASSERT_FALSE(h.dev->Up());
  auto sender = h.net.NewBind();
  ASSERT_FALSE(sender->Open(0).error());
  const std::string junkHint = "the length of a junk or decoy datagram, which come ahead of a handshake initiation)";
  const std::string settingsHint = "(the obfuscation settings H1-H4, S1-S4 may differ between the peers)";
  const struct {
    size_t len;
    bool junk;
  } cases[] = {{40, true}, {60, true}, {103, true}, {39, false}, {61, false}, {104, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    h.log.Clear();
    std::vector<uint8_t> d(c.len, 0xee);
    conn::ConstBytes one[] = {conn::ConstBytes(d.data(), d.size())};
    ASSERT_FALSE(sender->Send(one, FakeNetwork::Endpoint(h.bind->Port())));
    ASSERT_TRUE(WaitUntil([&] { return !h.log.Matching("Received message with unknown type").empty(); }));
    const std::string line = h.log.Matching("Received message with unknown type")[0];
    if (c.junk) {
      EXPECT_TRUE(line.ends_with(Sprintf("(%d bytes: %s", c.len, junkHint))) << line;
    } else {
      EXPECT_TRUE(line.ends_with(settingsHint)) << line;
    }
    // Past the limit of five a second, on the device's manual clock.
    h.clock.Advance(LimitedLog::kWindow);
  }
}

// A transport whose receive function plays a script of results.
class ScriptedBind : public conn::Bind {
 public:
  enum Step { kTemporary, kPermanent, kDatagram };
  void Play(std::vector<Step> steps) {
    std::lock_guard<std::mutex> g(mu_);
    for (Step s : steps) script_.push_back(s);
    cv_.notify_all();
  }
  int BatchSize() override { return 1; }
  Error Close() override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Result<conn::OpenedBind> Open(uint16_t) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = false;
    }
    conn::OpenedBind r;
    r.port = 51820;
    r.fns.emplace_back(
        "bt/testing.ScriptedBind.receiveIPv4",
        [this](std::span<const std::span<uint8_t>>, std::span<int> sizes, std::span<conn::EndpointPtr>) -> Result<int> {
          std::unique_lock<std::mutex> l(mu_);
          cv_.wait(l, [&] { return closed_ || !script_.empty(); });
          if (closed_) return conn::ErrNetClosed;
          Step s = script_.front();
          script_.pop_front();
          if (s == kTemporary) return conn::NewNetError("read: try again", 11, true);
          if (s == kPermanent) return conn::NewNetError("read: bad file", 9, false);
          sizes[0] = 1;  // ignored: shorter than any message
          return 1;
        });
    return r;
  }
  Result<conn::EndpointPtr> ParseEndpoint(std::string_view) override { return Error::New("no"); }
  Error Send(std::span<const conn::ConstBytes>, const conn::EndpointPtr&) override { return {}; }
  Error SetMark(uint32_t) override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  bool closed_ = false;
};

TEST(DatapathTest, ReceiveErrorsAreRetriedTenTimesInARowAThirdOfASecondApart) {
  struct Case {
    const char* name;
    std::vector<ScriptedBind::Step> steps;
    int failures;  // logged before the task ends
  };
  using S = ScriptedBind::Step;
  std::vector<S> tenThenOk(10, S::kTemporary);
  tenThenOk.push_back(S::kDatagram);
  for (int i = 0; i < 11; i++) tenThenOk.push_back(S::kTemporary);
  const Case cases[] = {
      {"eleven in a row end it", std::vector<S>(11, S::kTemporary), 11},
      {"a success resets the count", tenThenOk, 21},
      {"a permanent error ends it at once", {S::kTemporary, S::kPermanent}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    testing::FakeTun tun;
    testing::LogCapture log;
    ScriptedBind bind;
    DeviceOptions opts;
    opts.clock = &clock;
    opts.workers = 1;
    auto dev = NewDevice(&tun, &bind, log.logger(), opts);
    ASSERT_FALSE(dev->Up());
    const MonoTime start = clock.Now();
    bind.Play(c.steps);
    const std::string stopped = "Routine: receive incoming v4 - stopped";
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (log.Has(stopped)) return true;
          clock.Advance(50 * kMillisecond);
          return false;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(static_cast<int>(log.Matching("Failed to receive v4 packet: read: ").size()), c.failures);
    const int sleeps = c.failures - 1 - (c.failures == 21 ? 1 : 0);
    EXPECT_GE(clock.Now() - start, sleeps * Duration(333'333'333));
    dev->Close();
  }
}

// ---- Closing -----------------------------------------------------------------------

TEST(DatapathTest, ClosingBothDevicesWhileTrafficFlowsEndsEveryTask) {
  TunnelPair t;
  t.Up();
  t.Handshake();
  std::atomic<bool> stop{false};
  std::thread feeders[2];
  feeders[0] = std::thread([&] {
    for (uint32_t i = 0; i < 20000 && !stop.load(); i++) t.a.tun.Inject(IPv4(kAddrA, kAddrB, 1000, i));
  });
  feeders[1] = std::thread([&] {
    for (uint32_t i = 0; i < 20000 && !stop.load(); i++) t.b.tun.Inject(IPv4(kAddrB, kAddrA, 1000, i));
  });
  ASSERT_TRUE(t.b.tun.WaitWritten(200, 20000));
  t.a.dev->Close();
  t.b.dev->Close();
  stop.store(true);
  for (auto& f : feeders) f.join();

  for (DeviceHarness* h : {&t.a, &t.b}) {
    EXPECT_TRUE(h->log.Has("Device closed"));
    EXPECT_TRUE(h->log.Has("Routine: TUN reader - stopped"));
    EXPECT_EQ(h->log.Matching("Routine: encryption worker").size(), 4u);  // 2 started, 2 stopped
    EXPECT_EQ(h->log.Matching("Routine: decryption worker").size(), 4u);
    EXPECT_EQ(h->log.Matching("Failed to read packet from TUN device").size(), 0u);
  }
  EXPECT_TRUE(t.a.log.Has(t.toB->String() + " - Routine: sequential sender - stopped"));
  EXPECT_TRUE(t.a.log.Has(t.toB->String() + " - Routine: sequential receiver - stopped"));
}

}  // namespace
}  // namespace bt::device
