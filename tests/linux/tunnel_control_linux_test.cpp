// The Linux side of service control and data protection: the supervisor
// with real detached processes in a folder of the test's own, the systemd
// backend's tool command lines and state mapping against a recording
// runner, the status reports of the service side, and the protected blobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "fixtures/recording_runner.h"
#include "main/protector_linux.h"
#include "main/tunnel_control_linux.h"
#include "main/vpn_service.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

using namespace std::chrono_literals;

// Polls `cond` every 10 ms for up to 20 s: the processes under test run on
// their own schedule.
template <typename F>
bool WaitFor(F cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Never the host's folders: the state and the socket of the tests' own.
LinuxServiceManagerOptions Privileged(bool yes = true) {
  static testutil::TempDir folders;
  LinuxServiceManagerOptions o;
  o.privileged = [yes] { return yes; };
  o.stateDir = folders.File("state");
  o.socketDir = folders.File("wg");
  return o;
}

// A service stand-in: reports running in the state file, and on SIGTERM
// reports stop pending and ends.
std::vector<std::string> FakeService(const std::string& dir) {
  return {"/bin/sh", "-c",
          "echo 4 > \"$0/BrenSkalVPNTunnel.state\"; trap 'echo 3 > \"$0/BrenSkalVPNTunnel.state\"; exit 0' TERM; "
          "while :; do sleep 0.05; done",
          dir};
}

ServiceHandle MustCreate(ServiceControlManager& serviceManager, ServiceHandle mgr, std::vector<std::string> argv) {
  ServiceRegistration reg;
  reg.name = kServiceName;
  reg.argv = std::move(argv);
  Result<ServiceHandle> svc = serviceManager.Create(mgr, reg);
  EXPECT_FALSE(svc.error()) << svc.error().message();
  return svc.value_or(0);
}

TEST(SupervisorServiceManagerTest, StartQueryStopDelete) {
  testutil::TempDir tmp;
  const std::string dir = tmp.File("run");
  auto serviceManager = NewSupervisorServiceManager(dir, Privileged());
  Result<ServiceHandle> mgr = serviceManager->OpenManager(ServiceControlManager::Access::kAll);
  ASSERT_FALSE(mgr.error());
  EXPECT_TRUE(serviceManager->OpenExisting((*mgr), kServiceName).error());

  ServiceHandle svc = MustCreate(*serviceManager, (*mgr), FakeService(dir));
  ASSERT_FALSE(serviceManager->Start(svc)) << "start";
  ASSERT_TRUE(WaitFor([&] { return serviceManager->QueryState(svc).value_or(0) == kServiceRunning; }));
  // A second registration or start is refused while it runs.
  EXPECT_TRUE(serviceManager->Create((*mgr), ServiceRegistration{kServiceName, "", {"/bin/true"}, ""}).error());
  EXPECT_EQ(serviceManager->Start(svc).message(), "service BrenSkalVPNTunnel is already running");

  ProcessIdentity id;
  {
    std::ifstream in(dir + "/BrenSkalVPNTunnel.pid");
    long long pid = 0;
    in >> pid >> id.startTime;
    id.pid = static_cast<pid_t>(pid);
  }
  uint64_t start = 0;
  ASSERT_TRUE(ProcessStartTime(id.pid, &start));
  EXPECT_EQ(start, id.startTime);
  EXPECT_NE(getsid(id.pid), getsid(0)) << "the service has a session of its own";

  // Deleting a running service only marks it; it goes once it has stopped.
  EXPECT_FALSE(serviceManager->Delete(svc));
  Result<ServiceHandle> again = serviceManager->OpenExisting((*mgr), kServiceName);
  ASSERT_FALSE(again.error());
  serviceManager->CloseHandle((*again));

  (void)serviceManager->ControlStop(svc);
  ASSERT_TRUE(WaitFor([&] { return serviceManager->QueryState(svc).value_or(0) == kServiceStopped; }));
  EXPECT_TRUE(serviceManager->OpenExisting((*mgr), kServiceName).error()) << "marked for deletion and stopped";
  EXPECT_FALSE(std::filesystem::exists(dir + "/BrenSkalVPNTunnel.reg"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/BrenSkalVPNTunnel.pid"));
  serviceManager->CloseHandle(svc);
  serviceManager->CloseHandle((*mgr));
}

TEST(SupervisorServiceManagerTest, ProgramThatCannotRunAndOneThatExits) {
  testutil::TempDir tmp;
  const std::string dir = tmp.File("run");
  auto serviceManager = NewSupervisorServiceManager(dir, Privileged());
  ServiceHandle mgr = serviceManager->OpenManager(ServiceControlManager::Access::kAll).value();
  ServiceHandle svc = MustCreate(*serviceManager, mgr, {tmp.File("missing-program"), "service", "x.conf"});
  Error err = serviceManager->Start(svc);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no such file or directory"), std::string::npos) << err.message();
  EXPECT_EQ(serviceManager->QueryState(svc).value_or(0), kServiceStopped);
  EXPECT_FALSE(serviceManager->Delete(svc));
  serviceManager->CloseHandle(svc);

  // A process that ends by itself is stopped, even though its last report
  // said running; a pid file naming a live process of another start time
  // is not the service.
  svc = MustCreate(*serviceManager, mgr, {"/bin/sh", "-c", "echo 4 > \"$0/BrenSkalVPNTunnel.state\"", dir});
  ASSERT_FALSE(serviceManager->Start(svc));
  ASSERT_TRUE(WaitFor([&] { return serviceManager->QueryState(svc).value_or(0) == kServiceStopped; }));
  ASSERT_TRUE(testutil::WriteWholeFile(dir + "/BrenSkalVPNTunnel.pid", Sprintf("%d 1\n", int64_t{getpid()})));
  EXPECT_EQ(serviceManager->QueryState(svc).value_or(0), kServiceStopped);
  EXPECT_FALSE(serviceManager->Delete(svc));
  serviceManager->CloseHandle(svc);
  serviceManager->CloseHandle(mgr);
}

// Mode bits of a file, in octal digits ("" when it is missing).
std::string Mode(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "";
  const unsigned m = st.st_mode & 07777;
  return std::string{char('0' + (m >> 6 & 7)), char('0' + (m >> 3 & 7)), char('0' + (m & 7))};
}

// Sets the umask for a scope.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(umask(m)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

// `status` reads the folder as any user: the files are readable by all
// whatever the umask of the root that made them (but the failure record,
// root's only), and where /proc hides the service's process from other
// users (hidepid), its lock still tells that it lives.
TEST(SupervisorServiceManagerTest, StatusForEveryUserUnderUmask077) {
  testutil::TempDir tmp;
  const std::string dir = tmp.File("run");
  Umask restrictive(077);
  auto serviceManager = NewSupervisorServiceManager(dir, Privileged());
  ServiceHandle mgr = serviceManager->OpenManager(ServiceControlManager::Access::kAll).value();
  EXPECT_EQ(Mode(dir), "755");
  ServiceHandle svc = MustCreate(*serviceManager, mgr, {"/bin/sh", "-c", "while :; do sleep 0.05; done"});
  ASSERT_FALSE(serviceManager->Start(svc));
  const std::string base = dir + "/BrenSkalVPNTunnel";
  EXPECT_EQ(Mode(base + ".reg"), "644");
  EXPECT_EQ(Mode(base + ".pid"), "644");

  // This process plays the service: the supervisor's record names it.
  uint64_t start = 0;
  ASSERT_TRUE(ProcessStartTime(getpid(), &start));
  const std::string standIn = testutil::ReadWholeFile(base + ".pid");
  ASSERT_TRUE(testutil::WriteWholeFile(base + ".pid", Sprintf("%d %d\n", int64_t{getpid()}, start)));
  auto reporter = NewLinuxStatusReporter(dir, kServiceName);
  ServiceStatus running;
  running.state = kServiceRunning;
  reporter->Report(running);
  reporter->RecordFailure("vpnService: Up error: address already in use");
  EXPECT_EQ(Mode(base + ".state"), "644");
  EXPECT_EQ(Mode(base + ".lock"), "644");
  EXPECT_EQ(Mode(base + ".error"), "600");
  EXPECT_EQ(serviceManager->LastFailure(svc), "vpnService: Up error: address already in use\n");

  // As other users see it under hidepid: the process cannot be looked up.
  ASSERT_TRUE(testutil::WriteWholeFile(base + ".pid", Sprintf("%d %d\n", int64_t{getpid()}, start + 1)));
  EXPECT_TRUE(LivenessLockHeld(base + ".lock"));
  EXPECT_EQ(serviceManager->QueryState(svc).value_or(0), kServiceRunning);
  reporter.reset();  // the process ends
  EXPECT_FALSE(LivenessLockHeld(base + ".lock"));
  EXPECT_EQ(serviceManager->QueryState(svc).value_or(0), kServiceStopped);

  ASSERT_TRUE(testutil::WriteWholeFile(base + ".pid", standIn));
  (void)serviceManager->ControlStop(svc);
  ASSERT_TRUE(WaitFor([&] { return serviceManager->QueryState(svc).value_or(0) == kServiceStopped; }));
  EXPECT_FALSE(serviceManager->Delete(svc));
  serviceManager->CloseHandle(svc);
  serviceManager->CloseHandle(mgr);
}

// A lock someone else took on an earlier run's file does not count, and
// nobody but root can hold one on the current file: only a process that
// can write it may write-lock it.
TEST(LivenessLockTest, NewFileEachRunLockedFromTheStart) {
  testutil::TempDir tmp;
  const std::string path = tmp.File("x.lock");
  EXPECT_FALSE(LivenessLockHeld(path)) << "no file";
  int first = TakeLivenessLock(path);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(LivenessLockHeld(path));
  close(first);
  EXPECT_FALSE(LivenessLockHeld(path));
  // A reader's lock on the old file, then a new run.
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(reader, F_OFD_SETLK, &fl), 0);
  int second = TakeLivenessLock(path);
  ASSERT_GE(second, 0) << "the reader's lock held up the new run";
  EXPECT_TRUE(LivenessLockHeld(path));
  close(second);
  close(reader);
}

// What a run killed with SIGKILL leaves: its control socket (nobody answers
// on it), its pid, state, lock and failure files. The next `start` or
// `stop` removes all of them; a live instance's socket is kept.
TEST(SupervisorServiceManagerTest, LeftoversOfAKilledRunGo) {
  testutil::TempDir tmp;
  const std::string dir = tmp.File("run");
  const std::string sockDir = tmp.File("wg");
  LinuxServiceManagerOptions opts = Privileged();
  opts.socketDir = sockDir;
  auto serviceManager = NewSupervisorServiceManager(dir, opts);
  ServiceHandle mgr = serviceManager->OpenManager(ServiceControlManager::Access::kAll).value();
  ServiceHandle svc = MustCreate(*serviceManager, mgr, FakeService(dir));
  ASSERT_FALSE(serviceManager->Start(svc));
  ASSERT_TRUE(WaitFor([&] { return serviceManager->QueryState(svc).value_or(0) == kServiceRunning; }));
  ProcessIdentity id;
  {
    std::ifstream in(dir + "/BrenSkalVPNTunnel.pid");
    long long pid = 0;
    in >> pid;
    id.pid = static_cast<pid_t>(pid);
  }
  const std::string base = dir + "/BrenSkalVPNTunnel";
  ASSERT_TRUE(testutil::WriteWholeFile(base + ".error", "x\n"));
  close(TakeLivenessLock(base + ".lock"));
  {
    // A live instance's socket stays.
    ASSERT_EQ(mkdir(sockDir.c_str(), 0700), 0);
    const int live = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string sock = sockDir + "/BrenSkalVPN.sock";
    strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(live, 4), 0);
    serviceManager->CloseHandle(serviceManager->OpenManager(ServiceControlManager::Access::kAll).value());
    EXPECT_TRUE(std::filesystem::exists(sock));
    // Killed: the descriptor goes, the file stays.
    close(live);
  }
  ASSERT_EQ(kill(id.pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return serviceManager->QueryState(svc).value_or(0) == kServiceStopped; }));
  serviceManager->CloseHandle(svc);
  serviceManager->CloseHandle(mgr);

  // `stop`, as the controller runs it.
  TunnelControlEnv env;
  env.serviceManager = serviceManager.get();
  env.sleep = [](Duration) {};
  env.unixNow = [] { return RealClock().UnixNow(); };
  env.executablePath = []() -> Result<std::string> { return std::string("/bin/true"); };
  env.tempDir = [&] { return tmp.path().string(); };
  env.writeOwnerOnly = WriteOwnerOnlyFile;
  EXPECT_FALSE(TunnelController(env).stopTunnel());
  for (const char* s : {".reg", ".pid", ".state", ".lock", ".error", ".deleted"}) {
    EXPECT_FALSE(std::filesystem::exists(base + s)) << s;
  }
  EXPECT_FALSE(std::filesystem::exists(sockDir + "/BrenSkalVPN.sock"));
  EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()) << "folder not empty";
}

