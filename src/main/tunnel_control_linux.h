// The tunnel service on Linux. With systemd running, the service is a
// transient unit named after it ("BrenSkalVPNTunnel.service", or
// "BrenSkalVPNTunnel-NAME.service" for a named tunnel, made with
// systemd-run, Type=notify so that its state follows the service's own
// reports). Without systemd, a small supervisor of our own keeps the
// registration in a folder under /run, in files named after the service
// (NAME below), so that the registrations of named tunnels sit side by side:
//
//   NAME.reg      the registration: the service's argument vector, NUL-separated
//   NAME.pid      "PID STARTTIME" of the detached `service` process
//   NAME.state    the state the service last reported (2, 3 or 4)
//   NAME.lock     write-locked by the service for its whole life
//   NAME.deleted  marks a registration deleted while its process still runs
//   NAME.error    why the last start failed, in the service's log lines
//                 (root only; written under systemd too)
//
// STARTTIME (from /proc/PID/stat) tells the process apart from a later one
// that got the same id. /proc may hide root's processes from other users
// (hidepid), so for them the lock tells whether the service lives: only a
// process that can write the file can hold a write lock on it, and the
// service makes a new file for each run, locked before anyone can open it.
// Every file is readable by all but NAME.error, whatever the umask, so that
// `status` works for every user. Stopping is SIGTERM, as under systemd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ipc/uapi_linux.h"
#include "main/hostnet.h"
#include "main/tunnel_control.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

inline constexpr char kSupervisorDir[] = "/run/brenskal-tunnel";

// Changes need root; `privileged` replaces the effective-user test
// (tests), and the folders may be others than the system's.
struct LinuxServiceManagerOptions {
  std::function<bool()> privileged;
  // Where the service's state and failure files are (systemd backend; the
  // supervisor's folder is given to NewSupervisorServiceManager).
  std::string stateDir = kSupervisorDir;
  // Where the control socket of a killed run may be left.
  std::string socketDir = ipc::kSocketDirectory;
};

std::unique_ptr<ServiceControlManager> NewSystemdServiceManager(CommandRunner& runner,
                                                                LinuxServiceManagerOptions opts = {});
std::unique_ptr<ServiceControlManager> NewSupervisorServiceManager(const std::string& dir,
                                                                   LinuxServiceManagerOptions opts = {});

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
// supervisor into NAME.state when NAME.pid names this process, which then
// also holds NAME.lock. A failed start's reason goes to NAME.error in both
// cases. A process started any other way reports nowhere.
std::unique_ptr<StatusReporter> NewLinuxStatusReporter(const std::string& supervisorDir, const std::string& name);

// The liveness lock: TakeLivenessLock makes a new lock file at `path`,
// write-locked, and returns its descriptor (to be held until the process
// ends) or -1. LivenessLockHeld tells, for any user who can read the file,
// whether a live process holds it.
int TakeLivenessLock(const std::string& path);
bool LivenessLockHeld(const std::string& path);

}  // namespace bt::mainpkg
