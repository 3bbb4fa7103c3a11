// The names one tunnel goes by: its service, adapter, control endpoint and
// log. Several tunnels run side by side when each has a name of its own; a
// tunnel started without one keeps the names every existing set-up knows.
// The value is made once from the command line and handed down, so that no
// code deep inside picks a name of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace bt::mainpkg {

// The unnamed tunnel's service and adapter (the adapter's name is also its
// control endpoint's).
inline constexpr char kServiceName[] = "BrenSkalVPNTunnel";
inline constexpr char kAdapterName[] = "BrenSkalVPN";
inline constexpr char kServiceDisplayName[] = "BrenSkalVPN Tunnel";
inline constexpr char kLogFileName[] = "debug.log";

// A name is what Linux takes as an interface name, the strictest of the
// places it goes: 1 to 15 characters, none a blank, a slash or a colon.
inline constexpr size_t kMaxTunnelName = 15;
// The rule in the words the usage error gives.
inline constexpr char kTunnelNameRule[] =
    "a tunnel name is 1 to 15 characters from A-Z a-z 0-9 _ = + . - and does not start with '-'";

// How service names are formed: the Windows manager takes '$' in a name,
// systemd's units take neither '$' nor '+' nor '='.
enum class ServiceNaming { kWindows, kSystemd };
#ifdef _WIN32
inline constexpr ServiceNaming kPlatformServiceNaming = ServiceNaming::kWindows;
#else
inline constexpr ServiceNaming kPlatformServiceNaming = ServiceNaming::kSystemd;
#endif

struct TunnelNames {
  std::string name;  // as given; empty for the unnamed tunnel
  std::string service = kServiceName;
  std::string displayName = kServiceDisplayName;
  std::string adapter = kAdapterName;
  std::string endpoint = kAdapterName;  // the control socket's or pipe's name
  std::string logFile = kLogFileName;   // in the executable's folder

  friend bool operator==(const TunnelNames&, const TunnelNames&) = default;
};

// Whether `name` may name a tunnel (kTunnelNameRule).
bool ValidTunnelName(std::string_view name);

// The names of the tunnel called `name`:
//   service   BrenSkalVPNTunnel$NAME (Windows), BrenSkalVPNTunnel-NAME with
//             '+' and '=' written \x2b and \x3d as systemd-escape writes
//             them (Linux: the unit BrenSkalVPNTunnel-NAME.service or the
//             supervisor's files of that name)
//   display   BrenSkalVPN Tunnel (NAME)
//   adapter, endpoint   NAME
//   log       debug-NAME.log
// An invalid name is an error that states the rule.
Result<TunnelNames> MakeTunnelNames(std::string_view name, ServiceNaming naming = kPlatformServiceNaming);

}  // namespace bt::mainpkg
