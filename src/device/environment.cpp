/*
 * Builds a device's environment from its options, filling each null injection point with a process
 * default and starting both limited logs on whichever timer service results.
 */
#include "device/environment.h"

#include <algorithm>
#include <thread>

#include "crypto/crypto.h"

namespace bt::device {

namespace {

int WorkerCountFor(const DeviceOptions& options) {
  // Turning the workers off wins over any count given.
  if (!options.startWorkers) return 0;
  // Zero or a negative count means one per logical processor; hardware_concurrency may report 0,
  // so at least one is used.
  return options.workers > 0 ? options.workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

DeviceEnvironment::DeviceEnvironment(const Logger& logger, const DeviceOptions& options)
    : clock_(options.clock ? options.clock : &RealClock()),
      random_(options.random ? options.random : &crypto::SecureRandom()),
      // The first draw from the random source, as tests that script the
      // source expect.
      jitterState_(random_->Uint64()),
      executor_(options.executor ? options.executor : &Executor::Shared()),
      ownTimers_(options.timers ? nullptr : std::make_unique<TimerService>(*clock_, executor_)),
      timers_(options.timers ? options.timers : ownTimers_.get()),
      workers_(WorkerCountFor(options)),
      log_(logger) {
  unauthLog_.Start(*timers_);
  outageLog_.Start(*timers_);
}

}  // namespace bt::device
