// Child processes on Windows: CreateProcessW with a command line quoted so
// that each argument reaches the tool unchanged, no shell in between. The
// program is found the way CreateProcessW finds it (the executable's own
// folder first, then the system folders and the search path).
#include <windows.h>

#include <algorithm>

#include "base/format.h"
#include "main/host_journal.h"
#include "main/hostnet.h"
#include "main/hostnet_netsh.h"
#include "main/tunnel_control.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

// Output beyond this is read and dropped: the tools say little, and a
// runaway one must not grow the service without bound.
constexpr size_t kMaxOutput = 1 << 20;

class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h = nullptr) : h_(h) {}
  ~HandleGuard() { Reset(); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return h_; }
  void Reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

class WindowsCommandRunner final : public CommandRunner {
 public:
  // No tool run on Windows reads its standard input.
  CommandResult RunWithInput(const std::string& program, const std::vector<std::string>&, const std::string&,
                             bool) override {
    return {"", Errorf("exec: %q: standard input is not supported", program)};
  }

  CommandResult Run(const std::string& program, const std::vector<std::string>& args, bool withStderr) override {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = Widen(JoinWindowsCommandLine(argv));
    auto fail = [&](const char* what) {
      return CommandResult{"", Errorf("exec: %q: %s: %v", program, what, LastWindowsError())};
    };

    // One pipe for both streams: reading it to its end while the tool runs
    // can never leave the tool blocked on a second, full one.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &inherit, 0)) return fail("CreatePipe");
    HandleGuard readEnd(rd), writeEnd(wr);
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    HandleGuard null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
    if (null.get() == INVALID_HANDLE_VALUE) return fail("open NUL");

    // Only these handles go to the child, whatever else is inheritable.
    HANDLE handles[2] = {wr, null.get()};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::string attrBuf(attrSize, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                              nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null.get();
    si.StartupInfo.hStdOutput = wr;
    si.StartupInfo.hStdError = withStderr ? wr : null.get();
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (haveList) {
      si.lpAttributeList = attrs;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD createErr = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attrs);
    writeEnd.Reset();  // the child holds the only write end now
    if (!ok) return {"", Errorf("exec: %q: %v", program, WindowsError(createErr))};
    HandleGuard process(pi.hProcess), thread(pi.hThread);

    CommandResult r;
    char buf[4096];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(rd, buf, sizeof buf, &got, nullptr) || got == 0) break;
      const size_t room = kMaxOutput - std::min(kMaxOutput, r.output.size());
      r.output.append(buf, std::min<size_t>(room, got));
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(pi.hProcess, &code)) {
      r.err = Errorf("wait: %v", LastWindowsError());
    } else if (code != 0) {
      r.err = Errorf("exit status %d", static_cast<uint64_t>(code));
    }
    return r;
  }
};

}  // namespace

CommandRunner& SystemCommandRunner() {
  static WindowsCommandRunner runner;
  return runner;
}

std::unique_ptr<HostNetwork> NewSystemHostNetwork(const Logger& log) {
  NetshHostNetworkOptions o;
  Result<std::string> dir = HostStateDir();
  if (dir.ok()) {
    o.stateDir = *dir;
  } else {
    o.stateDirError = dir.error();
  }
  return NewNetshHostNetwork(SystemCommandRunner(), log, std::move(o));
}

}  // namespace bt::mainpkg
