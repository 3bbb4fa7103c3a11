#include "base/clock.h"

#include <chrono>

namespace bt {

namespace {
class SystemClock final : public Clock {
 public:
  int64_t Now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t UnixNow() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};
}  // namespace

Clock& RealClock() {
  // Never destroyed: the shared timer service's thread, which is never
  // joined, may still read it while static objects are torn down at exit.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

int64_t ManualClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

int64_t ManualClock::UnixNow() const {
  std::lock_guard<std::mutex> g(mu_);
  return unix_origin_ + unix_offset_;
}

void ManualClock::Advance(Duration d) {
  std::vector<Observer> obs;
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
    unix_offset_ += d;
    for (auto& [id, fn] : observers_) obs.push_back(fn);
  }
  for (auto& fn : obs) fn();
}

void ManualClock::SetUnix(int64_t unix_nanos) {
  std::lock_guard<std::mutex> g(mu_);
  unix_origin_ = unix_nanos;
  unix_offset_ = 0;
}

int ManualClock::AddObserver(Observer fn) {
  std::lock_guard<std::mutex> g(mu_);
  int id = next_id_++;
  observers_.emplace_back(id, std::move(fn));
  return id;
}

void ManualClock::RemoveObserver(int id) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(observers_, [id](const auto& p) { return p.first == id; });
}

}  // namespace bt
