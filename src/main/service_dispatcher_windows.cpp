// The service dispatcher that runs the tunnel service. Placeholder until it
// lands for this platform; the `service` command ignores this error.
//
// What the run loop builds the tunnel from on Windows: the transport over
// Registered I/O (standard sockets where the system has none) and the
// control pipe.
#include "conn/bind_winrio.h"
#include "ipc/uapi.h"
#include "main/hostnet.h"
#include "main/platform_ops.h"
#include "tun/tun.h"

namespace bt::mainpkg {

namespace {

class WindowsServicePlatform final : public ServicePlatform {
 public:
  explicit WindowsServicePlatform(std::unique_ptr<HostNetwork> net) : net_(std::move(net)) {}

  std::pair<std::unique_ptr<tun::Device>, Error> CreateTUN(const std::string&, int) override {
    return {nullptr, notImplemented("CreateTUN")};
  }
  std::unique_ptr<conn::Bind> NewBind() override { return conn::NewWinRingBind(); }
  std::unique_ptr<ServiceDevice> NewDevice(tun::Device& tun, conn::Bind& bind, const Logger& log) override {
    return NewEngineDevice(tun, bind, log);
  }
  std::pair<std::unique_ptr<ipc::UAPIListener>, Error> UAPIListen(const std::string& name) override {
    return ipc::UAPIListen(name);
  }
  HostNetwork& Network() override { return *net_; }

 private:
  std::unique_ptr<HostNetwork> net_;
};

}  // namespace

std::unique_ptr<ServicePlatform> NewWindowsServicePlatform(std::unique_ptr<HostNetwork> net) {
  return std::make_unique<WindowsServicePlatform>(std::move(net));
}

Error runServiceDispatcher(const std::string&, vpnService&) {
  return notImplemented("runServiceDispatcher");
}

}  // namespace bt::mainpkg
