/*
 * Provides the real clock over the standard steady and system clocks, and a manual clock whose
 * monotonic and wall times move together on Advance, while SetUnix moves wall time alone.
 */
#include "base/clock.h"

#include <chrono>

namespace bt {

namespace {
class SystemClock final : public Clock {
 public:
  MonoTime Now() const override {
    // The steady clock's own epoch becomes the MonoTime origin, counted in nanoseconds.
    return MonoTime(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  UnixTime UnixNow() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
};
}  // namespace

Clock& RealClock() {
  // Never destroyed: the shared timer service's thread, which is never
  // joined, may still read it while static objects are torn down at exit.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

MonoTime ManualClock::Now() const {
  MutexLock g(mu_);
  return now_;
}

UnixTime ManualClock::UnixNow() const {
  MutexLock g(mu_);
  // Wall time is the last SetUnix value plus everything advanced since then.
  return unix_origin_ + unix_offset_;
}

void ManualClock::Advance(Duration d) {
  // Observers are copied under the lock and called after it is released, so they may call Now or
  // add and remove observers without deadlocking.
  std::vector<Observer> obs;
  {
    MutexLock g(mu_);
    now_ += d;
    unix_offset_ += d;
    for (auto& [id, fn] : observers_) obs.push_back(fn);
  }
  for (auto& fn : obs) fn();
}

void ManualClock::SetUnix(UnixTime unix) {
  MutexLock g(mu_);
  unix_origin_ = unix;
  unix_offset_ = Duration::zero();
}

int ManualClock::AddObserver(Observer fn) {
  MutexLock g(mu_);
  int id = next_id_++;
  observers_.emplace_back(id, std::move(fn));
  return id;
}

void ManualClock::RemoveObserver(int id) {
  MutexLock g(mu_);
  std::erase_if(observers_, [id](const auto& p) { return p.first == id; });
}

}  // namespace bt
