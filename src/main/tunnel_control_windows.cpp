// The tunnel service through the Windows Service Control Manager.
#include <windows.h>
#include <sddl.h>

#include "base/logger.h"
#include "main/host_journal.h"
#include "main/tunnel_control.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

SC_HANDLE AsSc(ScmHandle h) { return reinterpret_cast<SC_HANDLE>(h); }
Result<ScmHandle> HandleOrError(SC_HANDLE h) {
  if (h == nullptr) return LastWindowsError();
  return reinterpret_cast<ScmHandle>(h);
}

class WindowsScm final : public ServiceControlManager {
 public:
  Result<ScmHandle> OpenManager(Access) override {
    return HandleOrError(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  }
  Result<ScmHandle> OpenExisting(ScmHandle manager, const std::string& name) override {
    return HandleOrError(OpenServiceW(AsSc(manager), Widen(name).c_str(), SERVICE_ALL_ACCESS));
  }
  Result<ScmHandle> Create(ScmHandle manager, const ServiceRegistration& reg) override {
    return HandleOrError(CreateServiceW(AsSc(manager), Widen(reg.name).c_str(), Widen(reg.displayName).c_str(),
                                        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                        SERVICE_ERROR_NORMAL, Widen(reg.commandLine).c_str(), nullptr, nullptr, nullptr,
                                        nullptr, nullptr));
  }
  Error SetDescription(ScmHandle service, const std::string& description) override {
    std::wstring text = Widen(description);
    SERVICE_DESCRIPTIONW d{text.data()};
    if (!ChangeServiceConfig2W(AsSc(service), SERVICE_CONFIG_DESCRIPTION, &d)) return LastWindowsError();
    return {};
  }
  Error Start(ScmHandle service) override {
    if (!StartServiceW(AsSc(service), 0, nullptr)) return LastWindowsError();
    return {};
  }
  Result<uint32_t> ControlStop(ScmHandle service) override {
    SERVICE_STATUS st{};
    if (ControlService(AsSc(service), SERVICE_CONTROL_STOP, &st)) return st.dwCurrentState;
    const DWORD e = GetLastError();
    if (e == ERROR_INVALID_SERVICE_CONTROL || e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || e == ERROR_SERVICE_NOT_ACTIVE) {
      return st.dwCurrentState;
    }
    return WindowsError(e);
  }
  Result<uint32_t> QueryState(ScmHandle service) override {
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(AsSc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed)) {
      return LastWindowsError();
    }
    return p.dwCurrentState;
  }
  Error Delete(ScmHandle service) override {
    if (!::DeleteService(AsSc(service))) return LastWindowsError();
    return {};
  }
  void CloseHandle(ScmHandle handle) override { CloseServiceHandle(AsSc(handle)); }
};

// The SID of the user the process runs as, in its text form.
Result<std::wstring> ProcessUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastWindowsError();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  std::wstring text;
  Error err;
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    err = LastWindowsError();
  } else {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    } else {
      err = LastWindowsError();
    }
  }
  ::CloseHandle(token);
  if (err) return err;
  return text;
}

}  // namespace

// The file is created (never opened: a file planted under the name fails
// the write) with a protected DACL naming only the user and the local
// system account, which runs the service and must read and delete it.
Error WriteOwnerOnlyFile(const std::string& path, const std::string& data) {
  Result<std::wstring> userSid = ProcessUserSid();
  if (!userSid.ok()) return userSid.error();
  const std::wstring& sid = *userSid;
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;FA;;;" + sid + L")(A;;FA;;;SY)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return LastWindowsError();
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const std::wstring wpath = Widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  Error err = h == INVALID_HANDLE_VALUE ? LastWindowsError() : Error();
  LocalFree(sd);
  if (err) return err;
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
  static WindowsScm scm;
  return scm;
}

TunnelController& SystemTunnelController() {
  static TunnelController controller([] {
    TunnelControlEnv env;
    env.scm = &SystemServiceControlManager();
    env.sleep = [](Duration d) { Sleep(static_cast<DWORD>(d / kMillisecond)); };
    env.unixNow = [] { return RealClock().UnixNow(); };
    env.executablePath = []() -> Result<std::string> {
      std::string exe = platform::ExecutablePath();
      if (exe.empty()) return LastWindowsError();
      return exe;
    };
    env.tempDir = [] {
      wchar_t buf[MAX_PATH + 1];
      const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
      return n == 0 || n > MAX_PATH ? std::string(".") : Narrow(std::wstring_view(buf, n));
    };
    env.writeOwnerOnly = WriteOwnerOnlyFile;
    env.undoLeftHostChanges = [] { UndoLeftHostChanges(ProcessLog::Get().AsLogger()); };
    return env;
  }());
  return controller;
}

}  // namespace bt::mainpkg
