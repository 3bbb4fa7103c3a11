/*
 * Tests for the device's peer objects. They cover the peer's short display name, refusing
 * duplicate keys and going past the peer limit, idempotent Start and Stop, and what Stop releases.
 * They also cover expiring keypairs, sending through the bind and the rules for roaming endpoints.
 * Most tests build a DeviceHarness, which supplies a device, a log, a clock and a fake network,
 * and add peers from seeded keys. Some also control the worker threads to check how the per-peer
 * sequential tasks are ordered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/sync.h"
#include "device/device.h"
#include "device/peer.h"
#include "fixtures/device_harness.h"
#include "test_util.h"

namespace bt::device {
namespace {

using namespace std::chrono_literals;
using testing::DeviceHarness;
using testing::DeviceHarnessOptions;

using testutil::WaitUntil;

TEST(PeerTest, ShortNameTakesSignificantBase64Characters) {
  NoisePublicKey zero;
  std::string z = PeerShortName(zero);
  // An all-zero key encodes to all 'A' characters, so both four-character ends of the name read
  // AAAA.
  EXPECT_EQ(z,
            "peer(AAAA\xE2\x80\xA6"
            "AAAA)");
  // The 17 bytes are "peer(" (5), four characters, the three-byte separator, four characters and
  // ")" (1).
  EXPECT_EQ(z.size(), 17u);

  for (uint64_t seed : {1ull, 0xdeadbeefull, 0xffffffffffffffffull}) {
    NoisePublicKey pk;
    // Fills the 32 key bytes from a spread of seeds, so the names checked differ and are not all
    // 'A'.
    for (int i = 0; i < 32; i++) pk[i] = uint8_t((seed >> (i % 8)) * 31 + i * 77);
    std::string b64 = Base64Encode(std::string_view(reinterpret_cast<const char*>(pk.data()), 32));
    // Base64 of 32 bytes is 44 characters ending in one '=' pad. Characters 39 to 42 are therefore
    // the last four that carry key bits.
    EXPECT_EQ(PeerShortName(pk), "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")");
  }
  DeviceHarness h;
  NoisePublicKey pk = DeviceHarness::KeyFromSeed(5);
  auto peer = h.AddPeer(pk);
  // The same short name is used by String() and by %v formatting through Sprintf.
  EXPECT_EQ(peer->String(), PeerShortName(pk));
  EXPECT_EQ(Sprintf("%v - x", *peer), PeerShortName(pk) + " - x");
}

TEST(PeerTest, NewPeerRefusesAnExistingKey) {
  DeviceHarness h;
  auto p = h.dev->NewPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_TRUE(p.ok());
  // A new peer keeps the key as its handshake's remote static key and does not start until the
  // device is up.
  EXPECT_TRUE((*p)->handshake().remoteStatic == DeviceHarness::KeyFromSeed(1));
  EXPECT_FALSE((*p)->IsRunning());
  auto p2 = h.dev->NewPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_FALSE(p2.ok());
  // The refused duplicate must not replace the first peer; the count and the lookup both still
  // give the original.
  EXPECT_EQ(p2.error().message(), "adding existing peer");
  EXPECT_EQ(h.dev->Peers().PeerCount(), 1u);
  EXPECT_EQ(h.dev->LookupPeer(DeviceHarness::KeyFromSeed(1)), *p);
}

TEST(PeerTest, StartAndStopAreIdempotent) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  // Up, like SendBuffers, returns an error value that tests false on success.
  ASSERT_FALSE(h.dev->Up());
  peer->Start();
  const std::string name = peer->String();
  EXPECT_EQ(h.log.Count(name + " - Starting"), 1);
  // Starting again on a running peer logs no second "Starting"; the test expects this count to be
  // two while running and zero after Stop.
  EXPECT_EQ(peer->StoppingCountForTest(), 2);
  // Start backdates the last sent handshake six seconds from the harness clock.
  EXPECT_EQ(peer->LastSentHandshakeForTest(), h.clock.Now() - 6 * kSecond);
  peer->Stop();
  peer->Stop();
  EXPECT_EQ(h.log.Count(name + " - Stopping"), 1);
  EXPECT_EQ(peer->StoppingCountForTest(), 0);
  // Stop returns only after both sequential runs have recorded that they ended.
  EXPECT_TRUE(peer->SequentialSenderRunForTest().ended.load());
  EXPECT_TRUE(peer->SequentialReceiverRunForTest().ended.load());
  // And again, as the device goes up and down.
  peer->Start();
  EXPECT_EQ(h.log.Count(name + " - Starting"), 2);
  // Restarting launches new sequential runs; the test waits for the sender's to begin before
  // stopping.
  EXPECT_TRUE(WaitUntil([&] { return peer->SequentialSenderRunForTest().started.load(); }));
  peer->Stop();
  EXPECT_EQ(peer->StoppingCountForTest(), 0);
}

TEST(PeerTest, StartOnAClosedDeviceDoesNothing) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  h.dev->Close();
  peer->Start();
  // A closed device ignores Start, so the peer stays not running.
  EXPECT_FALSE(peer->IsRunning());
}

TEST(PeerTest, StopDropsKeysIndicesAndStagedPackets) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_FALSE(h.dev->Up());

  uint32_t hsIndex = 0;
  // The first index is registered for the handshake, the second below for a keypair. Both count
  // toward the index table size of 2 checked further down.
  ASSERT_FALSE(h.dev->Peers().Indices().NewIndexForHandshake(peer, &peer->handshake(), &hsIndex));
  peer->WithHandshakeForTest([&](Handshake& hs) { hs.localIndex = hsIndex; });
  uint32_t kpIndex = 0;
  ASSERT_FALSE(h.dev->Peers().Indices().NewIndexForHandshake(peer, &peer->handshake(), &kpIndex));
  uint8_t key[32] = {};
  // An all-zero key is used here only to fill the keypair; its value plays no part in the test.
  auto kp = Keypair::New(key, key, true, h.clock.Now(), kpIndex, 9);
  h.dev->Peers().Indices().SwapIndexForKeypair(kpIndex, kp);
  peer->keypairs().SetSlotsForTest(nullptr, kp, nullptr);
  auto* c = h.dev->pools().GetOutboundElementsContainer();
  c->elems.push_back(h.dev->pools().NewOutboundElement().release());
  peer->StagePackets(c);
  ASSERT_EQ(peer->stagedQueue().Len(), 1u);
  ASSERT_EQ(h.dev->Peers().Indices().Size(), 2u);

  // A single Stop removes both index entries and the current keypair, zeroes the handshake index
  // and empties the staged queue.
  peer->Stop();
  EXPECT_EQ(h.dev->Peers().Indices().Size(), 0u);
  EXPECT_EQ(peer->keypairs().Current(), nullptr);
  EXPECT_EQ(peer->HandshakeIndexForTest(), 0u);
  EXPECT_EQ(peer->stagedQueue().Len(), 0u);
}

TEST(PeerTest, ExpireCurrentKeypairsStopsSendingButKeepsPrevious) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  uint8_t key[32] = {};
  auto prev = Keypair::New(key, key, true, MonoTime{}, 1, 1);
  auto cur = Keypair::New(key, key, true, MonoTime{}, 2, 2);
  auto next = Keypair::New(key, key, false, MonoTime{}, 3, 3);
  peer->keypairs().SetSlotsForTest(prev, cur, next);
  peer->WithHandshakeForTest([](Handshake& hs) { hs.state = kHandshakeInitiationCreated; });
  peer->ExpireCurrentKeypairs();
  // Current and next keypairs get their send nonce raised to RejectAfterMessages so no further
  // message is sent with them. The previous keypair is left alone.
  EXPECT_EQ(cur->sendNonce.load(), RejectAfterMessages);
  EXPECT_EQ(next->sendNonce.load(), RejectAfterMessages);
  EXPECT_EQ(prev->sendNonce.load(), 0u);
  EXPECT_EQ(peer->keypairs().Current(), cur);  // still there for receiving
  // The handshake in progress is zeroed, and the send time is backdated as on Start.
  EXPECT_EQ(peer->HandshakeStateForTest(), kHandshakeZeroed);
  EXPECT_EQ(peer->LastSentHandshakeForTest(), h.clock.Now() - 6 * kSecond);
}

TEST(PeerTest, SendBuffersNeedsAnEndpointAndCountsWhatWasSent) {
  testing::FakeNetwork net;
  DeviceHarness a({}, &net);
  DeviceHarness b({}, &net);
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  auto peer = a.AddPeer(DeviceHarness::KeyFromSeed(1));

  std::vector<uint8_t> d1(148, 1), d2(32, 2);
  std::vector<conn::ConstBytes> bufs{d1, d2};
  Error err = peer->SendBuffers(bufs);
  // With no endpoint the send fails before reaching the network, and TxBytes stays unchanged.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no known endpoint for peer");
  EXPECT_EQ(peer->TxBytes(), 0u);

  net.SetRecording(true);
  peer->SetEndpoint(testing::FakeNetwork::Endpoint(b.bind->Port()));
  ASSERT_FALSE(peer->SendBuffers(bufs));
  // TxBytes adds up the buffer lengths, 148 + 32 = 180.
  EXPECT_EQ(peer->TxBytes(), 180u);
  auto rec = net.Recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].data, d1);
  EXPECT_EQ(rec[1].data, d2);
  EXPECT_EQ(rec[0].to, b.bind->Port());

  // A failing transport adds nothing.
  ASSERT_FALSE(a.dev->Down());
  // After Down the bind refuses the send, so SendBuffers reports an error and TxBytes keeps 180.
  EXPECT_TRUE(peer->SendBuffers(bufs));
  EXPECT_EQ(peer->TxBytes(), 180u);

  // A closed device sends nothing and reports success.
  a.dev->Close();
  // Once closed, SendBuffers returns success without sending; the recording still holds only the
  // first two datagrams.
  EXPECT_FALSE(peer->SendBuffers(bufs));
  EXPECT_EQ(net.Recorded().size(), 2u);
}

// Endpoint that records how many times its source was cleared; the other overrides return fixed
// empty values.
class CountingEndpoint : public conn::Endpoint {
 public:
  void ClearSrc() override { clears++; }
  std::string DstToString() const override { return "counting"; }
  std::vector<uint8_t> DstToBytes() const override { return {}; }
  conn::IPAddr DstIP() const override { return {}; }
  int clears = 0;
};

TEST(PeerTest, RoamingRules) {
  DeviceHarness h;
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));

  peer->MarkEndpointSrcForClearing();  // no endpoint: nothing to clear
  // With no endpoint set, marking for clearing leaves nothing pending.
  EXPECT_FALSE(peer->EndpointSrcClearingPendingForTest());

  auto counting = std::make_shared<CountingEndpoint>();
  peer->SetEndpointFromPacket(counting);
  EXPECT_EQ(peer->Endpoint(), counting);
  peer->MarkEndpointSrcForClearing();
  EXPECT_TRUE(peer->EndpointSrcClearingPendingForTest());
  std::vector<uint8_t> d(32);
  std::vector<conn::ConstBytes> bufs{d};
  (void)peer->SendBuffers(bufs);  // the test bind refuses the foreign endpoint
  // The pending clear is carried out by the next send whether or not it succeeds, and it happens
  // only once; the second send leaves the count at 1.
  EXPECT_EQ(counting->clears, 1);
  EXPECT_FALSE(peer->EndpointSrcClearingPendingForTest());
  (void)peer->SendBuffers(bufs);
  EXPECT_EQ(counting->clears, 1);

  // A packet's source replaces the endpoint and cancels a pending clear.
  peer->MarkEndpointSrcForClearing();
  auto other = testing::FakeNetwork::Endpoint(99);
  peer->SetEndpointFromPacket(other);
  EXPECT_EQ(peer->Endpoint(), other);
  EXPECT_FALSE(peer->EndpointSrcClearingPendingForTest());

  peer->DisableRoaming();
  // With roaming disabled, a packet's source no longer replaces the endpoint.
  peer->SetEndpointFromPacket(counting);
  EXPECT_EQ(peer->Endpoint(), other);
}

// A running peer's sequential tasks consume containers in queue order as the
// workers release them, without a thread of their own, and Stop ends them
// even while a worker still holds a container.
TEST(PeerTest, SequentialTasksFollowTheReadyLocks) {
  DeviceHarnessOptions o;
  o.startWorkers = false;  // the test plays the workers
  DeviceHarness h(o);
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_FALSE(h.dev->Up());
  ASSERT_TRUE(WaitUntil([&] { return peer->SequentialSenderRunForTest().started.load(); }));
  DevicePools& pools = h.dev->pools();
  // Free outbound containers before the test takes any, compared at the end to show none were
  // lost.
  size_t free0 = pools.Free().outboundContainers;

  std::vector<QueueOutboundElementsContainer*> cs;
  for (int i = 0; i < 3; i++) {
    auto* c = h.dev->pools().GetOutboundElementsContainer();
    c->elems.push_back(h.dev->pools().NewOutboundElement().release());
    c->peer = peer;
    c->ready.Lock();
    peer->outboundQueue().Put(c);
    cs.push_back(c);
  }
  size_t afterGets = pools.Free().outboundContainers;
  // The second and third are done first: nothing may pass the first.
  cs[1]->MarkReady();
  cs[2]->MarkReady();
  // Time for a wrong sender to pass the first; a right one never does.
  std::this_thread::sleep_for(20ms);
  // All three stay queued while the head is still locked by its worker, even though the two behind
  // it are ready.
  EXPECT_EQ(peer->outboundQueue().Len(), 3u);
  cs[0]->MarkReady();
  ASSERT_TRUE(WaitUntil([&] { return peer->outboundQueue().Len() == 0; }));
  // Each consumed container goes back to the pool, adding three to the free count taken after the
  // gets.
  ASSERT_TRUE(WaitUntil([&] { return pools.Free().outboundContainers == afterGets + 3; }));
  EXPECT_GE(pools.Free().outboundContainers, free0);

  // Stop with a container still held by its worker: Stop waits for it.
  auto* held = h.dev->pools().GetOutboundElementsContainer();
  held->peer = peer;
  held->ready.Lock();
  peer->outboundQueue().Put(held);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    peer->Stop();
    stopped = true;
  });
  // Time for a wrong Stop to return early; a right one never does.
  std::this_thread::sleep_for(30ms);
  // Stop must block while the held container's ready lock is taken.
  EXPECT_FALSE(stopped.load());
  held->MarkReady();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  // Once Stop has returned, the stopping count is back to zero.
  EXPECT_EQ(peer->StoppingCountForTest(), 0);
}

TEST(PeerTest, RunningPeerRecyclesThroughTheWorkers) {
  DeviceHarness h;  // stand-in workers: they only release the ready locks
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_FALSE(h.dev->Up());
  // Each container is queued both on the peer's inbound queue and on the device's decryption
  // queue. The harness workers take it from the latter and unlock it, which lets the peer's
  // receiver consume it in order.
  for (int i = 0; i < 200; i++) {
    auto* c = h.dev->pools().GetInboundElementsContainer();
    c->ready.Lock();
    c->peer = peer;
    peer->inboundQueue().Put(c);
    h.dev->queues().Decryption().Put(c);
  }
  ASSERT_TRUE(WaitUntil([&] { return peer->inboundQueue().Len() == 0; }));
  h.dev->Close();
  // After Close, at least one container has been returned to the free list.
  EXPECT_GE(h.dev->pools().Free().inboundContainers, 1u);
}

TEST(PeerTest, AtMost65536Peers) {
  DeviceHarnessOptions o;
  o.workers = 1;
  DeviceHarness h(o);
  for (uint64_t i = 0; i < MaxPeers; i++) {
    auto p = h.dev->NewPeer(DeviceHarness::KeyFromSeed(i));
    // Seeds 0 to MaxPeers-1 fill the device up to the limit exactly.
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().message();
  }
  auto p = h.dev->NewPeer(DeviceHarness::KeyFromSeed(MaxPeers));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "too many peers");
  EXPECT_EQ(h.dev->Peers().PeerCount(), MaxPeers);
  h.dev->RemovePeer(DeviceHarness::KeyFromSeed(0));
  // Removing one peer frees a place, so the key refused just before is now accepted.
  EXPECT_TRUE(h.dev->NewPeer(DeviceHarness::KeyFromSeed(MaxPeers)).ok());
}

// Reads the process thread count from Linux /proc/self/status. It returns -1 when the file or its
// Threads: line is missing.
int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The 8 characters of "Threads:" are skipped; stoi skips the whitespace that follows.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(PeerTest, TenThousandRunningPeersUseNoThreadsOfTheirOwn) {
  DeviceHarness h;  // default worker count of the harness: 2 of each kind
  for (uint64_t i = 0; i < 10000; i++) ASSERT_TRUE(h.AddPeer(DeviceHarness::KeyFromSeed(i)));
  ASSERT_FALSE(h.dev->Up());
  size_t running = 0;
  h.dev->Peers().ForEachPeer([&running](const std::shared_ptr<Peer>& p) { running += p->IsRunning(); });
  EXPECT_EQ(running, 10000u);
  int threads = ProcessThreads();
  if (threads < 0) GTEST_SKIP() << "no /proc/self/status here";
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // The bound depends on CPU count plus a fixed margin, not on the 10000 peers, so any thread per
  // peer would exceed it. With 8 CPUs the bound is 64.
  EXPECT_LE(threads, static_cast<int>(4 * cpus + 32)) << threads << " threads";
  ASSERT_FALSE(h.dev->Down());
}

}  // namespace
}  // namespace bt::device
