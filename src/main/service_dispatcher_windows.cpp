// The Windows service dispatcher: the process hands itself to the service
// manager, which calls ServiceMain on a thread of its own; ServiceMain runs
// Execute with the Windows factories and reports each status to the
// manager. The control handler turns the manager's requests into change
// requests for Execute. A failed start ends with a service-specific exit
// code and its reason in the service's data folder, where the controller
// that waits for the start reads it.
#include <windows.h>

#include "base/logger.h"
#include "base/sync.h"
#include "main/platform_ops.h"
#include "main/service_platform.h"
#include "main/tunnel_control_windows.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

// The manager's calls carry no context of ours: one service per process,
// reached through this record.
struct Dispatch {
  std::wstring name;
  vpnService* service = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  ServiceRequests requests;
  Mutex mu;
  ServiceStatus last GUARDED_BY(mu);
};
Dispatch* g_dispatch = nullptr;

class ManagerReporter final : public StatusReporter {
 public:
  explicit ManagerReporter(Dispatch& d) : d_(d) {}
  void Report(const ServiceStatus& s) override {
    MutexLock g(d_.mu);
    d_.last = s;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = s.state;
    st.dwControlsAccepted = s.accepts;
    st.dwWin32ExitCode = s.win32ExitCode;
    st.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
    st.dwCheckPoint = s.checkPoint;
    st.dwWaitHint = s.waitHint;
    SetServiceStatus(d_.handle, &st);
  }

  void RecordFailure(const std::string& reason) override {
    if (Error err = RecordServiceFailure(Narrow(d_.name), reason)) {
      ProcessLog::Get().Printf("vpnService: cannot record why the start failed: %v", err);
    }
  }

 private:
  Dispatch& d_;
};

DWORD WINAPI ControlHandler(DWORD control, DWORD eventType, LPVOID, LPVOID) {
  Dispatch& d = *g_dispatch;
  ChangeRequest r;
  r.cmd = control;
  r.eventType = eventType;
  {
    MutexLock g(d.mu);
    r.currentStatus = d.last;
  }
  d.requests.Post(r);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *g_dispatch;
  d.handle = RegisterServiceCtrlHandlerExW(d.name.c_str(), ControlHandler, nullptr);
  if (d.handle == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; i++) args.push_back(Narrow(argv[i]));

  Logger log = ProcessLog::Get().AsLogger();
  ManagerReporter reporter(d);
  ExecuteResult result;
  {
    std::unique_ptr<ServicePlatform> platform = NewSystemServicePlatform(log, d.service->names.adapter);
    result = d.service->Execute(args, d.requests, reporter, *platform, log);
  }
  ServiceStatus stopped;
  stopped.state = kServiceStopped;
  // A code of the service's own: the manager's text for a plain 1 would
  // read "Incorrect function".
  if (result.exitCode != 0) {
    stopped.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.serviceSpecificExitCode = result.exitCode;
  }
  reporter.Report(stopped);
}

}  // namespace

Error RunServiceDispatcher(vpnService& service) {
  static Dispatch dispatch;
  dispatch.name = Widen(service.names.service);
  dispatch.service = &service;
  g_dispatch = &dispatch;
  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return LastWindowsError();
  return {};
}

}  // namespace bt::mainpkg
