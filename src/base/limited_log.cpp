#include "base/limited_log.h"

#include <algorithm>

namespace bt {

MonoTime LimitedLog::now() const { return timers_ ? timers_->clock().Now() : RealClock().Now(); }

void LimitedLog::Start(TimerService& timers) {
  std::lock_guard<std::mutex> g(mu_);
  timers_ = &timers;
  timer_ = std::make_unique<OneShotTimer>(timers, [this] { onTimer(); });
  armed_ = false;
  // Windows opened on another clock mean nothing on this one.
  windows_ = {};
}

void LimitedLog::Stop() {
  std::unique_ptr<OneShotTimer> timer;
  {
    std::lock_guard<std::mutex> g(mu_);
    timer = std::move(timer_);
    armed_ = false;
  }
  // Outside mu_: a handler already running takes it, and this waits for it.
  timer.reset();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(mu_);
    collectDue(MonoTime{}, true, lines);
    timers_ = nullptr;
  }
  write(lines);
}

bool LimitedLog::Allow(size_t kind, std::string_view name) {
  std::vector<std::string> lines;
  bool ok;
  {
    std::lock_guard<std::mutex> g(mu_);
    const MonoTime t = now();
    collectDue(t, false, lines);
    Window& w = windows_[kind % kMaxKinds];
    if (!w.open) {
      w.open = true;
      w.start = t;
      w.name = name;
    }
    ok = w.written < kLinesPerWindow;
    if (ok) {
      w.written++;
    } else {
      w.suppressed++;
      armLocked(t);
    }
  }
  if (!lines.empty()) write(lines);
  return ok;
}

void LimitedLog::collectDue(MonoTime t, bool all, std::vector<std::string>& out) {
  for (Window& w : windows_) {
    if (!w.open || (!all && t - w.start < kWindow)) continue;
    if (w.suppressed > 0) out.push_back(Sprintf("Suppressed %d similar lines: %s", w.suppressed, w.name));
    w = Window{};
  }
}

void LimitedLog::armLocked(MonoTime t) {
  if (!timer_ || armed_) return;
  MonoTime due = MonoTime::max();
  for (const Window& w : windows_) {
    if (w.open && w.suppressed > 0) due = std::min(due, w.start + kWindow);
  }
  if (due == MonoTime::max()) return;
  armed_ = true;
  // Never 0: on a manual clock a timer due now runs inside Reset, which
  // would take mu_ again.
  timer_->Reset(std::max(due - t, kNanosecond));
}

void LimitedLog::onTimer() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = false;
    const MonoTime t = now();
    collectDue(t, false, lines);
    armLocked(t);
  }
  write(lines);
}

void LimitedLog::write(const std::vector<std::string>& lines) {
  if (!log_->verbose) return;
  for (const std::string& l : lines) log_->verbose(l);
}

}  // namespace bt
