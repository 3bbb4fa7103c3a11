// A network namespace of the test's own for the calling thread: the thread
// (and every thread and child process it starts) sees a fresh network stack
// with only loopback, up. The namespace goes away with the fixture, even
// when the test fails, because nothing else holds it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "main/hostnet.h"
#include "test_util.h"

namespace bt::testutil {

class ThreadNetns {
 public:
  ThreadNetns() {
    orig_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (orig_ < 0) {
      error_ = std::string("open own namespace: ") + strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      return;
    }
    entered_ = true;
    if (auto r = Ip({"link", "set", "lo", "up"}); r.err) error_ = "lo up: " + r.output;
  }
  ~ThreadNetns() {
    if (entered_) (void)!setns(orig_, CLONE_NEWNET);
    if (orig_ >= 0) close(orig_);
  }
  ThreadNetns(const ThreadNetns&) = delete;
  ThreadNetns& operator=(const ThreadNetns&) = delete;

  bool ok() const { return entered_ && error_.empty(); }
  const std::string& error() const { return error_; }

  // Runs `ip` with the arguments in the namespace.
  static mainpkg::CommandResult Ip(const std::vector<std::string>& args) {
    return mainpkg::SystemCommandRunner().Run("ip", args, true);
  }

 private:
  int orig_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace bt::testutil

// Skips unless root; then enters a fresh namespace for the rest of the test.
#define BT_ENTER_NETNS(var)              \
  BT_REQUIRE_ROOT("network namespaces"); \
  ::bt::testutil::ThreadNetns var;       \
  BT_SKIP_IF(!var.ok(), "no network namespace: " << var.error())
