// The Windows engine for end-to-end tests, before the service dispatcher
// exists: runs the service run loop on a configuration file with this
// platform's pieces (the Wintun adapter through whatever wintun.dll lies
// beside the executable), logging to debug.log beside it. The end of
// standard input is the stop request.
//
//   bt_wintun_engine.exe CONFIG
//
// Ends with the run loop's exit code.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "main/service_platform.h"
#include "main/vpn_service.h"

namespace {

class LastStatus final : public bt::mainpkg::StatusReporter {
 public:
  void Report(const bt::mainpkg::ServiceStatus& s) override {
    std::lock_guard<std::mutex> g(mu_);
    last_ = s;
  }
  bt::mainpkg::ServiceStatus Last() {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  bt::mainpkg::ServiceStatus last_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace bt::mainpkg;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bt_wintun_engine.exe CONFIG\n");
    return 2;
  }
  bt::ProcessLog::Get().OpenBesideExecutable();
  bt::Logger log = bt::ProcessLog::Get().AsLogger();
  ServiceRequests requests;
  LastStatus statuses;

  // Detached: it may stay blocked in ReadFile after the run loop returns.
  std::thread([&requests, &statuses, log] {
    char buf[256];
    DWORD n = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    (void)ReadFile(in, buf, sizeof buf, &n, nullptr);
    log.Verbosef("engine: stop requested on standard input");
    ChangeRequest r;
    r.cmd = kControlStop;
    r.currentStatus = statuses.Last();
    requests.Post(r);
  }).detach();

  vpnService service{argv[1]};
  std::unique_ptr<ServicePlatform> platform = NewSystemServicePlatform(log, service.names.adapter);
  ExecuteResult result = service.Execute({}, requests, statuses, *platform, log);
  log.Verbosef("engine: exit code %d", static_cast<int>(result.exitCode));
  bt::ProcessLog::Get().Close();
  std::fflush(nullptr);
  // The stdin reader may still be blocked; the process ends regardless.
  ExitProcess(result.exitCode);
}