// `stop NAME` clears what a killed run of that name left, and only that:
// the dead socket of another name, and a live one, stay.
TEST(SupervisorServiceManagerTest, StopOfANameTouchesOnlyItsOwnLeftovers) {
  testutil::TempDir tmp;
  LinuxServiceManagerOptions opts = Privileged();
  opts.socketDir = tmp.File("wg");
  ASSERT_EQ(mkdir(opts.socketDir.c_str(), 0700), 0);
  auto serviceManager = NewSupervisorServiceManager(tmp.File("run"), opts);
  // Bound and closed: a socket file nobody answers on.
  auto socketFile = [&](const std::string& name, bool live) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = opts.socketDir + "/" + name + ".sock";
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    if (!live) close(fd);
    return live ? fd : -1;
  };
  socketFile("wg0", false);
  socketFile("wg1", false);
  socketFile(kAdapterName, false);
  const int live = socketFile("wg2", true);

  TunnelControlEnv env;
  env.serviceManager = serviceManager.get();
  env.sleep = [](Duration) {};
  std::vector<std::string> undone;
  env.undoLeftHostChanges = [&](const std::string& adapter) { undone.push_back(adapter); };
  for (const char* name : {"wg0", "wg2"}) {
    EXPECT_FALSE(TunnelController(env, MakeTunnelNames(name).value()).stopTunnel()) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(opts.socketDir + "/wg0.sock"));
  EXPECT_TRUE(std::filesystem::exists(opts.socketDir + "/wg1.sock"));
  EXPECT_TRUE(std::filesystem::exists(opts.socketDir + "/BrenSkalVPN.sock"));
  EXPECT_TRUE(std::filesystem::exists(opts.socketDir + "/wg2.sock")) << "a live tunnel's socket went";
  EXPECT_EQ(undone, (std::vector<std::string>{"wg0", "wg2"}));
  close(live);
}

