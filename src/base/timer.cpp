#include "base/timer.h"

#include <chrono>

namespace bt {

// Shared between a timer and the heap entries that name it, so an entry
// popped after its timer is gone finds a dead state instead of a dangling
// pointer. Stale entries (from earlier Resets or a Stop) are recognised by
// their generation and ignored, so re-arming never searches the heap.
struct TimerService::TimerState final : Executor::Task,
                                        std::enable_shared_from_this<TimerService::TimerState> {
  std::function<void()> handler;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
  bool pending = false;
  bool running = false;  // posted or executing
  bool rerun = false;    // fired again while running
  // The thread inside the handler, so that a handler which stops (or
  // destroys) its own timer does not wait for itself.
  std::thread::id runner;

  void Run() override {
    // Its timer may be destroyed by the handler; the state lives on until
    // this run is over.
    const auto self = shared_from_this();
    {
      std::lock_guard<std::mutex> g(mu);
      runner = std::this_thread::get_id();
    }
    for (;;) {
      handler();
      std::lock_guard<std::mutex> g(mu);
      if (rerun) {
        rerun = false;
        continue;
      }
      running = false;
      runner = std::thread::id();
      cv.notify_all();
      return;
    }
  }
};

namespace {
void FireState(TimerService::TimerState& s, uint64_t generation, bool inline_run, Executor& ex) {
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.pending || generation != s.generation) return;
    s.pending = false;
    if (s.running) {
      s.rerun = true;
      return;
    }
    s.running = true;
  }
  if (inline_run) s.Run();
  else ex.Post(&s);
}
}  // namespace

void TimerService::Fire(const Entry& e, bool inline_run) {
  FireState(*e.timer, e.generation, inline_run, *exec_);
}

TimerService::TimerService(Clock& clock, Executor* exec)
    : clock_(clock), exec_(exec ? exec : &Executor::Shared()) {
  if (clock_.IsManual()) {
    auto& mc = static_cast<ManualClock&>(clock_);
    observer_id_ = mc.AddObserver([this] { RunDue(); });
  } else {
    thread_ = std::thread([this] { Loop(); });
  }
}

TimerService::~TimerService() {
  if (clock_.IsManual()) {
    static_cast<ManualClock&>(clock_).RemoveObserver(observer_id_);
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService& TimerService::Shared() {
  static TimerService* svc = new TimerService(RealClock());
  return *svc;
}

void TimerService::Arm(std::shared_ptr<TimerState> t, int64_t deadline, uint64_t generation) {
  bool earliest;
  {
    std::lock_guard<std::mutex> g(mu_);
    earliest = heap_.empty() || deadline < heap_.top().deadline;
    heap_.push(Entry{deadline, seq_++, std::move(t), generation});
  }
  // The loop sleeps until the earliest deadline; a later one needs no
  // wake-up. The packet paths re-arm timers per packet, and waking this
  // thread for each costs a context switch.
  if (earliest) cv_.notify_one();
}

bool TimerService::PopDue(int64_t now, Entry& out) {
  std::lock_guard<std::mutex> g(mu_);
  if (heap_.empty() || heap_.top().deadline > now) return false;
  out = heap_.top();
  heap_.pop();
  return true;
}

void TimerService::RunDue() {
  Entry e;
  while (PopDue(clock_.Now(), e)) Fire(e, true);
}

void TimerService::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (heap_.empty()) {
      cv_.wait(l);
      continue;
    }
    int64_t now = clock_.Now();
    const Entry& top = heap_.top();
    if (top.deadline > now) {
      cv_.wait_for(l, std::chrono::nanoseconds(top.deadline - now));
      continue;
    }
    Entry e = top;
    heap_.pop();
    l.unlock();
    Fire(e, false);
    l.lock();
  }
}

OneShotTimer::OneShotTimer(TimerService& svc, std::function<void()> handler)
    : svc_(svc), state_(std::make_shared<TimerService::TimerState>()) {
  state_->handler = std::move(handler);
}

OneShotTimer::~OneShotTimer() { StopSync(); }

bool OneShotTimer::Reset(Duration after) {
  uint64_t gen;
  bool was;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    was = state_->pending;
    state_->pending = true;
    gen = ++state_->generation;
  }
  // Once armed, the handler may run (and destroy this timer) at any moment,
  // so nothing below touches members.
  TimerService& svc = svc_;
  const bool run_now = svc.clock().IsManual() && after <= 0;
  svc.Arm(state_, svc.clock().Now() + (after < 0 ? 0 : after), gen);
  if (run_now) svc.RunDue();
  return was;
}

bool OneShotTimer::Stop() {
  std::lock_guard<std::mutex> g(state_->mu);
  bool was = state_->pending;
  state_->pending = false;
  ++state_->generation;
  return was;
}

bool OneShotTimer::StopSync() {
  std::unique_lock<std::mutex> l(state_->mu);
  bool was = state_->pending;
  state_->pending = false;
  state_->rerun = false;
  ++state_->generation;
  if (state_->runner != std::this_thread::get_id()) {
    state_->cv.wait(l, [&] { return !state_->running; });
  }
  return was;
}

bool OneShotTimer::Pending() {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->pending;
}

Ticker::Ticker(TimerService& svc, Duration period, std::function<void()> fn)
    : period_(period), fn_(std::move(fn)), timer_(svc, [this] {
        if (!running_.load()) return;
        fn_();
        if (running_.load()) timer_.Reset(period_);
      }) {}

Ticker::~Ticker() {
  running_.store(false);
  timer_.StopSync();
}

void Ticker::Start() {
  if (running_.exchange(true)) return;
  timer_.Reset(period_);
}

void Ticker::Stop() {
  running_.store(false);
  timer_.Stop();
}

bool Ticker::Running() { return running_.load(); }

}  // namespace bt
