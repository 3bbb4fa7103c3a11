/*
 * Provides the Windows Registered I/O transport and the one-use configuration read. A single
 * handle opened with no sharing and DELETE access reads the file in 4 KiB blocks into a string
 * grown by AppendSecret. The same handle then marks the file for deletion, which the system
 * carries out when the handle closes. A read failure wipes the text, while a deletion failure goes
 * to deleteErr.
 */
#include <windows.h>

#include "base/format.h"
#include "conn/bind_winrio.h"
#include "crypto/crypto.h"
#include "main/service_platform.h"
#include "main/win_util.h"

namespace bt::mainpkg {

std::unique_ptr<conn::Bind> NewSystemBind() { return conn::NewWinRingBind(); }

// Opened without sharing, read and marked for deletion through the one
// handle: nobody can change or replace the file between the read and the
// deletion.
Result<std::string> ServicePlatform::TakeTempConfigFile(const std::string& path, Error* deleteErr) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open %s: %w", path, LastWindowsError());
  std::string text;
  LARGE_INTEGER size{};
  // The reserve is only a hint and is skipped for empty, unknown or 1 GiB and larger sizes. The
  // loop reads to end of file either way.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 30)) {
    text.reserve(static_cast<size_t>(size.QuadPart) + 1);
  }
  char buf[4096];
  Error readErr;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      readErr = Errorf("read %s: %w", path, LastWindowsError());
      break;
    }
    if (n == 0) break;
    AppendSecret(text, std::string_view(buf, n));
  }
  crypto::SecureZero(buf, sizeof buf);
  FILE_DISPOSITION_INFO del{};
  del.DeleteFile = TRUE;
  // Marked for deletion even after a failed read, so the file is still taken away.
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) {
    *deleteErr = Errorf("remove %s: %w", path, LastWindowsError());
  }
  CloseHandle(h);
  if (readErr) {
    crypto::SecureZero(text.data(), text.size());
    return readErr;
  }
  return text;
}

}  // namespace bt::mainpkg
