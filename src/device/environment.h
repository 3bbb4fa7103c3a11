// What a device takes from the world around it rather than deciding itself:
// time, the non-secret random source, the timer service and executor its
// tasks run on, how many workers of each kind it starts, and where its log
// lines go. Fixed when the device is made and never changed after, so every
// part reads it without a lock; tests swap in a clock they advance and a
// random source they seed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/executor.h"
#include "base/limited_log.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/timer.h"

namespace bt::device {

// Injection points for tests and embedders; the defaults are what the
// service uses.
struct DeviceOptions {
  Clock* clock = nullptr;  // null: RealClock()
  // What goes on the wire random but not secret (header values, padding,
  // junk, decoy fill, session indices, timer jitter); null:
  // crypto::SecureRandom(). Keys, cookie secrets and nonces always come
  // from the secure source.
  Random* random = nullptr;
  TimerService* timers = nullptr;  // null: a service of the device's own on `clock`
  Executor* executor = nullptr;    // null: Executor::Shared()
  int workers = 0;                 // 0: one per logical processor
  // Tests that drive the work queues themselves turn the numbered workers
  // off; the adapter tasks and receive tasks run regardless.
  bool startWorkers = true;
};

// Kinds of the lines that unauthenticated datagrams cause, each limited on
// its own by the environment's limited log.
enum UnauthLine : size_t {
  kUnauthUnknownType,
  kUnauthInvalidMAC1,
  kUnauthInvalidInitiation,
  kUnauthInvalidResponse,
  kUnauthCookieReply,
  kUnauthInvalidCookieReply,
  kUnauthUndecodableCookieReply,
  kUnauthHandshakeReplay,
  kUnauthHandshakeFlood,
  kUnauthOversizedCookieReply,
};

// Kinds of the lines a broken path causes once per batch of packets,
// limited by the environment's outage log.
enum OutageLine : size_t {
  kOutageSendData,
};

class DeviceEnvironment {
 public:
  DeviceEnvironment(const Logger& logger, const DeviceOptions& options);
  DeviceEnvironment(const DeviceEnvironment&) = delete;
  DeviceEnvironment& operator=(const DeviceEnvironment&) = delete;

  Clock& clock() const { return *clock_; }
  Random& random() const { return *random_; }
  TimerService& timerService() const { return *timers_; }
  Executor& executor() const { return *executor_; }
  // The number of workers of each kind; 0 when the options turned them off.
  int workerCount() const { return workers_; }
  const Logger& log() const { return log_; }
  // The lines that unauthenticated datagrams cause, a few per second per
  // kind: anyone can send those datagrams at any rate.
  LimitedLog& unauthLog() { return unauthLog_; }
  // The lines of a path that fails for every packet (the send failures of
  // a network that is down), a few per second per kind.
  LimitedLog& outageLog() { return outageLog_; }
  // The timers' jitter sequence, seeded from random() (timers.cpp). The one
  // part of the environment that changes: an atomic its users step.
  std::atomic<uint64_t>& jitterState() { return jitterState_; }

 private:
  Clock* const clock_;
  Random* const random_;
  std::atomic<uint64_t> jitterState_;
  Executor* const executor_;
  std::unique_ptr<TimerService> ownTimers_;
  TimerService* const timers_;
  const int workers_;
  const Logger log_;
  // After the timer service: stopped (its owed summaries written) while the
  // service still runs.
  LimitedLog unauthLog_{&log_};
  LimitedLog outageLog_{&log_};
};

}  // namespace bt::device
