#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/sync.h"

namespace bt {
namespace {

using namespace std::chrono_literals;

TEST(ExecutorTest, RunsQueuedWorkBeforeDestruction) {
  std::atomic<int> ran{0};
  {
    Executor ex(1);
    ex.Post([&] {
      std::this_thread::sleep_for(10ms);
      ran++;
    });
    for (int i = 0; i < 99; i++) ex.Post([&] { ran++; });
  }
  EXPECT_EQ(ran, 100);
}

TEST(SerialTaskTest, ScheduleWhileRunningCausesExactlyOneMoreRun) {
  Executor ex(2);
  Event entered, release;
  std::atomic<int> runs{0};
  SerialTask task(ex, [&] {
    if (runs.fetch_add(1) == 0) {
      entered.Fire();
      release.Wait();
    }
  });
  task.Schedule();
  ASSERT_TRUE(entered.WaitFor(10s));
  task.Schedule();
  task.Schedule();
  task.Schedule();
  release.Fire();
  task.WaitIdle();
  EXPECT_EQ(runs, 2);
  task.Schedule();
  task.WaitIdle();
  EXPECT_EQ(runs, 3);
}

// Four producers signal a task on an executor of `threads` threads; `signal`
// is how producer p signals for the i-th time. The body must never overlap
// itself, and its last run must see every signal.
void CheckProducersAgainstTask(int threads, void (*signal)(SerialTask&, int p, int i)) {
  Executor ex(threads);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int64_t> produced{0};
  int64_t consumed = 0;  // only the body touches it
  SerialTask task(ex, [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    consumed = produced.load();
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  constexpr int kProducers = 4, kSignals = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kSignals; i++) {
        produced.fetch_add(1);
        signal(task, p, i);
      }
    });
  }
  for (auto& th : producers) th.join();
  task.WaitIdle();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(consumed, int64_t{kProducers} * kSignals) << "a signal was lost";
}

TEST(SerialTaskTest, NeverConcurrentAndSeesEveryProducerSignal) {
  CheckProducersAgainstTask(4, [](SerialTask& task, int, int) { task.Schedule(); });
}

// The inline run saves the executor hand-off only when the task is idle, and
// never turns the caller into the task's executor: a signal that arrives
// during its run goes to the pool.
TEST(SerialTaskTest, RunInlineRunsOnTheCallerOnlyWhenIdle) {
  Executor ex(2);
  const std::thread::id me = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::thread::id> ranOn;
  std::function<void()> during;  // runs inside the next body run, then cleared
  Event entered, release;
  bool blockNext = false;
  SerialTask task(ex, [&] {
    std::function<void()> f;
    bool block;
    {
      std::lock_guard<std::mutex> g(mu);
      ranOn.push_back(std::this_thread::get_id());
      f = std::exchange(during, nullptr);
      block = std::exchange(blockNext, false);
    }
    if (f) f();
    if (block) {
      entered.Fire();
      release.Wait();
    }
  });
  auto runs = [&] {
    std::lock_guard<std::mutex> g(mu);
    return ranOn;
  };

  // Idle: the body runs on this thread, once, before the call returns.
  EXPECT_TRUE(task.RunInlineOrSchedule());
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0], me);

  // A Schedule during the inline run: one more run, on the executor.
  during = [&] { task.Schedule(); };
  EXPECT_TRUE(task.RunInlineOrSchedule());
  task.WaitIdle();
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_EQ(runs()[1], me);
  EXPECT_NE(runs()[2], me);

  // Running on the executor: the call only asks for one more run there.
  {
    std::lock_guard<std::mutex> g(mu);
    blockNext = true;
  }
  task.Schedule();
  ASSERT_TRUE(entered.WaitFor(10s));
  EXPECT_FALSE(task.RunInlineOrSchedule());
  EXPECT_FALSE(task.RunInlineOrSchedule());
  release.Fire();
  task.WaitIdle();
  ASSERT_EQ(runs().size(), 5u);
  EXPECT_NE(runs()[4], me);
}

TEST(SerialTaskTest, InlineAndScheduledRunsNeverOverlapNorLoseASignal) {
  CheckProducersAgainstTask(2, [](SerialTask& task, int p, int i) {
    if ((p + i) % 2) {
      task.RunInlineOrSchedule();
    } else {
      task.Schedule();
    }
  });
}

}  // namespace
}  // namespace bt
