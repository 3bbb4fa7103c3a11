/*
 * Controls the tunnel service on Linux through one of two backends behind ServiceControlManager.
 * One drives systemd with systemd-run and systemctl. The other supervises a detached process
 * itself and keeps registration, identity, state, lock and failure text as files named after the
 * service in one folder. Both backends hand out numeric handles that HandleNames maps back to
 * service names, so every later call finds its unit or files by name. LinuxStatusReporter runs
 * inside the service and writes the state file and liveness lock that the supervisor reads, or
 * sends readiness datagrams to systemd. SystemServiceControlManager picks the backend once, and
 * SystemTunnelController wires it with clock, sleep and file helpers into a TunnelController.
 */
#include "main/tunnel_control_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/errno_posix.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/sync.h"
#include "main/host_journal.h"
#include "main/text.h"

namespace bt::mainpkg {

// Message formats with one %v slot for the cause; the Windows file defines the same two names with
// its own wording.
const char kManagerConnectFailed[] = "cannot reach the service manager: %v";
const char kCreateServiceFailed[] = "cannot register the service: %v";

namespace {

Error NotPrivileged() { return Error::New("permission denied (run as root)"); }

// The default privilege test: effective uid 0. Both managers use it whenever their options carry
// no privileged function.
bool DefaultPrivileged() { return geteuid() == 0; }

// Writes a whole file under a temporary name and renames it into place, so
// that readers see the old or the new content, never a part. The mode is
// set as given: the umask would cut what others may read.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary sits beside the target, so the rename stays within one file system and replaces
  // the target in one step. A .tmp left by an interrupted write is truncated and reused.
  const std::string tmp = path + ".tmp";
  // The file starts owner-only and gets `mode` only through fchmod. O_NOFOLLOW makes open fail if
  // the .tmp name is a symbolic link.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %w", tmp, ErrnoError(errno));
  Error err;
  if (fchmod(fd, mode) != 0) err = Errorf("chmod %s: %w", tmp, ErrnoError(errno));
  if (!err) {
    if (Error werr = WriteAllFd(fd, data)) err = Errorf("write %s: %w", tmp, werr);
  }
  // A close failure counts only when nothing failed before it, so the first cause is the one
  // reported.
  if (close(fd) != 0 && !err) err = Errorf("close %s: %w", tmp, ErrnoError(errno));
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = Errorf("rename %s: %w", path, ErrnoError(errno));
  // On any failure the partial .tmp is removed and the target keeps its old content.
  if (err) unlink(tmp.c_str());
  return err;
}

// Returns true once the file has opened, whatever the stream reads after that; false only when it
// cannot be opened.
bool ReadSmallFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat, so a symbolic link counts as existing even when its target does not.
  return lstat(path.c_str(), &st) == 0;
}

// The state folder, readable by all whatever the umask; only root writes.
Error MakeStateDir(const std::string& dir) {
  // EEXIST is accepted so an existing folder is reused; the checks below then require a real
  // folder rather than a link or file.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Errorf("mkdir %s: %w", dir, ErrnoError(errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Errorf("mkdir %s: %w", dir, ErrnoError(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir %s: %w", dir, ErrnoError(ENOTDIR));
  // The mode is corrected only on a folder this process owns. For example, a root-owned 0700
  // folder opened by root becomes 0755, while a folder owned by another user keeps its mode and is
  // still accepted.
  if ((st.st_mode & 07777) != 0755 && st.st_uid == geteuid() && chmod(dir.c_str(), 0755) != 0) {
    return Errorf("chmod %s: %w", dir, ErrnoError(errno));
  }
  return {};
}

std::string FailureFile(const std::string& dir, const std::string& name) { return dir + "/" + name + ".error"; }

std::string ReadFailure(const std::string& dir, const std::string& name) {
  std::string text;
  // An empty result means either that no failure was recorded or that the file cannot be read;
  // callers cannot tell the two apart.
  if (!ReadSmallFile(FailureFile(dir, name), &text)) return {};
  return text;
}

