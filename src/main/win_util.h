// Small helpers for the Windows-only files of the program: UTF-8 and wide
// text at the system-call boundary, and errors from Windows error codes.
// Included by *_windows.cpp files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bt::mainpkg {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The system's message for an error code, without its line ending
// ("Windows error N" when there is none).
std::string WindowsErrorText(uint32_t code);
// An error carrying that message and the code.
Error WindowsError(uint32_t code);
// WindowsError of the calling thread's last error.
Error LastWindowsError();

}  // namespace bt::mainpkg
