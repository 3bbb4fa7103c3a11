// The host's network settings for the tunnel: the adapter's address and DNS
// servers, the server's host route through the host's own default gateway,
// and the routes that steer traffic into the adapter. Applied with the
// system's command-line tools run as child processes; nothing here reports
// failure to its caller, each command's outcome is logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "conn/netaddr.h"
#include "main/config_conversion.h"

namespace bt::mainpkg {

class HostNetwork {
 public:
  virtual ~HostNetwork() = default;
  // The host's current default gateway as text; empty when there is none.
  // Asked before the adapter exists.
  virtual std::string getDefaultGateway() = 0;
  // Address, DNS servers and routes for the adapter.
  virtual void configureNetwork(const parsedConfig& cfg, const std::string& gateway) = 0;
  // Removes the routes configureNetwork added.
  virtual void cleanupRoutes(const parsedConfig& cfg, const std::string& gateway) = 0;
};

struct CommandResult {
  std::string output;  // what the program wrote (see Run)
  Error err;           // failure to start, or "exit status N" / "signal: N"
};

// Runs programs directly with an argument list, never through a shell; the
// program is looked up on the search path.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Waits for the program to end. The output is its standard output, with
  // its standard error mixed in when `withStderr` is set.
  virtual CommandResult Run(const std::string& program, const std::vector<std::string>& args, bool withStderr) = 0;
};

// The platform's runner.
CommandRunner& SystemCommandRunner();

// The platform's host network configuration for the adapter "BrenSkalVPN",
// logging to `log`.
std::unique_ptr<HostNetwork> NewSystemHostNetwork(const Logger& log);

// "%s %s -> %s (err=%v)": how each command and its outcome are logged.
void LogCommand(const Logger& log, const std::string& program, const std::vector<std::string>& args,
                const CommandResult& r);

}  // namespace bt::mainpkg
