// The Windows pieces of the service: the Wintun adapter (NativeTun). The
// transport is the standard-socket bind, which the Registered-I/O bind falls
// back to, until that bind is in this build; the control pipe and the host
// network commands are not in this build yet and say so in the log.
#include "conn/bind_std.h"
#include "ipc/uapi.h"
#include "main/hostnet.h"
#include "main/platform_ops.h"
#include "main/service_platform.h"
#include "tun/tun_windows.h"

namespace bt::mainpkg {

namespace {

class PendingHostNetwork final : public HostNetwork {
 public:
  explicit PendingHostNetwork(const Logger& log) : log_(log) {}
  std::string getDefaultGateway() override { return ""; }
  void configureNetwork(const parsedConfig&, const std::string&) override {
    log_.Verbosef("%v", notImplemented("configureNetwork"));
  }
  void cleanupRoutes(const parsedConfig&, const std::string&) override {
    log_.Verbosef("%v", notImplemented("cleanupRoutes"));
  }

 private:
  Logger log_;
};

class WindowsServicePlatform final : public ServicePlatform {
 public:
  explicit WindowsServicePlatform(const Logger& log) : net_(log) {}

  std::pair<std::unique_ptr<tun::Device>, Error> CreateTUN(const std::string& name, int mtu) override {
    return tun::CreateTUNWithRequestedGUID(
        name, tun::WintunStaticRequestedGUID ? &*tun::WintunStaticRequestedGUID : nullptr, mtu);
  }
  std::unique_ptr<conn::Bind> NewBind() override { return conn::NewStdNetBind(); }
  std::unique_ptr<ServiceDevice> NewDevice(tun::Device& tun, conn::Bind& bind, const Logger& log) override {
    return NewEngineDevice(tun, bind, log);
  }
  std::pair<std::unique_ptr<ipc::UAPIListener>, Error> UAPIListen(const std::string&) override {
    return {nullptr, notImplemented("UAPIListen")};
  }
  HostNetwork& Network() override { return net_; }

 private:
  PendingHostNetwork net_;
};

}  // namespace

std::unique_ptr<ServicePlatform> NewSystemServicePlatform(const Logger& log) {
  return std::make_unique<WindowsServicePlatform>(log);
}

}  // namespace bt::mainpkg
