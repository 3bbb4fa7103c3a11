// Cost of Allow for a known address (the common case under a handshake
// flood from few sources), and a check that it allocates nothing.
#include <benchmark/benchmark.h>

#include <atomic>

#include "base/clock.h"
#include "base/timer.h"
#include "ratelimiter/ratelimiter.h"

// Defined by the benchmark that counts allocations, when it is linked in.
extern std::atomic<uint64_t> bt_bench_alloc_count __attribute__((weak));

namespace {

void BM_RatelimiterAllowKnown(benchmark::State& state) {
  bt::ManualClock clock;
  bt::TimerService timers(clock);
  bt::ratelimiter::Ratelimiter r(timers);
  r.Init();
  const uint8_t ips[4][16] = {{192, 0, 2, 1}, {192, 0, 2, 2}, {0xfe, 0x80, 1}, {0x20, 0x01, 0x0d, 0xb8, 5}};
  for (auto& ip : ips) r.Allow({ip, 16});
  uint64_t before = &bt_bench_alloc_count ? bt_bench_alloc_count.load() : 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.Allow({ips[i & 3], 16}));
    ++i;
  }
  if (&bt_bench_alloc_count) {
    uint64_t allocs = bt_bench_alloc_count.load() - before;
    state.counters["allocs"] = static_cast<double>(allocs);
    if (allocs != 0) state.SkipWithError("Allow allocated for a known address");
  }
  r.Close();
}
BENCHMARK(BM_RatelimiterAllowKnown);

}  // namespace