// The forced end of a hung service reaches the process the registration
// started, and is a no-op once it is gone.
TEST(SupervisorServiceManagerTest, KillEndsTheServiceProcess) {
  testutil::TempDir tmp;
  const std::string dir = tmp.File("run");
  auto serviceManager = NewSupervisorServiceManager(dir, Privileged());
  ServiceHandle mgr = serviceManager->OpenManager(ServiceControlManager::Access::kAll).value();
  ServiceHandle svc = MustCreate(*serviceManager, mgr, FakeService(dir));
  ASSERT_FALSE(serviceManager->Start(svc));
  ASSERT_TRUE(WaitFor([&] { return serviceManager->QueryState(svc).value_or(0) == kServiceRunning; }));
  EXPECT_FALSE(serviceManager->Kill(svc));
  ASSERT_TRUE(WaitFor([&] { return serviceManager->QueryState(svc).value_or(0) == kServiceStopped; }));
  EXPECT_FALSE(serviceManager->Kill(svc));
  EXPECT_FALSE(serviceManager->Delete(svc));
  serviceManager->CloseHandle(svc);
  serviceManager->CloseHandle(mgr);
}

TEST(SupervisorServiceManagerTest, ChangesNeedRootStatusDoesNot) {
  testutil::TempDir tmp;
  auto serviceManager = NewSupervisorServiceManager(tmp.File("run"), Privileged(false));
  EXPECT_EQ(serviceManager->OpenManager(ServiceControlManager::Access::kAll).error().message(),
            "permission denied (run as root)");
  EXPECT_FALSE(serviceManager->OpenManager(ServiceControlManager::Access::kQuery).error());
}

