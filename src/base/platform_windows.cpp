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

LogFile* OpenAppend(const std::string& path) {
  int wlen = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wpath(static_cast<size_t>(wlen), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wpath.data(), wlen);
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write an append.
  HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return new LogFile{h};
}

bool WriteAll(LogFile* f, std::string_view data) {
  DWORD written = 0;
  return WriteFile(f->h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

void CloseFile(LogFile* f) {
  CloseHandle(f->h);
  delete f;
}

void WriteStderr(std::string_view data) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), data.data(), static_cast<DWORD>(data.size()), &written,
            nullptr);
}

}  // namespace platform
}  // namespace bt
