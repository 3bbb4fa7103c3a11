#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/scope_guard.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/pools.h"
#include "device/queues.h"
#include "fixtures/device_harness.h"
#include "test_util.h"

namespace bt::device {
namespace {

using namespace std::chrono_literals;
using testing::DeviceHarness;
using testing::DeviceHarnessOptions;
using testutil::WaitUntil;

DeviceHarnessOptions NoWorkers() {
  DeviceHarnessOptions o;
  o.startWorkers = false;
  return o;
}

TEST(PoolsTest, ContainerReturnedLockedComesBackUnlockedEmptyWithItsCapacity) {
  DeviceHarnessOptions o = NoWorkers();
  o.tunBatch = 8;
  DeviceHarness h(o);
  auto* c = h.dev->pools().GetOutboundElementsContainer();
  EXPECT_FALSE(c->ready.IsLocked());
  c->elems.push_back(h.dev->pools().NewOutboundElement().release());
  c->elems.push_back(h.dev->pools().NewOutboundElement().release());
  size_t cap = c->elems.capacity();
  c->ready.Lock();
  auto* e0 = c->elems[0];
  auto* e1 = c->elems[1];
  h.dev->pools().PutMessageBuffer(e0->buffer);
  h.dev->pools().PutOutboundElement(e0);
  h.dev->pools().PutMessageBuffer(e1->buffer);
  h.dev->pools().PutOutboundElement(e1);
  h.dev->pools().PutOutboundElementsContainer(c);
  EXPECT_TRUE(c->elems.empty());
  EXPECT_EQ(c->elems.capacity(), cap);

  auto* again = h.dev->pools().GetOutboundElementsContainer();
  EXPECT_EQ(again, c);  // recycled, not made anew
  EXPECT_FALSE(again->ready.IsLocked());
  EXPECT_GE(again->elems.capacity(), 8u);
  h.dev->pools().PutOutboundElementsContainer(again);

  auto* in = h.dev->pools().GetInboundElementsContainer();
  in->ready.Lock();
  h.dev->pools().PutInboundElementsContainer(in);
  in = h.dev->pools().GetInboundElementsContainer();
  EXPECT_FALSE(in->ready.IsLocked());
  h.dev->pools().PutInboundElementsContainer(in);
}

TEST(PoolsTest, ElementsAreClearedOnPutAndNewOutboundElementIsFresh) {
  DeviceHarness h(NoWorkers());
  uint8_t key[32] = {};
  auto kp = Keypair::New(key, key, false, MonoTime{}, 1, 2);
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  // The adapter reader takes its elements from the same pools at start-up;
  // let it settle so the recycling checked below is this test's alone.
  ASSERT_TRUE(h.tun.WaitReadEntered());

  QueueOutboundElement* out = h.dev->pools().NewOutboundElement().release();
  ASSERT_NE(out->buffer, nullptr);
  EXPECT_EQ(out->buffer->size(), MaxMessageSize);
  EXPECT_EQ(out->nonce, 0u);
  out->packet = std::span<uint8_t>(out->buffer->data() + 16, 20);
  out->nonce = 42;
  out->keypair = kp;
  out->peer = peer.get();
  MessageBuffer* buf = out->buffer;
  h.dev->pools().PutMessageBuffer(buf);
  h.dev->pools().PutOutboundElement(out);
  EXPECT_EQ(out->buffer, nullptr);
  EXPECT_TRUE(out->packet.empty());
  EXPECT_EQ(out->keypair, nullptr);
  EXPECT_EQ(out->peer, nullptr);
  EXPECT_EQ(kp.use_count(), 1);  // the pool does not keep the keypair alive

  QueueOutboundElement* again = h.dev->pools().NewOutboundElement().release();
  EXPECT_EQ(again, out);
  EXPECT_EQ(again->nonce, 0u);
  EXPECT_EQ(again->buffer, buf);
  h.dev->pools().PutMessageBuffer(again->buffer);
  h.dev->pools().PutOutboundElement(again);

  QueueInboundElement* in = h.dev->pools().GetInboundElement();
  in->buffer = h.dev->pools().GetMessageBuffer();
  in->packet = std::span<uint8_t>(in->buffer->data(), 0);
  EXPECT_FALSE(in->Failed());  // an empty plaintext is not a failure
  in->keypair = kp;
  in->endpoint = testing::FakeNetwork::Endpoint(1234);
  in->counter = 7;
  h.dev->pools().PutMessageBuffer(in->buffer);
  h.dev->pools().PutInboundElement(in);
  EXPECT_EQ(in->buffer, nullptr);
  EXPECT_TRUE(in->Failed());
  EXPECT_EQ(in->keypair, nullptr);
  EXPECT_EQ(in->endpoint, nullptr);
}

// Each way out of a step that took an element, a buffer and a container;
// only a release() hands one on.
enum class Exit { kBeforeFilling, kAfterFilling, kFullyHandedOn };

Exit TakeAndLeave(DevicePools& pools, Exit exit, QueueOutboundElementsContainer*& handedOn) {
  PooledOutboundElement elem = pools.NewOutboundElement();
  PooledMessageBuffer spare = pools.Own(pools.GetMessageBuffer());
  PooledOutboundContainer c = pools.Own(pools.GetOutboundElementsContainer());
  if (exit == Exit::kBeforeFilling) return exit;
  c->elems.push_back(elem.release());
  if (exit == Exit::kAfterFilling) return exit;
  handedOn = c.release();
  return exit;
}

TEST(PoolsTest, HandlesGiveBackOnEveryEarlyReturnAndOnlyOnce) {
  DeviceHarness h(NoWorkers());
  // The adapter reader takes its elements from the same pools at start-up.
  ASSERT_TRUE(h.tun.WaitReadEntered());
  DevicePools& pools = h.dev->pools();
  // Warm: one of each made and back, so no later step needs a new one.
  QueueOutboundElementsContainer* handedOn = nullptr;
  TakeAndLeave(pools, Exit::kAfterFilling, handedOn);
  const DevicePools::Counts warm = pools.Free();
  const DevicePools::Counts made = pools.Made();
  ASSERT_GE(warm.outboundElements, 1u);
  ASSERT_GE(warm.messageBuffers, 2u);

  for (Exit exit : {Exit::kBeforeFilling, Exit::kAfterFilling}) {
    TakeAndLeave(pools, exit, handedOn);
    EXPECT_EQ(pools.Free(), warm) << static_cast<int>(exit);
  }
  TakeAndLeave(pools, Exit::kFullyHandedOn, handedOn);
  ASSERT_NE(handedOn, nullptr);
  DevicePools::Counts out = warm;
  out.outboundContainers--;
  out.outboundElements--;
  out.messageBuffers--;  // the element's; the spare went back
  EXPECT_EQ(pools.Free(), out);
  pools.Own(handedOn).reset();  // whoever took it gives back all it holds
  EXPECT_EQ(pools.Free(), warm);
  EXPECT_EQ(pools.Made(), made);

  // A one-off clean-up runs on the early way out, not once dismissed.
  int ran = 0;
  auto leave = [&](bool early) {
    ScopeExit count([&] { ran++; });
    if (early) return;
    count.Dismiss();
  };
  leave(true);
  leave(false);
  EXPECT_EQ(ran, 1);
}

TEST(PoolsTest, PacketsDroppedByTheAdapterReaderGoBackWithoutAllocating) {
  DeviceHarness h(NoWorkers());
  ASSERT_TRUE(h.tun.WaitReadEntered());
  // The device is down, so its peer is not running: the reader groups each
  // packet into the peer's batch and then drops it.
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  const std::array<uint8_t, 4> dst = {10, 0, 0, 2};
  h.dev->Peers().AllowedIps().Insert(IPPrefix::V4(dst, 32), peer.get());
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x45;
  packet[3] = 40;
  std::memcpy(&packet[16], dst.data(), 4);

  auto readOne = [&] {
    const int reads = h.tun.ReadsEntered();
    h.tun.Inject(packet);
    // Back in Read: the batch has been dropped.
    return WaitUntil([&] { return h.tun.ReadsEntered() > reads; });
  };
  ASSERT_TRUE(readOne());  // warms the pools
  const DevicePools::Counts made = h.dev->pools().Made();
  const DevicePools::Counts free = h.dev->pools().Free();
  ASSERT_GE(made.outboundContainers, 1u);  // the packet did reach a batch
  // A packet kept would make the pools make more; one given back twice
  // would grow a free list.
  for (int i = 0; i < 50; i++) ASSERT_TRUE(readOne());
  EXPECT_EQ(h.dev->pools().Made(), made);
  EXPECT_EQ(h.dev->pools().Free(), free);
}

TEST(PoolsTest, BoundedWaitPoolMakesGetWaitForAPut) {
  std::atomic<int> made{0};
  WaitPool<int> pool(2, [&] {
    made++;
    return std::make_unique<int>(0);
  });
  int* a = pool.Get();
  int* b = pool.Get();
  std::atomic<bool> got{false};
  std::thread t([&] {
    int* c = pool.Get();
    got = true;
    pool.Put(c);
  });
  // Time for a wrong Get to return early; a right one never does.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  pool.Put(a);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(made.load(), 2);  // the third Get reused a returned object
  pool.Put(b);
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(PoolsTest, HighWaterMarksAreEighthStepsFrom128) {
  struct Case {
    size_t made;
    bool mark;
  };
  const Case cases[] = {
      {1, false},    {64, false},   {127, false},  {128, true},    {129, false},  {143, false},
      {144, true},   {160, true},   {240, true},   {255, false},   {256, true},   {272, false},
      {288, true},   {320, true},   {480, true},   {512, true},    {544, false},  {576, true},
      {1000, false}, {1024, true},  {1152, true},  {1200, false},  {65536, true}, {65537, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPoolHighWaterMark(c.made), c.mark) << c.made;
}

// The hook hears each mark once, from the Get that made the object, and
// never when objects are reused: a pool that stops growing stops telling.
TEST(PoolsTest, WaitPoolTellsEachHighWaterMarkOnceAndNothingOnReuse) {
  std::vector<size_t> marks;
  WaitPool<int> pool([] { return std::make_unique<int>(0); }, [&](size_t made) { marks.push_back(made); });
  std::vector<int*> out;
  for (int i = 0; i < 300; i++) out.push_back(pool.Get());
  const std::vector<size_t> first = {128, 144, 160, 176, 192, 208, 224, 240, 256, 288};
  EXPECT_EQ(marks, first);
  for (int* p : out) pool.Put(p);
  out.clear();
  for (int i = 0; i < 300; i++) out.push_back(pool.Get());
  EXPECT_EQ(marks, first);
  out.push_back(pool.Get());  // the 301st object: no mark
  for (int i = 301; i < 320; i++) out.push_back(pool.Get());
  std::vector<size_t> more = first;
  more.push_back(320);
  EXPECT_EQ(marks, more);
  for (int* p : out) pool.Put(p);
  EXPECT_EQ(pool.MadeCount(), 320u);
}

// The device logs its pools' new high-water marks with the memory they
// keep, so that an operator (and the soak bench) can tell it from a leak.
TEST(PoolsTest, DeviceLogsTheMessageBuffersHighWaterMarksWithTheMemoryKept) {
  DeviceHarness h(NoWorkers());
  ASSERT_TRUE(h.tun.WaitReadEntered());
  DevicePools& pools = h.dev->pools();
  auto poolLines = [&] {
    std::vector<std::string> lines;
    for (const std::string& t : h.log.Texts()) {
      if (t.rfind("Packet pools reached ", 0) == 0) lines.push_back(t);
    }
    return lines;
  };
  ASSERT_LT(pools.Made().messageBuffers, 128u);  // the reader's batch only
  EXPECT_TRUE(poolLines().empty());
  std::vector<MessageBuffer*> held;
  while (pools.Made().messageBuffers < 256) held.push_back(pools.GetMessageBuffer());
  std::vector<std::string> lines = poolLines();
  const size_t want[] = {128, 144, 160, 176, 192, 208, 224, 240, 256};
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].rfind("Packet pools reached " + std::to_string(want[i]) + " message buffers, ", 0), 0u)
        << lines[i];
  }
  // The memory named is at least the buffers' own.
  const std::string& last = lines.back();
  const size_t at = last.find("about ");
  ASSERT_NE(at, std::string::npos) << last;
  EXPECT_GE(std::stoul(last.substr(at + 6)), 256 * sizeof(MessageBuffer) / 1024) << last;
  EXPECT_NE(last.find(" kB, kept for reuse"), std::string::npos) << last;
  for (MessageBuffer* b : held) pools.PutMessageBuffer(b);
  held.clear();
  for (int i = 0; i < 200; i++) held.push_back(pools.GetMessageBuffer());
  EXPECT_EQ(poolLines().size(), std::size(want));  // reused, not made: nothing new to tell
  for (MessageBuffer* b : held) pools.PutMessageBuffer(b);
}

TEST(PoolsTest, DeviceQueuesCloseOnlyWhenTheLastWriterLeaves) {
  auto q = std::make_unique<OutboundQueue>(QueueOutboundSize);
  EXPECT_EQ(q->Writers(), 1);
  q->AddWriters(3);
  q->WriterDone();  // the creator's reference
  EXPECT_FALSE(q->Closed());
  q->WriterDone();
  q->WriterDone();
  EXPECT_FALSE(q->Closed());
  q->WriterDone();
  EXPECT_TRUE(q->Closed());

  // What was queued before the close is still taken, then the end is seen.
  auto hq = std::make_unique<HandshakeQueue>(QueueHandshakeSize);
  ASSERT_TRUE(hq->TryPut(QueueHandshakeElement{1, {}, nullptr, nullptr}));
  hq->WriterDone();
  QueueHandshakeElement e;
  EXPECT_TRUE(hq->Take(e));
  EXPECT_EQ(e.msgType, 1u);
  EXPECT_FALSE(hq->Take(e));
}

TEST(PoolsTest, DeviceCountsEveryWriterOfItsQueues) {
  DeviceHarnessOptions o;
  o.workers = 3;
  DeviceHarness h(o);
  // The device, three handshake workers, the adapter reader.
  EXPECT_EQ(h.dev->queues().Encryption().Writers(), 5);
  EXPECT_EQ(h.dev->queues().Decryption().Writers(), 1);
  EXPECT_EQ(h.dev->queues().Handshake().Writers(), 1);
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_FALSE(h.dev->Up());
  EXPECT_EQ(h.dev->queues().Encryption().Writers(), 6);  // the running peer
  EXPECT_EQ(h.dev->queues().Handshake().Writers(), 3);   // two receive tasks
  peer->Stop();
  EXPECT_EQ(h.dev->queues().Encryption().Writers(), 5);
  h.dev->Close();
  EXPECT_EQ(h.dev->queues().Encryption().Writers(), 0);
  EXPECT_TRUE(h.dev->queues().Encryption().Closed());
}

TEST(PoolsTest, FullHandshakeQueueRefusesWithoutWaiting) {
  auto q = std::make_unique<HandshakeQueue>(QueueHandshakeSize);
  for (size_t i = 0; i < QueueHandshakeSize; i++) ASSERT_TRUE(q->TryPut(QueueHandshakeElement{}));
  EXPECT_FALSE(q->TryPut(QueueHandshakeElement{}));
  EXPECT_EQ(q->Len(), QueueHandshakeSize);
}

TEST(PoolsTest, PutIntoAFullEncryptionQueueWaitsForAWorker) {
  auto q = std::make_unique<OutboundQueue>(QueueOutboundSize);
  QueueOutboundElementsContainer c;
  for (size_t i = 0; i < QueueOutboundSize; i++) ASSERT_TRUE(q->Put(&c));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q->Put(&c);
    done = true;
  });
  // Time for a wrong Put to return early; a right one never does.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  QueueOutboundElementsContainer* taken;
  ASSERT_TRUE(q->Take(taken));
  producer.join();
  EXPECT_TRUE(done.load());
}

