/*
 * Three threads each bump a counter and call Done once; Wait must not return before all three
 * have, and Count is zero afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace bt {
namespace {

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  wg.Add(3);
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace bt
