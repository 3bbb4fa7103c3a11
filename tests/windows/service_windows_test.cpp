// The Windows side of the service commands, run under Wine: data protection
// through crypt32, the owner-only temporary file, child processes through
// CreateProcessW (arguments unchanged, large output, exit status), the host
// network commands against recording stand-ins for netsh and route, the
// service manager and the dispatcher started from a console.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "main/host_journal.h"
#include "main/hostnet.h"
#include "main/hostnet_netsh.h"
#include "main/platform_ops.h"
#include "main/text.h"
#include "main/tunnel_control.h"
#include "main/tunnel_control_windows.h"
#include "main/win_util.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

std::filesystem::path TestsFolder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

TEST(DpapiWindowsTest, RoundTripEmptyAndGarbage) {
  for (const std::string& text : {std::string(), std::string("[Interface]\r\nPrivateKey = x\n"),
                                  std::string("\0\x1a\xff", 3), std::string(70000, 'q')}) {
    std::string blob, back;
    Error enc = dpapiEncrypt(text, &blob);
    if (text.empty() && enc && testutil::RunningUnderWine()) {
      // Wine's CryptProtectData refuses a blob without data ("Invalid
      // data."); Windows protects it. The call is made as on Windows.
      EXPECT_EQ(enc.message().rfind("CryptProtectData failed: ", 0), 0u) << enc.message();
      continue;
    }
    ASSERT_FALSE(enc) << text.size() << " bytes: " << enc.message();
    EXPECT_FALSE(blob.empty());
    Error err = dpapiDecrypt(blob, &back);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(back, text);
  }
  for (const std::string& junk : {std::string(), std::string("not a blob at all"), std::string(200, '\x01')}) {
    std::string out;
    Error err = dpapiDecrypt(junk, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("CryptUnprotectData failed: ", 0), 0u) << err.message();
  }
  std::string blob, out;
  ASSERT_FALSE(dpapiEncrypt("secret", &blob));
  blob[blob.size() / 2] ^= 0x55;
  Error err = dpapiDecrypt(blob, &out);
  if (!err && testutil::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's CryptUnprotectData accepts a blob altered in its middle; Windows checks its MAC";
  }
  ASSERT_TRUE(err) << "altered blob accepted";
  EXPECT_EQ(err.message().rfind("CryptUnprotectData failed: ", 0), 0u);
}

// The copy start-stdin hands to the service: the administrators own it
// (not the user, whose unelevated processes share the user's identity) and
// only they and the system may open it.
TEST(OwnerOnlyFileWindowsTest, ProtectedDaclForAdministratorsAndSystem) {
  testutil::TempDir dir;
  const std::string path = dir.File("bsvpn_1.conf");
  ASSERT_FALSE(WriteOwnerOnlyFile(path, std::string("a\r\nb\x1a", 5)));
  EXPECT_EQ(testutil::ReadWholeFile(path), std::string("a\r\nb\x1a", 5));

  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wpath = Widen(path);
  ASSERT_EQ(GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  const bool adminOwned = owner != nullptr && IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  GetSecurityDescriptorControl(sd, &control, &rev);
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  const std::string sddl = text ? Narrow(text) : "";
  if (text) LocalFree(text);
  LocalFree(sd);
  if ((dacl == nullptr || !adminOwned) && testutil::RunningUnderWine()) {
    GTEST_SKIP() << "Wine did not keep the file's security descriptor here: " << sddl;
  }
  EXPECT_TRUE(adminOwned) << "the user's unelevated processes would own it";
  ASSERT_NE(dacl, nullptr) << "no DACL: everyone may read";
  // Wine keeps the entries but not the "protected" flag of the DACL.
  if (!testutil::RunningUnderWine()) EXPECT_TRUE(control & SE_DACL_PROTECTED) << sddl;
  EXPECT_EQ(dacl->AceCount, 2) << sddl;
  EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find(";;;BA)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find(";;;BU)"), std::string::npos) << sddl;
  // A name already there is never written through.
  EXPECT_TRUE(WriteOwnerOnlyFile(path, "other"));
}

TEST(CommandRunnerWindowsTest, ArgumentsReachTheToolUnchanged) {
  const std::vector<std::string> args = {
      "--echo", "",          "plain",      "two words", "quote\"inside", "back\\slash\\", "C:\\Program Files\\x\\",
      "\\\"",   "tab\there", "& calc.exe", "%PATH%",    "-x /y"};
  CommandResult r = SystemCommandRunner().Run("bt_standin", args, true);
  ASSERT_FALSE(r.err) << r.err.message();
  std::string want;
  for (size_t i = 1; i < args.size(); i++) want += "[" + args[i] + "]\r\n";
  EXPECT_EQ(r.output, want);
}

TEST(CommandRunnerWindowsTest, LargeOutputOnBothStreamsAndExitStatus) {
  CommandResult r = SystemCommandRunner().Run("bt_standin", {"--flood", "300000"}, true);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output.size(), 600000u);
  r = SystemCommandRunner().Run("bt_standin", {"--flood", "300000"}, false);
  EXPECT_EQ(r.output.size(), 300000u);
  r = SystemCommandRunner().Run("bt_standin", {"--exit", "3"}, true);
  EXPECT_EQ(r.err.message(), "exit status 3");
  EXPECT_EQ(r.output, "exiting\r\n");
  r = SystemCommandRunner().Run("bt-no-such-tool", {}, true);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("exec: \"bt-no-such-tool\": ", 0), 0u) << r.err.message();
}

