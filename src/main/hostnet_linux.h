// Host network configuration on Linux with iproute2's `ip`. Values from the
// configuration are parsed as addresses and prefixes and passed in their
// canonical text form, so nothing from the file reaches a command line as
// written.
//
// Addresses: every entry of `Address` (comma-separated, IPv4 and IPv6).
// Routes: both families; a whole address space (/0) as two halves, which
// win over the host's default route without replacing it. On a host without
// IPv6 the IPv6 routes are left out (there is no IPv6 traffic to steer), so
// that the usual "0.0.0.0/0, ::/0" works there. The server keeps
// its way out through the host's default route of its family: through its
// next hop, or, for a default route without one (PPP, mobile broadband),
// through its device.
//
// DNS servers, the first of these that is there:
//   1. systemd-resolved: `resolvectl dns` and `domain ~.` on the adapter,
//      so that every name resolves through the tunnel's servers;
//   2. `resolvconf`: a record "tun.ADAPTER" from standard input, with
//      openresolv's "-m 0 -x" (first, exclusive; Debian's resolvconf ignores
//      them and ranks "tun*" records before the host's own interfaces);
//   3. the resolver file itself: saved in the state folder, replaced in
//      place, restored at stop (unless someone changed it meanwhile). A file
//      that is a symbolic link belongs to a program that manages it and is
//      never written through: the start fails instead.
// None of them: the start fails. DNS servers that silently do not apply
// would leak every name the host looks up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "main/hostnet.h"

namespace bt::mainpkg {

struct LinuxHostNetworkOptions {
  std::string adapterName = "BrenSkalVPN";
  // Whether systemd-resolved serves this host (null: its control socket
  // exists).
  std::function<bool()> resolvedRunning;
  // Whether `resolvconf` can be run (null: it is on the search path).
  std::function<bool()> resolvconfAvailable;
  // Whether the host speaks IPv6 at all (null: the kernel has its IPv6
  // stack and it is not disabled for all interfaces).
  std::function<bool()> ipv6Enabled;
  // The resolver file replaced when neither is there; empty: none is.
  std::string resolvConfPath;
  // The folder of the host journal and of the resolver file's saved copy;
  // empty: the journal is kept in memory and no resolver file is replaced.
  std::string stateDir;
  // Why the state folder cannot be used: configureNetwork fails with it.
  Error stateDirError;
};

std::unique_ptr<HostNetwork> NewLinuxHostNetwork(CommandRunner& runner, const Logger& log,
                                                 LinuxHostNetworkOptions options = {});

}  // namespace bt::mainpkg
