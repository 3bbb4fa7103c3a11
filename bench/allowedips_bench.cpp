// Lookup cost of the allowed-IPs trie with a large table, and proof that a
// lookup allocates nothing: this file counts every global operator new of
// the benchmark binary (other benchmarks may read the count through the weak
// symbol bt_bench_alloc_count).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "device/allowedips.h"

std::atomic<uint64_t> bt_bench_alloc_count{0};
// Per thread, so a threaded benchmark sees only its own thread's allocations.
thread_local uint64_t bt_bench_thread_allocs = 0;

void* operator new(std::size_t n) {
  bt_bench_alloc_count.fetch_add(1, std::memory_order_relaxed);
  ++bt_bench_thread_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al) {
  bt_bench_alloc_count.fetch_add(1, std::memory_order_relaxed);
  ++bt_bench_thread_allocs;
  std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using bt::device::AllowedIPs;
using bt::device::AllowedIPsPeer;
using bt::device::IPPrefix;

struct BenchPeer : AllowedIPsPeer {};

struct Table {
  AllowedIPs trie;
  std::vector<std::unique_ptr<BenchPeer>> peers;
  std::vector<std::array<uint8_t, 16>> probes;
  size_t len;

  Table(bool v6, int prefixes) : len(v6 ? 16 : 4) {
    std::mt19937 rng(42);
    for (int i = 0; i < 1000; ++i) peers.push_back(std::make_unique<BenchPeer>());
    std::vector<std::array<uint8_t, 16>> addrs;
    for (int i = 0; i < prefixes; ++i) {
      IPPrefix p;
      p.v6 = v6;
      for (size_t b = 0; b < len; ++b) p.addr[b] = static_cast<uint8_t>(rng());
      unsigned maxBits = v6 ? 128 : 32;
      // Mostly routed-network lengths, some hosts.
      p.bits = static_cast<uint8_t>(rng() % 5 == 0 ? maxBits : 8 + rng() % (maxBits - 8));
      trie.Insert(p, peers[rng() % peers.size()].get());
      addrs.push_back(p.addr);
    }
    // Half the probes inside inserted prefixes, half anywhere.
    for (int i = 0; i < 1 << 16; ++i) {
      std::array<uint8_t, 16> a{};
      if (i % 2) a = addrs[rng() % addrs.size()];
      else
        for (size_t b = 0; b < len; ++b) a[b] = static_cast<uint8_t>(rng());
      probes.push_back(a);
    }
  }
  ~Table() {
    for (auto& p : peers) trie.RemoveByPeer(p.get());
  }
};

void RunLookups(benchmark::State& state, Table& t) {
  size_t i = 0;
  uint64_t before = bt_bench_thread_allocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.trie.Lookup({t.probes[i].data(), t.len}));
    i = (i + 1) & (t.probes.size() - 1);
  }
  uint64_t allocs = bt_bench_thread_allocs - before;
  state.counters["allocs"] = static_cast<double>(allocs);
  if (allocs != 0) state.SkipWithError("lookups allocated");
}

void BM_AllowedIPsLookupIPv4_100k(benchmark::State& state) {
  static Table t(false, 100000);
  RunLookups(state, t);
}
BENCHMARK(BM_AllowedIPsLookupIPv4_100k);

void BM_AllowedIPsLookupIPv6_100k(benchmark::State& state) {
  static Table t(true, 100000);
  RunLookups(state, t);
}
BENCHMARK(BM_AllowedIPsLookupIPv6_100k);

void BM_AllowedIPsLookupIPv4_100k_4Threads(benchmark::State& state) {
  static Table t(false, 100000);
  RunLookups(state, t);
}
BENCHMARK(BM_AllowedIPsLookupIPv4_100k_4Threads)->Threads(4);

// A table of BT_BENCH_PREFIXES prefixes (default 1,000,000) of the same mix,
// with the heap it takes (bytes per prefix inserted and per distinct prefix
// held, malloc's own overhead included) measured around the inserts alone.
struct LargeTable {
  AllowedIPs trie;
  std::vector<std::unique_ptr<BenchPeer>> peers;
  std::vector<std::array<uint8_t, 16>> probes;
  size_t len;
  size_t prefixes;
  double bytesPerPrefix = 0;
  double bytesPerDistinct = 0;
  size_t distinct = 0;
  size_t nodes = 0;

  explicit LargeTable(bool v6) : len(v6 ? 16 : 4) {
    const char* env = std::getenv("BT_BENCH_PREFIXES");
    prefixes = env ? std::stoul(env) : 1000000;
    std::mt19937 rng(42);
    for (int i = 0; i < 1000; ++i) peers.push_back(std::make_unique<BenchPeer>());
    std::vector<IPPrefix> all(prefixes);
    std::vector<AllowedIPsPeer*> owners(prefixes);
    for (IPPrefix& p : all) {
      p.v6 = v6;
      for (size_t b = 0; b < len; ++b) p.addr[b] = static_cast<uint8_t>(rng());
      const unsigned maxBits = v6 ? 128 : 32;
      p.bits = static_cast<uint8_t>(rng() % 5 == 0 ? maxBits : 8 + rng() % (maxBits - 8));
    }
    for (auto& o : owners) o = peers[rng() % peers.size()].get();
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 0; i < prefixes; ++i) trie.Insert(all[i], owners[i]);
    const double bytes = static_cast<double>(mallinfo2().uordblks - before);
    // Random short prefixes repeat (and replace each other), and every split
    // adds a glue node: the trie's own counts of both.
    for (const AllowedIPs::NodeInfo& n : trie.Nodes(v6)) {
      nodes++;
      if (n.peer != nullptr) distinct++;
    }
    bytesPerPrefix = bytes / static_cast<double>(prefixes);
    bytesPerDistinct = distinct ? bytes / static_cast<double>(distinct) : 0;
    for (int i = 0; i < 1 << 16; ++i) {
      std::array<uint8_t, 16> a{};
      if (i % 2) a = all[rng() % all.size()].addr;
      else
        for (size_t b = 0; b < len; ++b) a[b] = static_cast<uint8_t>(rng());
      probes.push_back(a);
    }
  }
  ~LargeTable() {
    for (auto& p : peers) trie.RemoveByPeer(p.get());
  }
};

void RunLargeLookups(benchmark::State& state, LargeTable& t) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.trie.Lookup({t.probes[i].data(), t.len}));
    i = (i + 1) & (t.probes.size() - 1);
  }
  state.counters["prefixes"] = static_cast<double>(t.prefixes);
  state.counters["bytes_per_prefix"] = t.bytesPerPrefix;
  state.counters["distinct"] = static_cast<double>(t.distinct);
  state.counters["nodes"] = static_cast<double>(t.nodes);
  state.counters["bytes_per_distinct"] = t.bytesPerDistinct;
}

void BM_AllowedIPsLookupIPv4_Large(benchmark::State& state) {
  static LargeTable t(false);
  RunLargeLookups(state, t);
}
BENCHMARK(BM_AllowedIPsLookupIPv4_Large);

void BM_AllowedIPsLookupIPv6_Large(benchmark::State& state) {
  static LargeTable t(true);
  RunLargeLookups(state, t);
}
BENCHMARK(BM_AllowedIPsLookupIPv6_Large);

}  // namespace