// A hung tool cannot hang the start or the stop: past its limit it is
// ended together with the program it started, which holds the output open.
TEST(CommandRunnerWindowsTest, EndsAToolAndWhatItStartedPastTheLimit) {
  testutil::TempDir dir;
  const std::string pidFile = dir.File("sleeper.pid");
  std::unique_ptr<CommandRunner> r = NewCommandRunner(2 * kSecond);
  CommandResult hung = r->Run("bt_standin", {"--hang", pidFile}, true);
  EXPECT_EQ(hung.err.message(), "no answer within 2000 ms: killed");
  EXPECT_EQ(std::string("started\r\n").rfind(hung.output, 0), 0u) << hung.output;
  // The sleeper, when the tool got as far as starting it, is gone too.
  if (const DWORD pid = std::strtoul(testutil::ReadWholeFile(pidFile).c_str(), nullptr, 10); pid != 0) {
    HANDLE sleeper = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (sleeper != nullptr) {
      EXPECT_EQ(WaitForSingleObject(sleeper, 10000), WAIT_OBJECT_0) << "the tool's own child outlived it";
      CloseHandle(sleeper);
    }
  }
  EXPECT_FALSE(r->Run("bt_standin", {"--exit", "0"}, true).err);
}

// Stand-ins for netsh and route in a folder of their own, made the current
// folder so that CreateProcessW (and cmd, for `route print`) find them
// before the system's.
class StandinTools {
 public:
  StandinTools() {
    const auto standin = TestsFolder() / "bt_standin.exe";
    for (const char* name : {"netsh.exe", "route.exe"}) {
      std::filesystem::copy_file(standin, dir_.path() / name);
    }
    log_ = dir_.File("calls.log");
    SetEnvironmentVariableW(L"BT_STANDIN_LOG", Widen(log_).c_str());
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  ~StandinTools() {
    std::filesystem::current_path(old_);
    SetEnvironmentVariableW(L"BT_STANDIN_LOG", nullptr);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::string all = testutil::ReadWholeFile(log_);
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

 private:
  testutil::TempDir dir_;
  std::string log_;
  std::filesystem::path old_;
};

TEST(HostnetWindowsTest, RecordedCommandLinesThroughTheRealRunner) {
  StandinTools tools;
  testing::LogCapture log;
  auto net = NewSystemHostNetwork(log.logger(), kAdapterName);
  const std::string gw = net->getDefaultGateway();
  EXPECT_EQ(gw, "192.168.1.1");
  parsedConfig c;
  c.address = "10.8.0.2/24";
  c.dns = {"1.1.1.1"};
  c.endpointHost = "198.51.100.7";
  c.allowedIPs = {"0.0.0.0/0"};
  ASSERT_FALSE(net->configureNetwork(c, gw));
  net->cleanupRoutes(c, gw);
  EXPECT_EQ(tools.Calls(),
            (std::vector<std::string>{
                "route [print] [0.0.0.0]",
                "netsh [interface] [ip] [set] [address] [name=BrenSkalVPN] [source=static] [addr=10.8.0.2] "
                "[mask=255.255.255.0]",
                "netsh [interface] [ip] [set] [dns] [name=BrenSkalVPN] [source=static] [addr=1.1.1.1]",
                "route [add] [198.51.100.7/32] [192.168.1.1] [metric] [1]",
                "netsh [interface] [ip] [show] [interface]",
                "route [add] [0.0.0.0] [mask] [128.0.0.0] [10.8.0.2] [metric] [5] [if] [17]",
                "route [add] [128.0.0.0] [mask] [128.0.0.0] [10.8.0.2] [metric] [5] [if] [17]",
                "route [delete] [128.0.0.0] [mask] [128.0.0.0] [10.8.0.2] [if] [17]",
                "route [delete] [0.0.0.0] [mask] [128.0.0.0] [10.8.0.2] [if] [17]",
                "route [delete] [198.51.100.7] [mask] [255.255.255.255] [192.168.1.1]",
            }));
  EXPECT_TRUE(log.Has("getDefaultGateway: 192.168.1.1"));
  EXPECT_TRUE(log.Has("route add 198.51.100.7/32 192.168.1.1 metric 1 -> Ok. (err=<nil>)"));
}

// MTU = 1280 through the real runner: the adapter's MTU for each family of
// the tunnel, for this run only; with Table = off no route follows.
TEST(HostnetWindowsTest, MTUCommandThroughTheRealRunner) {
  StandinTools tools;
  testing::LogCapture log;
  auto net = NewSystemHostNetwork(log.logger(), kAdapterName);
  parsedConfig c;
  c.address = "10.8.0.2/24, fd00::2/64";
  c.endpointHost = "198.51.100.7";
  c.allowedIPs = {"0.0.0.0/0"};
  c.mtu = 1280;
  c.table.kind = RouteTable::Kind::kOff;
  ASSERT_FALSE(net->configureNetwork(c, "192.168.1.1"));
  net->cleanupRoutes(c, "192.168.1.1");
  EXPECT_EQ(tools.Calls(),
            (std::vector<std::string>{
                "netsh [interface] [ip] [set] [address] [name=BrenSkalVPN] [source=static] [addr=10.8.0.2] "
                "[mask=255.255.255.0]",
                "netsh [interface] [ipv6] [add] [address] [interface=BrenSkalVPN] [address=fd00::2/64] [store=active]",
                "netsh [interface] [ipv4] [set] [subinterface] [BrenSkalVPN] [mtu=1280] [store=active]",
                "netsh [interface] [ipv6] [set] [subinterface] [BrenSkalVPN] [mtu=1280] [store=active]",
            }));
}

// The journal's folder and the identity of the run that writes it.
TEST(HostJournalWindowsTest, StateFolderAndRunIdentity) {
  Result<std::string> dir = HostStateDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUtf8(*dir)));
  EXPECT_EQ(dir->substr(dir->size() - std::string("\\brenskal-tunnel").size()), "\\brenskal-tunnel");
  // Made again: the folder that is there is taken.
  Result<std::string> again = HostStateDir();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *dir);

  const std::string self = CurrentRunIdentity();
  EXPECT_TRUE(RunIdentityAlive(self)) << self;
  const std::string pid = self.substr(0, self.find(' '));
  EXPECT_FALSE(RunIdentityAlive(pid + " 1"));  // the same id, another start
  EXPECT_FALSE(RunIdentityAlive("0 0"));
  EXPECT_FALSE(RunIdentityAlive("garbage"));
}