// The handles a controller hands out, each with the name of the service it
// was opened for ("" for the manager itself).
class HandleNames {
 public:
  // Handles count up from 1 and are not reused within one object, so 0 is never handed out. A name
  // stays until Erase.
  ServiceHandle New(const std::string& name) {
    MutexLock g(mu_);
    ServiceHandle h = next_++;
    names_[h] = name;
    return h;
  }
  // An unknown or erased handle gives the empty name, the same name the manager's own handle
  // carries.
  std::string NameOf(ServiceHandle h) {
    MutexLock g(mu_);
    auto it = names_.find(h);
    return it == names_.end() ? std::string() : it->second;
  }
  void Erase(ServiceHandle h) {
    MutexLock g(mu_);
    names_.erase(h);
  }

 private:
  Mutex mu_;
  ServiceHandle next_ GUARDED_BY(mu_) = 1;
  std::map<ServiceHandle, std::string> names_ GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------
// systemd: a transient unit.

class SystemdServiceManager final : public ServiceControlManager {
 public:
  SystemdServiceManager(CommandRunner& runner, LinuxServiceManagerOptions opts)
      : runner_(runner), opts_(std::move(opts)) {
    // A missing privileged test falls back to the effective-uid check.
    if (!opts_.privileged) opts_.privileged = DefaultPrivileged;
  }

  Result<ServiceHandle> OpenManager(Access access) override {
    // Only full access needs root. A lesser opener still gets a manager handle, with the empty
    // name.
    if (access == Access::kAll && !opts_.privileged()) return NotPrivileged();
    return NewHandle("");
  }

  // A run that was killed leaves its control socket; nothing else removes
  // it.
  void RemoveDeadEndpoint(const std::string& endpoint) override {
    (void)ipc::RemoveStaleSocket(opts_.socketDir, endpoint);
  }

  Result<ServiceHandle> OpenExisting(ServiceHandle, const std::string& name) override {
    // Existence is judged from systemctl show: a unit that is not loaded reads as not found, even
    // though systemctl itself succeeded.
    auto props = Show(name);
    if (!props.ok()) return props.error();
    if ((*props)["LoadState"] != "loaded") return Errorf("unit %s.service not found", name);
    return NewHandle(name);
  }

  // Nothing is sent to systemd here. The registration is kept in memory under the new handle, and
  // only Start turns it into a unit, so it lives as long as this handle in this process.
  Result<ServiceHandle> Create(ServiceHandle, const ServiceRegistration& reg) override {
    // systemd expands "$VAR" in the command of newer transient units; such
    // a path would not reach the service as written.
    for (const auto& a : reg.argv) {
      if (a.find('$') != std::string::npos) return Errorf("argument %q contains '$'", a);
    }
    auto props = Show(reg.name);
    if (!props.ok()) return props.error();
    // A unit still loaded is the previous instance on its way out.
    if ((*props)["LoadState"] == "loaded") {
      return Errorf("unit %s.service is still loaded (%s)", reg.name, (*props)["ActiveState"]);
    }
    // The handle is allocated before mu_ is taken, so the HandleNames lock and mu_ are never held
    // together. CloseHandle keeps the same order.
    ServiceHandle h = NewHandle(reg.name);
    MutexLock g(mu_);
    regs_[h] = reg;
    return h;
  }

  Error SetDescription(ServiceHandle service, const std::string& description) override {
    MutexLock g(mu_);
    // Start reads this as --description. A handle with no description starts with an empty one.
    descriptions_[service] = description;
    return {};
  }

  Error Start(ServiceHandle service) override {
    ServiceRegistration reg;
    std::string description;
    {
      MutexLock g(mu_);
      auto it = regs_.find(service);
      // Start works only on handles from this same object's Create, because the registration
      // exists only in regs_.
      if (it == regs_.end()) return Error::New("service was not created by this controller");
      reg = it->second;
      description = descriptions_[service];
    }
    // The previous run's failure text is cleared first, so LastFailure after this start reports
    // only this run.
    unlink(FailureFile(opts_.stateDir, reg.name).c_str());
    // --no-block returns once the job is queued. Type=notify with NotifyAccess=main keeps the unit
    // activating until its main process sends READY=1, and TimeoutStartSec=60 fails it if that
    // never comes. "--" ends systemd-run's options, so the argument vector follows as given.
    std::vector<std::string> args = {
        "--unit=" + reg.name + ".service", "--description=" + description,  "--no-block", "--property=Type=notify",
        "--property=NotifyAccess=main",    "--property=TimeoutStartSec=60", "--"};
    args.insert(args.end(), reg.argv.begin(), reg.argv.end());
    return RunTool("systemd-run", args);
  }

