/*
 * Shared helpers for the host network code: the server's host route kept as an address and a
 * journal step across its first add and later moves, the text with which each tool run is logged
 * and turned into an error, and the parsing of the endpoint and of the allowed prefixes that
 * decide whether the server needs a host route at all.
 */
#include "main/hostnet.h"

#include "base/format.h"
#include "main/host_journal.h"
#include "main/text.h"

namespace bt::mainpkg {

Error ServerHostRoute::Add(const std::string& endpointHost, const Logger& log, const RouteTo& add) {
  // Cleared first, so an empty endpoint, a name or a failed add leaves no earlier route behind;
  // add() itself sets step when it records a change.
  addr = conn::IPAddr();
  step = 0;
  if (endpointHost.empty()) return {};
  conn::IPAddr ep;
  if (!ParseEndpointHost(endpointHost, &ep)) {
    log.Verbosef("configureNetwork: no host route for endpoint %q: not an IP address", endpointHost);
    return {};
  }
  if (Error err = add(ep)) return err;
  addr = ep;
  return {};
}

Error ServerHostRoute::MoveTo(const conn::IPAddr& to, HostJournal& journal, const RouteTo& add) {
  if (to == addr) return {};
  // The old step is set aside and step zeroed so add() sets it only for a new route; on failure
  // the old number returns. Example: before 3, add makes step 5, then step 3 alone is undone.
  const int before = step;
  step = 0;
  if (Error err = add(to)) {
    step = before;
    return err;
  }
  addr = to;
  // A zero before means the old route was not made by this run, so nothing is undone.
  if (before != 0) journal.Undo(before);
  return {};
}

void LogCommand(const Logger& log, const std::string& program, const std::vector<std::string>& args,
                const CommandResult& r) {
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) joined += ' ';
    joined += args[i];
  }
  log.Verbosef("%s %s -> %s (err=%v)", program, joined, TrimSpace(r.output), r.err);
}

Error CommandError(const std::string& what, const std::string& program, const CommandResult& r) {
  const std::string_view out = TrimSpace(r.output);
  if (out.empty()) return Errorf("%s: %s: %w", what, program, r.err);
  // Several lines of a tool's complaint read as one.
  std::string flat;
  // Example: output "line one\n\n  line two\n" becomes "line one; line two".
  for (std::string_view line : Split(out, '\n')) {
    const std::string_view l = TrimSpace(line);
    if (l.empty()) continue;
    if (!flat.empty()) flat += "; ";
    flat += l;
  }
  return Errorf("%s: %s: %w: %s", what, program, r.err, flat);
}

bool ParseEndpointHost(const std::string& host, conn::IPAddr* out) {
  std::string_view h = host;
  // Example: "[2001:db8::1]" is parsed as "2001:db8::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  Result<conn::IPAddr> a = conn::ParseAddr(h);
  // Names fail to parse; an address with a zone is refused as well.
  if (!a.ok() || !a->Zone().empty()) return false;
  *out = *a;
  return true;
}

bool AllowedIPsCover(const std::vector<std::string>& allowedIPs, const conn::IPAddr& addr) {
  for (const std::string& entry : allowedIPs) {
    Result<conn::Prefix> p = conn::ParsePrefix(TrimSpace(entry));
    // Entries that do not parse, or are of the other family, are skipped.
    if (!p.ok() || p->addr.family() != addr.family()) continue;
    if ((conn::Prefix{addr, p->bits}.Masked()) == p->Masked()) return true;
  }
  return false;
}

}  // namespace bt::mainpkg