// The service's record of a failed start, in the folder only
// administrators and the system may change, comes back to the controller
// as it was written.
TEST(ServiceDataWindowsTest, FailureRecordRoundTrip) {
  Error err = EnsureServiceDataFolder();
  ASSERT_FALSE(err) << err.message();
  err = EnsureServiceDataFolder();
  ASSERT_FALSE(err) << "a second time, on the folder already there: " << err.message();
  const std::string name = Sprintf("BrenSkalVPNTunnel-test-%d", static_cast<uint64_t>(GetCurrentProcessId()));
  ASSERT_FALSE(RecordServiceFailure(name, "vpnService: CreateTUN error: a\nsecond line"));
  EXPECT_EQ(testutil::ReadWholeFile(FailureFilePath(name)), "vpnService: CreateTUN error: a\r\nsecond line");
  EXPECT_EQ(FailureFilePath(name).rfind(ServiceDataFolder() + "\\", 0), 0u);
  DeleteFileW(Widen(FailureFilePath(name)).c_str());
}

TEST(ServiceWindowsTest, ManagerQueriesAndConsoleDispatcher) {
  // Not started by the service manager: the dispatcher fails at once.
  vpnService svc{"C:\\nowhere.conf"};
  const auto t0 = std::chrono::steady_clock::now();
  Error err = RunServiceDispatcher(svc);
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));

  ServiceControlManager& serviceManager = SystemServiceControlManager();
  Result<ServiceHandle> mgr = serviceManager.OpenManager(ServiceControlManager::Access::kQuery);
  if (mgr.error()) GTEST_SKIP() << "no service manager access here: " << mgr.error().message();
  Result<ServiceHandle> none = serviceManager.OpenExisting((*mgr), "BrenSkalVPNTunnel-test-absent");
  EXPECT_TRUE(none.error());
  EXPECT_EQ(none.error().code().value_or(0), ERROR_SERVICE_DOES_NOT_EXIST) << none.error().message();
  serviceManager.CloseHandle((*mgr));
}

}  // namespace
}  // namespace bt::mainpkg
