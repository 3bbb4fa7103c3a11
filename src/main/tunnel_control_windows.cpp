// The tunnel service through the Windows Service Control Manager.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/logger.h"
#include "base/sync.h"
#include "main/host_journal.h"
#include "main/tunnel_control.h"
#include "main/tunnel_control_windows.h"
#include "main/vpn_service.h"
#include "main/win_util.h"

namespace bt::mainpkg {

const char kManagerConnectFailed[] = "SCM connect failed (need admin): %v";
const char kCreateServiceFailed[] = "CreateService failed: %v";

namespace {

// Owned by the administrators, open to the administrators and the system
// only. Owner and group are not the user: an unelevated process of an
// administrator has the user's identity, never the administrators'.
constexpr wchar_t kAdminOnlyFolder[] = L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kAdminOnlyFile[] = L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// A security descriptor from its text, freed with the record.
class Descriptor {
 public:
  explicit Descriptor(const wchar_t* text) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd_, nullptr)) {
      err_ = LastWindowsError();
      sd_ = nullptr;
    }
  }
  ~Descriptor() {
    if (sd_) LocalFree(sd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const Error& err() const { return err_; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  Error err_;
};

// Whether the owner of the folder or file at `path` is the administrators or
// the system.
Result<bool> OwnedByAdministrators(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                        nullptr, nullptr, &sd);
  if (e != ERROR_SUCCESS) return WindowsError(e);
  const bool ours = owner != nullptr &&
                    (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid));
  LocalFree(sd);
  return ours;
}

// Whether this system keeps the owner a folder is made with. Some (Wine on
// a file system of the host) keep none and report every file as the
// user's: there a foreign owner says nothing, and no access list is
// enforced either.
bool KeepsOwners(const std::string& beside, const SECURITY_ATTRIBUTES& sa) {
  const std::wstring probe = Widen(Sprintf("%s.probe-%d", beside, static_cast<uint64_t>(GetCurrentProcessId())));
  if (!CreateDirectoryW(probe.c_str(), const_cast<SECURITY_ATTRIBUTES*>(&sa))) return true;
  const Result<bool> ours = OwnedByAdministrators(probe);
  RemoveDirectoryW(probe.c_str());
  return !ours.ok() || *ours;
}

Result<std::string> ReadWholeFile(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWindowsError();
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0 && text.size() < (1 << 20)) text.append(buf, n);
  ::CloseHandle(h);
  return text;
}

SC_HANDLE AsSc(ServiceHandle h) { return reinterpret_cast<SC_HANDLE>(h); }
Result<ServiceHandle> HandleOrError(SC_HANDLE h) {
  if (h == nullptr) return LastWindowsError();
  return reinterpret_cast<ServiceHandle>(h);
}

class WindowsServiceManager final : public ServiceControlManager {
 public:
  Result<ServiceHandle> OpenManager(Access) override {
    return HandleOrError(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  }
  Result<ServiceHandle> OpenExisting(ServiceHandle manager, const std::string& name) override {
    return Named(HandleOrError(OpenServiceW(AsSc(manager), Widen(name).c_str(), SERVICE_ALL_ACCESS)), name);
  }
  Result<ServiceHandle> Create(ServiceHandle manager, const ServiceRegistration& reg) override {
    return Named(HandleOrError(CreateServiceW(AsSc(manager), Widen(reg.name).c_str(), Widen(reg.displayName).c_str(),
                                              SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                              SERVICE_ERROR_NORMAL, Widen(reg.commandLine).c_str(), nullptr, nullptr,
                                              nullptr, nullptr, nullptr)),
                 reg.name);
  }
  Error SetDescription(ServiceHandle service, const std::string& description) override {
    std::wstring text = Widen(description);
    SERVICE_DESCRIPTIONW d{text.data()};
    if (!ChangeServiceConfig2W(AsSc(service), SERVICE_CONFIG_DESCRIPTION, &d)) return LastWindowsError();
    return {};
  }
  Error Start(ServiceHandle service) override {
    // What an earlier run recorded is not this run's reason.
    DeleteFileW(Widen(FailureFilePath(NameOf(service))).c_str());
    if (!StartServiceW(AsSc(service), 0, nullptr)) return LastWindowsError();
    return {};
  }
  Result<uint32_t> ControlStop(ServiceHandle service) override {
    SERVICE_STATUS st{};
    if (ControlService(AsSc(service), SERVICE_CONTROL_STOP, &st)) return st.dwCurrentState;
    const DWORD e = GetLastError();
    if (e == ERROR_INVALID_SERVICE_CONTROL || e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || e == ERROR_SERVICE_NOT_ACTIVE) {
      return st.dwCurrentState;
    }
    return WindowsError(e);
  }
  Result<uint32_t> QueryState(ServiceHandle service) override {
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(AsSc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed)) {
      return LastWindowsError();
    }
    return p.dwCurrentState;
  }
  Error Delete(ServiceHandle service) override {
    DeleteFileW(Widen(FailureFilePath(NameOf(service))).c_str());
    if (!::DeleteService(AsSc(service))) return LastWindowsError();
    return {};
  }
  void CloseHandle(ServiceHandle handle) override {
    {
      MutexLock g(mu_);
      names_.erase(handle);
    }
    CloseServiceHandle(AsSc(handle));
  }