TEST(PoolsTest, SequentialQueueHandsOutOnlyAReadyHeadInOrder) {
  SequentialQueue<QueueOutboundElementsContainer> q(4);
  QueueOutboundElementsContainer a, b;
  a.ready.Lock();  // still being sealed
  q.Put(&a);
  q.Put(&b);
  q.Put(nullptr);
  using R = SequentialQueue<QueueOutboundElementsContainer>::TakeResult;
  QueueOutboundElementsContainer* got = nullptr;
  // b is ready, but a comes first.
  EXPECT_EQ(q.TakeReady(got), R::kNotReady);
  a.ready.Unlock();
  ASSERT_EQ(q.TakeReady(got), R::kTaken);
  EXPECT_EQ(got, &a);
  EXPECT_TRUE(a.ready.IsLocked());  // taken and kept by the consumer
  ASSERT_EQ(q.TakeReady(got), R::kTaken);
  EXPECT_EQ(got, &b);
  ASSERT_EQ(q.TakeReady(got), R::kTaken);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(q.TakeReady(got), R::kEmpty);
}

// The ring grows as it fills, with the queue wrapped around its end at each
// growth: order and the capacity hold throughout.
TEST(PoolsTest, SequentialQueueKeepsOrderAndCapacityAsItsRingGrows) {
  constexpr size_t kCapacity = 100;
  SequentialQueue<QueueOutboundElementsContainer> q(kCapacity);
  std::vector<QueueOutboundElementsContainer> items(3 * kCapacity);
  size_t put = 0, taken = 0;
  QueueOutboundElementsContainer* got = nullptr;
  // Two in, one out, so the head moves while the ring fills and grows.
  while (q.TryPut(&items[put])) {
    put++;
    if (put % 2 == 0) {
      ASSERT_TRUE(q.TryTake(got));
      EXPECT_EQ(got, &items[taken++]);
    }
  }
  EXPECT_EQ(q.Len(), kCapacity);
  while (q.TryTake(got)) EXPECT_EQ(got, &items[taken++]);
  EXPECT_EQ(taken, put);
}