TEST(SupervisorServiceManagerTest, ControllerEndToEnd) {
  // The whole start/status/stop sequence over the supervisor, the waits
  // shortened but real (the processes need the time).
  testutil::TempDir tmp;
  const std::string dir = tmp.File("run");
  auto serviceManager = NewSupervisorServiceManager(dir, Privileged());
  const std::string conf = tmp.File("tunnel.conf");
  ASSERT_TRUE(testutil::WriteWholeFile(conf,
                                       "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
                                       "[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"));
  // The registered program: the stand-in service, whatever the executable.
  const std::string script = tmp.File("svc.sh");
  ASSERT_TRUE(testutil::WriteWholeFile(
      script, "#!/bin/sh\n[ \"$1\" = service ] || exit 9\necho 4 > " + dir +
                  "/BrenSkalVPNTunnel.state\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n"));
  chmod(script.c_str(), 0755);
  TunnelControlEnv env;
  env.serviceManager = serviceManager.get();
  env.sleep = [](Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d / 2)); };
  env.unixNow = [] { return RealClock().UnixNow(); };
  env.executablePath = [&]() -> Result<std::string> { return script; };
  env.tempDir = [&] { return tmp.path().string(); };
  env.writeOwnerOnly = WriteOwnerOnlyFile;
  TunnelController c(env);

  EXPECT_EQ(c.tunnelStatus(), "STOPPED");
  ASSERT_FALSE(c.startTunnelFromFile(conf));
  EXPECT_EQ(c.tunnelStatus(), "RUNNING");
  std::string reg = testutil::ReadWholeFile(dir + "/BrenSkalVPNTunnel.reg");
  EXPECT_EQ(reg, script + std::string(1, '\0') + "service" + std::string(1, '\0') + conf + std::string(1, '\0'));
  ASSERT_FALSE(c.startTunnelFromFile(conf)) << "again: replaces the running one";
  EXPECT_EQ(c.tunnelStatus(), "RUNNING");
  ASSERT_FALSE(c.stopTunnel());
  EXPECT_EQ(c.tunnelStatus(), "STOPPED");
  EXPECT_FALSE(std::filesystem::exists(dir + "/BrenSkalVPNTunnel.reg"));
  EXPECT_FALSE(c.stopTunnel()) << "not installed";
}

