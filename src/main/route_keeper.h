// The adapter's routes while the tunnel runs. An administrator's `ip link
// set down` and `up` on a running tunnel's adapter (or a tool that does the
// same) drops its routes on Linux, and the kernel brings back only the
// routes of the addresses' own prefixes: traffic for the other allowed
// prefixes would then leave by the host's other routes, in the clear. The
// keeper sees the adapter's events on their way to the engine and, on an
// up that follows a down once the host is configured, has the host network
// put back what configureNetwork made.
//
// The up that configureNetwork itself causes comes before any down the
// keeper saw, so it changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/logger.h"
#include "base/sync.h"
#include "tun/tun.h"

namespace bt::mainpkg {

class HostNetwork;

class RouteKeeper {
 public:
  RouteKeeper(HostNetwork& net, const Logger& log) : net_(net), log_(log) {}
  RouteKeeper(const RouteKeeper&) = delete;
  RouteKeeper& operator=(const RouteKeeper&) = delete;

  // From now on a down then up of the adapter puts its routes back: call
  // once configureNetwork succeeded.
  void Arm() EXCLUDES(mu_);
  // Ends the keeper; a restore in progress completes first. Call before
  // cleanupRoutes.
  void Stop() EXCLUDES(mu_);
  // The adapter's event word, on the engine's event task. Restores inline:
  // the stop path takes the keeper's lock only before the engine closes,
  // and nothing here waits on the engine.
  void OnAdapterEvent(uint32_t event) EXCLUDES(mu_);
  // Restores done so far (tests wait on it).
  uint64_t Restores() EXCLUDES(mu_);

 private:
  HostNetwork& net_;
  Logger log_;
  Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  bool wentDown_ GUARDED_BY(mu_) = false;  // a down since Arm, not yet followed by an up
  uint64_t restores_ GUARDED_BY(mu_) = 0;
};

// The adapter as the engine sees it, with every event word shown to the
// keeper before the engine gets it. Everything else passes through.
class KeptAdapter final : public tun::Device {
 public:
  KeptAdapter(tun::Device& inner, RouteKeeper& keeper) : inner_(inner), keeper_(keeper) {}

  tun::IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    return inner_.Read(bufs, sizes, offset);
  }
  bool HoldReads() override { return inner_.HoldReads(); }
  tun::IOResult TryRead(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    return inner_.TryRead(bufs, sizes, offset);
  }
  void ReleaseReads() override { inner_.ReleaseReads(); }
  tun::IOResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    return inner_.Write(bufs, offset);
  }
  bool NextEvent(uint32_t& event) override {
    if (!inner_.NextEvent(event)) return false;
    keeper_.OnAdapterEvent(event);
    return true;
  }
  Result<int> MTU() override { return inner_.MTU(); }
  std::string Name() override { return inner_.Name(); }
  int BatchSize() override { return inner_.BatchSize(); }
  Error Close() override { return inner_.Close(); }

 private:
  tun::Device& inner_;
  RouteKeeper& keeper_;
};

}  // namespace bt::mainpkg
