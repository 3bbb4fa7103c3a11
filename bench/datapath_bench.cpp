// Throughput of the data path: packets read from one device's adapter,
// sealed, carried over an in-memory link, opened and written to the other
// device's adapter, on the real clock with the default number of workers.
// The adapter and the link copy each packet once and allocate nothing, so
// the figures are the engine's own (plus one memcpy per hop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "../tests/fixtures/fake_bind.h"
#include "../tests/fixtures/log_capture.h"
#include "device/constants.h"
#include "device/device.h"
#include "device/peer.h"

namespace {

using namespace bt;
using namespace bt::device;

constexpr size_t kPacketSize = 1420;

// An adapter that yields copies of one packet while it has credit and counts
// what is written to it.
class BenchTun : public tun::Device {
 public:
  explicit BenchTun(int batch) : batch_(batch) {}

  void SetPacket(std::vector<uint8_t> p) { packet_ = std::move(p); }
  void Give(uint64_t n) {
    std::lock_guard<std::mutex> g(mu_);
    credit_ += n;
    cv_.notify_all();
  }
  bool WaitWritten(uint64_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return written_ >= n; });
  }
  uint64_t Written() {
    std::lock_guard<std::mutex> g(mu_);
    return written_;
  }

  tun::IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_ || credit_ > 0; });
    if (closed_) return {0, tun::ErrFileClosed()};
    size_t n = std::min<size_t>({bufs.size(), static_cast<size_t>(batch_), credit_});
    credit_ -= n;
    l.unlock();
    for (size_t i = 0; i < n; i++) {
      std::memcpy(bufs[i].data() + offset, packet_.data(), packet_.size());
      sizes[i] = static_cast<int>(packet_.size());
    }
    return {static_cast<int>(n), {}};
  }
  tun::IOResult Write(std::span<const std::span<const uint8_t>> bufs, size_t) override {
    std::lock_guard<std::mutex> g(mu_);
    written_ += bufs.size();
    cv_.notify_all();
    return {static_cast<int>(bufs.size()), {}};
  }
  bool NextEvent(uint32_t&) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return false;
  }
  Result<int> MTU() override { return 1420; }
  std::string Name() override { return "bench"; }
  int BatchSize() override { return batch_; }
  Error Close() override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int batch_;
  std::vector<uint8_t> packet_;
  uint64_t credit_ = 0;
  uint64_t written_ = 0;
  bool closed_ = false;
};

// One direction of the link: a ring of datagram slots. Unlike UDP a full
// ring makes the sender wait, so the benchmark measures the pipeline rather
// than its drop rate.
struct Channel {
  static constexpr size_t kSlots = 4096;
  std::mutex mu;
  std::condition_variable notEmpty, notFull;
  std::vector<std::array<uint8_t, MaxMessageSize>> slots = std::vector<std::array<uint8_t, MaxMessageSize>>(kSlots);
  std::array<size_t, kSlots> sizes{};
  size_t head = 0, count = 0;
  bool closed = true;
};

class BenchBind : public conn::Bind {
 public:
  BenchBind(Channel& rx, Channel& tx, uint16_t port, uint16_t peerPort, int batch)
      : rx_(rx), tx_(tx), port_(port), batch_(batch), from_(testing::FakeNetwork::Endpoint(peerPort)) {}
  ~BenchBind() override { (void)Close(); }

  int BatchSize() override { return batch_; }
  Error Close() override {
    std::lock_guard<std::mutex> g(rx_.mu);
    rx_.closed = true;
    rx_.notEmpty.notify_all();
    rx_.notFull.notify_all();
    return {};
  }
  Result<conn::OpenedBind> Open(uint16_t) override {
    {
      std::lock_guard<std::mutex> g(rx_.mu);
      rx_.closed = false;
      rx_.head = rx_.count = 0;
    }
    conn::OpenedBind r;
    r.port = port_;
    r.fns.emplace_back("bt/bench.BenchBind.receiveIPv4",
                       [this](std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                              std::span<conn::EndpointPtr> eps) -> Result<int> {
                         std::unique_lock<std::mutex> l(rx_.mu);
                         rx_.notEmpty.wait(l, [&] { return rx_.closed || rx_.count > 0; });
                         if (rx_.closed) return conn::ErrNetClosed;
                         size_t n = 0;
                         while (rx_.count > 0 && n < bufs.size()) {
                           const size_t s = rx_.sizes[rx_.head];
                           std::memcpy(bufs[n].data(), rx_.slots[rx_.head].data(), s);
                           sizes[n] = static_cast<int>(s);
                           if (eps[n] != from_) eps[n] = from_;
                           rx_.head = (rx_.head + 1) % Channel::kSlots;
                           rx_.count--;
                           n++;
                         }
                         rx_.notFull.notify_all();
                         return static_cast<int>(n);
                       });
    return r;
  }
  Result<conn::EndpointPtr> ParseEndpoint(std::string_view) override { return Error::New("unsupported"); }
  Error Send(std::span<const conn::ConstBytes> bufs, const conn::EndpointPtr&) override {
    std::unique_lock<std::mutex> l(tx_.mu);
    for (const auto& b : bufs) {
      tx_.notFull.wait(l, [&] { return tx_.closed || tx_.count < Channel::kSlots; });
      if (tx_.closed) return {};  // the far end is gone: the datagram is lost
      const size_t at = (tx_.head + tx_.count) % Channel::kSlots;
      std::memcpy(tx_.slots[at].data(), b.data(), b.size());
      tx_.sizes[at] = b.size();
      tx_.count++;
    }
    tx_.notEmpty.notify_one();
    return {};
  }
  Error SetMark(uint32_t) override { return {}; }

