// Waiting on a descriptor that another thread can interrupt: closing a
// descriptor does not wake a thread blocked on it on Linux, so blocking
// calls poll it together with a wake descriptor (an eventfd) that the
// closing thread makes readable.
#pragma once

namespace bt {

enum class WakeWait {
  kReady,  // fd is ready for the events asked
  kWoken,  // wake_fd is readable
  kError,  // poll failed; errno tells why
};

// Blocks until fd is ready for `events` (POLLIN, POLLOUT ...) or wake_fd is
// readable; a wake wins when both are. Interrupted polls are restarted.
WakeWait WaitReadyOrWoken(int fd, short events, int wake_fd);

}  // namespace bt
