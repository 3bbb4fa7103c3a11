// The configuration protocol served over the real Linux control socket: a
// client speaking through a Unix stream socket gets the replies a
// configuration tool expects, and hanging up ends the handler.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "device/device.h"
#include "device/uapi.h"
#include "fixtures/fake_bind.h"
#include "fixtures/fake_tun.h"
#include "fixtures/log_capture.h"
#include "ipc/uapi_linux.h"
#include "linux/unix_dial.h"
#include "test_util.h"

namespace bt::device {
namespace {

using testutil::DialUnix;

// Reads up to and including the next "errno=N\n\n" (or to the end).
std::string Reply(int fd) {
  std::string got;
  char c;
  while (read(fd, &c, 1) == 1) {
    got.push_back(c);
    const size_t at = got.rfind("errno=");
    if (at != std::string::npos && (at == 0 || got[at - 1] == '\n') && got.size() > at + 7 &&
        got.compare(got.size() - 2, 2, "\n\n") == 0) {
      break;
    }
  }
  return got;
}

TEST(UapiDeviceLinuxTest, SetAndGetOverTheControlSocket) {
  testing::LogCapture log;
  testing::FakeNetwork net;
  testing::FakeTun tun;
  auto bind = net.NewBind();
  ManualClock clock;
  DeviceOptions o;
  o.clock = &clock;
  o.workers = 1;
  auto dev = NewDevice(&tun, bind.get(), log.logger(), o);

  testutil::TempDir tmp;
  auto l = ipc::UAPIListenIn(tmp.File("wireguard"), "BrenSkalVPN");
  ASSERT_FALSE(l.error()) << l.error().message();
  int client = DialUnix((*l)->Addr());
  ASSERT_GE(client, 0);
  auto conn = (*l)->Accept();
  ASSERT_FALSE(conn.error()) << conn.error().message();
  std::thread handler([&, c = conn->get()] { IpcHandle(*dev, *c); });

  const std::string req = "set=1\njc=3\ns4=12\nh4=1000-2000\n\nget=1\n\nset=1\njc=0\n\n";
  ASSERT_EQ(write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(Reply(client), "errno=0\n\n");
  EXPECT_EQ(Reply(client), "jc=3\ns4=12\nh1=1\nh2=2\nh3=3\nh4=1000-2000\nerrno=0\n\n");
  EXPECT_EQ(Reply(client), "errno=-22\n\n");

  close(client);
  handler.join();
  EXPECT_EQ(log.Count("IPC error -22: jc must be a positive value"), 2);
  (void)(*l)->Close();
  dev.reset();
}

}  // namespace
}  // namespace bt::device
