/*
 * Exercises TimerService, OneShotTimer and Ticker. Most tests drive a ManualClock and check firing
 * counts straight after each Advance, with no waiting, so handlers are expected to run inside
 * Advance on the test's thread. The last test uses the real clock with a two-thread Executor,
 * where handlers run on executor threads and Events carry the hand-offs between those threads and
 * the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/sync.h"
#include "base/timer.h"

namespace bt {
namespace {

using namespace std::chrono_literals;

// clock_ is declared before svc_, so it is built before the service that refers to it and outlives
// it.
class ManualTimersTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  TimerService svc_{clock_};
};

TEST_F(ManualTimersTest, FiresAtDeadlineNotBefore) {
  int fired = 0;
  OneShotTimer t(svc_, [&] { fired++; });
  EXPECT_FALSE(t.Pending());
  // Reset returns whether the timer was pending before the call, so a fresh timer gives false.
  EXPECT_FALSE(t.Reset(5 * kSecond));
  EXPECT_TRUE(t.Pending());
  // 4999 ms is one millisecond short of the 5 s deadline, so nothing may fire yet; the next 1 ms
  // reaches the deadline exactly.
  clock_.Advance(4999 * kMillisecond);
  EXPECT_EQ(fired, 0);
  clock_.Advance(1 * kMillisecond);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.Pending());
  clock_.Advance(10 * kSecond);
  EXPECT_EQ(fired, 1) << "one shot only";
}

TEST_F(ManualTimersTest, SleepReturnsOnceTheClockHasMovedThatFar) {
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    svc_.Sleep(2 * kSecond);
    woke = true;
  });
  // The sleeper's timer is armed once the service holds an entry.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (svc_.QueuedEntries() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The loop spins in real time, up to 10 s, until Sleep has armed its timer; advancing any
  // earlier would move the clock before the deadline exists, and the sleeper would then wait 2 s
  // from the later time.
  EXPECT_EQ(svc_.QueuedEntries(), 1u);
  clock_.Advance(1999 * kMillisecond);
  EXPECT_FALSE(woke.load());
  clock_.Advance(1 * kMillisecond);
  // join returns only after the sleeper has set woke, so the check below cannot race it.
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST_F(ManualTimersTest, ResetMovesDeadlineAndStopDisarms) {
  int fired = 0;
  OneShotTimer t(svc_, [&] { fired++; });
  EXPECT_FALSE(t.Reset(5 * kSecond));
  clock_.Advance(3 * kSecond);
  // At 3 s the timer is still pending, so this Reset returns true and moves the deadline to 3 + 5
  // = 8 s.
  EXPECT_TRUE(t.Reset(5 * kSecond)) << "was pending";
  clock_.Advance(2 * kSecond);  // the first deadline passes
  EXPECT_EQ(fired, 0);
  // 3 + 2 + 3 = 8 s, the moved deadline.
  clock_.Advance(3 * kSecond);
  EXPECT_EQ(fired, 1);

  // A fired timer is not pending, so Stop reports false; after a fresh Reset the first Stop
  // reports true and a second one false.
  EXPECT_FALSE(t.Stop()) << "already fired";
  EXPECT_FALSE(t.Reset(1 * kSecond));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  // StopSync on an idle timer returns false without blocking.
  EXPECT_FALSE(t.StopSync());
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(fired, 1);

  // Zero and negative delays fire right away.
  t.Reset(Duration{});
  // A zero delay runs the handler inside Reset itself, with no Advance.
  EXPECT_EQ(fired, 2);
  t.Reset(-kSecond);
  // A negative delay, -1 s, is handled the same way.
  EXPECT_EQ(fired, 3);
}

// The packet paths push timers out on every packet: that must not leave a
// heap entry per push behind, and the pushed-out deadline must still hold.
TEST_F(ManualTimersTest, PushingOutKeepsOneEntryAndTheLatestDeadline) {
  int fired = 0;
  OneShotTimer t(svc_, [&] { fired++; });
  // 100000 Resets, with 1 ms of clock movement every 1000 iterations (100 ms in all) and a Stop on
  // every seventh, must still leave the service with few queued entries.
  for (int i = 0; i < 100000; i++) {
    t.Reset(10 * kSecond);
    if (i % 1000 == 999) clock_.Advance(1 * kMillisecond);
    if (i % 7 == 0) t.Stop();
  }
  t.Reset(10 * kSecond);
  EXPECT_LE(svc_.QueuedEntries(), 2u);
  // The final Reset came after the 100 ms of advances, so its 10 s are counted from there and 9999
  // ms leaves it 1 ms short.
  clock_.Advance(9999 * kMillisecond);
  EXPECT_EQ(fired, 0);
  clock_.Advance(1 * kMillisecond);
  EXPECT_EQ(fired, 1);
  // An earlier deadline still wins over a queued later one.
  t.Reset(10 * kSecond);
  t.Reset(1 * kSecond);
  clock_.Advance(1 * kSecond);
  // The 10 s arming was moved to 1 s, and no second firing by 21 s shows the superseded later
  // deadline does not also fire.
  EXPECT_EQ(fired, 2);
  clock_.Advance(20 * kSecond);
  EXPECT_EQ(fired, 2);
}

TEST_F(ManualTimersTest, HandlerCanRearmItself) {
  int fired = 0;
  OneShotTimer* self = nullptr;
  OneShotTimer t(svc_, [&] {
    // Inside its own handler the timer is no longer pending, so Reset returns false; re-arming
    // stops after the third run.
    if (++fired < 3) EXPECT_FALSE(self->Reset(1 * kSecond));
  });
  self = &t;
  t.Reset(1 * kSecond);
  for (int i = 1; i <= 3; i++) {
    clock_.Advance(1 * kSecond);
    EXPECT_EQ(fired, i);
  }
  EXPECT_FALSE(t.Pending());
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(fired, 3);
}

TEST_F(ManualTimersTest, HandlerMayStopOrDestroyItsOwnTimer) {
  int stopped = 0;
  OneShotTimer* self = nullptr;
  OneShotTimer t(svc_, [&] {
    EXPECT_FALSE(self->StopSync());  // must not wait for itself
    stopped++;
  });
  self = &t;
  t.Reset(1 * kSecond);
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(stopped, 1);

  int destroyed = 0;
  std::unique_ptr<OneShotTimer> owned;
  owned = std::make_unique<OneShotTimer>(svc_, [&] {
    // The handler destroys its own timer and keeps running afterwards, which the counter and the
    // null pointer below confirm.
    owned.reset();
    destroyed++;
  });
  owned->Reset(1 * kSecond);
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(owned, nullptr);
}

TEST_F(ManualTimersTest, ManyTimersFireInDeadlineOrder) {
  std::vector<int> order;
  std::vector<std::unique_ptr<OneShotTimer>> timers;
  // Timer i gets delay delays_ms[i]. By 150 ms timer 4 (50 ms) fires, then 1 and 3 (both 100 ms)
  // in the order they were armed, giving {4, 1, 3}; later 2 (200 ms) and then 0 (300 ms).
  const int delays_ms[] = {300, 100, 200, 100, 50};
  for (int i = 0; i < 5; i++) {
    timers.push_back(std::make_unique<OneShotTimer>(svc_, [&order, i] { order.push_back(i); }));
    timers.back()->Reset(delays_ms[i] * kMillisecond);
  }
  clock_.Advance(150 * kMillisecond);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 3}));
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 3, 2, 0}));
}

TEST_F(ManualTimersTest, Ticker) {
  int ticks = 0;
  // A new Ticker is not running, so the 5 s below produce no tick.
  Ticker ticker(svc_, 1 * kSecond, [&] { ticks++; });
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(ticks, 0) << "not started";
  ticker.Start();
  ticker.Start();  // a second Start does not add a second chain
  EXPECT_TRUE(ticker.Running());
  for (int i = 1; i <= 3; i++) {
    // Each tick comes one period after the one before: 999 ms falls short, and the next
    // millisecond fires it.
    clock_.Advance(999 * kMillisecond);
    EXPECT_EQ(ticks, i - 1);
    clock_.Advance(1 * kMillisecond);
    EXPECT_EQ(ticks, i);
  }
  ticker.Stop();
  EXPECT_FALSE(ticker.Running());
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(ticks, 3);
  // After Stop, a fresh Start counts its period from the current time, so the fourth tick comes
  // exactly 1 s later.
  ticker.Start();
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(ticks, 4);
}

TEST_F(ManualTimersTest, TickerStoppedFromItsOwnCallback) {
  int ticks = 0;
  Ticker* self = nullptr;
  Ticker ticker(svc_, 1 * kSecond, [&] {
    // Stop inside the second tick ends the chain, so five seconds of advances yield only two
    // ticks.
    if (++ticks == 2) self->Stop();
  });
  self = &ticker;
  ticker.Start();
  for (int i = 0; i < 5; i++) clock_.Advance(1 * kSecond);
  EXPECT_EQ(ticks, 2);
  EXPECT_FALSE(ticker.Running());
}

TEST(RealTimersTest, FiresAndStopSyncWaitsForRunningHandler) {
  Executor ex(2);
  // With the real clock, waits are bounded in real time (10 s) instead of driven by Advance.
  TimerService svc(RealClock(), &ex);

  Event quick;
  OneShotTimer q(svc, [&] { quick.Fire(); });
  q.Reset(1 * kMillisecond);
  ASSERT_TRUE(quick.WaitFor(10s));

  Event started, release;
  std::atomic<bool> finished{false};
  OneShotTimer t(svc, [&] {
    started.Fire();
    release.Wait();
    finished = true;
  });
  // A zero delay fires at once; the handler then blocks on release until the releaser thread fires
  // it about 30 ms later.
  t.Reset(Duration{});
  ASSERT_TRUE(started.WaitFor(10s));
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release.Fire();
  });
  // StopSync is called while the handler is blocked; it must wait for the handler to return, and
  // it reports false because a timer that has fired is no longer pending.
  EXPECT_FALSE(t.StopSync()) << "the timer fired, so it was no longer pending";
  EXPECT_TRUE(finished) << "StopSync returned while the handler was still running";
  releaser.join();

  // A handler on an executor thread may destroy its own timer.
  Event gone;
  std::unique_ptr<OneShotTimer> owned;
  owned = std::make_unique<OneShotTimer>(svc, [&] {
    owned.reset();
    gone.Fire();
  });
  owned->Reset(1 * kMillisecond);
  EXPECT_TRUE(gone.WaitFor(10s));
}

}  // namespace
}  // namespace bt
