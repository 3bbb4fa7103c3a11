/*
 * Builds, compares and prints timestamp labels: eight big-endian bytes of seconds offset by base,
 * then four big-endian bytes of nanoseconds with the whitenerMask bits cleared. Now reads the
 * clock's wall time and hands it to Stamp. After compares the raw bytes, which orders labels by
 * time because both fields are big-endian. String unpacks the fields, asks the C library for the
 * local zone at that instant, and formats the civil date with day-count arithmetic that does not
 * depend on time_t's range.
 */
#include "tai64n/tai64n.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/format.h"

namespace bt::tai64n {

namespace {

// Most significant byte first; e.g. 0x0102 is written as 00 00 00 00 00 00 01 02.
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where -1 / 86400 is 0, so one second
// before the epoch falls on day -1 at second 86399.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Proleptic Gregorian date of a day count since 1970-01-01.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 so that years begin in March and the leap day ends the year; an era is
  // 400 years of 146097 days. For z = 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d
  // 1, m 1, and y becomes 1970.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count in the previous year, matching the March-based years of
  // civilFromDays.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The local zone's offset and abbreviation at a given instant. Instants the
// C library cannot convert are shown in UTC.
void localZone(int64_t unixSeconds, int& offset, std::string& zone) {
  offset = 0;
  zone = "UTC";
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  // An instant that does not fit in time_t keeps UTC.
  if (static_cast<int64_t>(t) != unixSeconds) return;
  std::tm lt{};
#ifdef _WIN32
  if (localtime_s(&lt, &t) != 0) return;
#else
  if (localtime_r(&t, &lt) == nullptr) return;
#endif
  // The offset is local wall time read as if it were UTC, minus the instant; e.g. 12:00 UTC shown
  // as 13:00 gives 3600.
  int64_t localSecs = daysFromCivil(int64_t{lt.tm_year} + 1900, unsigned(lt.tm_mon + 1), unsigned(lt.tm_mday)) * 86400 +
                      lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
  offset = static_cast<int>(localSecs - unixSeconds);
  char name[128] = {};
  // A zero return means no name was written, so the offset is shown as the name instead, e.g.
  // "+0100".
  if (std::strftime(name, sizeof name, "%Z", &lt) == 0) {
    zone = Sprintf("%s%02d%02d", offset < 0 ? "-" : "+", std::abs(offset) / 3600, std::abs(offset) / 60 % 60);
    return;
  }
  zone = name;
  // Some C libraries give the zone's long name ("W. Europe Standard Time");
  // its capitals make a readable abbreviation.
  if (zone.find(' ') != std::string::npos) {
    std::string caps;
    for (char c : zone)
      if (std::isupper(static_cast<unsigned char>(c))) caps += c;
    if (!caps.empty()) zone = caps;
  }
}

}  // namespace

Timestamp Timestamp::FromBytes(std::span<const uint8_t, TimestampSize> b) {
  Timestamp t;
  std::memcpy(t.bytes.data(), b.data(), TimestampSize);
  return t;
}

bool Timestamp::After(const Timestamp& other) const {
  return std::memcmp(bytes.data(), other.bytes.data(), TimestampSize) > 0;
}

Timestamp Stamp(int64_t unixSeconds, uint32_t nanos) {
  Timestamp t;
  put64(t.bytes.data(), base + static_cast<uint64_t>(unixSeconds));
  put32(t.bytes.data() + 8, nanos & ~whitenerMask);
  return t;
}

Timestamp Now(const Clock& clock) {
  const Duration sinceEpoch = clock.UnixNow().time_since_epoch();
  // Flooring keeps the nanoseconds non-negative: -0.25 s gives seconds -1 and nanoseconds
  // 750000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return Stamp(secs.count(), static_cast<uint32_t>((sinceEpoch - secs).count()));
}

std::string FormatTime(int64_t unixSeconds, uint32_t nanos, int offsetSeconds, const std::string& zone) {
  // Wrapping arithmetic: the seconds may come from any label a peer sealed.
  unixSeconds = static_cast<int64_t>(static_cast<uint64_t>(unixSeconds) + nanos / 1'000'000'000);
  nanos %= 1'000'000'000;
  int64_t local =
      static_cast<int64_t>(static_cast<uint64_t>(unixSeconds) + static_cast<uint64_t>(int64_t{offsetSeconds}));
  int64_t days = floorDiv(local, 86400);
  int64_t sod = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string s = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (nanos != 0) {
    // Trailing zeros are trimmed, so 500000000 prints as ".5".
    std::string frac = Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  s += Sprintf(" %s%02d%02d %s", offsetSeconds < 0 ? "-" : "+", off / 3600, off / 60 % 60, zone);
  return s;
}

std::string Timestamp::String() const {
  // A peer may seal any label; the arithmetic wraps rather than overflows.
  uint32_t nanos = get32(bytes.data() + 8);
  // Subtracting base wraps for labels sealed with seconds below base.
  int64_t secs = static_cast<int64_t>(get64(bytes.data()) - base + nanos / 1'000'000'000);
  nanos %= 1'000'000'000;
  int offset;
  std::string zone;
  localZone(secs, offset, zone);
  return FormatTime(secs, nanos, offset, zone);
}

}  // namespace bt::tai64n
