// Tunnel service installation and control. Placeholder until it lands for
// this platform: each operation names itself in its error, never a silent
// success.
#include "main/platform_ops.h"

namespace bt::mainpkg {

Error startTunnelFromFile(const std::string&) { return notImplemented("startTunnelFromFile"); }
Error startTunnelFromMemory(const std::string&) { return notImplemented("startTunnelFromMemory"); }
Error stopTunnel() { return notImplemented("stopTunnel"); }
// The status cannot fail, so the gap is spelled out in its text rather than
// passed off as one of the four status words.
std::string tunnelStatus() { return notImplemented("tunnelStatus").message() + "\n"; }

}  // namespace bt::mainpkg
