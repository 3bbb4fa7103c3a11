// One-shot timers on a TimerService driven by a Clock. With the real clock a
// service thread waits for the earliest deadline and posts due handlers to an
// executor; with a ManualClock, due handlers run inside ManualClock::Advance
// on the caller's thread, which makes timer sequences deterministic in tests.
// Timers are cheap objects: any number of them share one service thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/sync.h"

namespace bt {

class OneShotTimer;

class TimerService {
 public:
  struct TimerState;
  // `exec` runs handlers when the clock is real; null means Executor::Shared().
  explicit TimerService(Clock& clock, Executor* exec = nullptr);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  Clock& clock() { return clock_; }
  // Blocks the calling thread for `d` on the service's clock: until that
  // much real time has passed, or until a manual clock has been advanced
  // that far. Needs neither the service thread nor the executor, so a
  // thread that a close path waits for may pause here.
  void Sleep(Duration d);
  // Entries waiting in the heap, live or stale (for tests and diagnostics).
  size_t QueuedEntries();

  // A service on the real clock shared by the process.
  static TimerService& Shared();

 private:
  friend class OneShotTimer;
  struct Entry {
    MonoTime deadline;
    uint64_t seq;
    std::shared_ptr<TimerState> timer;
    uint64_t generation;
    bool operator>(const Entry& o) const { return deadline != o.deadline ? deadline > o.deadline : seq > o.seq; }
  };
  void Arm(std::shared_ptr<TimerState> t, MonoTime deadline, uint64_t generation);
  void Loop();
  void RunDue();  // manual clock: run due handlers inline
  void Fire(const Entry& e, bool inline_run);
  bool PopDue(MonoTime now, Entry& out);

  Clock& clock_;
  Executor* exec_;
  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  int observer_id_ = 0;
  std::thread thread_;
};

// A one-shot timer. Reset arms (or re-arms) it; Stop disarms it. Both return
// whether the timer was pending. The handler runs as a task of its own; a
// handler that is already running when Stop is called still finishes, and
// StopSync waits for it. The destructor calls StopSync.
class OneShotTimer {
 public:
  OneShotTimer(TimerService& svc, std::function<void()> handler);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  bool Reset(Duration after);
  bool Stop();
  bool StopSync();
  bool Pending();

 private:
  TimerService& svc_;
  std::shared_ptr<TimerService::TimerState> state_;
};

// A periodic ticker built on OneShotTimer: calls fn every `period` until
// Stop. Used by caches that clean themselves once a second while non-empty.
class Ticker {
 public:
  Ticker(TimerService& svc, Duration period, std::function<void()> fn);
  ~Ticker();
  void Start();
  void Stop();
  bool Running();

 private:
  Duration period_;
  std::function<void()> fn_;
  std::atomic<bool> running_{false};
  OneShotTimer timer_;
};

}  // namespace bt
