// The foreground test of `service`: its standard error and its environment
// as a terminal, the supervisor and systemd leave them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "main/console.h"

namespace bt::mainpkg {
namespace {

// Points standard error at `fd` and sets or clears NOTIFY_SOCKET for the
// life of the object.
class StderrAndNotify {
 public:
  StderrAndNotify(int fd, bool notify) : saved_(dup(2)) {
    if (const char* v = std::getenv("NOTIFY_SOCKET")) notify_ = v;
    dup2(fd, 2);
    if (notify) setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    else unsetenv("NOTIFY_SOCKET");
  }
  ~StderrAndNotify() {
    dup2(saved_, 2);
    close(saved_);
    if (notify_) setenv("NOTIFY_SOCKET", notify_->c_str(), 1);
    else unsetenv("NOTIFY_SOCKET");
  }

 private:
  int saved_;
  std::optional<std::string> notify_;
};

TEST(ServiceInForegroundTest, OnlyOnATerminalOutsideSystemd) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);

  struct Case {
    const char* what;
    int fd;
    bool notify;
    bool foreground;
  };
  const Case cases[] = {
      {"by hand on a terminal", terminal, false, true},
      {"under the supervisor (/dev/null)", devnull, false, false},
      {"output to a pipe", pipefd[1], false, false},
      {"a systemd unit on a terminal", terminal, true, false},
  };
  for (const Case& c : cases) {
    bool got;
    {
      StderrAndNotify env(c.fd, c.notify);
      got = ServiceInForeground();
    }
    EXPECT_EQ(got, c.foreground) << c.what;
  }
  for (int fd : {master, terminal, devnull, pipefd[0], pipefd[1]}) close(fd);
}

}  // namespace
}  // namespace bt::mainpkg
