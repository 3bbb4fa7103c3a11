#include "base/executor.h"

namespace bt {

namespace {
class FnTask final : public Executor::Task {
 public:
  explicit FnTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override {
    auto fn = std::move(fn_);
    delete this;
    fn();
  }

 private:
  std::function<void()> fn_;
};
}  // namespace

Executor::Executor(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this] { Loop(); });
}

Executor::~Executor() {
  {
    MutexLock g(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  for (auto& t : threads_) t.join();
}

Executor& Executor::Shared() {
  // Twice the processors: sequential tasks may briefly wait on a worker's
  // ready lock, and the spare threads keep timers and other peers moving.
  static Executor* shared = new Executor(2 * std::max(1u, std::thread::hardware_concurrency()));
  return *shared;
}

void Executor::Post(Task* t) {
  t->next_ = nullptr;
  {
    MutexLock g(mu_);
    if (tail_) tail_->next_ = t;
    else head_ = t;
    tail_ = t;
  }
  cv_.NotifyOne();
}

void Executor::Post(std::function<void()> fn) { Post(new FnTask(std::move(fn))); }

namespace {
thread_local const Executor* tCurrentExecutor = nullptr;
}  // namespace

bool Executor::OnThisExecutor() const { return tCurrentExecutor == this; }

void Executor::Loop() {
  tCurrentExecutor = this;
  for (;;) {
    Task* t;
    {
      MutexLock l(mu_);
      while (!stop_ && head_ == nullptr) cv_.Wait(mu_);
      if (head_ == nullptr) return;  // stopping and drained
      t = head_;
      head_ = t->next_;
      if (!head_) tail_ = nullptr;
    }
    t->Run();
  }
}

void SerialTask::Schedule() {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kIdle) {
      if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
        ex_.Post(this);
        return;
      }
    } else if (s == kScheduled) {
      if (state_.compare_exchange_weak(s, kRerun, std::memory_order_acq_rel)) return;
    } else {
      return;
    }
  }
}

// Ends one body run: back to idle, or, when a Schedule() came in meanwhile,
// stays scheduled and returns false so the caller runs the body again. The
// transition to idle happens under mu_ so that WaitIdle (and with it the
// destructor) cannot return while the caller's frame still uses the object.
bool SerialTask::FinishRun() {
  MutexLock g(mu_);
  int s = kScheduled;
  if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) {
    idle_cv_.NotifyAll();
    return true;
  }
  state_.store(kScheduled, std::memory_order_release);
  return false;
}

void SerialTask::Run() {
  do {
    body_();
  } while (!FinishRun());
}

bool SerialTask::RunInlineOrSchedule() {
  int s = kIdle;
  if (!state_.compare_exchange_strong(s, kScheduled, std::memory_order_acq_rel)) {
    Schedule();
    return false;
  }
  body_();
  if (FinishRun()) return true;
  // Still marked scheduled, so WaitIdle cannot return before the executor's
  // run ends.
  ex_.Post(this);
  return true;
}

void SerialTask::WaitIdle() {
  MutexLock l(mu_);
  while (state_.load(std::memory_order_acquire) != kIdle) idle_cv_.Wait(mu_);
}

}  // namespace bt
