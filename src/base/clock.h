// Time as an injectable dependency. Durations and monotonic instants are
// int64 nanoseconds. Protocol code asks a Clock for the time and arms timers
// on a TimerService driven by that clock, so tests can use a ManualClock and
// advance minutes of protocol time in microseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace bt {

using Duration = int64_t;  // nanoseconds
constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time in nanoseconds from an arbitrary origin.
  virtual int64_t Now() const = 0;
  // Wall-clock time in nanoseconds since the Unix epoch.
  virtual int64_t UnixNow() const = 0;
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
  explicit ManualClock(int64_t start_unix_nanos = 1'700'000'000LL * kSecond)
      : unix_origin_(start_unix_nanos) {}
  int64_t Now() const override;
  int64_t UnixNow() const override;
  bool IsManual() const override { return true; }

  void Advance(Duration d);
  // Set the wall clock alone (e.g. to test timestamps going backwards).
  void SetUnix(int64_t unix_nanos);

  using Observer = std::function<void()>;
  // Returns an id for RemoveObserver.
  int AddObserver(Observer fn);
  void RemoveObserver(int id);

 private:
  mutable std::mutex mu_;
  int64_t now_ = 1'000 * kSecond;  // non-zero so "zero time" stays distinguishable
  int64_t unix_origin_;
  int64_t unix_offset_ = 0;
  int next_id_ = 1;
  std::vector<std::pair<int, Observer>> observers_;
};

}  // namespace bt
