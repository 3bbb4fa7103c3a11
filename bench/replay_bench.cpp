// Cost of one replay-window check per received transport message.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "replay/replay.h"

namespace {

constexpr uint64_t kLimit = UINT64_MAX - (uint64_t{1} << 13);

void BM_ReplayInOrder(benchmark::State& state) {
  bt::replay::Filter f;
  uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.ValidateCounter(c++, kLimit));
}
BENCHMARK(BM_ReplayInOrder);

// Counters reordered within small groups, as parallel decryption produces.
void BM_ReplayReordered(benchmark::State& state) {
  bt::replay::Filter f;
  uint64_t c = 0;
  for (auto _ : state) {
    uint64_t n = c ^ 7;  // reverses each group of 8
    benchmark::DoNotOptimize(f.ValidateCounter(n, kLimit));
    ++c;
  }
}
BENCHMARK(BM_ReplayReordered);

// Worst case: every counter jumps past the whole window.
void BM_ReplayJumpAhead(benchmark::State& state) {
  bt::replay::Filter f;
  uint64_t c = 0;
  for (auto _ : state) {
    c += 10000;
    benchmark::DoNotOptimize(f.ValidateCounter(c, kLimit));
  }
}
BENCHMARK(BM_ReplayJumpAhead);

void BM_ReplayDuplicate(benchmark::State& state) {
  bt::replay::Filter f;
  f.ValidateCounter(100, kLimit);
  for (auto _ : state) benchmark::DoNotOptimize(f.ValidateCounter(100, kLimit));
}
BENCHMARK(BM_ReplayDuplicate);

}  // namespace
