// Host network configuration with the Windows tools `netsh`, `route` and
// `cmd`. The logic is portable (it only builds argument lists and reads the
// tools' output) so that the exact command lines are tested on every
// platform; the Windows runner starts the tools with CreateProcessW.
//
// IPv4 follows the classic commands: `netsh interface ip` for the address and
// DNS servers, `route add/delete` for the routes, 0.0.0.0/0 split into two
// halves. IPv6 uses the `netsh interface ipv6` forms: addresses with "add
// address", DNS servers with "set/add dns", routes with "add/delete route"
// on the adapter, ::/0 split into ::/1 and 8000::/1 the same way. The
// adapter address may list one entry per family ("10.8.0.2/24, fd00::2/64").
//
// A tool that fails ends the configuration (exit status not zero): the
// routes added so far are deleted and the failure is returned. The routes
// are deleted as they were added, with their gateway and interface, so
// that a route of the host's own to the same network stays.
#pragma once

#include <memory>
#include <string>

#include "main/hostnet.h"

namespace bt::mainpkg {

struct NetshHostNetworkOptions {
  std::string adapterName = "BrenSkalVPN";
  // The folder of the host journal; empty: the journal is kept in memory.
  std::string stateDir;
  // Why the state folder cannot be used: configureNetwork fails with it.
  Error stateDirError;
};

std::unique_ptr<HostNetwork> NewNetshHostNetwork(CommandRunner& runner, const Logger& log,
                                                 NetshHostNetworkOptions options = {});

}  // namespace bt::mainpkg
