/*
 * Tests the device's life cycle, key handling and load tracking through a DeviceHarness that
 * provides a fake adapter, a fake network bind, a capturing logger and a manual clock. Each test
 * builds its own harness and drives the device through Up, Down, Close, BindUpdate, BindSetMark,
 * SetPrivateKey or peer removal. It then checks the device state, the bind's opens, ports and
 * marks, whether peers are running, and exact log lines. Time-based checks advance the manual
 * clock instead of sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/sync.h"
#include "device/device.h"
#include "device/peer.h"
#include "fixtures/device_harness.h"
#include "test_util.h"

namespace bt::device {
namespace {

using testing::DeviceHarness;
using testing::DeviceHarnessOptions;

// The peer's static-static secret, read under its handshake lock.
std::array<uint8_t, 32> StaticStaticOf(Peer& peer) {
  // The copy into out happens inside the callback, so the secret is read while the handshake lock
  // is held.
  std::array<uint8_t, 32> out{};
  peer.WithHandshakeForTest([&out](Handshake& hs) { out = hs.precomputedStaticStatic; });
  return out;
}

// Values 0 to 2 have names. Any other value, even one near the top of uint32_t, prints as
// deviceState(n) with n in decimal.
TEST(DeviceTest, StateNames) {
  struct Case {
    uint32_t v;
    const char* text;
  } cases[] = {{0, "Down"}, {1, "Up"}, {2, "Closed"}, {3, "deviceState(3)"}, {4000000000u, "deviceState(4000000000)"}};
  for (const auto& c : cases) EXPECT_EQ(DeviceStateString(c.v), c.text);
}

// Construction alone reads the adapter's MTU without logging about it and never opens the bind.
TEST(DeviceTest, NewDeviceIsDownWithAdapterMTUAndClosedTransport) {
  DeviceHarnessOptions o;
  o.mtu = 1280;
  DeviceHarness h(o);
  EXPECT_EQ(h.dev->State(), DeviceState::kDown);
  EXPECT_EQ(h.dev->adapter().mtu().load(), 1280);
  EXPECT_EQ(h.bind->OpenCalls(), 0);
  EXPECT_TRUE(h.log.Matching("MTU").empty());
  // The four header ranges start as plain WireGuard's types.
  EXPECT_EQ(h.dev->wire().Headers().init.Load(), (MagicHeader{1, 1}));
  EXPECT_EQ(h.dev->wire().Headers().response.Load(), (MagicHeader{2, 2}));
  EXPECT_EQ(h.dev->wire().Headers().cookie.Load(), (MagicHeader{3, 3}));
  EXPECT_EQ(h.dev->wire().Headers().transport.Load(), (MagicHeader{4, 4}));
}

// The adapter's MTU query fails, so construction falls back to DefaultMTU. The error is the first
// line logged, and only one line mentions MTU.
TEST(DeviceTest, UnreadableMTUFallsBackToDefaultWithOneLogLine) {
  testing::LogCapture log;
  testing::FakeTun tun;
  tun.SetMTUError(Error::New("no such device"));
  testing::FakeNetwork net;
  auto bind = net.NewBind();
  DeviceOptions opts;
  opts.workers = 1;
  auto dev = NewDevice(&tun, bind.get(), log.logger(), opts);
  EXPECT_EQ(dev->adapter().mtu().load(), DefaultMTU);
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "Trouble determining MTU, assuming default: no such device");
  EXPECT_TRUE(lines[0].error);
  EXPECT_EQ(log.Matching("MTU").size(), 1u);
}

// Up and Down return an empty, falsy Error on success, so ASSERT_FALSE means success. With port 0
// configured, the bind picks a free port and the transport records the same one.
TEST(DeviceTest, UpOpensTransportStartsPeersAndSecondUpIsSilent) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->IsRunning());

  ASSERT_FALSE(h.dev->Up());
  EXPECT_TRUE(h.dev->status().IsUp());
  EXPECT_TRUE(h.bind->IsOpen());
  EXPECT_NE(h.dev->transport().Port(), 0);
  EXPECT_EQ(h.dev->transport().Port(), h.bind->Port());
  EXPECT_TRUE(peer->IsRunning());
  EXPECT_TRUE(h.log.Has("UDP bind has been updated"));
  EXPECT_TRUE(h.log.Has("Interface state was Down, requested Up, now Up"));

  // Only non-routine lines are counted, to show that a second Up on a device already up logs
  // nothing and opens nothing.
  auto before = h.log.LinesWithoutRoutine().size();
  EXPECT_FALSE(h.dev->Up());
  EXPECT_EQ(h.log.LinesWithoutRoutine().size(), before);
  EXPECT_EQ(h.bind->OpenCalls(), 1);

  // Down closes the bind and stops peers but keeps them registered.
  ASSERT_FALSE(h.dev->Down());
  EXPECT_FALSE(h.bind->IsOpen());
  EXPECT_FALSE(peer->IsRunning());
  EXPECT_TRUE(h.log.Has("Interface state was Up, requested Down, now Down"));
  // Peers, keys and settings stay.
  EXPECT_EQ(h.dev->LookupPeer(DeviceHarness::KeyFromSeed(1)), peer);
}

// The occupied port makes Up fail with the bind's error. The device stays Down, logs exactly two
// lines, and resets the configured port to 0, so the retry binds a different port.
TEST(DeviceTest, UpWithPortTakenFailsBackToDown) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  h.net.Occupy(51820);
  h.dev->transport().SetPort(51820);
  h.log.Clear();
  Error err = h.dev->Up();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("address already in use"), std::string::npos);
  EXPECT_EQ(h.dev->State(), DeviceState::kDown);
  EXPECT_FALSE(h.bind->IsOpen());
  EXPECT_FALSE(peer->IsRunning());
  // The port is forgotten, so the next Up binds any free port.
  EXPECT_EQ(h.dev->transport().Port(), 0);

  auto lines = h.log.LinesWithoutRoutine();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Unable to update bind: " + err.message());
  EXPECT_TRUE(lines[0].error);
  EXPECT_EQ(lines[1].text, "Interface state was Down, requested Up, now Down");
  EXPECT_FALSE(lines[1].error);

  ASSERT_FALSE(h.dev->Up());
  EXPECT_TRUE(h.bind->IsOpen());
  EXPECT_NE(h.bind->Port(), 51820);
}

// A mark set while down is only stored. Up applies it before finishing, and a failing mark call
// aborts Up with the bind left closed.
TEST(DeviceTest, MarkFailureOnUpLeavesDeviceDown) {
  DeviceHarness h;
  ASSERT_FALSE(h.dev->BindSetMark(7));  // while down: stored, not applied
  EXPECT_TRUE(h.bind->Marks().empty());
  h.bind->SetMarkError(Error::New("mark refused"));
  Error err = h.dev->Up();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mark refused");
  EXPECT_FALSE(h.dev->status().IsUp());
  EXPECT_FALSE(h.bind->IsOpen());
  EXPECT_EQ(h.bind->Marks(), std::vector<uint32_t>{7});

  h.bind->SetMarkError({});
  ASSERT_FALSE(h.dev->Up());
  // While up a new mark is applied at once; the same mark again is a no-op.
  ASSERT_FALSE(h.dev->BindSetMark(9));
  ASSERT_FALSE(h.dev->BindSetMark(9));
  // Worked trace: 7 from the failed Up, 7 again from the successful Up, then 9 from the first
  // BindSetMark. The repeated 9 is not passed to the bind.
  EXPECT_EQ(h.bind->Marks(), (std::vector<uint32_t>{7, 7, 9}));
}

// A bind close error is both logged and returned, yet the peers still stop and the status still
// leaves Up.
TEST(DeviceTest, BindCloseFailureIsLoggedAndReturnedButPeersStop) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_FALSE(h.dev->Up());
  h.bind->SetCloseError(Error::New("close failed"));
  Error err = h.dev->Down();
  ASSERT_TRUE(err);
  EXPECT_TRUE(h.log.Has("Bind close failed: close failed"));
  EXPECT_FALSE(peer->IsRunning());
  EXPECT_FALSE(h.dev->status().IsUp());
}

// While down, BindUpdate neither opens the bind nor loses the configured port. While up it
// reopens, so OpenCalls is 2: one from Up and one from the update.
TEST(DeviceTest, BindUpdateWhileDownKeepsTransportClosedAndPortForNextUp) {
  DeviceHarness h;
  h.dev->transport().SetPort(41000);
  EXPECT_FALSE(h.dev->BindUpdate());
  EXPECT_FALSE(h.bind->IsOpen());
  EXPECT_EQ(h.bind->OpenCalls(), 0);
  ASSERT_FALSE(h.dev->Up());
  EXPECT_EQ(h.bind->Port(), 41000);
  // While up it reopens in place, on the port now configured.
  h.dev->transport().SetPort(41001);
  EXPECT_FALSE(h.dev->BindUpdate());
  EXPECT_EQ(h.bind->Port(), 41001);
  EXPECT_EQ(h.bind->OpenCalls(), 2);
}

// Close tears down everything: the adapter, the bind, the peer map, the running peers and all
// three queues. It also fires the Wait signal.
TEST(DeviceTest, ClosedDeviceIgnoresStateRequestsAndClosesOnce) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_FALSE(h.dev->Up());
  h.dev->Close();
  EXPECT_TRUE(h.dev->status().IsClosed());
  EXPECT_TRUE(h.dev->Wait().Fired());
  EXPECT_TRUE(h.tun.IsClosed());
  EXPECT_FALSE(h.bind->IsOpen());
  EXPECT_EQ(h.dev->LookupPeer(DeviceHarness::KeyFromSeed(1)), nullptr);
  EXPECT_FALSE(peer->IsRunning());
  EXPECT_TRUE(h.dev->queues().Encryption().Closed());
  EXPECT_TRUE(h.dev->queues().Decryption().Closed());
  EXPECT_TRUE(h.dev->queues().Handshake().Closed());

  // After Close, Up and Down return no error and only log that the request was ignored.
  EXPECT_FALSE(h.dev->Up());
  EXPECT_FALSE(h.dev->Down());
  EXPECT_TRUE(h.log.Has("Interface closed, ignored requested state Up"));
  EXPECT_TRUE(h.log.Has("Interface closed, ignored requested state Down"));
  EXPECT_TRUE(h.dev->status().IsClosed());

  // A second Close is idempotent: one closing line, one closed line and one adapter close in
  // total.
  h.dev->Close();
  EXPECT_EQ(h.log.Count("Device closing"), 1);
  EXPECT_EQ(h.log.Count("Device closed"), 1);
  EXPECT_EQ(h.tun.CloseCalls(), 1);
  EXPECT_TRUE(h.dev->Wait().Fired());

  // NewPeer on a closed device fails with "device closed".
  auto p = h.dev->NewPeer(DeviceHarness::KeyFromSeed(2));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "device closed");
}

// A read error injected on the adapter makes the device close itself. WaitFor bounds the wait to
// ten seconds.
TEST(DeviceTest, AdapterFailureClosesTheDevice) {
  DeviceHarness h;
  h.tun.InjectReadError(Error::New("adapter gone"));
  ASSERT_TRUE(h.dev->Wait().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(h.dev->status().IsClosed());
  EXPECT_TRUE(h.log.Has("Failed to read packet from TUN device: adapter gone"));
}

// When the device closes the adapter itself, the read loop ends without logging a read failure.
TEST(DeviceTest, ClosingTheAdapterClosesQuietly) {
  DeviceHarness h;
  h.dev->Close();
  EXPECT_TRUE(h.log.Matching("Failed to read").empty());
}

// Setting the current key again changes nothing. A new key recomputes each peer's static-static
// secret, sets the keypair's sendNonce to RejectAfterMessages and moves lastSentHandshake back.
TEST(DeviceTest, SetPrivateKeyRecomputesSecretsAndExpiresKeypairs) {
  DeviceHarness h;
  NoisePrivateKey sk1, sk2, peerSk;
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&sk1));
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&sk2));
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&peerSk));
  ASSERT_FALSE(h.dev->SetPrivateKey(sk1));
  EXPECT_TRUE(h.dev->Peers().PublicKey().Equals(sk1.PublicKey()));

  NoisePublicKey peerPk = peerSk.PublicKey();
  auto peer = h.AddPeer(peerPk);
  ASSERT_TRUE(peer);
  std::array<uint8_t, 32> want{};
  ASSERT_FALSE(sk1.SharedSecret(peerPk, want));
  EXPECT_EQ(StaticStaticOf(*peer), want);

  uint8_t key[32] = {1};
  auto kp = Keypair::New(key, key, true, h.clock.Now(), 11, 22);
  peer->keypairs().SetSlotsForTest(nullptr, kp, nullptr);
  peer->WithHandshakeForTest([&](Handshake& hs) { hs.lastSentHandshake = h.clock.Now(); });

  // The current key again: nothing happens.
  ASSERT_FALSE(h.dev->SetPrivateKey(sk1));
  // A sendNonce still at 0 shows the repeated key left the keypair untouched.
  EXPECT_EQ(kp->sendNonce.load(), 0u);
  EXPECT_EQ(peer->LastSentHandshakeForTest(), h.clock.Now());

  // A new key: secrets recomputed, current keypair can no longer send.
  ASSERT_FALSE(h.dev->SetPrivateKey(sk2));
  ASSERT_FALSE(sk2.SharedSecret(peerPk, want));
  EXPECT_EQ(StaticStaticOf(*peer), want);
  EXPECT_EQ(kp->sendNonce.load(), RejectAfterMessages);
  // Worked number: the last sent handshake lands exactly six seconds before the clock's current
  // time.
  EXPECT_EQ(peer->LastSentHandshakeForTest(), h.clock.Now() - 6 * kSecond);
  EXPECT_TRUE(h.dev->Peers().PublicKey().Equals(sk2.PublicKey()));
}

TEST(DeviceTest, SetPrivateKeyOfAPeerRemovesThatPeer) {
  DeviceHarness h;
  NoisePrivateKey sk;
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&sk));
  auto self = h.AddPeer(sk.PublicKey());
  auto other = h.AddPeer(DeviceHarness::KeyFromSeed(9));
  Result<IPPrefix> p = ParsePrefix("10.0.0.0/24");
  ASSERT_TRUE(p.ok());
  h.dev->Peers().AllowedIps().Insert(*p, self.get());
  ASSERT_FALSE(h.dev->Up());

  ASSERT_FALSE(h.dev->SetPrivateKey(sk));
  EXPECT_EQ(h.dev->LookupPeer(sk.PublicKey()), nullptr);
  EXPECT_FALSE(self->IsRunning());
  const uint8_t ip[4] = {10, 0, 0, 5};
  EXPECT_EQ(h.dev->Peers().AllowedIps().Lookup(std::span<const uint8_t>(ip, 4)), nullptr);
  EXPECT_EQ(h.dev->LookupPeer(DeviceHarness::KeyFromSeed(9)), other);
  EXPECT_TRUE(other->IsRunning());
}

using testutil::WaitUntil;

// Taking the key of a peer removes that peer, and removing it waits for its
// timer handlers and sequential tasks. Here the peer's retransmit handler is
// starting a handshake, which needs the static identity, at the moment the
// new key is being installed: the removal must not wait for it while the
// identity is held. On a hang the test fails after ten seconds and leaves the
// stuck device and its threads behind rather than hanging the suite.
TEST(DeviceTest, SetPrivateKeyOfAPeerDoesNotWaitForItsHandshakeWhileHoldingTheIdentity) {
  // Shared lives on the heap because the detached threads use it. If an assertion returns early,
  // it is left behind rather than freed under them; it is deleted only once both threads have
  // finished.
  struct Shared {
    DeviceHarness h;
    NoisePrivateKey sk;
    std::atomic<bool> keySet{false}, fired{false};
  };
  auto* s = new Shared;
  NoisePrivateKey first;
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&first));
  ASSERT_FALSE(NoisePrivateKey::NewPrivateKey(&s->sk));
  ASSERT_FALSE(s->h.dev->SetPrivateKey(first));
  std::shared_ptr<Peer> self = s->h.AddPeer(s->sk.PublicKey());
  ASSERT_TRUE(self);
  ASSERT_FALSE(s->h.dev->Up());
  // Arms the peer's retransmit timer one second ahead, so the clock advance below fires it.
  self->TimersForTest().retransmitHandshake->Mod(kSecond);

  // Holding the peers lock parks SetPrivateKey right after it took the
  // static identity.
  ReaderLock peersRead(s->h.dev->Peers().PeersMutex());
  // This thread's SetPrivateKey takes the identity and then blocks on the peers lock, which the
  // test holds for reading.
  std::thread([s] {
    EXPECT_FALSE(s->h.dev->SetPrivateKey(s->sk));
    s->keySet.store(true);
  }).detach();
  // Failing to take the identity mutex shared shows that SetPrivateKey now holds it and is parked.
  ASSERT_TRUE(WaitUntil([&] {
    if (!s->h.dev->Peers().IdentityMutex().try_lock_shared()) return true;
    s->h.dev->Peers().IdentityMutex().unlock_shared();
    return false;
  }));
  // With the manual clock the handler runs on the thread that advances it.
  std::thread([s] {
    // Advancing the manual clock runs the retransmit handler on this thread. The handler logs the
    // initiation and then needs the identity.
    s->h.clock.Advance(kSecond);
    s->fired.store(true);
  }).detach();
  // The peers lock is released only after the handler has begun its handshake, so the peer's
  // removal overlaps the running handler.
  ASSERT_TRUE(WaitUntil([&] { return !s->h.log.Matching("Sending handshake initiation").empty(); }));
  peersRead.Unlock();

  // Both threads must finish. If SetPrivateKey waited for the handler while holding the identity,
  // this wait would time out.
  const bool finished = WaitUntil([&] { return s->keySet.load() && s->fired.load(); });
  ASSERT_TRUE(finished) << "SetPrivateKey and the peer's timer handler wait for each other";
  EXPECT_EQ(s->h.dev->LookupPeer(s->sk.PublicKey()), nullptr);
  EXPECT_FALSE(self->IsRunning());
  EXPECT_TRUE(s->h.dev->Peers().PublicKey().Equals(s->sk.PublicKey()));
  // Neither the peer nor the device's index table keeps a handshake index for the removed peer.
  EXPECT_EQ(self->HandshakeIndexForTest(), 0u);
  EXPECT_EQ(s->h.dev->Peers().Indices().Size(), 0u);
  // The test's reference to the peer is dropped before the harness that owns the device is
  // deleted.
  self.reset();
  delete s;
}

TEST(DeviceTest, NoPrivateKeyMeansNoStaticSecret) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(3));
  EXPECT_EQ(StaticStaticOf(*peer), (std::array<uint8_t, 32>{}));
}

// Removing an unknown key does nothing. Removing a known one stops it and drops its allowed IP.
// RemoveAllPeers stops the rest.
TEST(DeviceTest, RemovePeer) {
  DeviceHarness h;
  auto a = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  auto b = h.AddPeer(DeviceHarness::KeyFromSeed(2));
  Result<IPPrefix> p = ParsePrefix("10.0.0.1/32");
  ASSERT_TRUE(p.ok());
  h.dev->Peers().AllowedIps().Insert(*p, a.get());
  ASSERT_FALSE(h.dev->Up());

  h.dev->RemovePeer(DeviceHarness::KeyFromSeed(77));  // unknown: nothing happens
  EXPECT_EQ(h.dev->Peers().PeerCount(), 2u);

  h.dev->RemovePeer(DeviceHarness::KeyFromSeed(1));
  EXPECT_EQ(h.dev->LookupPeer(DeviceHarness::KeyFromSeed(1)), nullptr);
  EXPECT_FALSE(a->IsRunning());
  const uint8_t ip[4] = {10, 0, 0, 1};
  EXPECT_EQ(h.dev->Peers().AllowedIps().Lookup(std::span<const uint8_t>(ip, 4)), nullptr);
  EXPECT_TRUE(b->IsRunning());

  h.dev->RemoveAllPeers();
  EXPECT_EQ(h.dev->Peers().PeerCount(), 0u);
  EXPECT_FALSE(b->IsRunning());
}

// The buffer comes from the device pool, so every element taken back must return it through
// PutMessageBuffer.
QueueHandshakeElement HandshakeElement(Device& d) {
  QueueHandshakeElement e;
  e.msgType = MessageInitiationType;
  e.buffer = d.pools().GetMessageBuffer();
  return e;
}

// With no workers started, queued elements stay put, so the under-load threshold sits between 127
// and 128 queued elements.
TEST(DeviceTest, UnderLoadAtOneEighthOfTheHandshakeQueueAndForOneSecondAfter) {
  DeviceHarnessOptions o;
  o.startWorkers = false;  // the test is the only reader of the queue
  DeviceHarness h(o);
  auto& q = h.dev->queues().Handshake();
  for (int i = 0; i < 127; i++) ASSERT_TRUE(q.TryPut(HandshakeElement(*h.dev)));
  EXPECT_FALSE(h.dev->IsUnderLoad());
  ASSERT_TRUE(q.TryPut(HandshakeElement(*h.dev)));
  EXPECT_TRUE(h.dev->IsUnderLoad());

  QueueHandshakeElement e;
  while (q.TryTake(e)) h.dev->pools().PutMessageBuffer(e.buffer);
  // Load stays reported after the queue empties, until one full second has passed: it is still on
  // at 999 ms and off at exactly 1000 ms.
  EXPECT_TRUE(h.dev->IsUnderLoad());
  h.clock.Advance(999 * kMillisecond);
  EXPECT_TRUE(h.dev->IsUnderLoad());
  h.clock.Advance(1 * kMillisecond);  // exactly one second: the window has closed
  EXPECT_FALSE(h.dev->IsUnderLoad());
}

// BatchSize is the larger of the two batch sizes. Worked example: adapter 16 and bind 8 give 16.
TEST(DeviceTest, BatchSizeIsTheLargerOfTransportAndAdapter) {
  struct Case {
    int tun, bind, want;
  } cases[] = {{1, 1, 1}, {4, 1, 4}, {1, 8, 8}, {16, 8, 16}};
  for (const auto& c : cases) {
    DeviceHarnessOptions o;
    o.tunBatch = c.tun;
    o.bindBatch = c.bind;
    o.workers = 1;
    DeviceHarness h(o);
    EXPECT_EQ(h.dev->BatchSize(), c.want);
    // Containers are made with room for one batch.
    auto* cont = h.dev->pools().GetOutboundElementsContainer();
    // The pooled container's capacity covers at least one batch.
    EXPECT_GE(cont->elems.capacity(), static_cast<size_t>(c.want));
    h.dev->pools().PutOutboundElementsContainer(cont);
  }
}

TEST(DeviceTest, ReceiveTasksEndWithTheTransport) {
  DeviceHarness h;
  ASSERT_FALSE(h.dev->Up());
  // Two receive functions: two writers on the decryption and handshake queues.
  EXPECT_EQ(h.dev->queues().Decryption().Writers(), 3);
  EXPECT_EQ(h.dev->queues().Handshake().Writers(), 3);
  ASSERT_FALSE(h.dev->Down());
  EXPECT_EQ(h.dev->queues().Decryption().Writers(), 1);
  EXPECT_EQ(h.dev->queues().Handshake().Writers(), 1);
  EXPECT_EQ(h.dev->transport().ReceiverCount(), 0u);
}

}  // namespace
}  // namespace bt::device