  Result<uint32_t> ControlStop(ServiceHandle service) override {
    // The stop is only queued, so the state returned right afterwards may still be running or
    // stop-pending; callers poll QueryState.
    if (Error err = RunTool("systemctl", {"stop", "--no-block", Unit(NameOf(service))})) return err;
    return QueryState(service);
  }

  Error Kill(ServiceHandle service) override {
    // systemctl kill sends SIGKILL to the unit's processes.
    return RunTool("systemctl", {"kill", "--signal=SIGKILL", Unit(NameOf(service))});
  }

  // Maps ActiveState as follows: activating becomes start pending, deactivating becomes stop
  // pending, and active or reloading becomes running. Anything else, including inactive, failed or
  // a missing key, reads as stopped.
  Result<uint32_t> QueryState(ServiceHandle service) override {
    auto props = Show(NameOf(service));
    if (!props.ok()) return props.error();
    const std::string& active = (*props)["ActiveState"];
    if (active == "activating") return kServiceStartPending;
    if (active == "deactivating") return kServiceStopPending;
    if (active == "active" || active == "reloading") return kServiceRunning;
    return kServiceStopped;
  }

  // A transient unit goes by itself once it has stopped; one that failed
  // stays for inspection until its failure is reset.
  Error Delete(ServiceHandle service) override {
    const std::string name = NameOf(service);
    // The failure file is removed before the reset, so it goes even when systemctl fails.
    unlink(FailureFile(opts_.stateDir, name).c_str());
    return RunTool("systemctl", {"reset-failed", Unit(name)});
  }

  std::string LastFailure(ServiceHandle service) override { return ReadFailure(opts_.stateDir, NameOf(service)); }

  // Forgets the handle and any registration it still holds; a unit already started keeps running
  // under systemd.
  void CloseHandle(ServiceHandle handle) override {
    handles_.Erase(handle);
    MutexLock g(mu_);
    regs_.erase(handle);
    descriptions_.erase(handle);
  }

 private:
  static std::string Unit(const std::string& name) { return name + ".service"; }

  ServiceHandle NewHandle(const std::string& name) { return handles_.New(name); }
  std::string NameOf(ServiceHandle h) { return handles_.NameOf(h); }

  // When the tool fails, its trimmed output is appended, so systemd's own message reaches the
  // user. With no output, the cause is wrapped with %w instead.
  Error RunTool(const std::string& tool, const std::vector<std::string>& args) {
    CommandResult r = runner_.Run(tool, args, true);
    if (r.err) {
      const std::string_view out = TrimSpace(r.output);
      if (out.empty()) return Errorf("%s: %w", tool, r.err);
      return Errorf("%s: %v: %s", tool, r.err, out);
    }
    return {};
  }

  Result<std::map<std::string, std::string>> Show(const std::string& name) {
    std::map<std::string, std::string> props;
    // systemctl show prints KEY=VALUE lines and succeeds even for an unknown unit, reporting a
    // LoadState other than "loaded". That is why callers test LoadState rather than rely on the
    // command failing.
    CommandResult r = runner_.Run("systemctl", {"show", "--property=LoadState,ActiveState", Unit(name)}, false);
    if (r.err) return Errorf("systemctl: %w", r.err);
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first '=', so a value may itself hold '='. Lines without one are skipped,
      // and a repeated key keeps its last value.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) props[line.substr(0, eq)] = std::string(TrimSpace(line.substr(eq + 1)));
    }
    return props;
  }