TEST(LinuxStatusReporterTest, WritesOnlyForTheSupervisedProcess) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path().string();
  ServiceStatus running;
  running.state = kServiceRunning;
  {
    auto r = NewLinuxStatusReporter(dir, kServiceName);
    r->Report(running);
    EXPECT_FALSE(std::filesystem::exists(dir + "/BrenSkalVPNTunnel.state")) << "no pid file";
  }
  uint64_t start = 0;
  ASSERT_TRUE(ProcessStartTime(getpid(), &start));
  ASSERT_TRUE(
      testutil::WriteWholeFile(dir + "/BrenSkalVPNTunnel.pid", Sprintf("%d %d\n", int64_t{getpid()}, start + 1)));
  NewLinuxStatusReporter(dir, kServiceName)->Report(running);
  EXPECT_FALSE(std::filesystem::exists(dir + "/BrenSkalVPNTunnel.state")) << "another start time";
  ASSERT_TRUE(testutil::WriteWholeFile(dir + "/BrenSkalVPNTunnel.pid", Sprintf("%d %d\n", int64_t{getpid()}, start)));
  NewLinuxStatusReporter(dir, kServiceName)->Report(running);
  EXPECT_EQ(testutil::ReadWholeFile(dir + "/BrenSkalVPNTunnel.state"), "4\n");
}

