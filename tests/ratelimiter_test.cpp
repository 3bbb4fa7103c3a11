#include "ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace bt::ratelimiter {
namespace {

const uint8_t kA[4] = {192, 0, 2, 1};
const uint8_t kB[4] = {192, 0, 2, 2};
const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
const uint8_t kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class RatelimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { r.Init(); }
  // Calls Allow until it refuses; returns how many were allowed.
  int Burst(std::span<const uint8_t> ip, std::string_view zone = {}) {
    int n = 0;
    while (r.Allow(ip, zone) && n < 100) ++n;
    return n;
  }
  ManualClock clock;
  TimerService timers{clock};
  Ratelimiter r{timers};
};

TEST_F(RatelimiterTest, BurstOfFourThenTwentyPerSecond) {
  EXPECT_TRUE(r.Allow(kA));
  EXPECT_TRUE(r.Allow(kA));
  EXPECT_TRUE(r.Allow(kA));
  EXPECT_TRUE(r.Allow(kA));
  EXPECT_FALSE(r.Allow(kA));
  clock.Advance(50 * kMillisecond);
  EXPECT_TRUE(r.Allow(kA));
  EXPECT_FALSE(r.Allow(kA));
  // A source that keeps knocking gets 20 a second.
  int allowed = 0;
  for (int i = 0; i < 100; ++i) {
    clock.Advance(10 * kMillisecond);
    allowed += r.Allow(kA);
  }
  EXPECT_EQ(allowed, 20);
}

TEST_F(RatelimiterTest, CreditIsCapped) {
  EXPECT_EQ(Burst(kA), 4);
  clock.Advance(900 * kMillisecond);  // 18 packets' worth, capped at 5
  EXPECT_EQ(Burst(kA), 4);
}

TEST_F(RatelimiterTest, AddressesAreIndependent) {
  EXPECT_EQ(Burst(kA), 4);
  EXPECT_EQ(Burst(kB), 4);
  EXPECT_EQ(Burst(kMapped), 4);  // the mapped form is a different address
  EXPECT_EQ(Burst(kLinkLocal, "eth0"), 4);
  EXPECT_EQ(Burst(kLinkLocal, "eth1"), 4);
  EXPECT_EQ(Burst(kLinkLocal), 4);
  EXPECT_FALSE(r.Allow(kA));
  EXPECT_FALSE(r.Allow(kLinkLocal, "eth0"));
  EXPECT_EQ(r.Size(), 6u);
}

TEST_F(RatelimiterTest, CleaningRemovesStaleEntriesAndStopsWhenEmpty) {
  EXPECT_FALSE(r.Cleaning());
  ASSERT_TRUE(r.Allow(kA));
  EXPECT_TRUE(r.Cleaning());
  clock.Advance(500 * kMillisecond);
  ASSERT_TRUE(r.Allow(kB));
  clock.Advance(1000 * kMillisecond);  // tick: A is 1.5 s old, B 1 s
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_TRUE(r.Cleaning());
  EXPECT_EQ(Burst(kB), 4);             // B is the same bucket, not a new one
  clock.Advance(1100 * kMillisecond);  // tick: B is 1.1 s old
  EXPECT_EQ(r.Size(), 0u);
  EXPECT_FALSE(r.Cleaning());
  clock.Advance(5 * kSecond);
  // A new address restarts the cleaning.
  ASSERT_TRUE(r.Allow(kA));
  EXPECT_TRUE(r.Cleaning());
  clock.Advance(2100 * kMillisecond);
  EXPECT_EQ(r.Size(), 0u);
  EXPECT_FALSE(r.Cleaning());
}

TEST_F(RatelimiterTest, ForgottenAddressStartsAFreshBurst) {
  EXPECT_EQ(Burst(kA), 4);
  clock.Advance(2100 * kMillisecond);
  ASSERT_EQ(r.Size(), 0u);
  EXPECT_EQ(Burst(kA), 4);
}

TEST_F(RatelimiterTest, CloseStopsTheCleaning) {
  ASSERT_TRUE(r.Allow(kA));
  ASSERT_TRUE(r.Cleaning());
  r.Close();
  EXPECT_FALSE(r.Cleaning());
  clock.Advance(5 * kSecond);
  EXPECT_EQ(r.Size(), 1u);  // nobody cleans any more
  r.Close();                // idempotent
  // Init starts over with an empty table and a working cleaner.
  r.Init();
  EXPECT_EQ(r.Size(), 0u);
  ASSERT_TRUE(r.Allow(kB));
  EXPECT_TRUE(r.Cleaning());
  clock.Advance(2100 * kMillisecond);
  EXPECT_EQ(r.Size(), 0u);
}

TEST_F(RatelimiterTest, ConcurrentCallersShareOneBucket) {
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        if (r.Allow(kA)) allowed.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 4);  // the clock is frozen: one burst in all
}

TEST(RatelimiterRealClockTest, RealClockTicksOnTheSharedService) {
  // Destroying a limiter whose cleaner is armed must neither hang nor leave
  // a tick behind that touches it.
  Ratelimiter r;
  r.Init();
  EXPECT_TRUE(r.Allow(kA));
  EXPECT_TRUE(r.Cleaning());
}

}  // namespace
}  // namespace bt::ratelimiter
