/*
 * Tests TAI64N timestamps: the 12-byte layout Stamp builds, Now reading a clock, After ordering
 * stamps, and printing them in a time zone.
 */
#include "tai64n/tai64n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace bt::tai64n {
namespace {

// Copies the listed bytes to the front of a 12-byte array and leaves the rest zero.
std::array<uint8_t, 12> Bytes(std::initializer_list<uint8_t> b) {
  std::array<uint8_t, 12> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

TEST(Tai64nTest, StampLayout) {
  // The first eight bytes hold the seconds plus 0x4000000000000000 plus 10, big-endian: 0x01020304
  // ends in 0x0e and -1 ends in 0x09. The last four hold nanoseconds big-endian with the low 24
  // bits cleared, so 999999999, 0x3b9ac9ff, becomes 0x3b000000.
  EXPECT_EQ(Stamp(0, 0).bytes, Bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0}));
  // Nanoseconds lose their low 24 bits.
  EXPECT_EQ(Stamp(1, 0x12ffffff).bytes, Bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0x12, 0, 0, 0}));
  EXPECT_EQ(Stamp(0x01020304, 999999999).bytes, Bytes({0x40, 0, 0, 0, 0x01, 0x02, 0x03, 0x0e, 0x3b, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Stamp(-1, 0).bytes, Bytes({0x40, 0, 0, 0, 0, 0, 0, 0x09, 0, 0, 0, 0}));
}

TEST(Tai64nTest, NowReadsTheWallClock) {
  ManualClock clock;
  clock.SetUnix(UnixTime{});
  EXPECT_EQ(Now(clock), Stamp(0, 0));
  // 16777216 is 2^24, so the extra 5 ns fall in the cleared bits.
  clock.SetUnix(UnixTime(1'700'000'000 * kSecond + Duration(16'777'216 + 5)));
  EXPECT_EQ(Now(clock), Stamp(1'700'000'000, 16'777'216));
  // Before 1970 the seconds round down and the nanoseconds stay positive.
  clock.SetUnix(UnixTime(Duration(-1)));
  EXPECT_EQ(Now(clock), Stamp(-1, 999'999'999));
  EXPECT_TRUE(Stamp(0, 0).After(Now(clock)));
}

TEST(Tai64nTest, AfterIsChronological) {
  ManualClock clock;
  clock.SetUnix(UnixTime(5 * kSecond));  // at the start of a whitening step
  Timestamp first = Now(clock);
  // 16 ms is 16000000 ns, under 2^24 = 16777216, so the stamp does not change; one more
  // millisecond crosses it.
  clock.Advance(16 * kMillisecond);
  Timestamp second = Now(clock);
  // Within one 16.8 ms step the stamps are equal: the second is no later.
  EXPECT_EQ(first, second);
  EXPECT_FALSE(second.After(first));
  clock.Advance(1 * kMillisecond);
  Timestamp third = Now(clock);
  EXPECT_TRUE(third.After(first));
  EXPECT_FALSE(first.After(third));
  // Seconds outweigh nanoseconds.
  EXPECT_TRUE(Stamp(2, 0).After(Stamp(1, 999'999'999)));
  EXPECT_FALSE(Stamp(1, 999'999'999).After(Stamp(2, 0)));
}

// Offsets print as a sign and HHMM, fractions lose trailing zeros (.5) or vanish when zero, and
// 1500000000 ns carries a whole second over.
TEST(Tai64nTest, FormatTime) {
  struct Case {
    int64_t secs;
    uint32_t nanos;
    int offset;
    const char* zone;
    const char* want;
  } cases[] = {
      {0, 0, 0, "UTC", "1970-01-01 00:00:00 +0000 UTC"},
      {1'700'000'000, 16'777'216, 3600, "CET", "2023-11-14 23:13:20.016777216 +0100 CET"},
      {-1, 500'000'000, -5 * 3600, "EST", "1969-12-31 18:59:59.5 -0500 EST"},
      {0, 1'500'000'000, 0, "UTC", "1970-01-01 00:00:01.5 +0000 UTC"},
      {951'782'400, 0, 5 * 3600 + 1800, "IST", "2000-02-29 05:30:00 +0530 IST"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatTime(c.secs, c.nanos, c.offset, c.zone), c.want);
}

TEST(Tai64nTest, StringUsesTheLocalZone) {
  // 2^29 keeps its low 24 bits zero, so all nine digits survive into the text.
  Timestamp t = Stamp(1'700'000'000, 1u << 29);
  EXPECT_TRUE(std::regex_match(t.String(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.536870912 [+-]\d{4} \S+)")))
      << t.String();
#ifndef _WIN32
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // With TZ set to UTC the output is fixed; the old TZ is put back, or removed if there was none.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Stamp(0, 0).String(), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(t.String(), "2023-11-14 22:13:20.536870912 +0000 UTC");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
#endif
  // Labels a peer could seal that no calendar can show still print.
  Timestamp odd;
  odd.bytes.fill(0xff);
  EXPECT_FALSE(odd.String().empty());
}

}  // namespace
}  // namespace bt::tai64n
