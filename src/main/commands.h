// The operations behind the command words, as one interface so that the
// command-line entry can be driven with fakes. The system implementation
// forwards to the service-control, data-protection and service-dispatcher
// functions of the running platform.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

class Commands {
 public:
  virtual ~Commands() = default;

  // Each acts on the tunnel `names` names.
  virtual Error startTunnelFromFile(const TunnelNames& names, const std::string& path) = 0;
  virtual Error startTunnelFromMemory(const TunnelNames& names, const std::string& config) = 0;
  virtual Error stopTunnel(const TunnelNames& names) = 0;
  // The status word, with whatever line ending it wants (none).
  virtual std::string tunnelStatus(const TunnelNames& names) = 0;
  // The readable state of the tunnel `names` names (see main/show.h), or why
  // it cannot be had.
  virtual Result<std::string> showTunnel(const TunnelNames& names) = 0;
  virtual Error dpapiEncrypt(std::string_view plain, std::string* out) = 0;
  virtual Error dpapiDecrypt(std::string_view blob, std::string* out) = 0;
  // Hands the process to the service dispatcher under the service name of
  // `service.names`; blocks for the life of the service.
  virtual Error runService(vpnService& service) = 0;
};

// The platform's real operations.
std::unique_ptr<Commands> NewSystemCommands();

}  // namespace bt::mainpkg
