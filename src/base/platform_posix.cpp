#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ctime>

#include "base/logger.h"

namespace bt {

class LogFile {
 public:
  int fd;
};

namespace platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

void LocalNow(int& year, int& month, int& day, int& hour, int& min, int& sec) {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  year = tm.tm_year + 1900;
  month = tm.tm_mon + 1;
  day = tm.tm_mday;
  hour = tm.tm_hour;
  min = tm.tm_min;
  sec = tm.tm_sec;
}

// The log is often written by root in a folder another user may write to
// (beside the executable), and it carries what the tunnel did: it is
// created 0600, never through a symbolic link, and an existing file is taken
// only if it is a regular file of this process's user with no other name (a
// hard link would have root append to the file it names). Such a file is
// refused, as one that cannot be opened.
LogFile* OpenAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    return nullptr;
  }
  // A log an earlier version created 0644 is closed to others from now on.
  if ((st.st_mode & 077) != 0) (void)fchmod(fd, st.st_mode & 0700);
  return new LogFile{fd};
}

bool IsAtPath(LogFile* f, const std::string& path) {
  struct stat held {}, named {};
  if (fstat(f->fd, &held) != 0 || lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool WriteAll(LogFile* f, std::string_view data) {
  // O_APPEND plus a single write keeps each line whole even across processes.
  ssize_t n = write(f->fd, data.data(), data.size());
  return n == static_cast<ssize_t>(data.size());
}

int64_t FileSize(LogFile* f) {
  struct stat st {};
  if (fstat(f->fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool RenameReplacing(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

void CloseFile(LogFile* f) {
  close(f->fd);
  delete f;
}

void WriteStderr(std::string_view data) {
  ssize_t n = write(2, data.data(), data.size());
  (void)n;
}

}  // namespace platform
}  // namespace bt