  // Borrowed: the runner must outlive this manager.
  CommandRunner& runner_;
  LinuxServiceManagerOptions opts_;
  HandleNames handles_;
  Mutex mu_;
  // Registrations waiting for Start, keyed by handle; CloseHandle drops them.
  std::map<ServiceHandle, ServiceRegistration> regs_ GUARDED_BY(mu_);
  std::map<ServiceHandle, std::string> descriptions_ GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------
// The supervisor of our own.

bool ReadIdentity(const std::string& pidFile, ProcessIdentity* out) {
  std::string text;
  if (!ReadSmallFile(pidFile, &text)) return false;
  std::istringstream in(text);
  long long pid = 0;
  unsigned long long start = 0;
  // Expects "PID STARTTIME". For example, "1234 98765" gives pid 1234 and start 98765. A missing
  // file, fewer than two numbers, or a pid of zero or below yields false.
  if (!(in >> pid >> start) || pid <= 0) return false;
  out->pid = static_cast<pid_t>(pid);
  out->startTime = start;
  return true;
}

bool IdentityAlive(const ProcessIdentity& id) {
  uint64_t start = 0;
  // Alive only while the pid still runs with the recorded start time; a later process that reused
  // the pid has another start time and reads as dead.
  return id.pid > 0 && ProcessStartTime(id.pid, &start) && start == id.startTime;
}

// Runs argv as a process of its own session, no longer a child of the
// caller (it is handed to init), with standard streams on /dev/null. The
// process waits until `publish` has recorded its identity before it runs
// the program, so that it always finds that record.
Error SpawnDetached(const std::vector<std::string>& argv, const std::function<Error(const ProcessIdentity&)>& publish) {
  if (argv.empty()) return Error::New("empty command");
  std::vector<char*> cargv;
  // cargv points into argv's strings and is built before fork, so the child can exec without
  // allocating.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // info carries the grandchild's pid, and later an exec errno, up to the caller; go carries one
  // start byte down. Both pipes are close-on-exec, so a successful exec closes info's write end.
  int info[2], go[2];
  if (pipe2(info, O_CLOEXEC) != 0) return Errorf("pipe: %w", ErrnoError(errno));
  if (pipe2(go, O_CLOEXEC) != 0) {
    const int e = errno;
    close(info[0]);
    close(info[1]);
    return Errorf("pipe: %w", ErrnoError(e));
  }

  // Only async-signal-safe calls between fork and exec.
  const pid_t mid = fork();
  if (mid < 0) {
    const int e = errno;
    // All four pipe ends are closed when fork fails.
    for (int fd : {info[0], info[1], go[0], go[1]}) close(fd);
    return Errorf("fork: %w", ErrnoError(e));
  }
  if (mid == 0) {
    // The middle process starts a new session and forks again, then exits, so the grandchild is
    // not a session leader and is not the caller's child.
    setsid();
    const pid_t child = fork();
    if (child == 0) {
      close(info[0]);
      close(go[1]);
      char b = 0;
      ssize_t n;
      // Retries on EINTR until the go byte arrives. End of file (go closed without the byte) or an
      // error exits with 127 before anything runs.
      do n = read(go[0], &b, 1);
      while (n < 0 && errno == EINTR);
      if (n != 1) _exit(127);
      // Standard streams go to /dev/null; if it cannot be opened, they stay as inherited.
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
      }
      // The signal mask and ignored signals survive exec, so both are reset to defaults for the
      // program.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      if (chdir("/") != 0) _exit(127);
      execv(cargv[0], cargv.data());
      // Reached only when execv fails: its errno goes up the info pipe for the caller to report.
      const int e = errno;
      (void)!write(info[1], &e, sizeof e);
      _exit(127);
    }
    // The middle process reports the grandchild's pid, or -1 when the second fork failed, and
    // exits at once.
    const pid_t report = child;
    (void)!write(info[1], &report, sizeof report);
    _exit(child > 0 ? 0 : 1);
  }

