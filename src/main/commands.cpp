/*
 * Ties the Commands interface to the real platform functions. Most methods pass straight through
 * to the mainpkg free function of the same name. showTunnel instead reads tunnel state over the
 * control endpoint, using ipc::UAPIDial and the real clock. runService hands the service to the
 * dispatcher.
 */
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
  Error startTunnelFromFile(const TunnelNames& names, const std::string& path) override {
    return mainpkg::startTunnelFromFile(names, path);
  }
  Error startTunnelFromMemory(const TunnelNames& names, const std::string& config) override {
    return mainpkg::startTunnelFromMemory(names, config);
  }
  Error stopTunnel(const TunnelNames& names) override { return mainpkg::stopTunnel(names); }
  std::string tunnelStatus(const TunnelNames& names) override { return mainpkg::tunnelStatus(names); }
  Result<std::string> showTunnel(const TunnelNames& names) override {
    // The endpoint dialed is the one named by names.endpoint.
    return ShowTunnel(names.endpoint, ipc::UAPIDial, RealClock());
  }
  Error dpapiEncrypt(std::string_view plain, std::string* out) override { return mainpkg::dpapiEncrypt(plain, out); }
  Error dpapiDecrypt(std::string_view blob, std::string* out) override { return mainpkg::dpapiDecrypt(blob, out); }
  Error runService(vpnService& service) override { return RunServiceDispatcher(service); }
};

}  // namespace

// SystemCommands holds no state, so each call returns an independent object.
std::unique_ptr<Commands> NewSystemCommands() { return std::make_unique<SystemCommands>(); }

}  // namespace bt::mainpkg
