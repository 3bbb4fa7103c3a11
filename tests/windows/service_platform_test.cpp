// What the service run loop gets on Windows: the transport chosen by the
// Registered-I/O probe and the control pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include "base/logger.h"
#include "conn/bind_std.h"
#include "conn/bind_winrio.h"
#include "conn/winrio/rio.h"
#include "ipc/uapi.h"
#include "ipc/uapi_windows.h"
#include "main/hostnet.h"
#include "main/service_platform.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

TEST(WindowsServicePlatformTest, TransportAndControlEndpoint) {
  auto p = NewSystemServicePlatform(Logger{}, kAdapterName);
  std::unique_ptr<conn::Bind> b = p->NewBind();
  ASSERT_NE(b, nullptr);
  if (conn::winrio::Initialize()) {
    EXPECT_NE(dynamic_cast<conn::WinRingBind*>(b.get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<conn::StdNetBind*>(b.get()), nullptr);
  }
  const std::string name = Sprintf("bt-test-platform-%d", static_cast<int>(GetCurrentProcessId()));
  auto l = p->UAPIListen(name);
  ASSERT_FALSE(l.error()) << l.error().message();
  EXPECT_EQ((*l)->Addr(), ipc::PipePath(name));
  EXPECT_FALSE((*l)->Close());
  EXPECT_TRUE((*l)->Accept().error().Is(ipc::ErrListenerClosed));
}

}  // namespace
}  // namespace bt::mainpkg
