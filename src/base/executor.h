// Shared executors. Per-peer sequential work and timer handlers run as tasks
// on a small pool of threads instead of an OS thread each, so a device with
// tens of thousands of peers keeps a thread count bounded by the processor
// count.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace bt {

class Executor {
 public:
  // An intrusive unit of work: posting it allocates nothing. The task must
  // stay alive until it has run.
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;

   private:
    friend class Executor;
    Task* next_ = nullptr;
  };

  // threads == 0 means one per logical processor.
  explicit Executor(unsigned threads = 0);
  ~Executor();  // runs what is queued, then joins
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Post(Task* t);
  // Convenience for rare work; allocates.
  void Post(std::function<void()> fn);

  unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

  // Whether the caller runs on one of this executor's threads. Work there
  // must not wait for another task of the same executor to make progress:
  // with every thread waiting so, that task never runs.
  bool OnThisExecutor() const;

  // The process-wide executor shared by all devices.
  static Executor& Shared();

 private:
  void Loop();
  Mutex mu_;
  CondVar cv_;
  Task* head_ GUARDED_BY(mu_) = nullptr;
  Task* tail_ GUARDED_BY(mu_) = nullptr;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// A coalescing serial task: Schedule() from any thread makes the body run on
// the executor soon; the body never runs concurrently with itself, and a
// Schedule() that arrives while it runs causes exactly one more run. This is
// the shape of a peer's sequential sender and receiver: producers signal,
// the body drains whatever is ready.
class SerialTask final : public Executor::Task {
 public:
  SerialTask(Executor& ex, std::function<void()> body) : ex_(ex), body_(std::move(body)) {}
  ~SerialTask() override { WaitIdle(); }

  void Schedule();
  // Runs the body once on the calling thread when the task is idle, saving
  // the executor hand-off; otherwise (scheduled or running elsewhere) acts as
  // Schedule(). A Schedule() that arrives during the inline run is passed to
  // the executor rather than run here, so the caller does at most one body
  // run. Returns whether the body ran inline. The caller must hold no lock
  // the body takes.
  bool RunInlineOrSchedule();
  // Blocks until the body is neither scheduled nor running.
  void WaitIdle();

  void Run() override;

 private:
  enum : int { kIdle = 0, kScheduled = 1, kRerun = 2 };
  bool FinishRun();
  Executor& ex_;
  std::function<void()> body_;
  std::atomic<int> state_{kIdle};
  // Guards no field (state_ is atomic): the move to idle happens under it so
  // that WaitIdle cannot miss it.
  Mutex mu_;
  CondVar idle_cv_;
};

}  // namespace bt
