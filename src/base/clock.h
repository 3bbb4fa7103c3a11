// Time as an injectable dependency. Protocol code asks a Clock for the time
// and arms timers on a TimerService driven by that clock, so tests can use a
// ManualClock and advance minutes of protocol time in microseconds.
//
// Three types keep apart what bare nanosecond counts would mix up: Duration
// (a span of time), MonoTime (an instant of the monotonic clock) and UnixTime
// (a wall-clock instant). Instants subtract to a Duration and move by one; a
// MonoTime of zero (MonoTime{}) reads as "never" where a field needs that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ratio>
#include <vector>

#include "base/sync.h"

namespace bt {

using Duration = std::chrono::nanoseconds;
inline constexpr Duration kNanosecond = std::chrono::nanoseconds(1);
inline constexpr Duration kMicrosecond = std::chrono::microseconds(1);
inline constexpr Duration kMillisecond = std::chrono::milliseconds(1);
inline constexpr Duration kSecond = std::chrono::seconds(1);
inline constexpr Duration kMinute = std::chrono::minutes(1);

// The epoch of MonoTime: whatever origin the Clock in use counts from. Only
// a name for std::chrono::time_point; no code reads the time through it.
struct MonoEpoch {
  using rep = Duration::rep;
  using period = Duration::period;
  using duration = Duration;
  using time_point = std::chrono::time_point<MonoEpoch, Duration>;
  static constexpr bool is_steady = true;
};
using MonoTime = MonoEpoch::time_point;
using UnixTime = std::chrono::sys_time<Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time from an arbitrary origin.
  virtual MonoTime Now() const = 0;
  // Wall-clock time.
  virtual UnixTime UnixNow() const = 0;
  // True for clocks that only move when told to (tests).
  virtual bool IsManual() const { return false; }
};

// The process-wide real clock.
Clock& RealClock();

// A clock that moves only through Advance/Set. Observers (timer services)
// are told after every move and run what has become due before Advance
// returns, so a test sees the effects of expired timers right away.
class ManualClock : public Clock {
 public:
  explicit ManualClock(UnixTime start_unix = UnixTime(1'700'000'000LL * kSecond)) : unix_origin_(start_unix) {}
  MonoTime Now() const override;
  UnixTime UnixNow() const override;
  bool IsManual() const override { return true; }

  void Advance(Duration d);
  // Set the wall clock alone (e.g. to test timestamps going backwards).
  void SetUnix(UnixTime unix);

  using Observer = std::function<void()>;
  // Returns an id for RemoveObserver.
  int AddObserver(Observer fn);
  void RemoveObserver(int id);

 private:
  mutable Mutex mu_;
  MonoTime now_ GUARDED_BY(mu_) = MonoTime(1'000 * kSecond);  // non-zero so "zero time" stays distinguishable
  UnixTime unix_origin_ GUARDED_BY(mu_);
  Duration unix_offset_ GUARDED_BY(mu_){};
  int next_id_ GUARDED_BY(mu_) = 1;
  std::vector<std::pair<int, Observer>> observers_ GUARDED_BY(mu_);
};

}  // namespace bt
