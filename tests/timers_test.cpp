// The peer timers: the wrapper's arming/cancelling guarantees and the
// protocol's timer sequences, all on a manual clock (handlers run inside
// Advance on the test's thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/timer.h"
#include "device/device.h"
#include "device/peer.h"
#include "fixtures/device_harness.h"
#include "test_util.h"

namespace bt::device {
namespace {

using testing::DeviceHarness;
using testing::FakeNetwork;
using testutil::WaitUntil;

// ---- The Timer wrapper -------------------------------------------------------

TEST(PeerTimerTest, ModReplacesEarlierArmingAndDelCancels) {
  ManualClock clock;
  TimerService svc(clock);
  int runs = 0;
  Timer t(svc, [&] { runs++; });
  EXPECT_FALSE(t.IsPending());

  t.Mod(5 * kSecond);
  t.Mod(10 * kSecond);  // replaces the 5 s arming
  EXPECT_TRUE(t.IsPending());
  clock.Advance(5 * kSecond);
  EXPECT_EQ(runs, 0);
  clock.Advance(5 * kSecond);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.IsPending());

  t.Mod(kSecond);
  t.Del();
  EXPECT_FALSE(t.IsPending());
  clock.Advance(2 * kSecond);
  EXPECT_EQ(runs, 1);
}

// Two timers due at the same instant: the first one's handler cancels the
// second after its deadline has passed but before its firing test, which
// must then not run the handler.
TEST(PeerTimerTest, CancelAfterDeadlineBeforeFiringTestWins) {
  ManualClock clock;
  TimerService svc(clock);
  int runs = 0;
  Timer second(svc, [&] { runs++; });
  Timer first(svc, [&] { second.Del(); });
  first.Mod(kSecond);
  second.Mod(kSecond);
  clock.Advance(kSecond);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(second.IsPending());
}

TEST(PeerTimerTest, DelSyncWaitsForRunningHandler) {
  ManualClock clock;
  TimerService svc(clock);
  std::atomic<int> stage{0};  // 1: handler running, 2: released, 3: handler done
  Timer t(svc, [&] {
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
    stage.store(3);
  });
  t.Mod(kSecond);
  std::thread firing([&] { clock.Advance(kSecond); });  // runs the handler on this thread
  while (stage.load() != 1) std::this_thread::yield();

  std::atomic<bool> returned{false};
  std::atomic<int> stageSeenOnReturn{0};
  std::thread canceller([&] {
    t.DelSync();
    stageSeenOnReturn.store(stage.load());
    returned.store(true);
  });
  // Time for a wrong DelSync to return early; a right one never does.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load());
  stage.store(2);
  canceller.join();
  firing.join();
  EXPECT_EQ(stageSeenOnReturn.load(), 3);
}

// ---- Protocol sequences on one device ------------------------------------------

class PeerTimerRulesTest : public ::testing::Test {
 protected:
  PeerTimerRulesTest() : h({}, &net) {
    net.SetFilter([this](const FakeNetwork::Datagram& d) {
      std::lock_guard<std::mutex> g(mu);
      sent.push_back(d);
      return false;
    });
    NoisePrivateKey sk, remote;
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&sk));
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&remote));
    EXPECT_FALSE(h.dev->SetPrivateKey(sk));
    peer = h.AddPeer(remote.PublicKey());
    EXPECT_TRUE(peer);
    EXPECT_FALSE(h.dev->Up());
    peer->SetEndpointFromPacket(FakeNetwork::Endpoint(50000));
    name = peer->String();
  }
  ~PeerTimerRulesTest() override {
    peer.reset();
    h.dev->Close();
    net.SetFilter(nullptr);
  }

  size_t Initiations() {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto& d : sent)
      if (d.data.size() == MessageInitiationSize && Uint32LE(d.data.data()) == MessageInitiationType) n++;
    return n;
  }

  size_t Keepalives() {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto& d : sent)
      if (d.data.size() == MessageKeepaliveSize && Uint32LE(d.data.data()) == MessageTransportType) n++;
    return n;
  }

  // Waits (real time) for the sequential sender, which runs on the
  // executor, to hand the n-th keepalive to the transport.
  bool WaitKeepalives(size_t n) {
    return WaitUntil([&] { return Keepalives() >= n; });
  }

  // A keypair installed as if a handshake initiated by this side had
  // finished.
  std::shared_ptr<Keypair> InstallKeypair() {
    uint8_t k[32] = {1};
    uint32_t index = 0;
    EXPECT_FALSE(h.dev->Peers().Indices().NewIndexForHandshake(peer, &peer->handshake(), &index));
    auto kp = Keypair::New(k, k, true, h.clock.Now(), index, 7);
    h.dev->Peers().Indices().SwapIndexForKeypair(index, kp);
    WriterLock l(peer->keypairs().Mu());
    peer->keypairs().InstallLocked(kp, h.dev->Peers().Indices());
    return kp;
  }

  // Holds every initiation back (the 5 s gate), so keepalives sent without
  // keys do not start handshakes whose packets would touch the timers too.
  void CloseHandshakeGate() {
    peer->WithHandshakeForTest([](Handshake& hs) { hs.lastSentHandshake = MonoTime(Duration(INT64_MAX / 2)); });
  }

  Peer::Timers& timers() { return peer->TimersForTest(); }

  void StageOnePacket() {
    QueueOutboundElementsContainer* c = h.dev->pools().GetOutboundElementsContainer();
    c->elems.push_back(h.dev->pools().NewOutboundElement().release());
    peer->StagePackets(c);
  }

  static constexpr Duration kMaxRetransmit = RekeyTimeout + (RekeyTimeoutJitterMaxMs - 1) * kMillisecond;

  FakeNetwork net;
  std::mutex mu;
  std::vector<FakeNetwork::Datagram> sent;
  DeviceHarness h;
  std::shared_ptr<Peer> peer;
  std::string name;
};

