/*
 * Blocks until `fd` reports a requested event or `wake_fd` becomes readable, restarting poll when
 * a signal interrupts it.
 */
#include "base/wake_posix.h"

#include <errno.h>
#include <poll.h>

namespace bt {

WakeWait WaitReadyOrWoken(int fd, short events, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return WakeWait::kError;
    }
    // Checked first, so a wake wins when both descriptors report at once.
    if (p[1].revents != 0) return WakeWait::kWoken;
    if (p[0].revents != 0) return WakeWait::kReady;
  }
}

}  // namespace bt
