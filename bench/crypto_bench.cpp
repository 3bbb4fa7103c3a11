// Throughput of the primitives, with libcrypto's allocations per operation
// reported as the "allocs" counter: the AEAD and keyed-hash paths must stay at
// zero once a thread is warm.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "crypto/crypto.h"

namespace bt::crypto {
namespace {

std::atomic<uint64_t> g_allocs{0};

void* CountingMalloc(size_t n, const char*, int) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountingRealloc(void* p, size_t n, const char*, int) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountingFree(void* p, const char*, int) { std::free(p); }

// Must run before libcrypto allocates anything, hence a static initialiser.
const bool g_counting = CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) == 1;

// Runs `op` in the benchmark loop and reports allocations per iteration.
template <typename Op>
void Measure(benchmark::State& state, size_t bytesPerOp, Op op) {
  op();  // warm this thread's contexts
  uint64_t before = g_allocs.load();
  for (auto _ : state) op();
  if (g_counting) {
    state.counters["allocs"] = benchmark::Counter(double(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  }
  if (bytesPerOp > 0) state.SetBytesProcessed(int64_t(state.iterations() * bytesPerOp));
}

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  uint8_t key[kKeySize], nonce[kNonceSize];
  RandomBytes(key, sizeof key);
  std::vector<uint8_t> buf(n + kTagSize);
  uint64_t counter = 0;
  Measure(state, n, [&] {
    CounterNonce(counter++, nonce);
    ChaCha20Poly1305Seal(buf.data(), key, nonce, Bytes(buf.data(), n), {});
    benchmark::DoNotOptimize(buf.data());
  });
}
BENCHMARK(BM_ChaCha20Poly1305Seal)->Arg(64)->Arg(1420);

void BM_ChaCha20Poly1305Open(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  uint8_t key[kKeySize], nonce[kNonceSize];
  RandomBytes(key, sizeof key);
  CounterNonce(1, nonce);
  std::vector<uint8_t> sealed(n + kTagSize), out(n);
  RandomBytes(sealed.data(), n);
  ChaCha20Poly1305Seal(sealed.data(), key, nonce, Bytes(sealed.data(), n), {});
  Measure(state, n, [&] {
    bool ok = ChaCha20Poly1305Open(out.data(), key, nonce, sealed, {});
    if (!ok) std::abort();
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_ChaCha20Poly1305Open)->Arg(64)->Arg(1420);

void BM_XChaCha20Poly1305Seal(benchmark::State& state) {
  uint8_t key[kKeySize], nonce[kXNonceSize], buf[16 + kTagSize] = {};
  RandomBytes(key, sizeof key);
  RandomBytes(nonce, sizeof nonce);
  Measure(state, 16, [&] {
    XChaCha20Poly1305Seal(buf, key, nonce, Bytes(buf, 16), Bytes(nonce, 16));
    benchmark::DoNotOptimize(buf);
  });
}
BENCHMARK(BM_XChaCha20Poly1305Seal);

void BM_X25519(benchmark::State& state) {
  uint8_t a[kX25519Size], b[kX25519Size], pub[kX25519Size], out[kX25519Size];
  RandomBytes(a, sizeof a);
  RandomBytes(b, sizeof b);
  ClampPrivateKey(a);
  ClampPrivateKey(b);
  X25519Base(pub, b);
  Measure(state, 0, [&] {
    bool ok = X25519(out, a, pub);
    benchmark::DoNotOptimize(ok);
  });
}
BENCHMARK(BM_X25519);

void BM_X25519Base(benchmark::State& state) {
  uint8_t a[kX25519Size], pub[kX25519Size];
  RandomBytes(a, sizeof a);
  ClampPrivateKey(a);
  Measure(state, 0, [&] {
    X25519Base(pub, a);
    benchmark::DoNotOptimize(pub);
  });
}
BENCHMARK(BM_X25519Base);

void BM_Blake2s256(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> in(n, 0x42);
  uint8_t out[kBlake2sSize];
  Measure(state, n, [&] {
    Blake2s256({in}, out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_Blake2s256)->Arg(32)->Arg(1420);

void BM_Blake2s128Keyed(benchmark::State& state) {
  // The size of a handshake initiation's MAC1 input.
  std::vector<uint8_t> in(116, 0x42);
  uint8_t key[kBlake2sSize], out[kBlake2s128Size];
  RandomBytes(key, sizeof key);
  Measure(state, in.size(), [&] {
    Blake2s128Keyed(Bytes(key, sizeof key), {in}, out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_Blake2s128Keyed);

void BM_HmacBlake2s(benchmark::State& state) {
  uint8_t key[kBlake2sSize], in[kBlake2sSize], out[kBlake2sSize];
  RandomBytes(key, sizeof key);
  RandomBytes(in, sizeof in);
  Measure(state, sizeof in, [&] {
    HmacBlake2s(Bytes(key, sizeof key), {Bytes(in, sizeof in)}, out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_HmacBlake2s);

void BM_RandomBelow(benchmark::State& state) {
  uint64_t bound = uint64_t{1} << 32;
  Measure(state, 0, [&] { benchmark::DoNotOptimize(RandomBelow(bound)); });
}
BENCHMARK(BM_RandomBelow);

// Padding and junk bytes come through the injected Random (a virtual call
// into the secure source); these two show what the indirection costs over
// calling the source directly, at typical padding lengths.
void BM_RandomFillInjected(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  Random& random = SecureRandom();
  benchmark::DoNotOptimize(&random);  // keep the call virtual, as in the engine
  Measure(state, buf.size(), [&] {
    random.Fill(buf);
    benchmark::DoNotOptimize(buf.data());
  });
}
BENCHMARK(BM_RandomFillInjected)->Arg(16)->Arg(64);

void BM_RandomFillDirect(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  Measure(state, buf.size(), [&] {
    RandomBytes(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  });
}
BENCHMARK(BM_RandomFillDirect)->Arg(16)->Arg(64);

}  // namespace
}  // namespace bt::crypto
