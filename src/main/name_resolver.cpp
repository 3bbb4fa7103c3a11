/*
 * Resolves a peer's host name to one address the host can route to, trying the resolver's
 * addresses in order. BoundedResolver starts each lookup on a detached thread and waits on a
 * condition variable in a reference-counted Shared block, so a lookup that outlives its call or
 * the object still has its lock, counter and result slot. Cancel marks that block and wakes every
 * waiter, and later calls fail at once.
 */
#include "main/name_resolver.h"

#include <chrono>
#include <thread>

#include "base/format.h"

namespace bt::mainpkg {

Result<conn::IPAddr> ResolveEndpoint(NameResolver& resolver, const std::string& host, uint16_t port) {
  Result<std::vector<conn::IPAddr>> found = resolver.Lookup(host);
  if (!found.ok()) return found.error();
  if (found->empty()) return Error::New("no address");
  std::string tried;
  for (const conn::IPAddr& a : *found) {
    if (resolver.Routable(conn::AddrPort{a, port})) return a;
    if (!tried.empty()) tried += ", ";
    tried += a.String();
  }
  // For two unroutable addresses the error reads "addresses (a, b)", in lookup order.
  return Errorf("this host has no route to its address%s (%s)", found->size() > 1 ? "es" : "", tried);
}

BoundedResolver::BoundedResolver(std::shared_ptr<NameResolver> resolver, Duration limit)
    : resolver_(std::move(resolver)), limit_(limit), shared_(std::make_shared<Shared>()) {}

BoundedResolver::~BoundedResolver() { Cancel(); }

void BoundedResolver::Cancel() {
  {
    MutexLock g(shared_->mu);
    shared_->cancelled = true;
  }
  shared_->cv.NotifyAll();
}

Result<conn::IPAddr> BoundedResolver::Resolve(const std::string& host, uint16_t port) {
  // The lookup's outcome; written by its thread under shared->mu (a lock of
  // another object, which the analysis cannot name here).
  struct Outcome {
    bool done = false;
    Result<conn::IPAddr> result = Error::New("no outcome");
  };
  auto outcome = std::make_shared<Outcome>();
  std::shared_ptr<Shared> shared = shared_;
  {
    MutexLock g(shared->mu);
    if (shared->cancelled) return Error::New("stopped");
    // The count also includes lookups whose waiter is still here, so with 4 running a fifth call
    // is refused before any thread starts.
    if (shared->running >= kMaxPending) {
      return Errorf("the resolver has not answered %d earlier lookups yet", shared->running);
    }
    shared->running++;
  }
  // Everything the thread uses is its own or shared with it: it may finish
  // long after this object is gone.
  std::thread([resolver = resolver_, shared, outcome, host, port] {
    Result<conn::IPAddr> r = ResolveEndpoint(*resolver, host, port);
    {
      MutexLock g(shared->mu);
      outcome->result = std::move(r);
      outcome->done = true;
      shared->running--;
    }
    shared->cv.NotifyAll();
  }).detach();

  const auto until = std::chrono::steady_clock::now() + limit_;
  MutexLock l(shared->mu);
  while (!outcome->done && !shared->cancelled) {
    // One condition variable serves every lookup, so each wakeup re-checks this call's own
    // outcome; a false return ends the wait.
    if (!shared->cv.WaitUntil(shared->mu, until)) break;
  }
  const bool ended = outcome->done || shared->cancelled;
  if (outcome->done) return outcome->result;
  if (ended) return Error::New("stopped");
  // A result that has arrived wins over cancel. The limit is shown in whole units, so 1500 ms
  // reads "1 s".
  if (limit_ < kSecond) return Errorf("no answer within %d ms", limit_ / kMillisecond);
  return Errorf("no answer within %d s", limit_ / kSecond);
}

}  // namespace bt::mainpkg