  // The service's own record, or the manager's word for how it ended.
  std::string LastFailure(ServiceHandle service) override {
    Result<std::string> text = ReadWholeFile(Widen(FailureFilePath(NameOf(service))));
    if (text.ok() && !text->empty()) return *text;
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(AsSc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed)) {
      return {};
    }
    if (p.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      return Sprintf("the service ended with code %d", static_cast<uint64_t>(p.dwServiceSpecificExitCode));
    }
    if (p.dwWin32ExitCode != 0) return Sprintf("the service ended: %v", WindowsError(p.dwWin32ExitCode));
    return {};
  }

 private:
  // The service each open handle was opened for: its files go by its name.
  Result<ServiceHandle> Named(Result<ServiceHandle> h, const std::string& name) {
    if (h.ok()) {
      MutexLock g(mu_);
      names_[*h] = name;
    }
    return h;
  }
  std::string NameOf(ServiceHandle h) {
    MutexLock g(mu_);
    auto it = names_.find(h);
    return it == names_.end() ? std::string(kServiceName) : it->second;
  }

  Mutex mu_;
  std::map<ServiceHandle, std::string> names_ GUARDED_BY(mu_);
};

}  // namespace

// The machine's ProgramData as the system records it, not as an environment
// says: a service's environment need not name the same folder as the
// administrator's console (Wine's services get the public profile). A
// value of the expanding kind comes back expanded.
std::string ServiceDataFolder() {
  wchar_t buf[MAX_PATH + 1];
  DWORD size = sizeof buf;
  std::string base;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", L"ProgramData",
                   RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS &&
      size >= sizeof(wchar_t)) {
    base = Narrow(std::wstring_view(buf, size / sizeof(wchar_t) - 1));
  }
  if (base.empty()) {
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH + 1);
    base = n == 0 || n > MAX_PATH ? std::string("C:\\ProgramData") : Narrow(std::wstring_view(buf, n));
  }
  return base + "\\brenskal-tunnel";
}

Error EnsureServiceDataFolder() {
  const std::string dir = ServiceDataFolder();
  const std::wstring wdir = Widen(dir);
  Descriptor sd(kAdminOnlyFolder);
  if (sd.err()) return sd.err();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (CreateDirectoryW(wdir.c_str(), &sa)) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS) return Errorf("cannot create %s: %w", dir, LastWindowsError());

  // Anyone may make folders in ProgramData: one made by someone else would
  // be theirs to change.
  const DWORD attrs = GetFileAttributesW(wdir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Errorf("cannot use %s: %w", dir, LastWindowsError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Errorf("cannot use %s: it is not a plain folder", dir);
  }
  const Result<bool> ours = OwnedByAdministrators(wdir);
  if (!ours.ok()) return Errorf("cannot use %s: %w", dir, ours.error());
  if (!*ours && KeepsOwners(dir, sa)) {
    return Errorf("cannot use %s: it belongs to neither the administrators nor the system", dir);
  }
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return LastWindowsError();
  const DWORD e = SetNamedSecurityInfoW(const_cast<wchar_t*>(wdir.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr);
  if (e != ERROR_SUCCESS) return Errorf("cannot protect %s: %w", dir, WindowsError(e));
  return {};
}

std::string FailureFilePath(const std::string& serviceName) {
  return ServiceDataFolder() + "\\" + serviceName + ".error";
}

Error RecordServiceFailure(const std::string& serviceName, const std::string& reason) {
  if (Error err = EnsureServiceDataFolder()) return err;
  Descriptor sd(kAdminOnlyFile);
  if (sd.err()) return sd.err();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  const std::wstring path = Widen(FailureFilePath(serviceName));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWindowsError();
  // Console lines on Windows end in CR LF.
  std::string text;
  for (char c : reason) {
    if (c == '\n') text += '\r';
    text += c;
  }
  DWORD written = 0;
  Error err;
  if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) err = LastWindowsError();
  ::CloseHandle(h);
  return err;
}

// The file is created (never opened: a file planted under the name fails
// the write), owned by the administrators and open to them and the local
// system account only.
Error WriteOwnerOnlyFile(const std::string& path, const std::string& data) {
  Descriptor sd(kAdminOnlyFile);
  if (sd.err()) return sd.err();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  const std::wstring wpath = Widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWindowsError();
  Error err;
  size_t off = 0;
  while (!err && off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + off, chunk, &written, nullptr)) err = LastWindowsError();
    off += written;
  }
  if (!::CloseHandle(h) && !err) err = LastWindowsError();
  if (err) DeleteFileW(wpath.c_str());
  return err;
}

ServiceControlManager& SystemServiceControlManager() {
  static WindowsServiceManager serviceManager;
  return serviceManager;
}

TunnelController SystemTunnelController(const TunnelNames& names) {
  return TunnelController(
      [] {
        TunnelControlEnv env;
        env.serviceManager = &SystemServiceControlManager();
        env.sleep = [](Duration d) { Sleep(static_cast<DWORD>(d / kMillisecond)); };
        env.unixNow = [] { return RealClock().UnixNow(); };
        env.executablePath = []() -> Result<std::string> {
          std::string exe = platform::ExecutablePath();
          if (exe.empty()) return LastWindowsError();
          return exe;
        };
        env.tempDir = ServiceDataFolder;
        env.writeOwnerOnly = [](const std::string& path, const std::string& data) -> Error {
          if (Error err = EnsureServiceDataFolder()) return err;
          return WriteOwnerOnlyFile(path, data);
        };
        env.undoLeftHostChanges = [](const std::string& adapter) {
          UndoLeftHostChanges(adapter, ProcessLog::Get().AsLogger());
        };
        return env;
      }(),
      names);
}

}  // namespace bt::mainpkg