using testing::RecordingRunner;

constexpr char kShow[] = "systemctl show --property=LoadState,ActiveState BrenSkalVPNTunnel.service";

TEST(SystemdServiceManagerTest, CommandLinesAndStates) {
  RecordingRunner runner;
  auto serviceManager = NewSystemdServiceManager(runner, Privileged());
  ServiceHandle mgr = serviceManager->OpenManager(ServiceControlManager::Access::kAll).value();
  runner.answers[kShow] = {"LoadState=not-found\nActiveState=inactive\n", {}};
  EXPECT_TRUE(serviceManager->OpenExisting(mgr, kServiceName).error());

  ServiceRegistration reg{
      kServiceName, kServiceDisplayName, {"/opt/bt/brenskal-tunnel", "service", "/etc/a b.conf"}, ""};
  Result<ServiceHandle> svc = serviceManager->Create(mgr, reg);
  ASSERT_FALSE(svc.error());
  ASSERT_FALSE(serviceManager->SetDescription((*svc), kServiceDescription));
  ASSERT_FALSE(serviceManager->Start((*svc)));
  EXPECT_EQ(runner.lines.back(),
            "systemd-run --unit=BrenSkalVPNTunnel.service --description=BrenSkalVPN Quillmesh tunnel --no-block "
            "--property=Type=notify --property=NotifyAccess=main --property=TimeoutStartSec=60 -- "
            "/opt/bt/brenskal-tunnel service /etc/a b.conf");

  const std::vector<std::pair<std::string, uint32_t>> states = {
      {"activating", kServiceStartPending},  {"active", kServiceRunning},   {"reloading", kServiceRunning},
      {"deactivating", kServiceStopPending}, {"inactive", kServiceStopped}, {"failed", kServiceStopped},
  };
  for (const auto& [word, state] : states) {
    runner.answers[kShow] = {"LoadState=loaded\nActiveState=" + word + "\n", {}};
    EXPECT_EQ(serviceManager->QueryState((*svc)).value_or(0), state) << word;
  }
  runner.answers[kShow] = {"LoadState=not-found\nActiveState=inactive\n", {}};
  EXPECT_EQ(serviceManager->QueryState((*svc)).value_or(0), kServiceStopped);

  runner.answers[kShow] = {"LoadState=loaded\nActiveState=deactivating\n", {}};
  EXPECT_EQ(serviceManager->ControlStop((*svc)).value_or(0), kServiceStopPending);
  EXPECT_EQ(runner.lines[runner.lines.size() - 2], "systemctl stop --no-block BrenSkalVPNTunnel.service");
  EXPECT_FALSE(serviceManager->Delete((*svc)));
  EXPECT_EQ(runner.lines.back(), "systemctl reset-failed BrenSkalVPNTunnel.service");

  // The previous instance still loaded: no second registration.
  EXPECT_EQ(serviceManager->Create(mgr, reg).error().message(),
            "unit BrenSkalVPNTunnel.service is still loaded (deactivating)");
  // systemd would expand "$": such a path is refused.
  reg.argv[2] = "/etc/$HOME.conf";
  EXPECT_TRUE(serviceManager->Create(mgr, reg).error());

  runner.answers["systemctl reset-failed BrenSkalVPNTunnel.service"] = {"Unit not loaded.\n",
                                                                        Error::New("exit status 1")};
  EXPECT_EQ(serviceManager->Delete((*svc)).message(), "systemctl: exit status 1: Unit not loaded.");
  serviceManager->CloseHandle((*svc));
  serviceManager->CloseHandle(mgr);
}

// ---------------------------------------------------------------------------

