#include "base/logger.h"

#include <cstdio>

namespace bt {

ProcessLog& ProcessLog::Get() {
  static ProcessLog* log = new ProcessLog();
  return *log;
}

bool ProcessLog::OpenBesideExecutable() {
  std::string exe = platform::ExecutablePath();
  if (exe.empty()) return false;
  std::string dir = platform::DirName(exe);
  return OpenPath(dir.empty() ? std::string("debug.log") : dir + "/debug.log");
}

bool ProcessLog::OpenPath(const std::string& path) {
  LogFile* f = platform::OpenAppend(path);
  if (!f) return false;
  std::lock_guard<std::mutex> g(mu_);
  if (file_) platform::CloseFile(file_);
  file_ = f;
  return true;
}

void ProcessLog::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (file_) platform::CloseFile(file_);
  file_ = nullptr;
}

bool ProcessLog::IsOpenOnFile() {
  std::lock_guard<std::mutex> g(mu_);
  return file_ != nullptr;
}

std::string ProcessLog::FormatLine(int year, int month, int day, int hour, int min, int sec,
                                   std::string_view message) {
  char head[32];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, min,
                sec);
  std::string line(head);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void ProcessLog::Print(std::string_view message) {
  int y, mo, d, h, mi, s;
  platform::LocalNow(y, mo, d, h, mi, s);
  std::string line = FormatLine(y, mo, d, h, mi, s, message);
  std::lock_guard<std::mutex> g(mu_);
  if (file_) platform::WriteAll(file_, line);
  else platform::WriteStderr(line);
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
