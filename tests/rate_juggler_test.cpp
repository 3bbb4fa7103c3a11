// The adapter's traffic-rate meter and the reader's spin rule, driven by
// explicit timestamps.
#include "tun/rate_juggler.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace bt::tun {
namespace {

// The first test shows a first Update at kT0 dividing its bytes by these 1000 s.
constexpr MonoTime kT0 = MonoTime(1'000 * kSecond);  // an arbitrary monotonic start
// The window length: a window closes on the first Update at least this long after it opened.
constexpr Duration kHalf = 500 * kMillisecond;

// A meter whose first window closed at kT0.
void Start(rateJuggler& r) { r.Update(0, kT0); }

TEST(RateJugglerTest, TheFirstUpdateClosesTheEmptyFirstWindow) {
  rateJuggler r;
  r.Update(1999, kT0);
  EXPECT_EQ(r.nextStartTime.load(), kT0);
  EXPECT_EQ(r.nextByteCount.load(), 0u);
  EXPECT_EQ(r.current.load(), 1u);  // 1999 bytes over 1000 s, rounded down
  EXPECT_FALSE(r.changing.load());
}

TEST(RateJugglerTest, WindowsCloseAfterHalfASecondWithTheirRate) {
  struct Case {
    const char* name;
    uint64_t bytes;
    Duration age;
    bool closes;
    uint64_t rate;  // bytes per second when it closes
  };
  // Worked rates: 1,000,000 bytes over 0.5 s gives 2,000,000 B/s, and 1 byte over 1.5 s rounds to
  // 0. 3,000,000 bytes over 3 s gives 1,000,000 B/s, and 2^40 bytes over 0.5 s gives 2^41. In that
  // last case, 2^40 times 10^9 nanoseconds would not fit in 64 bits.
  const Case cases[] = {
      {"younger than half a second", 1'000'000, kHalf - kNanosecond, false, 0},
      {"exactly half a second", 1'000'000, kHalf, true, 2'000'000},
      {"rounds down", 1, 3 * kHalf, true, 0},
      {"three seconds idle", 3'000'000, 6 * kHalf, true, 1'000'000},
      {"no overflow with a huge count", uint64_t{1} << 40, kHalf, true, uint64_t{1} << 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rateJuggler r;
    Start(r);
    // A sentinel rate: it must survive an Update that leaves the window open.
    r.current = 77;
    r.Update(c.bytes, kT0 + c.age);
    if (c.closes) {
      EXPECT_EQ(r.current.load(), c.rate);
      EXPECT_EQ(r.nextStartTime.load(), kT0 + c.age);
      EXPECT_EQ(r.nextByteCount.load(), 0u);
    } else {
      EXPECT_EQ(r.current.load(), 77u);
      EXPECT_EQ(r.nextStartTime.load(), kT0);
      EXPECT_EQ(r.nextByteCount.load(), c.bytes);
    }
    EXPECT_FALSE(r.changing.load());
  }
}

TEST(RateJugglerTest, BytesOfAWindowAddUp) {
  rateJuggler r;
  Start(r);
  // Ten updates within 9 ms stay in the open window, summing to 50,000,000 bytes. Closing it at
  // half a second doubles that to 100,000,000 B/s.
  for (int i = 0; i < 10; i++) r.Update(5'000'000, kT0 + i * kMillisecond);
  EXPECT_EQ(r.nextByteCount.load(), 50'000'000u);
  r.Update(0, kT0 + kHalf);
  EXPECT_EQ(r.current.load(), 100'000'000u);
}

// Only one caller closes a window; another that finds it held just counts.
TEST(RateJugglerTest, AHeldWindowIsNotClosedTwice) {
  rateJuggler r;
  Start(r);
  // This plays another caller that holds the window: the Update only adds its bytes and leaves the
  // rate and start alone.
  r.changing = true;
  r.Update(100, kT0 + kHalf);
  EXPECT_EQ(r.nextStartTime.load(), kT0);
  EXPECT_EQ(r.nextByteCount.load(), 100u);
  EXPECT_EQ(r.current.load(), 0u);
}

TEST(RateJugglerTest, TheReaderSpinsOnlyOnAFreshHighRate) {
  struct Case {
    const char* name;
    uint64_t bytesInHalfSecond;
    Duration readAfterClose;
    bool spins;
  };
  // The threshold is 50,000,000 bytes per half second, that is 100,000,000 B/s or 800 Mbit/s.
  // 62,500,000 gives 1 Gbit/s. A rate measured more than one second before the read no longer
  // allows spinning.
  const Case cases[] = {
      {"800 Mbit/s just measured", 50'000'000, Duration{}, true},
      {"1 Gbit/s a second ago", 62'500'000, kSecond, true},
      {"1 Gbit/s just over a second ago", 62'500'000, kSecond + kNanosecond, false},
      {"just under 800 Mbit/s", 49'999'999, Duration{}, false},
      {"idle", 0, Duration{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rateJuggler r;
    Start(r);
    r.Update(c.bytesInHalfSecond, kT0 + kHalf);
    EXPECT_EQ(r.MaySpin(kT0 + kHalf + c.readAfterClose), c.spins);
  }
  // A meter that was never updated has no rate, so it never spins.
  rateJuggler fresh;
  EXPECT_FALSE(fresh.MaySpin(kT0)) << "a meter that never measured";
}

}  // namespace
}  // namespace bt::tun
