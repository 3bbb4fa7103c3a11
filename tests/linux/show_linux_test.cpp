// `show` against a device served on a real control socket: what the device
// holds comes out readable and without its secrets; a socket nobody serves,
// or none at all, is a tunnel that is not running.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "main/show.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

// The test checks that none of these three key strings shows up anywhere in the output.
const std::string kPrivateHex = "70076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c6a";
const std::string kPrivateB64 = "cAdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LGo=";
const std::string kPskHex(64, 'a');

TEST(ShowLinuxTest, ReadsADeviceOverItsControlSocket) {
  testing::LogCapture log;
  testing::FakeNetwork net;
  testing::FakeTun tun;
  auto bind = net.NewBind();
  ManualClock clock;
  device::DeviceOptions o;
  o.clock = &clock;
  o.workers = 1;
  auto dev = device::NewDevice(&tun, bind.get(), log.logger(), o);
  ASSERT_FALSE(device::IpcSet(*dev, "private_key=" + kPrivateHex +
                                        "\njc=3\njmin=10\njmax=20\ns1=5\nh1=100-200\ni2=<r 16>\n"
                                        "public_key=de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f\n"
                                        "preshared_key=" +
                                        kPskHex +
                                        "\npersistent_keepalive_interval=1\n"
                                        "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::/64\n"));

  testutil::TempDir tmp;
  const std::string dir = tmp.File("wireguard");
  auto l = ipc::UAPIListenIn(dir, "office");
  ASSERT_TRUE(l.ok()) << l.error().message();
  // The server takes exactly one connection and answers it with the device's IPC handler, which is
  // enough for one ShowTunnel call. The join below waits for it.
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (c.ok()) device::IpcHandle(*dev, **c);
  });

  // ShowTunnel finds the socket only by tunnel name, so the lambda binds the temporary folder.
  auto dial = [&dir](const std::string& name) { return ipc::UAPIDialIn(dir, name); };
  Result<std::string> shown = ShowTunnel("office", dial, clock);
  server.join();
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(*shown,
            "interface: office\n"
            "  public key: hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n"
            "  obfuscation: jc=3 jmin=10 jmax=20 s1=5 s2=0 s3=0 s4=0 h1=100-200 h2=2 h3=3 h4=4 i2=set\n"
            "\n"
            "peer: 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"
            "  preshared key: (hidden)\n"
            "  allowed ips: 10.0.0.2/32, fd00::/64\n"
            "  latest handshake: (none)\n"
            "  transfer: 0 B received, 0 B sent\n"
            "  persistent keepalive: every 1 second\n");
  for (const std::string& secret : {kPrivateHex, kPrivateB64, kPskHex}) {
    EXPECT_EQ(shown->find(secret), std::string::npos) << secret;
  }
  (void)(*l)->Close();
  dev.reset();
}

TEST(ShowLinuxTest, NoSocketOrOneNobodyServesIsNotRunning) {
  testutil::TempDir tmp;
  const std::string dir = tmp.File("wireguard");
  auto dial = [&dir](const std::string& name) { return ipc::UAPIDialIn(dir, name); };
  ManualClock clock;

  // No folder, then a folder without the socket.
  for (bool folder : {false, true}) {
    if (folder) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    Result<std::string> shown = ShowTunnel("BrenSkalVPN", dial, clock);
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error().message(), "the tunnel BrenSkalVPN is not running");
  }

  // The socket file of an instance that was killed: bound, never removed.
  const std::string path = dir + "/BrenSkalVPN.sock";
  // The socket is bound but never listened on. Its file stays behind after close, just as it would
  // for a killed instance.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct starts zeroed, and copying at most one byte less than the buffer keeps the path
  // NUL-terminated.
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  Result<std::unique_ptr<ipc::Conn>> c = ipc::UAPIDialIn(dir, "BrenSkalVPN");
  ASSERT_FALSE(c.ok());
  // A refused connect counts as a missing endpoint, which is why ShowTunnel reports the tunnel as
  // not running.
  EXPECT_TRUE(c.error().Is(ipc::ErrEndpointNotFound)) << c.error().message();
  EXPECT_EQ(c.error().message(), "connect " + path + ": connection refused");
  Result<std::string> shown = ShowTunnel("BrenSkalVPN", dial, clock);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().message(), "the tunnel BrenSkalVPN is not running");
}

}  // namespace
}  // namespace bt::mainpkg
