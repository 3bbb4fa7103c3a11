#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/peer.h"
#include "device/pools.h"
#include "device/queues.h"
#include "fixtures/device_harness.h"

namespace bt::device {
namespace {

using namespace std::chrono_literals;
using testing::DeviceHarness;
using testing::DeviceHarnessOptions;

DeviceHarnessOptions NoWorkers() {
  DeviceHarnessOptions o;
  o.startWorkers = false;
  return o;
}

TEST(PoolsTest, ContainerReturnedLockedComesBackUnlockedEmptyWithItsCapacity) {
  DeviceHarnessOptions o = NoWorkers();
  o.tunBatch = 8;
  DeviceHarness h(o);
  auto* c = h.dev->GetOutboundElementsContainer();
  EXPECT_FALSE(c->ready.IsLocked());
  c->elems.push_back(h.dev->NewOutboundElement());
  c->elems.push_back(h.dev->NewOutboundElement());
  size_t cap = c->elems.capacity();
  c->ready.Lock();
  auto* e0 = c->elems[0];
  auto* e1 = c->elems[1];
  h.dev->PutMessageBuffer(e0->buffer);
  h.dev->PutOutboundElement(e0);
  h.dev->PutMessageBuffer(e1->buffer);
  h.dev->PutOutboundElement(e1);
  h.dev->PutOutboundElementsContainer(c);
  EXPECT_TRUE(c->elems.empty());
  EXPECT_EQ(c->elems.capacity(), cap);

  auto* again = h.dev->GetOutboundElementsContainer();
  EXPECT_EQ(again, c);  // recycled, not made anew
  EXPECT_FALSE(again->ready.IsLocked());
  EXPECT_GE(again->elems.capacity(), 8u);
  h.dev->PutOutboundElementsContainer(again);

  auto* in = h.dev->GetInboundElementsContainer();
  in->ready.Lock();
  h.dev->PutInboundElementsContainer(in);
  in = h.dev->GetInboundElementsContainer();
  EXPECT_FALSE(in->ready.IsLocked());
  h.dev->PutInboundElementsContainer(in);
}

TEST(PoolsTest, ElementsAreClearedOnPutAndNewOutboundElementIsFresh) {
  DeviceHarness h(NoWorkers());
  uint8_t key[32] = {};
  auto kp = Keypair::New(key, key, false, MonoTime{}, 1, 2);
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  // The adapter reader takes its elements from the same pools at start-up;
  // let it settle so the recycling checked below is this test's alone.
  ASSERT_TRUE(h.tun.WaitReadEntered());

  QueueOutboundElement* out = h.dev->NewOutboundElement();
  ASSERT_NE(out->buffer, nullptr);
  EXPECT_EQ(out->buffer->size(), MaxMessageSize);
  EXPECT_EQ(out->nonce, 0u);
  out->packet = std::span<uint8_t>(out->buffer->data() + 16, 20);
  out->nonce = 42;
  out->keypair = kp;
  out->peer = peer.get();
  MessageBuffer* buf = out->buffer;
  h.dev->PutMessageBuffer(buf);
  h.dev->PutOutboundElement(out);
  EXPECT_EQ(out->buffer, nullptr);
  EXPECT_TRUE(out->packet.empty());
  EXPECT_EQ(out->keypair, nullptr);
  EXPECT_EQ(out->peer, nullptr);
  EXPECT_EQ(kp.use_count(), 1);  // the pool does not keep the keypair alive

  QueueOutboundElement* again = h.dev->NewOutboundElement();
  EXPECT_EQ(again, out);
  EXPECT_EQ(again->nonce, 0u);
  EXPECT_EQ(again->buffer, buf);
  h.dev->PutMessageBuffer(again->buffer);
  h.dev->PutOutboundElement(again);

  QueueInboundElement* in = h.dev->GetInboundElement();
  in->buffer = h.dev->GetMessageBuffer();
  in->packet = std::span<uint8_t>(in->buffer->data(), 0);
  EXPECT_FALSE(in->failed());  // an empty plaintext is not a failure
  in->keypair = kp;
  in->endpoint = testing::FakeNetwork::Endpoint(1234);
  in->counter = 7;
  h.dev->PutMessageBuffer(in->buffer);
  h.dev->PutInboundElement(in);
  EXPECT_EQ(in->buffer, nullptr);
  EXPECT_TRUE(in->failed());
  EXPECT_EQ(in->keypair, nullptr);
  EXPECT_EQ(in->endpoint, nullptr);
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

TEST(PoolsTest, DeviceQueuesCloseOnlyWhenTheLastWriterLeaves) {
  auto q = newOutboundQueue();
  EXPECT_EQ(q->wg.Count(), 1);
  q->wg.Add(3);
  q->wg.Done();  // the creator's reference
  EXPECT_FALSE(q->c.Closed());
  q->wg.Done();
  q->wg.Done();
  EXPECT_FALSE(q->c.Closed());
  q->wg.Done();
  EXPECT_TRUE(q->c.Closed());

  // What was queued before the close is still taken, then the end is seen.
  auto hq = newHandshakeQueue();
  ASSERT_TRUE(hq->c.TryPut(QueueHandshakeElement{1, {}, nullptr, nullptr}));
  hq->wg.Done();
  QueueHandshakeElement e;
  EXPECT_TRUE(hq->c.Take(e));
  EXPECT_EQ(e.msgType, 1u);
  EXPECT_FALSE(hq->c.Take(e));
}

TEST(PoolsTest, DeviceCountsEveryWriterOfItsQueues) {
  DeviceHarnessOptions o;
  o.workers = 3;
  DeviceHarness h(o);
  // The device, three handshake workers, the adapter reader.
  EXPECT_EQ(h.dev->queue.encryption->wg.Count(), 5);
  EXPECT_EQ(h.dev->queue.decryption->wg.Count(), 1);
  EXPECT_EQ(h.dev->queue.handshake->wg.Count(), 1);
  auto peer = h.AddPeer(DeviceHarness::KeyFromSeed(1));
  ASSERT_FALSE(h.dev->Up());
  EXPECT_EQ(h.dev->queue.encryption->wg.Count(), 6);  // the running peer
  EXPECT_EQ(h.dev->queue.handshake->wg.Count(), 3);   // two receive tasks
  peer->Stop();
  EXPECT_EQ(h.dev->queue.encryption->wg.Count(), 5);
  h.dev->Close();
  EXPECT_EQ(h.dev->queue.encryption->wg.Count(), 0);
  EXPECT_TRUE(h.dev->queue.encryption->c.Closed());
}

TEST(PoolsTest, FullHandshakeQueueRefusesWithoutWaiting) {
  auto q = newHandshakeQueue();
  for (size_t i = 0; i < QueueHandshakeSize; i++) ASSERT_TRUE(q->c.TryPut(QueueHandshakeElement{}));
  EXPECT_FALSE(q->c.TryPut(QueueHandshakeElement{}));
  EXPECT_EQ(q->c.Len(), QueueHandshakeSize);
}

TEST(PoolsTest, PutIntoAFullEncryptionQueueWaitsForAWorker) {
  auto q = newOutboundQueue();
  QueueOutboundElementsContainer c;
  for (size_t i = 0; i < QueueOutboundSize; i++) ASSERT_TRUE(q->c.Put(&c));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q->c.Put(&c);
    done = true;
  });
  // Time for a wrong Put to return early; a right one never does.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  QueueOutboundElementsContainer* taken;
  ASSERT_TRUE(q->c.Take(taken));
  producer.join();
  EXPECT_TRUE(done.load());
}

TEST(PoolsTest, SequentialQueueHandsOutOnlyAReadyHeadInOrder) {
  sequentialQueue<QueueOutboundElementsContainer> q(4);
  QueueOutboundElementsContainer a, b;
  a.ready.Lock();  // still being sealed
  q.Put(&a);
  q.Put(&b);
  q.Put(nullptr);
  using R = sequentialQueue<QueueOutboundElementsContainer>::TakeResult;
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
  sequentialQueue<QueueOutboundElementsContainer> q(kCapacity);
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
  auto* freePool = h.dev->pool.outboundElementsContainer.get();
  sequentialQueue<QueueOutboundElementsContainer> q(QueueOutboundSize);
  auto* c = h.dev->GetOutboundElementsContainer();
  c->elems.push_back(h.dev->NewOutboundElement());
  c->ready.Lock();  // a worker has it
  q.Put(c);
  q.Put(nullptr);
  size_t before = freePool->FreeCount();
  std::atomic<bool> drained{false};
  std::thread t([&] {
    h.dev->flushOutboundQueue(q);
    drained = true;
  });
  // Time for a wrong flush to return early; a right one never does.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(drained.load());
  c->ready.Unlock();  // the worker is done
  t.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(freePool->FreeCount(), before + 1);
}

TEST(PoolsTest, DestroyedPeerQueueGivesItsContainersBack) {
  DeviceHarness h(NoWorkers());
  // The adapter reader takes message buffers from the same pool at
  // start-up; the counts below must be this test's alone.
  ASSERT_TRUE(h.tun.WaitReadEntered());
  auto* containers = h.dev->pool.inboundElementsContainer.get();
  auto* elements = h.dev->pool.inboundElements.get();
  auto* buffers = h.dev->pool.messageBuffers.get();
  size_t buffersFree = 0;
  {
    auto q = newAutodrainingInboundQueue(h.dev.get());
    for (int i = 0; i < 3; i++) {
      auto* c = h.dev->GetInboundElementsContainer();
      auto* e = h.dev->GetInboundElement();
      e->buffer = h.dev->GetMessageBuffer();
      c->elems.push_back(e);
      q->c.Put(c);
    }
    buffersFree = buffers->FreeCount();
  }
  EXPECT_EQ(containers->FreeCount(), 3u);
  EXPECT_EQ(elements->FreeCount(), 3u);
  EXPECT_EQ(buffers->FreeCount(), buffersFree + 3);
}

}  // namespace
}  // namespace bt::device
