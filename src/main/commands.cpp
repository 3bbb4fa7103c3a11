#include "main/commands.h"

#include "base/clock.h"
#include "base/format.h"
#include "ipc/uapi.h"
#include "main/platform_ops.h"
#include "main/show.h"

namespace bt::mainpkg {

namespace {

class SystemCommands final : public Commands {
 public:
  Error startTunnelFromFile(const std::string& path) override { return mainpkg::startTunnelFromFile(path); }
  Error startTunnelFromMemory(const std::string& config) override { return mainpkg::startTunnelFromMemory(config); }
  Error stopTunnel() override { return mainpkg::stopTunnel(); }
  std::string tunnelStatus() override { return mainpkg::tunnelStatus(); }
  Result<std::string> showTunnel(const std::string& name) override {
    return ShowTunnel(name, ipc::UAPIDial, RealClock());
  }
  Error dpapiEncrypt(std::string_view plain, std::string* out) override { return mainpkg::dpapiEncrypt(plain, out); }
  Error dpapiDecrypt(std::string_view blob, std::string* out) override { return mainpkg::dpapiDecrypt(blob, out); }
  Error runService(const std::string& serviceName, vpnService& service) override {
    return runServiceDispatcher(serviceName, service);
  }
};

}  // namespace

std::unique_ptr<Commands> NewSystemCommands() { return std::make_unique<SystemCommands>(); }

}  // namespace bt::mainpkg
