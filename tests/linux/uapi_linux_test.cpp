// The Linux control endpoint in a scratch socket directory: modes, byte
// streams both ways, a live second instance refused, a stale socket
// replaced, and Close waking what is blocked.
#include "ipc/uapi_linux.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "linux/unix_dial.h"
#include "test_util.h"

namespace bt::ipc {
namespace {

using namespace std::chrono_literals;

using testutil::DialUnix;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string ReadAll(Conn& c) {
  std::string out;
  uint8_t buf[16];
  for (;;) {
    ConnResult r = c.Read(buf);
    if (r.err) {
      EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.message();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
}

struct Dir {
  testutil::TempDir tmp;
  std::string sockDir = tmp.File("wireguard");
  std::string path = sockDir + "/BrenSkalVPN.sock";
};

TEST(UapiLinuxTest, ModesAndByteStream) {
  Dir d;
  auto l = UAPIListenIn(d.sockDir, "BrenSkalVPN");
  ASSERT_FALSE(l.error()) << l.error().message();
  EXPECT_EQ((*l)->Addr(), d.path);
  EXPECT_EQ(ModeOf(d.sockDir), 0700u);
  EXPECT_EQ(ModeOf(d.path) & 0777, 0600u);

  int client = DialUnix(d.path);
  ASSERT_GE(client, 0);
  auto c = (*l)->Accept();
  ASSERT_FALSE(c.error()) << c.error().message();

  const std::string req = "get=1\n\n";
  ASSERT_EQ(write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  shutdown(client, SHUT_WR);
  EXPECT_EQ(ReadAll(**c), req);  // in pieces of the small buffer, then EOF

  const std::string reply(100000, 'r');  // more than a socket buffer takes at once
  auto writer = std::async(std::launch::async, [&] {
    return (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  });
  std::string got;
  char buf[8192];
  while (got.size() < reply.size()) {
    ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  ConnResult w = writer.get();
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, reply.size());
  EXPECT_EQ(got, reply);
  (void)(*c)->Close();
  EXPECT_EQ(read(client, buf, sizeof buf), 0);  // the client sees the end
  close(client);

  (void)(*l)->Close();
  EXPECT_FALSE(std::filesystem::exists(d.path));
}

TEST(UapiLinuxTest, LiveInstanceRefusedStaleReplaced) {
  Dir d;
  auto first = UAPIListenIn(d.sockDir, "BrenSkalVPN");
  ASSERT_FALSE(first.error());
  auto second = UAPIListenIn(d.sockDir, "BrenSkalVPN");
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "another tunnel BrenSkalVPN is running (control socket " + d.path + " answers)");
  EXPECT_EQ(second.error().code().value_or(0), EADDRINUSE);
  EXPECT_FALSE(RemoveStaleSocket(d.sockDir, "BrenSkalVPN")) << "a live instance's socket";
  // The first instance is untouched and still serves.
  int client = DialUnix(d.path);
  ASSERT_GE(client, 0);
  auto c = (*first)->Accept();
  EXPECT_FALSE(c.error());
  close(client);
  (void)(*first)->Close();

  // A socket file nobody serves any more, as a killed instance leaves it.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, d.path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(stale);
  ASSERT_TRUE(std::filesystem::exists(d.path));
  // The controller's sweep removes it; a new instance would replace it.
  EXPECT_TRUE(RemoveStaleSocket(d.sockDir, "BrenSkalVPN"));
  EXPECT_FALSE(std::filesystem::exists(d.path));
  stale = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(stale);
  auto third = UAPIListenIn(d.sockDir, "BrenSkalVPN");
  ASSERT_FALSE(third.error()) << third.error().message();
  client = DialUnix(d.path);
  EXPECT_GE(client, 0);
  auto c3 = (*third)->Accept();
  EXPECT_FALSE(c3.error());
  close(client);
}

TEST(UapiLinuxTest, CloseWakesAcceptAndRead) {
  Dir d;
  auto l = UAPIListenIn(d.sockDir, "BrenSkalVPN");
  ASSERT_FALSE(l.error());
  int client = DialUnix(d.path);
  auto c = (*l)->Accept();
  ASSERT_FALSE(c.error());

  auto accept = std::async(std::launch::async, [&] { return (*l)->Accept().error(); });
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[8];
    return (*c)->Read(b).err;
  });
  std::this_thread::sleep_for(20ms);  // let both block, though either order must work
  EXPECT_FALSE((*l)->Close());
  ASSERT_EQ(accept.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(accept.get().Is(ipc::ErrListenerClosed));
  EXPECT_TRUE((*l)->Accept().error().Is(ipc::ErrListenerClosed));
  EXPECT_FALSE((*l)->Close());

  // The accepted connection outlives the listener until it is closed itself.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE((*c)->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get().Is(ipc::ErrConnClosed));
  uint8_t b[1] = {0};
  EXPECT_TRUE((*c)->Write(b).err.Is(ipc::ErrConnClosed));
  close(client);
}

TEST(UapiLinuxTest, UnusablePlaces) {
  testutil::TempDir tmp;
  ASSERT_TRUE(testutil::WriteWholeFile(tmp.File("file"), "x"));
  auto l = UAPIListenIn(tmp.File("file"), "BrenSkalVPN");
  EXPECT_FALSE(l.ok());
  EXPECT_EQ(l.error().message().rfind("open " + tmp.File("file") + "/BrenSkalVPN.sock: ", 0), 0u)
      << l.error().message();
  auto l2 = UAPIListenIn(tmp.File("d"), "../escape");
  EXPECT_FALSE(l2.ok());
  EXPECT_TRUE(l2.error());
}

// A control folder others may write would let them take the socket's path:
// one of ours loses the others' write bits, one of another user is refused.
TEST(UapiLinuxTest, ControlFolderOpenToOthers) {
  testutil::TempDir tmp;
  const std::string loose = tmp.File("loose");
  ASSERT_EQ(mkdir(loose.c_str(), 0700), 0);
  ASSERT_EQ(chmod(loose.c_str(), 01777), 0);
  auto l = UAPIListenIn(loose, "BrenSkalVPN");
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct stat st {};
  ASSERT_EQ(stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE((*l)->Close());

  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string foreign = tmp.File("foreign");
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  auto refused = UAPIListenIn(foreign, "BrenSkalVPN");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("belongs to user 65534"), std::string::npos) << refused.error().message();
  EXPECT_NE(lstat((foreign + "/BrenSkalVPN.sock").c_str(), &st), 0);

  const std::string link = tmp.File("link");
  ASSERT_EQ(symlink(loose.c_str(), link.c_str()), 0);
  EXPECT_FALSE(UAPIListenIn(link, "BrenSkalVPN").ok());
}

}  // namespace
}  // namespace bt::ipc