TEST(PoolsTest, DrainingWaitsForAWorkerHoldingAContainer) {
  DeviceHarness h(NoWorkers());
  DevicePools& pools = h.dev->pools();
  SequentialQueue<QueueOutboundElementsContainer> q(QueueOutboundSize);
  auto* c = h.dev->pools().GetOutboundElementsContainer();
  c->elems.push_back(h.dev->pools().NewOutboundElement().release());
  c->ready.Lock();  // a worker has it
  q.Put(c);
  q.Put(nullptr);
  size_t before = pools.Free().outboundContainers;
  std::atomic<bool> drained{false};
  std::thread t([&] {
    FlushOutboundQueue(pools, q);
    drained = true;
  });
  // Time for a wrong flush to return early; a right one never does.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(drained.load());
  c->ready.Unlock();  // the worker is done
  t.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(pools.Free().outboundContainers, before + 1);
}

TEST(PoolsTest, DestroyedPeerQueueGivesItsContainersBack) {
  DeviceHarness h(NoWorkers());
  // The adapter reader takes message buffers from the same pool at
  // start-up; the counts below must be this test's alone.
  ASSERT_TRUE(h.tun.WaitReadEntered());
  DevicePools& pools = h.dev->pools();
  size_t buffersFree = 0;
  {
    auto q = std::make_unique<PeerInboundQueue>(pools);
    for (int i = 0; i < 3; i++) {
      auto* c = h.dev->pools().GetInboundElementsContainer();
      auto* e = h.dev->pools().GetInboundElement();
      e->buffer = h.dev->pools().GetMessageBuffer();
      c->elems.push_back(e);
      q->Put(c);
    }
    buffersFree = pools.Free().messageBuffers;
  }
  EXPECT_EQ(pools.Free().inboundContainers, 3u);
  EXPECT_EQ(pools.Free().inboundElements, 3u);
  EXPECT_EQ(pools.Free().messageBuffers, buffersFree + 3);
}

}  // namespace
}  // namespace bt::device