  // The caller closes the ends it does not use, so info's read sees end of file once every writer
  // has exited or exec'd.
  close(info[1]);
  close(go[0]);
  pid_t child = -1;
  ssize_t n;
  do n = read(info[0], &child, sizeof child);
  while (n < 0 && errno == EINTR);
  int status = 0;
  // Reaps the middle process. Its exit code is not consulted; the pid read through info decides.
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  Error err;
  ProcessIdentity id;
  // A short read or a pid of -1 means no service process was made.
  if (n != static_cast<ssize_t>(sizeof child) || child <= 0) {
    err = Error::New("fork: the service process could not be created");
  } else {
    id.pid = child;
    // The start time is taken while the grandchild is still blocked on go, before any exec.
    // Failure to read it means the process already ended.
    if (!ProcessStartTime(child, &id.startTime)) err = Error::New("the service process ended at once");
  }
  if (!err) err = publish(id);
  if (!err) {
    const char b = 'g';
    (void)!write(go[1], &b, 1);
  }
  close(go[1]);  // without the byte, the process ends before it runs anything
  // After the go byte, an int-sized errno arrives only if exec failed; a successful exec closes
  // the write end and the read returns 0.
  if (!err) {
    int e = 0;
    do n = read(info[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof e)) err = Errorf("exec %s: %w", argv[0], ErrnoError(e));
  }
  close(info[0]);
  return err;
}

class SupervisorServiceManager final : public ServiceControlManager {
 public:
  SupervisorServiceManager(std::string dir, LinuxServiceManagerOptions opts)
      : dir_(std::move(dir)), opts_(std::move(opts)) {
    if (!opts_.privileged) opts_.privileged = DefaultPrivileged;
  }

  Result<ServiceHandle> OpenManager(Access access) override {
    if (access == Access::kAll) {
      if (!opts_.privileged()) return NotPrivileged();
      // Full access also creates the state folder, so a later Create can write its registration
      // there.
      if (Error err = MakeStateDir(dir_)) return err;
    }
    return NewHandle("");
  }

  // A run that was killed leaves its control socket; its own files go when
  // its registration is deleted.
  void RemoveDeadEndpoint(const std::string& endpoint) override {
    (void)ipc::RemoveStaleSocket(opts_.socketDir, endpoint);
  }

  Result<ServiceHandle> OpenExisting(ServiceHandle, const std::string& name) override {
    if (!FileExists(Path(name, ".reg"))) return Errorf("service %s does not exist", name);
    // A registration marked deleted counts as gone once its process is dead, and its files are
    // swept at that point.
    if (FileExists(Path(name, ".deleted")) && !Alive(name)) {
      RemoveAll(name);
      return Errorf("service %s does not exist", name);
    }
    return NewHandle(name);
  }

  Result<ServiceHandle> Create(ServiceHandle, const ServiceRegistration& reg) override {
    const std::string path = Path(reg.name, ".reg");
    // A registration marked deleted whose process still runs blocks a new one under the same name,
    // because they would share every file.
    if (FileExists(path)) {
      if (FileExists(Path(reg.name, ".deleted"))) {
        return Errorf("service %s is marked for deletion and still running", reg.name);
      }
      return Errorf("service %s already exists", reg.name);
    }
    std::string data;
    // Each argument is stored followed by a NUL. For example, {"/bin/t", "run"} becomes
    // "/bin/t\0run\0". An argument holding NUL could not be split back, so it is refused.
    for (const auto& a : reg.argv) {
      if (a.find('\0') != std::string::npos) return Errorf("argument %q holds a NUL byte", a);
      data += a;
      data += '\0';
    }
    // 0644 so that every user's status can read it.
    if (Error err = WriteFileAtomic(path, data, 0644)) return err;
    return NewHandle(reg.name);
  }

  // The supervisor has nowhere to keep a description, so it is accepted and dropped.
  Error SetDescription(ServiceHandle, const std::string&) override { return {}; }

