/*
 * Converts text between UTF-8 and UTF-16 with the Windows conversion calls, and turns Windows
 * error codes into Error values that carry the system's message. Each conversion runs twice: first
 * with no output buffer to learn the length, then into a string of exactly that length.
 */
#include <windows.h>

#include "base/format.h"
#include "main/win_util.h"

namespace bt::mainpkg {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string WindowsErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  // Trims the line break and spaces a system message ends with; e.g. "Access is denied.\r\n"
  // becomes "Access is denied.".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // Reached when the system has no message for the code, or the message was only whitespace.
  if (text.empty()) text = Sprintf("Windows error %d", static_cast<uint64_t>(code));
  return text;
}

Error WindowsError(uint32_t code) { return Error::WithCode(WindowsErrorText(code), code); }

Error LastWindowsError() { return WindowsError(GetLastError()); }

}  // namespace bt::mainpkg
