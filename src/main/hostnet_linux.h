// Host network configuration on Linux with iproute2's `ip` and, when
// systemd-resolved runs, `resolvectl`. Values from the configuration are
// parsed as addresses and prefixes and passed in their canonical text form,
// so nothing from the file reaches a command line as written.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "main/hostnet.h"

namespace bt::mainpkg {

struct LinuxHostNetworkOptions {
  std::string adapterName = "BrenSkalVPN";
  // Whether systemd-resolved serves this host (null: its control socket
  // exists).
  std::function<bool()> resolvedRunning;
};

std::unique_ptr<HostNetwork> NewLinuxHostNetwork(CommandRunner& runner, const Logger& log,
                                                 LinuxHostNetworkOptions options = {});

}  // namespace bt::mainpkg
