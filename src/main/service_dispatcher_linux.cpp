// The Linux stand-in for the Windows service dispatcher: `service <config>`
// runs the service run loop in the foreground (under systemd, under the
// supervisor of `start`, or from a shell), SIGTERM, SIGINT and SIGHUP (the
// terminal of a foreground run closed) are the stop request, and the process ends with the run loop's exit code. (On
// Windows the dispatcher reports that code to the service manager and the process itself ends with 0.) The states go to
// whoever started the process (see NewLinuxStatusReporter).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/logger.h"
#include "base/sync.h"
#include "main/platform_ops.h"
#include "main/service_platform.h"
#include "main/tunnel_control_linux.h"

namespace bt::mainpkg {

namespace {

// The last status is kept for the requests the signals make, and passed on
// to the starter.
class LastStatus final : public StatusReporter {
 public:
  explicit LastStatus(std::unique_ptr<StatusReporter> next) : next_(std::move(next)) {}
  void Report(const ServiceStatus& s) override {
    MutexLock g(mu_);
    last_ = s;
    next_->Report(s);
  }
  void RecordFailure(const std::string& reason) override { next_->RecordFailure(reason); }
  ServiceStatus Last() {
    MutexLock g(mu_);
    return last_;
  }

 private:
  Mutex mu_;
  ServiceStatus last_ GUARDED_BY(mu_);
  std::unique_ptr<StatusReporter> next_;
};

}  // namespace

Error RunServiceDispatcher(vpnService& service) {
  // The stop signals are taken from a descriptor instead of a handler. They
  // are blocked here, before the run loop starts any thread, so that every
  // thread inherits the mask and none is ended by them. They stay blocked
  // until the process ends.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int sigfd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int quitfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  Logger log = ProcessLog::Get().AsLogger();
  ServiceRequests requests;
  LastStatus statuses(NewLinuxStatusReporter(kSupervisorDir, service.names.service));

  std::thread signals([&] {
    if (sigfd < 0 || quitfd < 0) return;
    for (;;) {
      pollfd p[2] = {{sigfd, POLLIN, 0}, {quitfd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      signalfd_siginfo si;
      while (read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        log.Verbosef("vpnService: signal %d received", static_cast<int>(si.ssi_signo));
        ChangeRequest r;
        r.cmd = kControlStop;
        r.currentStatus = statuses.Last();
        requests.Post(r);
      }
    }
  });

  ExecuteResult result;
  {
    std::unique_ptr<ServicePlatform> platform = NewSystemServicePlatform(log, service.names.adapter);
    result = service.Execute({}, requests, statuses, *platform, log);
  }
  ServiceStatus stopped;
  stopped.state = kServiceStopped;
  stopped.win32ExitCode = result.exitCode;
  statuses.Report(stopped);

  if (quitfd >= 0) {
    uint64_t one = 1;
    (void)!write(quitfd, &one, sizeof one);
  }
  signals.join();
  if (sigfd >= 0) close(sigfd);
  if (quitfd >= 0) close(quitfd);

  if (result.exitCode != 0) {
    // The `service` command ends with status 0 whatever the dispatcher
    // returns (on Windows the exit code goes to the service manager), so a
    // failed run ends the process here with its code. Nothing of the run is
    // left to tear down; _exit skips static destructors that would race
    // with shared worker threads.
    ProcessLog::Get().Close();
    std::fflush(nullptr);
    _exit(static_cast<int>(result.exitCode));
  }
  return {};
}

}  // namespace bt::mainpkg
