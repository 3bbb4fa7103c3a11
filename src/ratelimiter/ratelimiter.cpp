#include "ratelimiter/ratelimiter.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "ratelimiter/siphash.h"

namespace bt::ratelimiter {

size_t Ratelimiter::Hash::operator()(const KeyView& k) const {
  SipHasher h(seed[0], seed[1]);
  uint8_t len = static_cast<uint8_t>(k.addr.size());
  h.Write(&len, 1);
  h.Write(k.addr.data(), k.addr.size());
  h.Write(reinterpret_cast<const uint8_t*>(k.zone.data()), k.zone.size());
  return static_cast<size_t>(h.Finish());
}

Ratelimiter::Ratelimiter(TimerService& timers)
    : timers_(timers), clock_(timers.clock()), table(0, [] {
        Hash h;
        crypto::RandomBytes(reinterpret_cast<uint8_t*>(h.seed.data()), sizeof h.seed);
        return h;
      }()) {
  ticker = std::make_unique<Ticker>(timers_, garbageCollectTime, [this] { Cleanup(); });
}

Ratelimiter::~Ratelimiter() {
  Close();
  ticker.reset();
}

void Ratelimiter::Init() {
  WriterLock l(mu);
  // Restarting ends the earlier cleaning; it starts again with the first
  // entry.
  ticker->Stop();
  table.clear();
  closed = false;
}

void Ratelimiter::Close() {
  WriterLock l(mu);
  closed = true;
  ticker->Stop();
}

void Ratelimiter::Cleanup() {
  WriterLock l(mu);
  const MonoTime now = clock_.Now();
  for (auto it = table.begin(); it != table.end();) {
    bool stale;
    {
      RatelimiterEntry& e = it->second;
      MutexLock g(e.mu);
      stale = now - e.lastTime > garbageCollectTime;
    }
    it = stale ? table.erase(it) : std::next(it);
  }
  if (table.empty()) ticker->Stop();
}

namespace {
bool Charge(RatelimiterEntry& e, MonoTime now) REQUIRES(e.mu) {
  e.tokens += now - e.lastTime;
  e.lastTime = now;
  if (e.tokens > maxTokens) e.tokens = maxTokens;
  if (e.tokens > packetCost) {
    e.tokens -= packetCost;
    return true;
  }
  return false;
}
}  // namespace

bool Ratelimiter::Allow(std::span<const uint8_t> ip, std::string_view zone) {
  if (ip.size() > 16) ip = ip.first(16);  // not an IP address; keep the key bounded
  KeyView key{ip, zone};
  {
    // The table's read lock stays held while the entry is used: the cleaner
    // frees entries under the write lock.
    ReaderLock l(mu);
    auto it = table.find(key);
    if (it != table.end()) {
      RatelimiterEntry& e = it->second;
      MutexLock g(e.mu);
      return Charge(e, clock_.Now());
    }
  }
  WriterLock l(mu);
  Key k;
  k.len = static_cast<uint8_t>(ip.size());
  std::memcpy(k.addr.data(), ip.data(), ip.size());
  k.zone = zone;
  auto [it, inserted] = table.try_emplace(std::move(k));
  RatelimiterEntry& e = it->second;
  const MonoTime now = clock_.Now();
  if (!inserted) {
    // Another caller added this address between our two looks: charge its
    // bucket rather than granting a fresh one.
    MutexLock g(e.mu);
    return Charge(e, now);
  }
  {
    // No one else can see the new entry while the write lock is held; its
    // lock is taken for the analysis' sake, uncontended.
    MutexLock g(e.mu);
    e.tokens = maxTokens - packetCost;
    e.lastTime = now;
  }
  if (table.size() == 1 && !closed) {
    // The first entry wakes the cleaning with a fresh 1 s period.
    ticker->Stop();
    ticker->Start();
  }
  return true;
}

size_t Ratelimiter::Size() const {
  ReaderLock l(mu);
  return table.size();
}

bool Ratelimiter::Cleaning() const { return ticker->Running(); }

}  // namespace bt::ratelimiter
