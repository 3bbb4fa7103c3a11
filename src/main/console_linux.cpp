#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errno_posix.h"
#include "base/format.h"
#include "base/wipe.h"
#include "main/console.h"

namespace bt::mainpkg {

namespace {

// A console that cannot be written has no one to tell.
void WriteFd(int fd, std::string_view data) { (void)WriteAllFd(fd, data); }

class PosixConsole final : public Console {
 public:
  Error ReadAllStdin(std::string* out) override {
    out->clear();
    char buf[16384];
    Error err;
    for (;;) {
      const ssize_t n = read(0, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Errorf("read /dev/stdin: %s", std::strerror(errno));
        break;
      }
      AppendWiping(out, std::string_view(buf, static_cast<size_t>(n)));
    }
    SecureZero(buf, sizeof buf);
    return err;
  }
  void WriteStdout(std::string_view data) override { WriteFd(1, data); }
  void WriteStderr(std::string_view data) override { WriteFd(2, data); }
};

}  // namespace

Console& SystemConsole() {
  static PosixConsole console;
  return console;
}

bool ServiceInForeground() {
  // The supervisor points standard error at /dev/null and systemd at the
  // journal, neither a terminal; a unit told to use one still waits for our
  // readiness report on NOTIFY_SOCKET. (INVOCATION_ID would say systemd too,
  // but desktop terminals that systemd starts pass it on to their shells.)
  if (std::getenv("NOTIFY_SOCKET") != nullptr) return false;
  return isatty(2) == 1;
}

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

}  // namespace bt::mainpkg