TEST_F(PeerTimerRulesTest, UnansweredInitiationIsSentTwentyTimesThenGivenUp) {
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  EXPECT_EQ(Initiations(), 1u);
  for (int attempt = 2; attempt <= 20; attempt++) {
    h.clock.Advance(kMaxRetransmit);
    ASSERT_EQ(Initiations(), size_t(attempt));
    EXPECT_TRUE(
        h.log.Has(Sprintf("%s - Handshake did not complete after 5 seconds, retrying (try %d)", name, attempt)));
  }
  EXPECT_EQ(timers().handshakeAttempts.load(), 19u);
  EXPECT_FALSE(h.log.Has(name + " - Handshake did not complete after 20 attempts, giving up"));

  StageOnePacket();
  peer->TimersDataReceived();
  ASSERT_TRUE(timers().sendKeepalive->IsPending());
  h.clock.Advance(kMaxRetransmit);
  EXPECT_TRUE(h.log.Has(name + " - Handshake did not complete after 20 attempts, giving up"));
  EXPECT_EQ(Initiations(), 20u);
  EXPECT_EQ(peer->stagedQueue().Len(), 0u);
  EXPECT_FALSE(timers().sendKeepalive->IsPending());
  EXPECT_FALSE(timers().retransmitHandshake->IsPending());
  EXPECT_TRUE(timers().zeroKeyMaterial->IsPending());

  // Nothing more is tried; the keys go 540 s later.
  h.clock.Advance(RejectAfterTime * 3 - kSecond);
  EXPECT_EQ(Initiations(), 20u);
  EXPECT_FALSE(h.log.Has(name + " - Removing all keys, since we haven't received a new one in 540 seconds"));
  h.clock.Advance(kSecond);
  EXPECT_TRUE(h.log.Has(name + " - Removing all keys, since we haven't received a new one in 540 seconds"));
}

TEST_F(PeerTimerRulesTest, GivingUpLeavesAnArmedKeyErasureAlone) {
  peer->TimersSessionDerived();  // erasure due in 540 s
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  for (int i = 0; i < 20; i++) h.clock.Advance(kMaxRetransmit);
  ASSERT_TRUE(h.log.Has(name + " - Handshake did not complete after 20 attempts, giving up"));
  // 20 x 5.333 s have passed: the erasure keeps its original deadline
  // instead of starting 540 s anew.
  h.clock.Advance(RejectAfterTime * 3 - 20 * kMaxRetransmit);
  EXPECT_TRUE(h.log.Has(name + " - Removing all keys, since we haven't received a new one in 540 seconds"));
}

