// The Windows pieces of the service: the Wintun adapter (NativeTun), the
// transport over Registered I/O (standard sockets where the system has none),
// the named-pipe control endpoint and the host network through netsh and
// route.
#include "conn/bind_winrio.h"
#include "ipc/uapi.h"
#include "main/hostnet.h"
#include "main/service_platform.h"
#include "tun/tun_windows.h"

namespace bt::mainpkg {

namespace {

class WindowsServicePlatform final : public ServicePlatform {
 public:
  explicit WindowsServicePlatform(const Logger& log) : net_(NewSystemHostNetwork(log)) {}

  std::pair<std::unique_ptr<tun::Device>, Error> CreateTUN(const std::string& name, int mtu) override {
    return tun::CreateTUNWithRequestedGUID(
        name, tun::WintunStaticRequestedGUID ? &*tun::WintunStaticRequestedGUID : nullptr, mtu);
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

std::unique_ptr<ServicePlatform> NewSystemServicePlatform(const Logger& log) {
  return std::make_unique<WindowsServicePlatform>(log);
}

}  // namespace bt::mainpkg
