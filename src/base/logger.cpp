#include "base/logger.h"

#include <algorithm>
#include <cstdio>

namespace bt {

ProcessLog& ProcessLog::Get() {
  static ProcessLog* log = new ProcessLog();
  return *log;
}

bool ProcessLog::OpenBesideExecutable(const std::string& fileName) {
  std::string exe = platform::ExecutablePath();
  if (exe.empty()) return false;
  std::string dir = platform::DirName(exe);
  return OpenPath(dir.empty() ? fileName : dir + "/" + fileName);
}

bool ProcessLog::OpenPath(const std::string& path) {
  LogFile* f = platform::OpenAppend(path);
  if (!f) return false;
  MutexLock g(mu_);
  if (file_) platform::CloseFile(file_);
  file_ = f;
  path_ = path;
  size_ = std::max<int64_t>(platform::FileSize(f), 0);
  checkAt_ = rotateSize_;
  return true;
}

void ProcessLog::Close() {
  MutexLock g(mu_);
  if (file_) platform::CloseFile(file_);
  file_ = nullptr;
}

void ProcessLog::SetRotateSize(int64_t bytes) {
  MutexLock g(mu_);
  rotateSize_ = bytes > 0 ? bytes : kDefaultRotateSize;
  checkAt_ = rotateSize_;
}

void ProcessLog::SetConsoleEcho(ConsoleEcho echo) {
  MutexLock g(mu_);
  echo_ = echo;
}

void ProcessLog::SetConsoleWriter(std::function<void(std::string_view)> writer) {
  MutexLock g(mu_);
  consoleWriter_ = std::move(writer);
}

void ProcessLog::WriteConsoleLocked(std::string_view line) {
  if (consoleWriter_) consoleWriter_(line);
  else platform::WriteStderr(line);
}

void ProcessLog::RotateIfFullLocked(size_t n) {
  const int64_t after = size_ + static_cast<int64_t>(n);
  if (after <= checkAt_) return;
  // Another process may have written, or rotated the file already (then
  // this handle points at the renamed file, which is as full as it looks).
  const int64_t real = platform::FileSize(file_);
  if (real >= 0) size_ = real;
  if (size_ + static_cast<int64_t>(n) <= rotateSize_ || size_ == 0) {
    checkAt_ = rotateSize_;
    return;
  }
  // Renamed only while the path still names the file written: rename works
  // on names, and whatever another user put in its place is not ours to
  // move. Else the file is opened afresh, with the checks of OpenAppend.
  const bool ours = platform::IsAtPath(file_, path_);
  platform::CloseFile(file_);
  file_ = nullptr;
  const bool renamed = ours && platform::RenameReplacing(path_, path_ + ".1");
  file_ = platform::OpenAppend(path_);
  if (!file_) return;  // the console (as the echo says) from here on, as when opening fails
  size_ = std::max<int64_t>(platform::FileSize(file_), 0);
  // A file that cannot be renamed (held open without sharing by another
  // program) is written on; trying again on every line would only cost.
  checkAt_ = renamed ? rotateSize_ : size_ + rotateSize_ / 16;
}

bool ProcessLog::IsOpenOnFile() {
  MutexLock g(mu_);
  return file_ != nullptr;
}

std::string ProcessLog::FormatLine(int year, int month, int day, int hour, int min, int sec, std::string_view message) {
  char head[32];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, min, sec);
  std::string line(head);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void ProcessLog::Print(std::string_view message) {
  int y, mo, d, h, mi, s;
  platform::LocalNow(y, mo, d, h, mi, s);
  std::string line = FormatLine(y, mo, d, h, mi, s, message);
  MutexLock g(mu_);
  if (file_) RotateIfFullLocked(line.size());
  const bool onFile = file_ != nullptr;
  if (onFile) {
    platform::WriteAll(file_, line);
    size_ += static_cast<int64_t>(line.size());
  }
  if (echo_ == ConsoleEcho::kAlways || (echo_ == ConsoleEcho::kWhenNoFile && !onFile)) WriteConsoleLocked(line);
}

Logger ProcessLog::AsLogger() {
  auto print = [this](const std::string& m) { Print(m); };
  return Logger{print, print};
}

std::string platform::DirName(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return "";
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

}  // namespace bt
