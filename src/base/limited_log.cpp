/*
 * Rate-limits log lines per kind. Allow counts each line in its kind's window under mu_ and
 * collects the summaries that are due, which are written once the lock is released. After Start, a
 * one-shot timer writes summaries when windows end. Stop first destroys the timer outside the
 * lock, then flushes every window.
 */
#include "base/limited_log.h"

#include <algorithm>

namespace bt {

// After Start, windows and the timer share the service's clock.
MonoTime LimitedLog::NowLocked() const { return timers_ ? timers_->clock().Now() : RealClock().Now(); }

void LimitedLog::Start(TimerService& timers) {
  MutexLock g(mu_);
  timers_ = &timers;
  timer_ = std::make_unique<OneShotTimer>(timers, [this] { OnTimer(); });
  armed_ = false;
  // Windows opened on another clock mean nothing on this one.
  windows_ = {};
}

void LimitedLog::Stop() {
  std::unique_ptr<OneShotTimer> timer;
  {
    MutexLock g(mu_);
    timer = std::move(timer_);
    armed_ = false;
  }
  // Outside mu_: a handler already running takes it, and this waits for it.
  timer.reset();
  std::vector<std::string> lines;
  {
    MutexLock g(mu_);
    // With all set, every open window is summarised whatever the time.
    CollectDueLocked(MonoTime{}, true, lines);
    timers_ = nullptr;
  }
  Write(lines);
}

bool LimitedLog::Allow(size_t kind, std::string_view name) {
  std::vector<std::string> lines;
  bool ok;
  {
    MutexLock g(mu_);
    const MonoTime t = NowLocked();
    CollectDueLocked(t, false, lines);
    // Kinds share windows modulo 16: kinds 3 and 19 count together under whichever name came
    // first.
    Window& w = windows_[kind % kMaxKinds];
    if (!w.open) {
      w.open = true;
      w.start = t;
      w.name = name;
    }
    // The first five lines of a window pass; from the sixth on, each is counted as suppressed and
    // the timer is armed.
    ok = w.written < kLinesPerWindow;
    if (ok) {
      w.written++;
    } else {
      w.suppressed++;
      ArmLocked(t);
    }
  }
  if (!lines.empty()) Write(lines);
  return ok;
}

void LimitedLog::CollectDueLocked(MonoTime t, bool all, std::vector<std::string>& out) {
  for (Window& w : windows_) {
    // A window started at 0 is due at 1s.
    if (!w.open || (!all && t - w.start < kWindow)) continue;
    if (w.suppressed > 0) out.push_back(Sprintf("Suppressed %d similar lines: %s", w.suppressed, w.name));
    // Closes the window, so the next line opens a fresh one with its own name.
    w = Window{};
  }
}

void LimitedLog::ArmLocked(MonoTime t) {
  // Before Start timer_ is null, and armed_ keeps a single pending timer.
  if (!timer_ || armed_) return;
  MonoTime due = MonoTime::max();
  for (const Window& w : windows_) {
    // Only windows with suppressed lines need a timer; the rest are cleared on the next
    // collection.
    if (w.open && w.suppressed > 0) due = std::min(due, w.start + kWindow);
  }
  if (due == MonoTime::max()) return;
  armed_ = true;
  // Never 0: on a manual clock a timer due now runs inside Reset, which
  // would take mu_ again.
  timer_->Reset(std::max(due - t, kNanosecond));
}

void LimitedLog::OnTimer() {
  std::vector<std::string> lines;
  {
    MutexLock g(mu_);
    // Cleared first so that ArmLocked can arm again for windows still open.
    armed_ = false;
    const MonoTime t = NowLocked();
    CollectDueLocked(t, false, lines);
    ArmLocked(t);
  }
  Write(lines);
}

void LimitedLog::Write(const std::vector<std::string>& lines) {
  // Without a verbose callback, summaries are dropped even though their windows were reset.
  if (!log_->verbose) return;
  for (const std::string& l : lines) log_->verbose(l);
}

}  // namespace bt
