// Peers' endpoints given as host names, in the service: resolved when the
// tunnel starts, and resolved again while the tunnel runs, so that a
// server behind dynamic DNS is found again after its address changed.
//
// At start every name must resolve (to an address the host has a route to,
// name_resolver.h), or the start fails naming it; the engine then gets the
// address. While running, every `period` the refresher looks at each such
// peer: when its latest handshake is older than `staleAfter`, or there was
// none since the start, the name is resolved again (a working tunnel
// renews its session every two minutes, so a handshake older than that
// says the peer is not answering, or the tunnel is idle). An address that
// changed becomes the peer's endpoint through the configuration protocol,
// and the server's host route follows it when it is that peer's, through
// the host journal; the log gets one line.
//
// Resolving runs on the refresher's own thread (a lookup on a thread of its
// own, bounded), never on the engine's paths or under its locks, and Stop
// does not wait for a lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/timer.h"
#include "conn/netaddr.h"
#include "main/config_conversion.h"
#include "main/name_resolver.h"

namespace bt::mainpkg {

class HostNetwork;
class ServiceDevice;

struct EndpointRefreshTiming {
  Duration period = std::chrono::seconds(30);       // between two looks at the peers
  Duration staleAfter = std::chrono::seconds(135);  // a handshake older than this: resolve again
  Duration lookupLimit = std::chrono::seconds(10);  // the longest wait for one lookup
};

// The timing above. For tests only, the environment variable
// BT_TEST_RESOLVE_PERIOD_MS (a whole number of milliseconds, 1 or more)
// sets the period, and `staleAfter` to 4.5 times it: end-to-end tests
// cannot wait minutes for a server that moved.
EndpointRefreshTiming RefreshTimingFromEnvironment();

// A named endpoint and the address it has now.
struct ResolvedEndpoint {
  namedEndpoint name;
  conn::IPAddr addr;
};

// Resolves every named endpoint of `cfg` into `out`, logging each address,
// and points `cfg.endpointHost` at the address of the last Endpoint when
// that is a name, so that the host route is made for it. Fails on the
// first name that does not resolve: `Endpoint: could not resolve "NAME":
// REASON`.
Error ResolveNamedEndpoints(parsedConfig& cfg, BoundedResolver& resolver, std::vector<ResolvedEndpoint>* out,
                            const Logger& log);

// The configuration-protocol "set" text that gives an existing peer the
// endpoint `to`.
std::string EndpointSetText(const std::string& publicKeyHex, const conn::AddrPort& to);

class EndpointRefresher {
 public:
  // `device`, `net` and `cfg` are used until Stop returns; the schedule
  // runs on `timers` and reads its clock.
  EndpointRefresher(std::vector<ResolvedEndpoint> endpoints, ServiceDevice& device, HostNetwork& net,
                    const parsedConfig& cfg, std::string gateway, std::shared_ptr<NameResolver> resolver,
                    TimerService& timers, EndpointRefreshTiming timing, const Logger& log);
  ~EndpointRefresher();
  EndpointRefresher(const EndpointRefresher&) = delete;
  EndpointRefresher& operator=(const EndpointRefresher&) = delete;

  // Arms the first look, one period from now. Does nothing without named
  // endpoints.
  void Start();
  // Ends the refresher: a lookup in progress is left to finish alone, a
  // change of endpoint or route in progress completes first.
  void Stop();
  // Looks completed so far, each with the next one armed (tests wait on
  // it).
  uint64_t Rounds();

 private:
  struct Entry {
    ResolvedEndpoint endpoint;
    std::string lastError;  // the lookup failure last logged; empty after a success
  };
  void Loop();
  void Round();
  bool Stopping();

  std::vector<Entry> entries_;
  ServiceDevice& device_;
  HostNetwork& net_;
  const parsedConfig& cfg_;
  const std::string gateway_;
  BoundedResolver resolver_;
  TimerService& timers_;
  const EndpointRefreshTiming timing_;
  Logger log_;

  Mutex mu_;
  CondVar cv_;
  bool due_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t rounds_ GUARDED_BY(mu_) = 0;
  OneShotTimer timer_;
  std::thread thread_;
};

}  // namespace bt::mainpkg
