/*
 * Tests for BoundedQueue covering its contract in five areas: FIFO order while the storage wraps,
 * Put blocking and TryPut failing on a full queue, Close refusing new items while takers drain
 * what is left, Close waking blocked callers, and concurrent producers and consumers losing
 * nothing. Blocking is observed through an Event with timed waits, so a short wait only catches a
 * call that returns too early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/sync.h"

namespace bt {
namespace {

using namespace std::chrono_literals;

// Capacity 3, refill then take two per round: the first round puts 0..2, and each later round puts
// two more. After ten rounds next_in is 3 + 2*9 = 21 and next_out is 20, so the contents wrap the
// storage many times.
TEST(BoundedQueueTest, FifoAcrossWrapAround) {
  BoundedQueue<int> q(3);
  int next_in = 0, next_out = 0, v = 0;
  for (int round = 0; round < 10; round++) {
    while (q.TryPut(next_in)) next_in++;
    EXPECT_EQ(q.Len(), 3u);
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(q.TryTake(v));
      EXPECT_EQ(v, next_out++);
    }
  }
  while (q.TryTake(v)) EXPECT_EQ(v, next_out++);
  // Every value put came out exactly once and in order: 21 of each.
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(BoundedQueueTest, PutWaitsForRoomTryPutFails) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Put(1));
  ASSERT_TRUE(q.Put(2));
  EXPECT_FALSE(q.TryPut(3));
  Event put_done;
  std::thread producer([&] {
    EXPECT_TRUE(q.Put(3));
    put_done.Fire();
  });
  // Put must still be waiting after 30 ms; taking item 1 below is what frees its slot.
  EXPECT_FALSE(put_done.WaitFor(30ms)) << "Put returned while the queue was full";
  int v = 0;
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(put_done.WaitFor(10s));
  producer.join();
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, 2);
  // The value of the blocked Put lands behind 2, so FIFO order holds across the wait.
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, 3);
}

TEST(BoundedQueueTest, CloseLetsTakersDrainThenEnds) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.Put("a"));
  ASSERT_TRUE(q.Put("b"));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Put("c"));
  EXPECT_FALSE(q.TryPut("c"));
  std::string v;
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, "a");
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, "b");
  // Once closed and empty, Take and TryTake report false instead of waiting.
  EXPECT_FALSE(q.Take(v));
  EXPECT_FALSE(q.TryTake(v));
}

TEST(BoundedQueueTest, CloseWakesBlockedPutAndTake) {
  BoundedQueue<int> full(1), empty(1);
  ASSERT_TRUE(full.Put(1));
  std::atomic<int> put_result{-1}, take_result{-1};
  std::thread producer([&] { put_result = full.Put(2) ? 1 : 0; });
  std::thread consumer([&] {
    int v;
    take_result = empty.Take(v) ? 1 : 0;
  });
  // The sleep lets both threads block. If one has not blocked yet, it still fails, because Put and
  // Take on a closed queue fail, as the previous test shows.
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  producer.join();
  consumer.join();
  EXPECT_EQ(put_result, 0) << "a Put blocked on a full queue fails on Close";
  EXPECT_EQ(take_result, 0);
  int v = 0;
  ASSERT_TRUE(full.Take(v)) << "what was queued before Close is still delivered";
  EXPECT_EQ(v, 1);
}

TEST(BoundedQueueTest, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(16);
  constexpr int kProducers = 4, kItems = 5000;
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; c++) {
    threads.emplace_back([&] {
      int v;
      while (q.Take(v)) {
        sum += v;
        count++;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&] {
      // Each producer puts 1..5000, a sum of 12,502,500. Four producers give 50,010,000 and 20,000
      // items.
      for (int i = 1; i <= kItems; i++) ASSERT_TRUE(q.Put(i));
    });
  }
  for (auto& th : producers) th.join();
  // Close comes only after every producer has joined, so no Put fails. The consumers then drain
  // the queue, and their Take returns false to end their loops.
  q.Close();
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, kProducers * kItems);
  EXPECT_EQ(sum, int64_t{kProducers} * kItems * (kItems + 1) / 2);
}

}  // namespace
}  // namespace bt
