// Platform operations behind the command words. Each facility has one file
// per platform: tunnel_control_*.cpp, protector_*.cpp, service_dispatcher_*.cpp
// (suffix windows or linux). Texts are UTF-8; Windows code converts at the
// system-call boundary.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

// Service installation and control of the tunnel `names` names.
Error startTunnelFromFile(const TunnelNames& names, const std::string& path);
Error startTunnelFromMemory(const TunnelNames& names, const std::string& config);
Error stopTunnel(const TunnelNames& names);
std::string tunnelStatus(const TunnelNames& names);

// Protection of configuration text for the current user.
Error dpapiEncrypt(std::string_view plain, std::string* out);
Error dpapiDecrypt(std::string_view blob, std::string* out);

// Runs the service dispatcher for the service `service.names` names, with
// `service` as handler; fails at once when the process was not started by
// the service manager.
Error RunServiceDispatcher(vpnService& service);

}  // namespace bt::mainpkg
