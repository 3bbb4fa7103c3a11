// The host journal's files on Linux: beside the supervisor's state in
// /run/brenskal-tunnel (root's, on a tmpfs: a power cut clears the routes
// and the journal alike), owner-only files, fsync after each record.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/errno_posix.h"
#include "base/format.h"
#include "main/host_journal.h"
#include "main/text.h"
#include "main/tunnel_control_linux.h"

namespace bt::mainpkg {

namespace {

// WriteAllFd's failure comes back wrapped with the path, so a journal error names the file it was
// writing.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  if (Error err = WriteAllFd(fd, data)) return Errorf("write %s: %w", path, err);
  return {};
}

// Reads to the end of the file in 4096-byte chunks; a read interrupted by a signal is retried, and
// any other failure ends it with the path named and the bytes read so far dropped.
Result<std::string> ReadFd(int fd, const std::string& path) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %w", path, ErrnoError(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> HostStateDir() {
  const std::string dir = kSupervisorDir;
  // EEXIST is accepted so a folder made earlier is reused; the lstat below checks it whether it
  // was made now or before.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Errorf("mkdir %s: %w", dir, ErrnoError(errno));
  struct stat st {};
  // lstat, not stat: a symbolic link in place of the folder is not followed and fails the S_ISDIR
  // test. The 022 mask catches a group or other write bit.
  if (lstat(dir.c_str(), &st) != 0) return Errorf("stat %s: %w", dir, ErrnoError(errno));
  // Its records are replayed as root: only root may have written them.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return Errorf("%s is not a folder that only root can write", dir);
  }
  return dir;
}

std::string HostJournalPath(const std::string& dir, const std::string& name) { return dir + "/" + name + ".host"; }

Error AppendDurable(const std::string& path, std::string_view text) {
  // O_APPEND puts each record after the last one; O_NOFOLLOW refuses a link at the path; 0600
  // applies only when the file is created here.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %w", path, ErrnoError(errno));
  Error err = WriteAll(fd, text, path);
  // A failed write skips the fsync, and a close failure is reported only when nothing failed
  // before it.
  if (!err && fsync(fd) != 0) err = Errorf("fsync %s: %w", path, ErrnoError(errno));
  if (close(fd) != 0 && !err) err = Errorf("close %s: %w", path, ErrnoError(errno));
  return err;
}

Result<std::string> ReadStateFile(const std::string& path, bool* exists) {
  *exists = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: empty text with `*exists` still false, which callers tell
    // apart from an empty file.
    if (errno == ENOENT) return std::string();
    return Errorf("open %s: %w", path, ErrnoError(errno));
  }
  Result<std::string> r = ReadFd(fd, path);
  close(fd);
  if (r.ok()) *exists = true;
  return r;
}

Error RemoveStateFile(const std::string& path) {
  // A file already gone counts as removed, so a repeated clean-up does not fail.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("remove %s: %w", path, ErrnoError(errno));
  return {};
}

std::string CurrentRunIdentity() {
  uint64_t start = 0;
  (void)ProcessStartTime(getpid(), &start);
  return Sprintf("%d %d", static_cast<int64_t>(getpid()), start);
}

bool RunIdentityAlive(const std::string& identity) {
  std::istringstream in(identity);
  long long pid = 0;
  unsigned long long start = 0;
  // An identity that does not parse as two numbers, or has no positive id, counts as a run that is
  // gone.
  if (!(in >> pid >> start) || pid <= 0) return false;
  uint64_t now = 0;
  // Alive only when a process with that id runs and started at the recorded time: a reused id with
  // another start time reads as a different run.
  return ProcessStartTime(static_cast<pid_t>(pid), &now) && now == start;
}

// In place: /etc/resolv.conf may be a mount point (containers bind one in),
// which a rename over it would not replace.
Error RestoreFile(const std::string& target, const std::string& saved, const std::string& ours, const Logger& log) {
  bool savedExists = false, oursExists = false, targetExists = false;
  Result<std::string> original = ReadStateFile(saved, &savedExists);
  if (!original.ok()) return original.error();
  if (!savedExists) return Errorf("the saved copy %s is missing", saved);
  Result<std::string> written = ReadStateFile(ours, &oursExists);
  Result<std::string> now = ReadStateFile(target, &targetExists);
  if (!now.ok()) return now.error();
  Error err;
  // The target is left alone only when the copy of what was written was read, both files exist,
  // and they differ; if that copy cannot be read or is missing, the original is written back
  // anyway.
  if (written.ok() && oursExists && targetExists && *now != *written) {
    log.Verbosef("hostJournal: %s was changed by another program since; left as it is", target);
  } else {
    // O_TRUNC rewrites the existing file in place, keeping its inode and any mount on it; 0644
    // applies only when the target had gone and is created.
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Errorf("open %s: %w", target, ErrnoError(errno));
    err = WriteAll(fd, *original, target);
    if (!err && fsync(fd) != 0) err = Errorf("fsync %s: %w", target, ErrnoError(errno));
    if (close(fd) != 0 && !err) err = Errorf("close %s: %w", target, ErrnoError(errno));
    if (!err) log.Verbosef("hostJournal: %s restored", target);
  }
  // The two copies are removed only after the target was restored or left as changed; after a
  // failed write they stay for a later replay.
  if (!err) {
    (void)RemoveStateFile(saved);
    (void)RemoveStateFile(ours);
  }
  return err;
}

}  // namespace bt::mainpkg