  Error Start(ServiceHandle service) override {
    const std::string name = NameOf(service);
    if (Alive(name)) return Errorf("service %s is already running", name);
    std::string data;
    if (!ReadSmallFile(Path(name, ".reg"), &data)) return Errorf("service %s does not exist", name);
    std::vector<std::string> argv;
    // Splits at each NUL: "a\0b\0" gives {"a", "b"}, and the trailing NUL ends the loop with rest
    // empty. An empty file gives an empty vector, which SpawnDetached refuses.
    for (std::string_view rest = data; !rest.empty();) {
      const size_t nul = rest.find('\0');
      argv.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    // The previous run's state and failure are removed before spawning, so QueryState and
    // LastFailure reflect only this run.
    unlink(Path(name, ".state").c_str());
    unlink(Path(name, ".error").c_str());
    Error err = SpawnDetached(argv, [&](const ProcessIdentity& id) {
      // Written in the "PID STARTTIME" form that ReadIdentity parses.
      return WriteFileAtomic(Path(name, ".pid"), Sprintf("%d %d\n", static_cast<int64_t>(id.pid), id.startTime), 0644);
    });
    // A program that could not be run leaves a process on its way out;
    // it is not the service.
    if (err) unlink(Path(name, ".pid").c_str());
    return err;
  }

  Result<uint32_t> ControlStop(ServiceHandle service) override {
    const std::string name = NameOf(service);
    ProcessIdentity id;
    // SIGTERM goes only to a recorded process whose start time still matches. A service visible
    // only through its lock gets no signal from here. ESRCH means it ended between the check and
    // the signal.
    if (ReadIdentity(Path(name, ".pid"), &id) && IdentityAlive(id)) {
      if (kill(id.pid, SIGTERM) != 0 && errno != ESRCH) return Errorf("kill: %w", ErrnoError(errno));
    }
    return QueryState(service);
  }

  // Only the process this registration started: the identity check keeps a
  // recycled pid safe.
  Error Kill(ServiceHandle service) override {
    ProcessIdentity id;
    // A missing record or a dead identity is not an error: there is nothing to kill.
    if (!ReadIdentity(Path(NameOf(service), ".pid"), &id) || !IdentityAlive(id)) return {};
    if (kill(id.pid, SIGKILL) != 0 && errno != ESRCH) return Errorf("kill: %w", ErrnoError(errno));
    return {};
  }

  Result<uint32_t> QueryState(ServiceHandle service) override {
    const std::string name = NameOf(service);
    // Not alive reads as stopped. Alive with no readable state file reads as start pending,
    // because the service has not reported yet.
    if (!Alive(name)) return kServiceStopped;
    std::string text;
    if (!ReadSmallFile(Path(name, ".state"), &text)) return kServiceStartPending;
    // "3" maps to stop pending and "4" to running; any other word reads as start pending.
    const std::string_view word = TrimSpace(text);
    if (word == "3") return kServiceStopPending;
    if (word == "4") return kServiceRunning;
    return kServiceStartPending;
  }

  Error Delete(ServiceHandle service) override {
    const std::string name = NameOf(service);
    // A dead service's files are removed at once. A live one is only marked with an empty .deleted
    // file, which OpenExisting acts on after the process has died.
    if (!Alive(name)) {
      RemoveAll(name);
      return {};
    }
    return WriteFileAtomic(Path(name, ".deleted"), "", 0644);
  }

  // Only forgets the handle's name; the files and the process are left as they are.
  void CloseHandle(ServiceHandle handle) override { handles_.Erase(handle); }

  std::string LastFailure(ServiceHandle service) override { return ReadFailure(dir_, NameOf(service)); }

 private:
  std::string Path(const std::string& name, const char* suffix) const { return dir_ + "/" + name + suffix; }

  // /proc answers root and, without hidepid, everyone; the lock answers
  // everyone once the service has taken it.
  bool Alive(const std::string& name) {
    ProcessIdentity id;
    // Either test suffices; the lock covers users from whom /proc hides the process.
    return (ReadIdentity(Path(name, ".pid"), &id) && IdentityAlive(id)) || LivenessLockHeld(Path(name, ".lock"));
  }

  void RemoveAll(const std::string& name) {
    // Unlink errors, such as a file that is already missing, are ignored.
    for (const char* s : {".pid", ".state", ".lock", ".error", ".deleted", ".reg"}) unlink(Path(name, s).c_str());
  }

  ServiceHandle NewHandle(const std::string& name) { return handles_.New(name); }
  std::string NameOf(ServiceHandle h) { return handles_.NameOf(h); }

  std::string dir_;
  LinuxServiceManagerOptions opts_;
  HandleNames handles_;
};

// ---------------------------------------------------------------------------
// The service's reports.

// sd_notify's protocol: one datagram of "KEY=VALUE" lines to the socket
// named in NOTIFY_SOCKET ("@" for the abstract namespace).
class SystemdNotifier {
 public:
  SystemdNotifier() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    // Stays inactive unless NOTIFY_SOCKET starts with '/' or '@'. A value too long for sun_path
    // also leaves it inactive.
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    const size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof addr_.sun_path) return;
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path, len);
    // A leading NUL byte selects the abstract namespace. addrLen_ counts exactly the name's bytes,
    // with no terminator.
    if (addr_.sun_path[0] == '@') addr_.sun_path[0] = '\0';
    addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~SystemdNotifier() {
    if (fd_ >= 0) close(fd_);
  }
  bool active() const { return fd_ >= 0; }
  void Send(std::string_view msg) {
    // MSG_NOSIGNAL keeps a missing reader from raising SIGPIPE; send failures are ignored.
    if (fd_ < 0) return;
    (void)!sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr_), addrLen_);
  }

 private:
  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
};

