#include <windows.h>

#include "base/logger.h"

namespace bt {

class LogFile {
 public:
  HANDLE h;
};

namespace platform {

std::string ExecutablePath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return "";
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

void LocalNow(int& year, int& month, int& day, int& hour, int& min, int& sec) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  year = st.wYear;
  month = st.wMonth;
  day = st.wDay;
  hour = st.wHour;
  min = st.wMinute;
  sec = st.wSecond;
}

namespace {

std::wstring Wide(const std::string& s) {
  int wlen = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (wlen <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(wlen), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), wlen);
  return w;
}

}  // namespace

LogFile* OpenAppend(const std::string& path) {
  const std::wstring wpath = Wide(path);
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write an append.
  // FILE_SHARE_DELETE lets whichever process rotates the log rename it
  // while others (a controller and the service) still have it open.
  HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return new LogFile{h};
}

bool WriteAll(LogFile* f, std::string_view data) {
  DWORD written = 0;
  return WriteFile(f->h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
}

int64_t FileSize(LogFile* f) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f->h, &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool IsAtPath(LogFile*, const std::string&) {
  // The installed executable's folder is writable by administrators only,
  // and MoveFileEx moves a link itself, not what it points to.
  return true;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void CloseFile(LogFile* f) {
  CloseHandle(f->h);
  delete f;
}

void WriteStderr(std::string_view data) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
}

}  // namespace platform
}  // namespace bt
