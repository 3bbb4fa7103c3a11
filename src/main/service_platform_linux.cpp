/*
 * Provides the Linux transport and reads a one-use configuration file, then removes its name. The
 * file is opened without following a link and must be regular. It is read in 4 KiB blocks into a
 * string grown through AppendSecret. The name is unlinked only if it still refers to the same
 * device and inode that was read. A read failure wipes the text read so far, while a removal
 * failure is reported through deleteErr and the text is still returned.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errno_posix.h"
#include "base/format.h"
#include "conn/bind_std.h"
#include "crypto/crypto.h"
#include "main/service_platform.h"

namespace bt::mainpkg {

std::unique_ptr<conn::Bind> NewSystemBind() { return conn::NewStdNetBind(); }

// Linux cannot delete through a descriptor: the name is removed only while
// it still names the file that was read.
Result<std::string> ServicePlatform::TakeTempConfigFile(const std::string& path, Error* deleteErr) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %w", path, ErrnoError(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat failed, st stays zeroed and its errno is used; a file that is there but not regular
    // gives EINVAL.
    const int e = S_ISREG(st.st_mode) || st.st_mode == 0 ? errno : EINVAL;
    close(fd);
    return Errorf("open %s: %w", path, ErrnoError(e));
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[4096];
  Error readErr;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = Errorf("read %s: %w", path, ErrnoError(errno));
    if (n <= 0) break;
    AppendSecret(text, std::string_view(buf, static_cast<size_t>(n)));
  }
  crypto::SecureZero(buf, sizeof buf);
  struct stat now {};
  // lstat, not stat, so a link put in the file's place is compared as itself and never followed.
  if (lstat(path.c_str(), &now) != 0) {
    *deleteErr = Errorf("remove %s: %w", path, ErrnoError(errno));
  } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    *deleteErr = Errorf("remove %s: the name was given to another file while it was read", path);
  } else if (unlink(path.c_str()) != 0) {
    *deleteErr = Errorf("remove %s: %w", path, ErrnoError(errno));
  }
  // Closing only after the comparison keeps the inode in use, so its number cannot pass to another
  // file during the check.
  close(fd);
  if (readErr) {
    crypto::SecureZero(text.data(), text.size());
    return readErr;
  }
  return text;
}

}  // namespace bt::mainpkg