class LinuxStatusReporter final : public StatusReporter {
 public:
  LinuxStatusReporter(const std::string& dir, const std::string& name) : dir_(dir), name_(name) {
    ProcessIdentity id;
    uint64_t start = 0;
    // Acts as the supervisor's service only when NAME.pid names this very process with a matching
    // start time. Otherwise stateFile_ stays empty and no lock is taken.
    if (ReadIdentity(dir + "/" + name + ".pid", &id) && id.pid == getpid() && ProcessStartTime(getpid(), &start) &&
        start == id.startTime) {
      stateFile_ = dir + "/" + name + ".state";
      // Held until the process ends; without it `status` of other users
      // under hidepid would read the service as stopped.
      lockFd_ = TakeLivenessLock(dir + "/" + name + ".lock");
    }
  }
  ~LinuxStatusReporter() override {
    if (lockFd_ >= 0) close(lockFd_);
  }

  void Report(const ServiceStatus& s) override {
    // Best effort: a state that cannot be written reads as "starting".
    if (!stateFile_.empty()) (void)WriteFileAtomic(stateFile_, Sprintf("%d\n", s.state), 0644);
    // Also called under the supervisor, where Send does nothing without NOTIFY_SOCKET.
    if (s.state == kServiceRunning) notify_.Send("READY=1");
    if (s.state == kServiceStopPending) notify_.Send("STOPPING=1");
  }

  // Only for a controller that waits for it: the supervisor or systemd.
  // Root only: the lines name the files and settings of the tunnel.
  void RecordFailure(const std::string& reason) override {
    // Records only when a waiting controller started this process: the supervisor (stateFile_ set)
    // or systemd (notifier active). MakeStateDir is needed under systemd, where the folder may not
    // exist yet.
    if (stateFile_.empty() && !notify_.active()) return;
    if (MakeStateDir(dir_)) return;
    (void)WriteFileAtomic(FailureFile(dir_, name_), reason + "\n", 0600);
  }

 private:
  std::string dir_, name_;
  std::string stateFile_;
  int lockFd_ = -1;
  SystemdNotifier notify_;
};

}  // namespace

bool ProcessStartTime(pid_t pid, uint64_t* startTime) {
  std::string stat;
  if (!ReadSmallFile(Sprintf("/proc/%d/stat", static_cast<int64_t>(pid)), &stat)) return false;
  // The command name in parentheses may hold anything; the fields follow
  // the last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(stat.substr(close + 1));
  std::string state;
  in >> state;
  // Zombie and dead states count as not running, so a process that has exited but is not yet
  // reaped reads as gone.
  if (state.empty() || state == "Z" || state == "X" || state == "x") return false;
  // Fields 4 to 21 come before the start time (field 22).
  std::string skip;
  // Tokens after the state are skipped up to field 21; the next token, field 22, is the start time
  // in clock ticks since boot.
  for (int i = 4; i <= 21; i++) in >> skip;
  unsigned long long start = 0;
  if (!(in >> start)) return false;
  *startTime = start;
  return true;
}

