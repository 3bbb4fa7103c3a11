// The tunnel service on Linux. With systemd running, the service is a
// transient unit named after it ("BrenSkalVPNTunnel.service", made with
// systemd-run, Type=notify so that its state follows the service's own
// reports). Without systemd, a small supervisor of our own keeps the
// registration in a folder under /run:
//
//   NAME.reg      the registration: the service's argument vector, NUL-separated
//   NAME.pid      "PID STARTTIME" of the detached `service` process
//   NAME.state    the state the service last reported (2, 3 or 4)
//   NAME.deleted  marks a registration deleted while its process still runs
//
// STARTTIME (from /proc/PID/stat) tells the process apart from a later one
// that got the same id. Stopping is SIGTERM, as under systemd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "main/hostnet.h"
#include "main/tunnel_control.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

inline constexpr char kSupervisorDir[] = "/run/brenskal-tunnel";

// Changes need root; `check` replaces the effective-user test (tests).
struct LinuxScmOptions {
  std::function<bool()> privileged;
};

std::unique_ptr<ServiceControlManager> NewSystemdScm(CommandRunner& runner, LinuxScmOptions opts = {});
std::unique_ptr<ServiceControlManager> NewSupervisorScm(const std::string& dir, LinuxScmOptions opts = {});

// Whether systemd is the init system here (its run-time folder exists).
bool SystemdRunning();

// A process and its start time, which together name it across id reuse.
struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t startTime = 0;
};
// The start time of a live (not zombie) process; false when there is none.
bool ProcessStartTime(pid_t pid, uint64_t* startTime);

// The service side: reports the service's state to whoever started it.
// Under systemd (NOTIFY_SOCKET set) as READY=1 / STOPPING=1; under the
// supervisor into NAME.state when NAME.pid names this process. A process
// started any other way reports nowhere.
std::unique_ptr<StatusReporter> NewLinuxStatusReporter(const std::string& supervisorDir, const std::string& name);

}  // namespace bt::mainpkg
