// Log lines that outside input can cause at will (a datagram of unknown
// type, a handshake with a bad MAC) must not let a sender fill the disk, yet
// an operator still has to see that it happened. A LimitedLog writes the
// first kLinesPerWindow lines of each kind within a window of kWindow and
// counts the rest; when the window is over it writes one line saying how
// many of that kind were left out:
//
//   Suppressed 99995 similar lines: Received message with unknown type
//
// A network outage is input of the same kind: every batch of packets sent
// into it fails, hundreds of lines for an outage of a second.
//
// Lines pass through unchanged, so their texts stay what readers of the log
// look for. A kind is a small number chosen by the caller; the text of its
// first line names it in the summary.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/timer.h"

namespace bt {

class LimitedLog {
 public:
  static constexpr size_t kMaxKinds = 16;
  static constexpr int kLinesPerWindow = 5;
  static constexpr Duration kWindow = kSecond;

  // Lines go to log->verbose; `log` must outlive this object.
  explicit LimitedLog(const Logger* log) : log_(log) {}
  ~LimitedLog() { Stop(); }
  LimitedLog(const LimitedLog&) = delete;
  LimitedLog& operator=(const LimitedLog&) = delete;

  // Takes time from the service's clock and writes each window's summary
  // when the window ends, on a timer of the service. Before Start, time is
  // the real clock and a summary waits for the next line of its kind or for
  // Stop.
  void Start(TimerService& timers);
  // Writes the summaries still owed and lets go of the timer service; lines
  // after Stop are limited on the real clock again. Idempotent.
  void Stop();

  // Whether a line of `kind` may be written now; counts it either way.
  // Summaries that are due are written first. `name` (the line's format
  // text) names the kind in its summary and must outlive this object: a
  // literal.
  bool Allow(size_t kind, std::string_view name);

  template <typename... Args>
  void Verbosef(size_t kind, std::string_view fmt, const Args&... args) {
    // Formatting costs more than the check, so it only happens for lines
    // that are written.
    if (Allow(kind, fmt) && log_->verbose) log_->verbose(Sprintf(fmt, args...));
  }
  // As Verbosef, for a line that reports a failure (to log->error); the
  // summary of its kind is a verbose line as any other.
  template <typename... Args>
  void Errorf(size_t kind, std::string_view fmt, const Args&... args) {
    if (Allow(kind, fmt) && log_->error) log_->error(Sprintf(fmt, args...));
  }

 private:
  struct Window {
    MonoTime start{};
    bool open = false;
    int written = 0;
    int64_t suppressed = 0;
    std::string_view name;
  };

  MonoTime NowLocked() const REQUIRES(mu_);
  // Summaries of every window over at `t` (all of them when `all`). The
  // lines are written by the caller after it lets go of mu_.
  void CollectDueLocked(MonoTime t, bool all, std::vector<std::string>& out) REQUIRES(mu_);
  void ArmLocked(MonoTime t) REQUIRES(mu_);
  void OnTimer();
  void Write(const std::vector<std::string>& lines);

  const Logger* log_;
  Mutex mu_;
  TimerService* timers_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<OneShotTimer> timer_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  std::array<Window, kMaxKinds> windows_ GUARDED_BY(mu_){};
};

}  // namespace bt
