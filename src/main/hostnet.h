// The host's network settings for the tunnel: the adapter's address and DNS
// servers, the server's host route through the host's own default gateway,
// and the routes that steer traffic into the adapter. Applied with the
// system's command-line tools run as child processes, each command and its
// outcome logged. A tunnel that routes around itself is worse than none, so
// the configuration is all or nothing: the first step that fails ends it,
// the steps done are undone, and the failure goes back to the caller. Every
// change to the host is recorded in a journal (host_journal.h) before it is
// made, so that a run killed before its clean-up is cleaned up after.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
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
  // Undoes what a run that ended without its clean-up left on the host.
  // Called before the host is configured anew.
  virtual void UndoLeftChanges() {}
  // Address, DNS servers and routes for the adapter: all applied, or the
  // first failure's reason after the changes already made were undone.
  // Settings of the adapter itself (addresses, its DNS servers) go with the
  // adapter, which the caller closes on failure.
  virtual Error configureNetwork(const parsedConfig& cfg, const std::string& gateway) = 0;
  // Undoes the host changes configureNetwork made (routes, the server's
  // host route, DNS registrations), newest first.
  virtual void cleanupRoutes(const parsedConfig& cfg, const std::string& gateway) = 0;
  // Moves the server's host route to `to`, the address the server's name
  // gives now: the route to `to` is added as configureNetwork adds it, then
  // the one before is deleted, each through the host journal. Nothing
  // changes when the route is for `to` already; on failure the route
  // before stays. Called between configureNetwork and cleanupRoutes, never
  // at the same time as either.
  virtual Error MoveEndpointRoute(const parsedConfig& cfg, const conn::IPAddr& to, const std::string& gateway) {
    return Error::New("the server's host route cannot be moved here");
  }
  // The adapter went down and came up again while the tunnel runs. Where the
  // system drops an adapter's routes (and some of its addresses) when it
  // goes down and brings back only the routes of its addresses' own
  // prefixes, traffic for the other allowed prefixes would take the host's
  // other routes, around the tunnel: the addresses and routes
  // configureNetwork gave the adapter are put back. Called between
  // configureNetwork and cleanupRoutes, never at the same time as either.
  virtual Error RestoreAdapterRoutes() { return {}; }
};

class HostJournal;

// The server's host route while the tunnel runs: the address it is for
// (empty: none) and the journal's number of the change that made it (0:
// none was made, the route was someone else's or not needed).
struct ServerHostRoute {
  conn::IPAddr addr;
  int step = 0;

  // Makes the route to the server through the journal, setting `step` when
  // it makes one (each platform's own commands).
  using RouteTo = std::function<Error(const conn::IPAddr& server)>;

  // The route for the configured endpoint at the start: none for an empty
  // endpoint or a name (logged; the endpoint refresher moves the route once
  // the name resolves).
  Error Add(const std::string& endpointHost, const Logger& log, const RouteTo& add);
  // Moves the route to `to`, then undoes the route before alone. Nothing
  // changes when the route is for `to` already; on failure the route
  // before stays.
  Error MoveTo(const conn::IPAddr& to, HostJournal& journal, const RouteTo& add);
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
  // As Run, with `input` as the program's standard input.
  virtual CommandResult RunWithInput(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& input, bool withStderr) = 0;
};

// The platform's runner, with kToolTimeLimit.
CommandRunner& SystemCommandRunner();

// Each tool answers in milliseconds; the limit stays well under the
// controller's 10 s wait for a stop, so a hung one is reported by the
// service, not found by the controller's forced end.
inline constexpr Duration kToolTimeLimit = std::chrono::seconds(5);

// A runner whose tools are killed, with what they started, once they run
// past `limit`; the run then fails with "no answer within N ms: killed".
std::unique_ptr<CommandRunner> NewCommandRunner(Duration limit);

// The platform's host network configuration for the adapter `adapter`,
// logging to `log`.
std::unique_ptr<HostNetwork> NewSystemHostNetwork(const Logger& log, const std::string& adapter);

// "%s %s -> %s (err=%v)": how each command and its outcome are logged.
void LogCommand(const Logger& log, const std::string& program, const std::vector<std::string>& args,
                const CommandResult& r);

// "WHAT: PROGRAM: ERR: OUTPUT" for a command that failed (the output
// trimmed, left out when empty), wrapping the run's error.
Error CommandError(const std::string& what, const std::string& program, const CommandResult& r);

// The server's host from the configuration as an address ("[...]" allowed
// for IPv6); false for a name, which cannot be routed.
bool ParseEndpointHost(const std::string& host, conn::IPAddr* out);

// Whether one of the allowed prefixes covers `addr`: then the server itself
// would be routed into the tunnel without a host route of its own.
bool AllowedIPsCover(const std::vector<std::string>& allowedIPs, const conn::IPAddr& addr);

}  // namespace bt::mainpkg