TEST_F(PeerTimerRulesTest, RetransmitDelayIsFiveSecondsPlusJitter) {
  std::vector<int> delays;
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  for (int round = 0; round < 6; round++) {
    const size_t before = Initiations();
    h.clock.Advance(RekeyTimeout - kMillisecond);
    ASSERT_EQ(Initiations(), before);
    int ms = int(RekeyTimeout / kMillisecond) - 1;
    while (Initiations() == before) {
      h.clock.Advance(kMillisecond);
      ms++;
      ASSERT_LE(ms, 5333);
    }
    delays.push_back(ms);
  }
  for (int d : delays) EXPECT_GE(d, 5000);
  bool varied = false;
  for (int d : delays) varied |= d != delays[0];
  EXPECT_TRUE(varied);  // six equal draws from 334 values: practically never
}

TEST_F(PeerTimerRulesTest, ReceivedDataIsAnsweredByKeepaliveUnlessSomethingWentOut) {
  CloseHandshakeGate();
  // Data in, nothing out: the keepalive timer fires after 10 s.
  peer->TimersDataReceived();
  h.clock.Advance(KeepaliveTimeout - kMillisecond);
  EXPECT_TRUE(timers().sendKeepalive->IsPending());
  h.clock.Advance(kMillisecond);
  EXPECT_FALSE(timers().sendKeepalive->IsPending());

  // Any authenticated packet sent in between cancels it.
  peer->TimersDataReceived();
  h.clock.Advance(5 * kSecond);
  peer->TimersAnyAuthenticatedPacketSent();
  EXPECT_FALSE(timers().sendKeepalive->IsPending());

  // More data while it is pending: after firing it re-arms once.
  peer->TimersDataReceived();
  peer->TimersDataReceived();
  EXPECT_TRUE(timers().needAnotherKeepalive.load());
  h.clock.Advance(KeepaliveTimeout);
  EXPECT_FALSE(timers().needAnotherKeepalive.load());
  EXPECT_TRUE(timers().sendKeepalive->IsPending());
  h.clock.Advance(KeepaliveTimeout);
  EXPECT_FALSE(timers().sendKeepalive->IsPending());
}

TEST_F(PeerTimerRulesTest, KeepaliveTimersSendKeepalives) {
  InstallKeypair();
  peer->TimersDataReceived();
  h.clock.Advance(KeepaliveTimeout - kMillisecond);
  EXPECT_EQ(Keepalives(), 0u);
  h.clock.Advance(kMillisecond);
  ASSERT_TRUE(WaitKeepalives(1));
  EXPECT_TRUE(h.log.Has(name + " - Sending keepalive packet"));

  // With a persistent interval of 25 s, silence is broken every 25 s; each
  // keepalive is itself traffic that re-arms the timer.
  peer->SetPersistentKeepaliveInterval(25);
  peer->TimersAnyAuthenticatedPacketTraversal();
  h.clock.Advance(25 * kSecond);
  ASSERT_TRUE(WaitKeepalives(2));
  ASSERT_TRUE(WaitUntil([&] { return timers().persistentKeepalive->IsPending(); }));
  h.clock.Advance(25 * kSecond);
  ASSERT_TRUE(WaitKeepalives(3));
  EXPECT_EQ(Initiations(), 0u);
}

TEST_F(PeerTimerRulesTest, SentDataWithoutReplyStartsNewHandshakeAfterFifteenSeconds) {
  peer->TimersDataSent();
  h.clock.Advance(KeepaliveTimeout + RekeyTimeout - kMillisecond);
  EXPECT_EQ(Initiations(), 0u);
  h.clock.Advance(RekeyTimeoutJitterMaxMs * kMillisecond);
  EXPECT_EQ(Initiations(), 1u);
  EXPECT_TRUE(h.log.Has(name + " - Retrying handshake because we stopped hearing back after 15 seconds"));
  peer->TimersHandshakeComplete();  // no retransmissions from here on

  // A second data send while armed does not push the deadline back.
  h.clock.Advance(RekeyTimeout);
  peer->TimersDataSent();
  h.clock.Advance(10 * kSecond);
  peer->TimersDataSent();
  h.clock.Advance(5 * kSecond + RekeyTimeoutJitterMaxMs * kMillisecond);
  EXPECT_EQ(Initiations(), 2u);
  peer->TimersHandshakeComplete();

  // An authenticated packet from the peer in between cancels it.
  h.clock.Advance(RekeyTimeout);
  peer->TimersDataSent();
  peer->TimersAnyAuthenticatedPacketReceived();
  EXPECT_FALSE(timers().newHandshake->IsPending());
  h.clock.Advance(KeepaliveTimeout + RekeyTimeout + RekeyTimeoutJitterMaxMs * kMillisecond);
  EXPECT_EQ(Initiations(), 2u);
}

