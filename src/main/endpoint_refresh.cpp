#include "main/endpoint_refresh.h"

#include <cstdlib>

#include "base/format.h"
#include "main/hostnet.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

EndpointRefreshTiming RefreshTimingFromEnvironment() {
  EndpointRefreshTiming t;
  const char* ms = std::getenv("BT_TEST_RESOLVE_PERIOD_MS");
  if (ms == nullptr || *ms == '\0') return t;
  char* end = nullptr;
  const long long v = std::strtoll(ms, &end, 10);
  if (*end != '\0' || v < 1 || v > 3'600'000) return t;
  t.period = v * kMillisecond;
  t.staleAfter = t.period * 9 / 2;
  return t;
}

Error ResolveNamedEndpoints(parsedConfig& cfg, BoundedResolver& resolver, std::vector<ResolvedEndpoint>* out,
                            const Logger& log) {
  out->clear();
  for (const namedEndpoint& e : cfg.namedEndpoints) {
    Result<conn::IPAddr> a = resolver.Resolve(e.host, e.port);
    if (!a.ok()) return Errorf("Endpoint: could not resolve %q: %w", e.host, a.error());
    log.Verbosef("vpnService: Endpoint %q resolved to %s", e.host, conn::AddrPort{*a, e.port}.String());
    if (e.last) cfg.endpointHost = a->String();
    out->push_back(ResolvedEndpoint{e, *a});
  }
  return {};
}

std::string EndpointSetText(const std::string& publicKeyHex, const conn::AddrPort& to) {
  return Sprintf("public_key=%s\nupdate_only=true\nendpoint=%s\n", publicKeyHex, to.String());
}

EndpointRefresher::EndpointRefresher(std::vector<ResolvedEndpoint> endpoints, ServiceDevice& device, HostNetwork& net,
                                     const parsedConfig& cfg, std::string gateway,
                                     std::shared_ptr<NameResolver> resolver, TimerService& timers,
                                     EndpointRefreshTiming timing, const Logger& log)
    : device_(device),
      net_(net),
      cfg_(cfg),
      gateway_(std::move(gateway)),
      resolver_(std::move(resolver), timing.lookupLimit),
      timers_(timers),
      timing_(timing),
      log_(log),
      timer_(timers, [this] {
        {
          MutexLock g(mu_);
          due_ = true;
        }
        cv_.NotifyAll();
      }) {
  for (ResolvedEndpoint& e : endpoints) entries_.push_back(Entry{std::move(e), {}});
}

EndpointRefresher::~EndpointRefresher() { Stop(); }

void EndpointRefresher::Start() {
  if (entries_.empty() || thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
  timer_.Reset(timing_.period);
}

void EndpointRefresher::Stop() {
  {
    MutexLock g(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  resolver_.Cancel();
  // The thread arms the timer after each look; once it has ended nobody
  // arms it again.
  if (thread_.joinable()) thread_.join();
  timer_.StopSync();
}

uint64_t EndpointRefresher::Rounds() {
  MutexLock g(mu_);
  return rounds_;
}

bool EndpointRefresher::Stopping() {
  MutexLock g(mu_);
  return stopping_;
}

void EndpointRefresher::Loop() {
  for (;;) {
    {
      MutexLock l(mu_);
      while (!due_ && !stopping_) cv_.Wait(mu_);
      if (stopping_) return;
      due_ = false;
    }
    Round();
    // Armed before the look counts as done, so that whoever waits for the
    // count finds the next look scheduled. Not under mu_: the timer's
    // handler takes it. Stop disarms the timer once this thread has ended.
    if (!Stopping()) timer_.Reset(timing_.period);
    MutexLock g(mu_);
    rounds_++;
  }
}

void EndpointRefresher::Round() {
  const UnixTime now = timers_.clock().UnixNow();
  for (Entry& entry : entries_) {
    if (Stopping()) return;
    ResolvedEndpoint& e = entry.endpoint;
    const std::string& host = e.name.host;
    // A peer that a client of the control endpoint removed is not ours to
    // follow any more.
    Result<UnixTime> latest = device_.LatestHandshake(e.name.publicKeyHex);
    if (!latest.ok()) continue;
    if (*latest != UnixTime{} && now - *latest <= timing_.staleAfter) continue;

    Result<conn::IPAddr> a = resolver_.Resolve(host, e.name.port);
    if (!a.ok()) {
      if (Stopping()) return;
      // Once per run of the same failure: a name that stays unresolvable
      // would write a line every period.
      if (a.error().message() != entry.lastError) {
        entry.lastError = a.error().message();
        log_.Verbosef("vpnService: Endpoint: could not resolve %q again: %v", host, a.error());
      }
      continue;
    }
    if (!entry.lastError.empty()) {
      log_.Verbosef("vpnService: Endpoint %q resolves again", host);
      entry.lastError.clear();
    }
    if (*a == e.addr) continue;

    const conn::AddrPort from{e.addr, e.name.port}, to{*a, e.name.port};
    // The host route first: the first handshake with the new address must
    // not go into the tunnel.
    if (e.name.last) {
      if (Error err = net_.MoveEndpointRoute(cfg_, *a, gateway_)) {
        log_.Verbosef("vpnService: Endpoint %q: now %s, but the host route cannot follow: %v", host, to.String(), err);
        continue;
      }
    }
    if (Error err = device_.IpcSet(EndpointSetText(e.name.publicKeyHex, to))) {
      log_.Verbosef("vpnService: Endpoint %q: now %s, but the peer cannot take it: %v", host, to.String(), err);
      continue;
    }
    log_.Verbosef("vpnService: Endpoint %q moved from %s to %s: the peer's endpoint%s follow%s", host, from.String(),
                  to.String(), e.name.last ? " and the host route" : "", e.name.last ? "" : "s");
    e.addr = *a;
  }
}

}  // namespace bt::mainpkg
