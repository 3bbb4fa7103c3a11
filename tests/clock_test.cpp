/*
 * Checks that a ManualClock's monotonic and wall times move only through Advance, and that SetUnix
 * changes wall time alone.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/clock.h"

namespace bt {
namespace {

TEST(ManualClockTest, MovesOnlyWhenTold) {
  ManualClock clock(UnixTime(1'700'000'000LL * kSecond));
  const MonoTime t0 = clock.Now();
  EXPECT_NE(t0, MonoTime{});
  EXPECT_EQ(clock.UnixNow(), UnixTime(1'700'000'000LL * kSecond));
  clock.Advance(1500 * kMillisecond);
  EXPECT_EQ(clock.Now() - t0, 1500 * kMillisecond);
  // 1'700'000'000 s plus 1500 ms is 1'700'000'001'500 ms.
  EXPECT_EQ(clock.UnixNow(), UnixTime(1'700'000'001'500LL * kMillisecond));
  // Setting the wall clock back leaves monotonic time alone.
  clock.SetUnix(UnixTime(5 * kSecond));
  EXPECT_EQ(clock.UnixNow(), UnixTime(5 * kSecond));
  EXPECT_EQ(clock.Now() - t0, 1500 * kMillisecond);
  EXPECT_TRUE(clock.IsManual());
  EXPECT_FALSE(RealClock().IsManual());
}

}  // namespace
}  // namespace bt
