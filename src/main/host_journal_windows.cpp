// The host journal's files on Windows: a folder in ProgramData that
// only the administrators and the system account can write, created with
// that protected access list; FlushFileBuffers after each record.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <sstream>

#include "base/format.h"
#include "main/host_journal.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

// Full control for the system account and the administrators, inherited by
// every file created inside; no one else, nothing inherited from above.
constexpr wchar_t kStateDirSddl[] = L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The system drive's ProgramData folder, found from the Windows folder
// rather than from the environment: the service (the system account) and
// the controller (an administrator) must find the same folder, whatever
// their environments say.
std::string ProgramDataDir() {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n >= 3 && n <= MAX_PATH && buf[1] == L':') return Narrow(std::wstring_view(buf, 2)) + "\\ProgramData";
  return "C:\\ProgramData";
}

// Whether this process runs as the account `sid` names.
bool IsProcessUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  const bool same = size != 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid);
  CloseHandle(token);
  return same;
}

// Whether the owner of `path` is the administrators group, the system
// account or the account this process runs as (an administrator, or the
// service's system account): a folder that someone else made first (users
// may create folders in %ProgramData%) is theirs to change.
Error CheckOwner(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return WindowsError(rc);
  bool trusted = false;
  if (owner != nullptr) {
    trusted = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid) ||
              IsProcessUser(owner);
  }
  LocalFree(sd);
  if (!trusted) return Error::New("owned by someone other than the administrators or the system account");
  return {};
}

Error WriteAllHandle(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return LastWindowsError();
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<std::string> HostStateDir() {
  const std::string dir = ProgramDataDir() + "\\brenskal-tunnel";
  const std::wstring wdir = Widen(dir);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateDirSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return Errorf("%s: %w", dir, LastWindowsError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL created = CreateDirectoryW(wdir.c_str(), &sa);
  const DWORD createErr = GetLastError();
  LocalFree(sd);
  if (!created && createErr != ERROR_ALREADY_EXISTS) return Errorf("create %s: %w", dir, WindowsError(createErr));
  const DWORD attrs = GetFileAttributesW(wdir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Errorf("%s is not a folder", dir);
  }
  if (Error err = CheckOwner(wdir))
    return Errorf("%s is not a folder that only administrators can write: %w", dir, err);
  return dir;
}

std::string HostJournalPath(const std::string& dir, const std::string& name) { return dir + "\\" + name + ".host"; }

Error AppendDurable(const std::string& path, std::string_view text) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open %s: %w", path, LastWindowsError());
  Error err = WriteAllHandle(h, text);
  if (!err && !FlushFileBuffers(h)) err = Errorf("flush %s: %w", path, LastWindowsError());
  CloseHandle(h);
  return err;
}

Result<std::string> ReadStateFile(const std::string& path, bool* exists) {
  *exists = false;
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::string();
    return Errorf("open %s: %w", path, WindowsError(e));
  }
  std::string out;
  char buf[4096];
  Error err;
  for (;;) {
    DWORD got = 0;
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
  if (!(in >> pid >> start) || pid == 0) return false;
  uint64_t now = 0;
  return CreationTime(static_cast<DWORD>(pid), &now) && now == start;
}

Error RestoreFile(const std::string& target, const std::string&, const std::string&, const Logger&) {
  return Errorf("%s: restoring a file is not done on Windows", target);
}

}  // namespace bt::mainpkg
