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
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;  // of the one live heap entry
  bool pending = false;
  MonoTime deadline{};  // when the handler is due, if pending
  bool queued = false;  // a live heap entry exists
  MonoTime queuedDeadline{};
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

void TimerService::Fire(const Entry& e, bool inline_run) {
  TimerState& s = *e.timer;
  uint64_t requeue_gen = 0;
  MonoTime requeue_at{};
  {
    std::lock_guard<std::mutex> g(s.mu);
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
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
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
    std::lock_guard<std::mutex> g(mu_);
    earliest = heap_.empty() || deadline < heap_.top().deadline;
    heap_.push(Entry{deadline, seq_++, std::move(t), generation});
  }
  // The loop sleeps until the earliest deadline; a later one needs no
  // wake-up. The packet paths re-arm timers per packet, and waking this
  // thread for each costs a context switch.
  if (earliest) cv_.notify_one();
}

size_t TimerService::QueuedEntries() {
  std::lock_guard<std::mutex> g(mu_);
  return heap_.size();
}

bool TimerService::PopDue(MonoTime now, Entry& out) {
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
    const MonoTime now = clock_.Now();
    const Entry& top = heap_.top();
    if (top.deadline > now) {
      cv_.wait_for(l, top.deadline - now);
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
  // Once armed, the handler may run (and destroy this timer) at any moment,
  // so nothing after the arming touches members.
  TimerService& svc = svc_;
  std::shared_ptr<TimerService::TimerState> state = state_;
  const MonoTime deadline = svc.clock().Now() + std::max(after, Duration::zero());
  const bool run_now = svc.clock().IsManual() && after <= Duration::zero();
  uint64_t gen = 0;
  bool was;
  {
    std::lock_guard<std::mutex> g(state->mu);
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
  std::lock_guard<std::mutex> g(state_->mu);
  bool was = state_->pending;
  state_->pending = false;
  return was;
}

bool OneShotTimer::StopSync() {
  std::unique_lock<std::mutex> l(state_->mu);
  bool was = state_->pending;
  state_->pending = false;
  state_->rerun = false;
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
