// A named tunnel on Windows: its service, control pipe and failure record go
// by its name, beside the unnamed tunnel's and other names'.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "base/format.h"
#include "base/logger.h"
#include "ipc/uapi.h"
#include "ipc/uapi_windows.h"
#include "main/service_platform.h"
#include "main/tunnel_control.h"
#include "main/tunnel_control_windows.h"
#include "main/tunnel_names.h"
#include "main/win_util.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

// Unique per run: the manager and the pipes are the machine's.
std::string TestName(const char* what) {
  return Sprintf("bt%s%d", what, static_cast<uint64_t>(GetCurrentProcessId() % 100000));
}

TEST(TunnelNamesWindowsTest, ServiceAndPipeFollowTheName) {
  const TunnelNames names = MakeTunnelNames("wg0").value();
  EXPECT_EQ(names.service, "BrenSkalVPNTunnel$wg0");
  EXPECT_EQ(names.adapter, "wg0");
  EXPECT_EQ(ipc::PipePath(names.endpoint), R"(\\.\pipe\ProtectedPrefix\Administrators\Quillmesh\wg0)");
  EXPECT_EQ(ipc::PipePath(TunnelNames().endpoint), R"(\\.\pipe\ProtectedPrefix\Administrators\Quillmesh\BrenSkalVPN)");

  // Two names serve at once (that a second instance of one name is refused
  // is the pipe listener's, tested with it).
  const TunnelNames a = MakeTunnelNames(TestName("a")).value(), b = MakeTunnelNames(TestName("b")).value();
  auto pa = NewSystemServicePlatform(Logger{}, a.adapter);
  auto pb = NewSystemServicePlatform(Logger{}, b.adapter);
  auto la = pa->UAPIListen(a.endpoint);
  ASSERT_FALSE(la.error()) << la.error().message();
  auto lb = pb->UAPIListen(b.endpoint);
  ASSERT_FALSE(lb.error()) << lb.error().message();
  EXPECT_EQ((*la)->Addr(), ipc::PipePath(a.adapter));
  EXPECT_EQ((*lb)->Addr(), ipc::PipePath(b.adapter));
  (void)(*la)->Close();
  (void)(*lb)->Close();
}

// The manager takes '$' in a service name; the failure record the service
// writes under its name is the one the controller reads back through the
// handle of that service, not the unnamed tunnel's.
TEST(TunnelNamesWindowsTest, ManagerKeepsANamedServiceApart) {
  const TunnelNames names = MakeTunnelNames(TestName("m")).value();
  ServiceControlManager& serviceManager = SystemServiceControlManager();
  Result<ServiceHandle> mgr = serviceManager.OpenManager(ServiceControlManager::Access::kAll);
  if (mgr.error()) GTEST_SKIP() << "no service manager access here: " << mgr.error().message();
  ServiceRegistration reg;
  reg.name = names.service;
  reg.displayName = names.displayName;
  reg.argv = {"C:\\nowhere\\brenskal-tunnel.exe", "service", "--name", names.name, "C:\\nowhere.conf"};
  reg.commandLine = JoinWindowsCommandLine(reg.argv);
  Result<ServiceHandle> svc = serviceManager.Create(*mgr, reg);
  ASSERT_FALSE(svc.error()) << svc.error().message();

  ASSERT_FALSE(RecordServiceFailure(names.service, "vpnService: CreateTUN error: named"));
  EXPECT_NE(FailureFilePath(names.service).find("BrenSkalVPNTunnel$" + names.name + ".error"), std::string::npos);
  EXPECT_EQ(serviceManager.LastFailure(*svc), "vpnService: CreateTUN error: named");
  Result<ServiceHandle> again = serviceManager.OpenExisting(*mgr, names.service);
  ASSERT_FALSE(again.error()) << again.error().message();
  EXPECT_EQ(serviceManager.LastFailure(*again), "vpnService: CreateTUN error: named");

  EXPECT_FALSE(serviceManager.Delete(*again));
  EXPECT_TRUE(testutil::ReadWholeFile(FailureFilePath(names.service)).empty()) << "the record outlived its service";
  serviceManager.CloseHandle(*again);
  serviceManager.CloseHandle(*svc);
  serviceManager.CloseHandle(*mgr);
}

}  // namespace
}  // namespace bt::mainpkg
