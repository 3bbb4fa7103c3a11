// Linux-only checks of the socket layer under StdNetBind.
#include <dirent.h>
#include <gtest/gtest.h>

#include "conn/bind_std.h"
#include "conn/udpsock.h"

namespace bt::conn {
namespace {

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// Every way through Open and Close gives back every descriptor: sockets of
// failed tries, the other family's socket and the wake-up descriptors.
TEST(ConnLinux, OpenAndCloseLeakNoDescriptors) {
  StdNetBind warm;  // first use of the socket layer may open lasting fds
  ASSERT_FALSE(warm.Open(0).err);
  ASSERT_FALSE(warm.Close());
  const int before = OpenFds();
  for (int i = 0; i < 5; i++) {
    StdNetBind bind;
    OpenResult r = bind.Open(0);
    ASSERT_FALSE(r.err);
    StdNetBind other;
    EXPECT_TRUE(IsAddrInUse(other.Open(r.port).err));  // v4 socket made, then closed
    EXPECT_FALSE(bind.Close());
  }
  {
    int v6 = 0;
    ControlFns().push_back([&](std::string_view net, std::string_view, RawConn&) -> Error {
      return net == "udp6" && ++v6 <= 10 ? NewAddrInUseError() : Error();
    });
    StdNetBind bind;
    EXPECT_FALSE(bind.Open(0).err);
    EXPECT_FALSE(bind.Close());
    ControlFns().pop_back();
  }
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace bt::conn