TEST(ProtectLinuxTest, RoundTripEmptyAndKeyFile) {
  testutil::TempDir tmp;
  const std::string dir = tmp.File("share/brenskal-tunnel");
  for (const std::string& text : {std::string(), std::string("[Interface]\nPrivateKey = x\n"),
                                  std::string("\0\xff\r\n", 4), std::string(100000, 'z')}) {
    std::string blob, back;
    ASSERT_FALSE(ProtectWithKeyDir(dir, text, &blob));
    EXPECT_EQ(blob.size(), text.size() + 5 + 24 + 16);
    EXPECT_EQ(blob.substr(0, 5), std::string("BTDP\x01", 5));
    ASSERT_FALSE(UnprotectWithKeyDir(dir, blob, &back));
    EXPECT_EQ(back, text);
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string a, b;
  ASSERT_FALSE(ProtectWithKeyDir(dir, "same", &a));
  ASSERT_FALSE(ProtectWithKeyDir(dir, "same", &b));
  EXPECT_NE(a, b) << "a fresh nonce each time";
}

TEST(ProtectLinuxTest, ForeignTamperedAndGarbageBlobsFail) {
  testutil::TempDir tmp;
  const std::string mine = tmp.File("me"), theirs = tmp.File("them");
  std::string blob, out;
  ASSERT_FALSE(ProtectWithKeyDir(mine, "secret config", &blob));
  std::string other;
  ASSERT_FALSE(ProtectWithKeyDir(theirs, "x", &other));

  const std::string kAuth = "cannot unprotect: the blob was protected for another user or has been altered";
  EXPECT_EQ(UnprotectWithKeyDir(theirs, blob, &out).message(), kAuth);
  for (size_t i : {size_t{4}, size_t{5}, size_t{20}, blob.size() - 1}) {
    std::string t = blob;
    t[i] = static_cast<char>(t[i] ^ 1);
    Error err = UnprotectWithKeyDir(mine, t, &out);
    ASSERT_TRUE(err) << i;
    EXPECT_EQ(err.message().rfind("cannot unprotect: ", 0), 0u) << err.message();
  }
  EXPECT_EQ(UnprotectWithKeyDir(mine, blob.substr(0, blob.size() - 1), &out).message(), kAuth);
  for (const std::string& junk : {std::string(), std::string("hello"), std::string(60, 'A')}) {
    EXPECT_EQ(UnprotectWithKeyDir(mine, junk, &out).message(), "cannot unprotect: the data is not a protected blob");
  }
  // No key yet: decrypting does not create one.
  const std::string fresh = tmp.File("fresh");
  Error err = UnprotectWithKeyDir(fresh, blob, &out);
  EXPECT_EQ(err.message().rfind("cannot unprotect: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(fresh + "/protect.key"));
}

TEST(ProtectLinuxTest, KeyOpenToOthersIsRefused) {
  testutil::TempDir tmp;
  const std::string dir = tmp.File("k");
  std::string blob, out;
  ASSERT_FALSE(ProtectWithKeyDir(dir, "x", &blob));
  chmod((dir + "/protect.key").c_str(), 0644);
  Error err = UnprotectWithKeyDir(dir, blob, &out);
  EXPECT_EQ(err.message(), "cannot unprotect: " + dir + "/protect.key is readable by other users");
  EXPECT_TRUE(ProtectWithKeyDir(dir, "x", &blob));
  chmod((dir + "/protect.key").c_str(), 0600);
  // A folder opened up is closed again (it is the user's own).
  chmod(dir.c_str(), 0755);
  EXPECT_FALSE(UnprotectWithKeyDir(dir, blob, &out));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProtectLinuxTest, KeyFolderFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(DefaultProtectKeyDir(), "/x/data/brenskal-tunnel");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_NE(DefaultProtectKeyDir(), "relative/brenskal-tunnel");
  EXPECT_EQ(DefaultProtectKeyDir().find("/.local/share/brenskal-tunnel") + 29, DefaultProtectKeyDir().size());
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace bt::mainpkg
