#include "base/timer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/sync.h"

namespace bt {

// Shared between a timer and the heap entries that name it, so an entry
// popped after its timer is gone finds a dead state instead of a dangling
// pointer. Stale entries (superseded by an earlier deadline) are recognised
// by their generation and ignored, so re-arming never searches the heap.
//
// Re-arming is lazy: the packet paths push timers further out on every
// packet, and a heap entry per Reset would grow the heap with packet rate
// times timeout. A Reset to a deadline no earlier than the one already
// queued only records the new deadline; when the queued entry comes due it
// is queued again for the recorded deadline instead of firing. Stop only
// clears `pending`; the queued entry then fires into nothing.
struct TimerService::TimerState final : Executor::Task, std::enable_shared_from_this<TimerService::TimerState> {
  std::function<void()> handler;
  Mutex mu;
  CondVar cv;
  uint64_t generation GUARDED_BY(mu) = 0;  // of the one live heap entry
  bool pending GUARDED_BY(mu) = false;
  MonoTime deadline GUARDED_BY(mu){};  // when the handler is due, if pending
  bool queued GUARDED_BY(mu) = false;  // a live heap entry exists
  MonoTime queuedDeadline GUARDED_BY(mu){};
  bool running GUARDED_BY(mu) = false;  // posted or executing
  bool rerun GUARDED_BY(mu) = false;    // fired again while running
  // The thread inside the handler, so that a handler which stops (or
  // destroys) its own timer does not wait for itself.
  std::thread::id runner GUARDED_BY(mu);

  void Run() override {
    // Its timer may be destroyed by the handler; the state lives on until
    // this run is over.
    const auto self = shared_from_this();
    {
      MutexLock g(mu);
      runner = std::this_thread::get_id();
    }
    for (;;) {
      handler();
      MutexLock g(mu);
      if (rerun) {
        rerun = false;
        continue;
      }
      running = false;
      runner = std::thread::id();
      cv.NotifyAll();
      return;
    }
  }
};

void TimerService::Fire(const Entry& e, bool inline_run) {
  TimerState& s = *e.timer;
  uint64_t requeue_gen = 0;
  MonoTime requeue_at{};
  {
    MutexLock g(s.mu);
    if (e.generation != s.generation) return;
    s.queued = false;
    if (!s.pending) return;
    if (s.deadline > e.deadline && s.deadline > clock_.Now()) {
      // Pushed further out since this entry was queued.
      s.queued = true;
      s.queuedDeadline = s.deadline;
      requeue_gen = ++s.generation;
      requeue_at = s.deadline;
    } else {
      s.pending = false;
      if (s.running) {
        s.rerun = true;
        return;
      }
      s.running = true;
    }
  }
  if (requeue_gen != 0) {
    Arm(e.timer, requeue_at, requeue_gen);
    return;
  }
  if (inline_run) s.Run();
  else exec_->Post(&s);
}

TimerService::TimerService(Clock& clock, Executor* exec) : clock_(clock), exec_(exec ? exec : &Executor::Shared()) {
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
    MutexLock g(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void TimerService::Sleep(Duration d) {
  if (!clock_.IsManual()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d));
    return;
  }
  // The handler runs inline in ManualClock::Advance.
  auto woke = std::make_shared<Event>();
  OneShotTimer t(*this, [woke] { woke->Fire(); });
  t.Reset(d);
  woke->Wait();
}

TimerService& TimerService::Shared() {
  static TimerService* svc = new TimerService(RealClock());
  return *svc;
}

void TimerService::Arm(std::shared_ptr<TimerState> t, MonoTime deadline, uint64_t generation) {
  bool earliest;
  {
    MutexLock g(mu_);
    earliest = heap_.empty() || deadline < heap_.top().deadline;
    heap_.push(Entry{deadline, seq_++, std::move(t), generation});
  }
  // The loop sleeps until the earliest deadline; a later one needs no
  // wake-up. The packet paths re-arm timers per packet, and waking this
  // thread for each costs a context switch.
  if (earliest) cv_.NotifyOne();
}

size_t TimerService::QueuedEntries() {
  MutexLock g(mu_);
  return heap_.size();
}

bool TimerService::PopDue(MonoTime now, Entry& out) {
  MutexLock g(mu_);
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
  MutexLock l(mu_);
  while (!stop_) {
    if (heap_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    const MonoTime now = clock_.Now();
    const Entry& top = heap_.top();
    if (top.deadline > now) {
      cv_.WaitFor(mu_, top.deadline - now);
      continue;
    }
    Entry e = top;
    heap_.pop();
    l.Unlock();
    Fire(e, false);
    l.Lock();
  }
}

OneShotTimer::OneShotTimer(TimerService& svc, std::function<void()> handler)
    : svc_(svc), state_(std::make_shared<TimerService::TimerState>()) {
  state_->handler = std::move(handler);
}

OneShotTimer::~OneShotTimer() { StopSync(); }

bool OneShotTimer::Reset(Duration after) {
  // Once armed, the handler may run (and destroy this timer) at any moment,
  // so nothing after the arming touches members.
  TimerService& svc = svc_;
  std::shared_ptr<TimerService::TimerState> state = state_;
  const MonoTime deadline = svc.clock().Now() + std::max(after, Duration::zero());
  const bool run_now = svc.clock().IsManual() && after <= Duration::zero();
  uint64_t gen = 0;
  bool was;
  {
    MutexLock g(state->mu);
    was = state->pending;
    state->pending = true;
    state->deadline = deadline;
    if (!state->queued || state->queuedDeadline > deadline) {
      gen = ++state->generation;
      state->queued = true;
      state->queuedDeadline = deadline;
    }
  }
  if (gen != 0) svc.Arm(std::move(state), deadline, gen);
  if (run_now) svc.RunDue();
  return was;
}

bool OneShotTimer::Stop() {
  MutexLock g(state_->mu);
  bool was = state_->pending;
  state_->pending = false;
  return was;
}

bool OneShotTimer::StopSync() {
  MutexLock l(state_->mu);
  bool was = state_->pending;
  state_->pending = false;
  state_->rerun = false;
  if (state_->runner != std::this_thread::get_id()) {
    while (state_->running) state_->cv.Wait(state_->mu);
  }
  return was;
}

bool OneShotTimer::Pending() {
  MutexLock g(state_->mu);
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
