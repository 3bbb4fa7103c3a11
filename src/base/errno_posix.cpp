/*
 * Turns errno values into text and Error values, and writes whole buffers to file descriptors.
 */
#include "base/errno_posix.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/format.h"

namespace bt {

std::string ErrnoText(int e) {
  char buf[128];
  // The GNU form may return a static string instead of filling buf, so msg is used rather than
  // buf.
  const char* msg = strerror_r(e, buf, sizeof buf);  // GNU variant
  std::string text = msg ? msg : Sprintf("errno %d", e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(int e) { return Error::WithCode(ErrnoText(e), e); }

Error WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError(errno);
    // A write of zero bytes would otherwise loop forever; it is reported as EIO.
    if (n == 0) return ErrnoError(EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace bt