int TakeLivenessLock(const std::string& path) {
  // A new file each run: a lock someone took on an earlier one stays there.
  const std::string tmp = Sprintf("%s.%d", path, static_cast<int64_t>(getpid()));
  unlink(tmp.c_str());
  // O_EXCL with mode 0600 means this call made the file, so no other user can hold it open before
  // the lock.
  const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // Locked while only root can open it, then opened to all.
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0 || fchmod(fd, 0644) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  // The caller keeps this descriptor open for the whole life of the service.
  return fd;
}

bool LivenessLockHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  // F_OFD_GETLK asks whether a read lock could be placed on the whole file. A write lock held
  // anywhere comes back as its type, and F_UNLCK means nobody holds one. A read-only open suffices
  // for the query.
  const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

bool SystemdRunning() {
  struct stat st {};
  return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<ServiceControlManager> NewSystemdServiceManager(CommandRunner& runner,
                                                                LinuxServiceManagerOptions opts) {
  return std::make_unique<SystemdServiceManager>(runner, std::move(opts));
}

std::unique_ptr<ServiceControlManager> NewSupervisorServiceManager(const std::string& dir,
                                                                   LinuxServiceManagerOptions opts) {
  return std::make_unique<SupervisorServiceManager>(dir, std::move(opts));
}

std::unique_ptr<StatusReporter> NewLinuxStatusReporter(const std::string& supervisorDir, const std::string& name) {
  return std::make_unique<LinuxStatusReporter>(supervisorDir, name);
}

// A temporary configuration may land in a folder others can write (/tmp):
// O_EXCL never follows or reuses a name planted there, and the mode is set
// at creation.
Error WriteOwnerOnlyFile(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %w", path, ErrnoError(errno));
  Error err;
  if (Error werr = WriteAllFd(fd, data)) err = Errorf("write %s: %w", path, werr);
  if (close(fd) != 0 && !err) err = Errorf("close %s: %w", path, ErrnoError(errno));
  // Only a file this call created is removed on failure.
  if (err) unlink(path.c_str());
  return err;
}

ServiceControlManager& SystemServiceControlManager() {
  // Chosen once, at the first call, and kept for the life of the process.
  static std::unique_ptr<ServiceControlManager> serviceManager =
      SystemdRunning() ? NewSystemdServiceManager(SystemCommandRunner()) : NewSupervisorServiceManager(kSupervisorDir);
  return *serviceManager;
}

TunnelController SystemTunnelController(const TunnelNames& names) {
  return TunnelController(
      [] {
        TunnelControlEnv env;
        env.serviceManager = &SystemServiceControlManager();
        env.sleep = [](Duration d) {
          timespec ts{static_cast<time_t>(d / kSecond), static_cast<long>((d % kSecond).count())};
          // nanosleep writes the time still left into ts, so a sleep interrupted by a signal
          // resumes for only the remainder.
          while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
          }
        };
        env.unixNow = [] { return RealClock().UnixNow(); };
        env.executablePath = []() -> Result<std::string> {
          std::string exe = platform::ExecutablePath();
          if (exe.empty()) return Error::New("readlink /proc/self/exe failed");
          return exe;
        };
        env.tempDir = [] {
          std::error_code ec;
          auto dir = std::filesystem::temp_directory_path(ec);
          // Falls back to /tmp when the standard library cannot name a temporary folder.
          return ec ? std::string("/tmp") : PathToUtf8(dir);
        };
        env.writeOwnerOnly = WriteOwnerOnlyFile;
        // Given an adapter name, reverts host changes that an earlier run left behind, logging
        // through the process log.
        env.undoLeftHostChanges = [](const std::string& adapter) {
          UndoLeftHostChanges(adapter, ProcessLog::Get().AsLogger());
        };
        return env;
      }(),
      names);
}

}  // namespace bt::mainpkg
