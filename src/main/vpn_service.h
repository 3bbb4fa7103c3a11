// The service handler record handed to the service dispatcher by the
// `service` command. Its Execute operation is the service run loop.
#pragma once

#include <string>

namespace bt::mainpkg {

// Name under which the tunnel service is registered and dispatched.
inline constexpr char kServiceName[] = "BrenSkalVPNTunnel";

struct vpnService {
  std::string confPath;  // configuration file path given after `service`
};

}  // namespace bt::mainpkg
