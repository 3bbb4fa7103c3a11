// TAI64N handshake timestamps: the 12-byte clock value an initiator seals
// into each initiation; the responder accepts only increasing ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"

namespace bt::tai64n {

constexpr size_t TimestampSize = 12;
constexpr uint64_t base = (uint64_t{1} << 62) + 10;  // 0x400000000000000a
// Nanoseconds are sent in steps of 2^24 ns (about 16.8 ms) so the value does
// not reveal the sender's clock more finely.
constexpr uint32_t whitenerMask = (uint32_t{1} << 24) - 1;

struct Timestamp {
  // Bytes 0-7: base + Unix seconds; bytes 8-11: nanoseconds; big-endian.
  std::array<uint8_t, TimestampSize> bytes{};

  static Timestamp FromBytes(std::span<const uint8_t, TimestampSize> b);
  // Strictly later than `other` (byte-wise comparison, which is the
  // chronological order since both fields are big-endian).
  bool After(const Timestamp& other) const;
  // The time in the local zone, e.g. "2024-03-01 12:30:05.016777216 +0100 CET".
  std::string String() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The stamp of a given Unix time, nanoseconds whitened.
Timestamp Stamp(int64_t unixSeconds, uint32_t nanos);
// The current time of `clock`'s wall clock.
Timestamp Now(const Clock& clock = RealClock());

// Formats a time given as Unix seconds and nanoseconds at a zone offset:
// "YYYY-MM-DD hh:mm:ss[.fraction without trailing zeros] +hhmm ABBR".
std::string FormatTime(int64_t unixSeconds, uint32_t nanos, int offsetSeconds, const std::string& zone);

}  // namespace bt::tai64n
