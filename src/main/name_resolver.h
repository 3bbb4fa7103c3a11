// Host names of peers' endpoints, resolved by the system's resolver
// (getaddrinfo on Linux, GetAddrInfoW on Windows; name_resolver_*.cpp).
//
// Of a name's addresses the first one the host has a route to is taken, in
// the order the resolver gives them (its preference between IPv6 and IPv4):
// a name with an IPv6 address first still works on a host without IPv6, and
// the other way round.
//
// A lookup cannot be called off, and a resolver that does not answer can
// take a minute, so BoundedResolver runs each one on a thread of its own and
// waits for it only so long: a stuck resolver never holds up the service's
// start past its limit, nor its stop at all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "conn/netaddr.h"

namespace bt::mainpkg {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // Every address of `host`, in the resolver's order (duplicates left
  // out); an error says why there is none.
  virtual Result<std::vector<conn::IPAddr>> Lookup(const std::string& host) = 0;
  // Whether the host has a route to `to`: a UDP socket connects to it
  // (which sends nothing).
  virtual bool Routable(const conn::AddrPort& to) = 0;
};

// The platform's resolver. Shared: a lookup still running when its waiter
// has gone keeps it.
std::shared_ptr<NameResolver> SystemNameResolver();

// The first address of `host` that the host has a route to, or why there is
// none (the lookup's error, or the addresses found, none of them routable).
Result<conn::IPAddr> ResolveEndpoint(NameResolver& resolver, const std::string& host, uint16_t port);

// ResolveEndpoint with a bound on the wait. Safe to use from several
// threads.
class BoundedResolver {
 public:
  // At most this many lookups that no longer have a waiter may still run;
  // past it a resolver that hangs gets no new thread.
  static constexpr int kMaxPending = 4;

  BoundedResolver(std::shared_ptr<NameResolver> resolver, Duration limit);
  ~BoundedResolver();
  BoundedResolver(const BoundedResolver&) = delete;
  BoundedResolver& operator=(const BoundedResolver&) = delete;

  // ResolveEndpoint's outcome, or "no answer within N s" once the limit
  // has passed, or "stopped" once Cancel was called.
  Result<conn::IPAddr> Resolve(const std::string& host, uint16_t port);
  // Ends every wait, present and future, at once.
  void Cancel();

 private:
  struct Shared {
    Mutex mu;
    CondVar cv;
    bool cancelled GUARDED_BY(mu) = false;
    int running GUARDED_BY(mu) = 0;  // lookups started and not finished
  };
  std::shared_ptr<NameResolver> resolver_;
  Duration limit_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace bt::mainpkg
