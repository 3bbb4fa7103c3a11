// What the service builds the tunnel from on Windows: the Wintun adapter,
// the Registered-I/O transport, the named-pipe control endpoint and the
// host network through netsh and route.
#include "base/format.h"
#include "conn/bind_std.h"
#include "ipc/uapi.h"
#include "main/hostnet.h"
#include "main/vpn_service.h"
#include "tun/tun.h"

namespace bt::mainpkg {

namespace {

class WindowsServicePlatform final : public ServicePlatform {
 public:
  explicit WindowsServicePlatform(const Logger& log) : net_(NewSystemHostNetwork(log)) {}

  // --- factories of the platform layer ---------------------------------
  std::pair<std::unique_ptr<tun::Device>, Error> CreateTUN(const std::string& name, int mtu) override {
    return {nullptr, Errorf("CreateTUN %s: the Wintun adapter is not part of this build", name)};
  }
  std::unique_ptr<conn::Bind> NewBind() override { return conn::NewStdNetBind(); }
  std::pair<std::unique_ptr<ipc::UAPIListener>, Error> UAPIListen(const std::string& name) override {
    return {nullptr, Errorf("UAPIListen %s: the named-pipe endpoint is not part of this build", name)};
  }
  // -----------------------------------------------------------------------

  std::unique_ptr<ServiceDevice> NewDevice(tun::Device& tun, conn::Bind& bind, const Logger& log) override {
    return NewEngineDevice(tun, bind, log);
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
