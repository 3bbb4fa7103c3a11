// Logging. `Logger` is what the engine is given: two formatted-print
// callbacks, one for routine events and one for failures; either may be
// empty to silence it. `ProcessLog` is the process-wide "debug.log" beside
// the executable that the program hands to the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/sync.h"

namespace bt {

struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;

  template <typename... Args>
  void Verbosef(std::string_view fmt, const Args&... args) const {
    if (verbose) verbose(Sprintf(fmt, args...));
  }
  template <typename... Args>
  void Errorf(std::string_view fmt, const Args&... args) const {
    if (error) error(Sprintf(fmt, args...));
  }

  static Logger Discard() { return Logger{}; }
};

// Platform file handle for the log; defined per platform.
class LogFile;

// The file is appended to by every run and never truncated, but it is
// bounded: once a line would take it past the rotation size, the file is
// renamed to "<name>.1" (replacing an older one) and a new file is started,
// so the log never holds much more than twice that size on disk.
class ProcessLog {
 public:
  static constexpr int64_t kDefaultRotateSize = 10 << 20;

  static ProcessLog& Get();

  // Opens `fileName` ("debug.log" unless a run has a log of its own) in the
  // executable's folder for appending. On failure the log stays on standard
  // error and false is returned.
  bool OpenBesideExecutable(const std::string& fileName = "debug.log");
  // Opens the given file for appending (created 0600 where that applies; a link or another user's file is refused).
  bool OpenPath(const std::string& path);
  void Close();
  bool IsOpenOnFile();
  // The size past which the file is rotated (tests use small ones).
  void SetRotateSize(int64_t bytes);

  // Whether a line also goes to the console. A service under a supervisor
  // has the console as its journal when the file cannot be opened
  // (kWhenNoFile, the default); a controller command's console belongs to
  // its output, so its lines stay off it (kNever); the service run by hand
  // on a terminal shows every line there as well (kAlways).
  enum class ConsoleEcho { kWhenNoFile, kNever, kAlways };
  void SetConsoleEcho(ConsoleEcho echo);
  // Where console lines go: standard error unless a writer is given (the
  // entry hands its console; tests capture). An empty writer restores
  // standard error. Called under the log's lock, one whole line per call.
  void SetConsoleWriter(std::function<void(std::string_view)> writer);

  // Writes one line: "YYYY/MM/DD HH:MM:SS message\n" in a single write.
  void Print(std::string_view message);
  template <typename... Args>
  void Printf(std::string_view fmt, const Args&... args) {
    Print(Sprintf(fmt, args...));
  }

  // A Logger whose both callbacks print to this log.
  Logger AsLogger();

  // The line as Print would write it at the given local broken-down time.
  static std::string FormatLine(int year, int month, int day, int hour, int min, int sec, std::string_view message);

 private:
  ProcessLog() = default;
  // Called with mu_ held before a line of n bytes is written.
  void RotateIfFullLocked(size_t n) REQUIRES(mu_);
  void WriteConsoleLocked(std::string_view line) REQUIRES(mu_);

  Mutex mu_;
  LogFile* file_ GUARDED_BY(mu_) = nullptr;
  std::string path_ GUARDED_BY(mu_);
  int64_t rotateSize_ GUARDED_BY(mu_) = kDefaultRotateSize;
  ConsoleEcho echo_ GUARDED_BY(mu_) = ConsoleEcho::kWhenNoFile;
  std::function<void(std::string_view)> consoleWriter_ GUARDED_BY(mu_);
  // What this process believes the file's size to be (other processes
  // append too, so the real size is asked before rotating), and the size
  // at which to look again.
  int64_t size_ GUARDED_BY(mu_) = 0;
  int64_t checkAt_ GUARDED_BY(mu_) = kDefaultRotateSize;
};

// Platform services the log and the entry need.
namespace platform {
// Full path of the running executable ("" if unknown).
std::string ExecutablePath();
// Directory part of a path (everything before the last separator).
std::string DirName(const std::string& path);
// Local broken-down time of now.
void LocalNow(int& year, int& month, int& day, int& hour, int& min, int& sec);
// Opens the log for appending, creating it if needed; nullptr when it cannot
// be opened or is not safe to write (see platform_posix.cpp).
LogFile* OpenAppend(const std::string& path);
// Whether `path` names the open file itself (not a link, not another file
// put in its place).
bool IsAtPath(LogFile* f, const std::string& path);
// Writes all bytes in one call; returns false on failure.
bool WriteAll(LogFile* f, std::string_view data);
// The open file's size, or -1.
int64_t FileSize(LogFile* f);
// Renames `from` to `to`, replacing `to` if it exists.
bool RenameReplacing(const std::string& from, const std::string& to);
void CloseFile(LogFile* f);
// Writes to standard error in one call.
void WriteStderr(std::string_view data);
}  // namespace platform

}  // namespace bt
