// Memory and set-up cost of configured peers.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "device/uapi.h"

#include "../tests/fixtures/device_harness.h"

namespace {

using bt::testing::DeviceHarness;
using bt::testing::DeviceHarnessOptions;

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap bytes per peer of a device given state.range(0) peers, started
// (device up) or not.
void PeerMemory(benchmark::State& state, bool running) {
  const int64_t peers = state.range(0);
  double perPeer = 0;
  for (auto _ : state) {
    DeviceHarnessOptions o;
    o.workers = 1;
    DeviceHarness h(o);
    size_t before = HeapInUse();
    for (int64_t i = 0; i < peers; i++) benchmark::DoNotOptimize(h.AddPeer(DeviceHarness::KeyFromSeed(i)));
    if (running) (void)h.dev->Up();
    size_t after = HeapInUse();
    perPeer = static_cast<double>(after - before) / static_cast<double>(peers);
    if (running) (void)h.dev->Down();
  }
  state.counters["bytes_per_peer"] = perPeer;
}

// Configured (not running) peers: what a device with many peers that carry
// no traffic costs.
void BM_PeerMemory(benchmark::State& state) { PeerMemory(state, false); }
BENCHMARK(BM_PeerMemory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same with every peer started (device up).
void BM_RunningPeerMemory(benchmark::State& state) { PeerMemory(state, true); }
BENCHMARK(BM_RunningPeerMemory)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NewPeer(benchmark::State& state) {
  DeviceHarnessOptions o;
  o.workers = 1;
  DeviceHarness h(o);
  uint64_t i = 0;
  for (auto _ : state) {
    if (i == bt::device::MaxPeers) {
      state.PauseTiming();
      h.dev->RemoveAllPeers();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(h.AddPeer(DeviceHarness::KeyFromSeed(i++)));
  }
}
BENCHMARK(BM_NewPeer);

// Closing a running device of state.range(0) peers, each with an allowed
// IP, configured as the service does (one set transaction).
void BM_CloseRunningDevice(benchmark::State& state) {
  const int64_t peers = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    DeviceHarnessOptions o;
    o.workers = 1;
    DeviceHarness h(o);
    std::string body;
    for (int64_t i = 0; i < peers; i++) {
      const bt::device::NoisePublicKey pk = DeviceHarness::KeyFromSeed(i);
      body += "public_key=" + pk.ToHex() + "\n";
      body += bt::Sprintf("allowed_ip=10.%d.%d.%d/32\n", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    }
    body += "\n";
    if (bt::device::IpcSet(*h.dev, body)) state.SkipWithError("set failed");
    (void)h.dev->Up();
    state.ResumeTiming();
    h.dev->Close();
    state.PauseTiming();
    h.dev.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CloseRunningDevice)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