TEST_F(PeerTimerRulesTest, PersistentKeepaliveFollowsTheInterval) {
  CloseHandshakeGate();
  peer->TimersAnyAuthenticatedPacketTraversal();
  EXPECT_FALSE(timers().persistentKeepalive->IsPending());  // interval 0: off

  peer->SetPersistentKeepaliveInterval(25);
  peer->TimersAnyAuthenticatedPacketTraversal();
  h.clock.Advance(20 * kSecond);
  peer->TimersAnyAuthenticatedPacketTraversal();  // traffic pushes it back
  h.clock.Advance(24 * kSecond);
  EXPECT_TRUE(timers().persistentKeepalive->IsPending());
  h.clock.Advance(kSecond);
  EXPECT_FALSE(timers().persistentKeepalive->IsPending());
}

TEST_F(PeerTimerRulesTest, CompletedHandshakeResetsTheRetrySequence) {
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  h.clock.Advance(kMaxRetransmit);
  h.clock.Advance(kMaxRetransmit);
  EXPECT_EQ(timers().handshakeAttempts.load(), 2u);
  timers().sentLastMinuteHandshake.store(true);

  peer->TimersHandshakeComplete();
  EXPECT_FALSE(timers().retransmitHandshake->IsPending());
  EXPECT_EQ(timers().handshakeAttempts.load(), 0u);
  EXPECT_FALSE(timers().sentLastMinuteHandshake.load());
  EXPECT_EQ(peer->LastHandshake(), h.clock.UnixNow());
  const size_t n = Initiations();
  h.clock.Advance(kMaxRetransmit);
  EXPECT_EQ(Initiations(), n);
}

TEST_F(PeerTimerRulesTest, NewKeysAreErasedAfterFiveHundredFortySeconds) {
  auto kp = InstallKeypair();
  peer->TimersSessionDerived();
  h.clock.Advance(RejectAfterTime * 3 - kSecond);
  EXPECT_EQ(peer->keypairs().Current(), kp);
  h.clock.Advance(kSecond);
  EXPECT_EQ(peer->keypairs().Current(), nullptr);
  EXPECT_FALSE(h.dev->Peers().Indices().Lookup(kp->localIndex).keypair);
}

TEST_F(PeerTimerRulesTest, HooksDoNothingWhileTheDeviceIsDown) {
  ASSERT_FALSE(h.dev->Down());
  peer->SetPersistentKeepaliveInterval(25);
  peer->TimersDataSent();
  peer->TimersDataReceived();
  peer->TimersHandshakeInitiated();
  peer->TimersSessionDerived();
  peer->TimersAnyAuthenticatedPacketTraversal();
  for (Timer* t : {timers().newHandshake.get(), timers().sendKeepalive.get(), timers().retransmitHandshake.get(),
                   timers().zeroKeyMaterial.get(), timers().persistentKeepalive.get()}) {
    EXPECT_FALSE(t->IsPending());
  }
  // The bookkeeping of a completed handshake happens regardless.
  timers().handshakeAttempts.store(3);
  peer->TimersHandshakeComplete();
  EXPECT_EQ(timers().handshakeAttempts.load(), 0u);
}

TEST_F(PeerTimerRulesTest, StoppingThePeerCancelsEveryTimer) {
  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  peer->TimersDataSent();
  peer->TimersDataReceived();
  peer->TimersSessionDerived();
  peer->Stop();
  h.clock.Advance(RejectAfterTime * 3);
  EXPECT_EQ(Initiations(), 1u);
  EXPECT_TRUE(h.log.Matching("Handshake did not complete").empty());
  EXPECT_TRUE(h.log.Matching("Removing all keys").empty());
}

}  // namespace
}  // namespace bt::device
