#include "replay/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "device/constants.h"

namespace bt::replay {
namespace {

constexpr uint64_t kLimit = device::RejectAfterMessages;

struct Step {
  uint64_t counter;
  bool accepted;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReplayFilterTest, Sequences) {
  const Case cases[] = {
      {"zero once", {{0, true}, {0, false}}},
      {"window edge", {{10000, true}, {1872, true}, {1871, false}, {1872, false}, {10000, false}}},
      {"jump clears every block",
       {{0, true}, {1000000, true}, {999999, true}, {0, false}, {1000000 - 8128, true}, {1000000 - 8129, false}}},
      {"out of order within window", {{5, true}, {3, true}, {4, true}, {5, false}, {3, false}, {4, false}}},
      // 64 sits in block 1; jumping to 8192 (block 128, which shares ring
      // slot 0) clears every other slot but must keep block 1.
      {"reused ring block keeps the window's oldest block",
       {{64, true}, {8192, true}, {64, false}, {65, true}, {63, false}}},
      {"block boundaries", {{63, true}, {64, true}, {127, true}, {128, true}, {63, false}, {64, false}, {0, true}}},
      {"limit", {{kLimit - 1, true}, {kLimit, false}, {kLimit - 2, true}, {UINT64_MAX, false}}},
  };
  for (const auto& c : cases) {
    Filter f;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(f.ValidateCounter(c.steps[i].counter, kLimit), c.steps[i].accepted)
          << c.name << ", step " << i << " (counter " << c.steps[i].counter << ")";
  }
}

TEST(ReplayFilterTest, CounterAtLimitLeavesFilterUnchanged) {
  Filter f;
  ASSERT_TRUE(f.ValidateCounter(100, kLimit));
  EXPECT_FALSE(f.ValidateCounter(kLimit, kLimit));
  // Had the window moved to the limit, 99 would now be far too old.
  EXPECT_TRUE(f.ValidateCounter(99, kLimit));
  // A small limit applies the same way.
  EXPECT_FALSE(f.ValidateCounter(50, 50));
  EXPECT_TRUE(f.ValidateCounter(50, 51));
}

TEST(ReplayFilterTest, ResetMakesItNew) {
  Filter f;
  for (uint64_t c : {0ull, 1ull, 70ull, 5000ull, 20000ull}) ASSERT_TRUE(f.ValidateCounter(c, kLimit));
  f.Reset();
  for (uint64_t c : {0ull, 1ull, 70ull, 5000ull}) EXPECT_TRUE(f.ValidateCounter(c, kLimit)) << c;
  EXPECT_FALSE(f.ValidateCounter(70, kLimit));
}

// Against a set of every counter accepted so far: a counter is accepted
// exactly when it is new and no more than the window behind the highest.
TEST(ReplayFilterTest, RandomAgainstReference) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    Filter f;
    std::set<uint64_t> seen;
    uint64_t last = 0;
    bool any = false;
    uint64_t base = seed == 3 ? kLimit - 40000 : 0;  // one run ends at the limit
    for (int i = 0; i < 60000; ++i) {
      uint64_t c;
      switch (rng() % 6) {
        case 0: c = last + 1 + rng() % 3; break;
        case 1: c = last + rng() % 20000; break;                           // jumps, some past the ring
        case 2: c = last - std::min<uint64_t>(last, rng() % 8200); break;  // around the edge
        case 3: c = last - std::min<uint64_t>(last, rng() % 64); break;
        default: c = last + 1; break;
      }
      if (i == 0) c = base;
      bool want = c < kLimit && !seen.count(c) && (!any || c > last || last - c <= windowSize);
      ASSERT_EQ(f.ValidateCounter(c, kLimit), want) << "seed " << seed << " step " << i << " counter " << c;
      if (want) {
        seen.insert(c);
        if (!any || c > last) last = c;
        any = true;
      }
    }
  }
}

}  // namespace
}  // namespace bt::replay
