// The host journal's files on Windows, in the program's folder under
// ProgramData that only the administrators and the system account can
// write; FlushFileBuffers after each record.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <sstream>

#include "base/format.h"
#include "main/host_journal.h"
#include "main/tunnel_control_windows.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

Error WriteAllHandle(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a DWORD length, so the data goes in pieces of at most 1 MiB; a short write
    // leaves the rest for the next pass.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return LastWindowsError();
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

// The one folder of the program's state on Windows, shared with the
// service's failure record and start-stdin's copy.
Result<std::string> HostStateDir() {
  // Any failure to make the shared folder ready stops here; otherwise that folder's path is
  // returned.
  if (Error err = EnsureServiceDataFolder()) return err;
  return ServiceDataFolder();
}

std::string HostJournalPath(const std::string& dir, const std::string& name) { return dir + "\\" + name + ".host"; }

Error AppendDurable(const std::string& path, std::string_view text) {
  // FILE_APPEND_DATA alone puts each write at the end; OPEN_ALWAYS creates the file when missing;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction at the path itself, not its target.
  // Others may read meanwhile, but not write or delete.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open %s: %w", path, LastWindowsError());
  Error err = WriteAllHandle(h, text);
  if (!err && !FlushFileBuffers(h)) err = Errorf("flush %s: %w", path, LastWindowsError());
  // The close result is not checked; FlushFileBuffers above is the step that makes the record
  // durable.
  CloseHandle(h);
  return err;
}

Result<std::string> ReadStateFile(const std::string& path, bool* exists) {
  *exists = false;
  // Sharing read, write and delete lets the file be read while another handle has it open for
  // appending.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // A missing file or folder gives empty text with `*exists` false and no error.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::string();
    return Errorf("open %s: %w", path, WindowsError(e));
  }
  std::string out;
  char buf[4096];
  Error err;
  for (;;) {
    DWORD got = 0;
    // A failed read drops what was read so far; the handle is still closed before the error
    // returns.
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      err = Errorf("read %s: %w", path, LastWindowsError());
      break;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  if (err) return err;
  *exists = true;
  return out;
}

Error RemoveStateFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    const DWORD e = GetLastError();
    // A file or folder already gone counts as removed.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return Errorf("remove %s: %w", path, WindowsError(e));
  }
  return {};
}

namespace {

bool CreationTime(DWORD pid, uint64_t* out) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return false;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  // A process that has exited but whose object is still open elsewhere reports an exit code other
  // than STILL_ACTIVE and counts as not running.
  const bool ok =
      GetProcessTimes(p, &created, &exited, &kernel, &user) && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
  CloseHandle(p);
  if (!ok) return false;
  *out = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

}  // namespace

std::string CurrentRunIdentity() {
  uint64_t created = 0;
  (void)CreationTime(GetCurrentProcessId(), &created);
  return Sprintf("%d %d", static_cast<uint64_t>(GetCurrentProcessId()), created);
}

bool RunIdentityAlive(const std::string& identity) {
  std::istringstream in(identity);
  unsigned long long pid = 0, start = 0;
  // An identity that does not parse as two numbers, or has id 0, counts as a run that is gone.
  if (!(in >> pid >> start) || pid == 0) return false;
  uint64_t now = 0;
  // Alive only when the same id runs with the same creation time.
  return CreationTime(static_cast<DWORD>(pid), &now) && now == start;
}

Error RestoreFile(const std::string& target, const std::string&, const std::string&, const Logger&) {
  // Always fails: a restore-file record replayed here is reported, not carried out.
  return Errorf("%s: restoring a file is not done on Windows", target);
}

}  // namespace bt::mainpkg
