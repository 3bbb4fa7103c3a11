// Datagrams per second through StdNetBind over loopback: 1420-byte datagrams
// sent by one bind and received by another's receive function.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "conn/bind_std.h"

namespace bt::conn {
namespace {

struct Pair {
  StdNetBind tx, rx;
  OpenedBind tx_open, rx_open;
  EndpointPtr to;
  bool ok = false;
  explicit Pair(bool v6) {
    Result<OpenedBind> t = tx.Open(0), r = rx.Open(0);
    if (!t.ok() || !r.ok() || r->fns.size() != 2) return;
    tx_open = std::move(*t);
    rx_open = std::move(*r);
    to = tx.ParseEndpoint(v6 ? Sprintf("[::1]:%d", rx_open.port) : Sprintf("127.0.0.1:%d", rx_open.port))
             .value_or(nullptr);
    ok = to != nullptr;
  }
};

// Sends a batch of `range(0)` datagrams in one Send call, then receives them
// one by one as a receive task would (reused buffer, endpoint slot kept).
void BM_LoopbackSendReceive(benchmark::State& state) {
  const bool v6 = state.range(1) != 0;
  Pair p(v6);
  if (!p.ok) {
    state.SkipWithError("cannot open loopback binds");
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  std::vector<uint8_t> payload(1420, 0xab);
  std::vector<ConstBytes> bufs(batch, ConstBytes(payload));
  std::vector<uint8_t> rbuf(2016);
  std::span<uint8_t> rbufs[1] = {rbuf};
  int sizes[1];
  EndpointPtr eps[1];
  const ReceiveFunc& fn = p.rx_open.fns[v6 ? 1 : 0];
  for (auto _ : state) {
    if (Error e = p.tx.Send(bufs, p.to)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    for (int i = 0; i < batch; i++) {
      Result<int> r = fn(rbufs, sizes, eps);
      if (r.error() || sizes[0] != 1420) {
        state.SkipWithError("receive failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * 1420);
}
BENCHMARK(BM_LoopbackSendReceive)->ArgsProduct({{1, 64}, {0, 1}})->ArgNames({"batch", "v6"})->UseRealTime();

void BM_ParseEndpoint(benchmark::State& state) {
  StdNetBind bind;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bind.ParseEndpoint("[2001:db8::1%eth0]:51820"));
  }
}
BENCHMARK(BM_ParseEndpoint);

void BM_DstToString(benchmark::State& state) {
  StdNetBind bind;
  EndpointPtr ep = *bind.ParseEndpoint("[2001:db8::1]:51820");
  for (auto _ : state) benchmark::DoNotOptimize(ep->DstToString());
}
BENCHMARK(BM_DstToString);

}  // namespace
}  // namespace bt::conn