 private:
  Channel& rx_;
  Channel& tx_;
  const uint16_t port_;
  const int batch_;
  const conn::EndpointPtr from_;
};

std::vector<uint8_t> Packet() {
  std::vector<uint8_t> p(kPacketSize, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(kPacketSize >> 8);
  p[3] = static_cast<uint8_t>(kPacketSize);
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

// Moves n packets from A's adapter to B's, `start` having arrived before,
// with at most a queue's worth of them between the two adapters: the engine
// drops what overflows its queues, as a tunnel under overload must (with
// one packet per read and nothing holding the adapter back, it did), and the
// figure wanted is the pipeline's rate, not its drop rate. Half a queue is
// handed over whenever half a queue has arrived.
bool Pump(BenchTun& from, BenchTun& to, uint64_t start, uint64_t n) {
  constexpr uint64_t kHalf = QueueOutboundSize / 2;
  uint64_t given = 0;
  while (given < n) {
    if (given >= 2 * kHalf && !to.WaitWritten(start + given - kHalf)) return false;
    const uint64_t chunk = std::min(kHalf, n - given);
    from.Give(chunk);
    given += chunk;
  }
  return to.WaitWritten(start + n);
}

// A -> B; range(0) is the batch size of the adapters and the link.
void BM_TunnelThroughput(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  Channel toA, toB;
  BenchTun tunA(batch), tunB(batch);
  BenchBind bindA(toA, toB, 1, 2, batch), bindB(toB, toA, 2, 1, batch);
  tunA.SetPacket(Packet());

  auto a = NewDevice(&tunA, &bindA, Logger::Discard());
  auto b = NewDevice(&tunB, &bindB, Logger::Discard());
  NoisePrivateKey ska, skb;
  (void)NoisePrivateKey::NewPrivateKey(&ska);
  (void)NoisePrivateKey::NewPrivateKey(&skb);
  (void)a->SetPrivateKey(ska);
  (void)b->SetPrivateKey(skb);
  auto toPeerB = a->NewPeer(skb.PublicKey()).value_or(nullptr);
  auto toPeerA = b->NewPeer(ska.PublicKey()).value_or(nullptr);
  a->Peers().AllowedIps().Insert(IPPrefix::V4({10, 0, 0, 2}, 32), toPeerB.get());
  b->Peers().AllowedIps().Insert(IPPrefix::V4({10, 0, 0, 1}, 32), toPeerA.get());
  toPeerB->SetEndpoint(testing::FakeNetwork::Endpoint(2));
  toPeerA->SetEndpoint(testing::FakeNetwork::Endpoint(1));
  (void)a->Up();
  (void)b->Up();

  // The handshake, and the pools warmed by one full round.
  constexpr uint64_t kPerIteration = 20000;
  tunA.Give(1);
  if (!tunB.WaitWritten(1)) {
    state.SkipWithError("no handshake");
    return;
  }
  uint64_t target = tunB.Written();
  if (!Pump(tunA, tunB, target, kPerIteration)) {
    state.SkipWithError("packets lost while warming up");
    return;
  }
  target += kPerIteration;
  for (auto _ : state) {
    if (!Pump(tunA, tunB, target, kPerIteration)) {
      state.SkipWithError("packets lost");
      break;
    }
    target += kPerIteration;
  }
  const double packets = static_cast<double>(state.iterations() * kPerIteration);
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.SetBytesProcessed(static_cast<int64_t>(packets * kPacketSize));
  state.counters["packets_per_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["Gbit_per_s"] = benchmark::Counter(packets * kPacketSize * 8 / 1e9, benchmark::Counter::kIsRate);
  a->Close();
  b->Close();
}
BENCHMARK(BM_TunnelThroughput)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
