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

LogFile* OpenAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return new LogFile{fd};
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
