// Handshake throughput of the cryptographic core, one side at a time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "../tests/fixtures/device_harness.h"
#include "device/cookie.h"
#include "device/device.h"
#include "device/indextable.h"
#include "device/noise_protocol.h"
#include "device/peer.h"
#include "tai64n/tai64n.h"

namespace bt::device {
namespace {

// Steps that cannot fail with the keys made here; a failure would make the
// figures meaningless, so it ends the run.
void Must(const Error& err) {
  // An empty Error tests false, so success returns at once; any other error is printed and aborts
  // the whole process instead of skipping one benchmark.
  if (!err) return;
  std::fprintf(stderr, "noise_bench: %s\n", err.message().c_str());
  std::abort();
}

// One side of a handshake: a fresh key pair, its handshake state and its own index table. Know
// must run before any handshake step, since it sets the remote static key and the precomputed
// static-static secret.
struct Party {
  NoisePrivateKey priv;
  NoisePublicKey pub;
  Handshake hs;
  IndexTable table;

  Party() {
    Must(NoisePrivateKey::NewPrivateKey(&priv));
    pub = priv.PublicKey();
  }
  void Know(const Party& other) {
    hs.remoteStatic = other.pub;
    // Both parties call Know, so both fill the preshared key with the same bytes and their
    // derivations agree.
    hs.presharedKey.bytes.fill(7);
    Must(priv.SharedSecret(other.pub, hs.precomputedStaticStatic));
  }
  // The previous local index is deleted before a new one is taken, so replaying a step many times
  // replaces the table entry instead of adding one per iteration.
  noise::IndexAllocator Allocator() {
    return [this](uint32_t* index) {
      table.Delete(hs.localIndex);
      return table.NewIndexForHandshake(nullptr, &hs, index);
    };
  }
};

// Copies the mutable handshake fields, to replay one step many times.
void CopyState(Handshake& dst, const Handshake& src) {
  // Keys set by Know (remoteStatic, presharedKey, precomputedStaticStatic) are left alone; only
  // the state each step changes is copied.
  dst.state = src.state;
  dst.hash = src.hash;
  dst.chainKey = src.chainKey;
  dst.localEphemeral = src.localEphemeral;
  dst.localIndex = src.localIndex;
  dst.remoteIndex = src.remoteIndex;
  dst.remoteEphemeral = src.remoteEphemeral;
  dst.lastTimestamp = src.lastTimestamp;
  dst.lastInitiationConsumption = src.lastInitiationConsumption;
}

struct Pair {
  Party a, b;
  // Each Initiate adds one second to `seconds`, so every initiation carries a strictly newer
  // timestamp. Each Consume adds one second to `now`.
  int64_t seconds = 1'700'000'000;
  MonoTime now = MonoTime(1000 * kSecond);
  Pair() {
    a.Know(b);
    b.Know(a);
  }
  MessageInitiation Initiate() {
    MessageInitiation m;
    std::unique_lock lock(a.hs.mutex);
    Must(noise::BuildInitiation(a.hs, a.pub, tai64n::Stamp(++seconds, 0), a.Allocator(), &m));
    return m;
  }
  bool Consume(const MessageInitiation& m) {
    noise::InitiationOpening o;
    // Opening needs only the responder's keys; acceptance then writes into b.hs. A failure at
    // either stage returns false.
    if (!noise::OpenInitiation(m, b.priv, b.pub, &o)) return false;
    now += kSecond;
    return noise::AcceptInitiation(b.hs, m, o, now, nullptr) == noise::InitiationVerdict::kAccepted;
  }
  MessageResponse Respond() {
    MessageResponse m;
    std::unique_lock lock(b.hs.mutex);
    Must(noise::BuildResponse(b.hs, b.Allocator(), &m));
    return m;
  }
};

void BM_InitiationCreate(benchmark::State& state) {
  Pair p;
  for (auto _ : state) benchmark::DoNotOptimize(p.Initiate());
}
BENCHMARK(BM_InitiationCreate);

void BM_InitiationConsume(benchmark::State& state) {
  Pair p;
  Handshake fresh;
  // Snapshot taken before b has consumed anything, so the one message m can be replayed every
  // iteration; `now` is not part of the copy and keeps advancing.
  CopyState(fresh, p.b.hs);
  const MessageInitiation m = p.Initiate();
  for (auto _ : state) {
    CopyState(p.b.hs, fresh);  // forget the last timestamp so it is accepted again
    if (!p.Consume(m)) state.SkipWithError("rejected");
  }
}
BENCHMARK(BM_InitiationConsume);

void BM_ResponseCreate(benchmark::State& state) {
  Pair p;
  // b holds a consumed initiation; restoring that snapshot before each Respond makes every build
  // start from the same point.
  p.Consume(p.Initiate());
  Handshake consumed;
  CopyState(consumed, p.b.hs);
  for (auto _ : state) {
    CopyState(p.b.hs, consumed);
    benchmark::DoNotOptimize(p.Respond());
  }
}
BENCHMARK(BM_ResponseCreate);

void BM_ResponseConsume(benchmark::State& state) {
  Pair p;
  p.Consume(p.Initiate());
  Handshake created;
  // Snapshot of the initiator after it has sent; restoring it lets the single response r be
  // processed again each iteration.
  CopyState(created, p.a.hs);
  const MessageResponse r = p.Respond();
  for (auto _ : state) {
    CopyState(p.a.hs, created);
    if (!noise::ProcessResponse(p.a.hs, r, p.a.priv)) state.SkipWithError("rejected");
  }
}
BENCHMARK(BM_ResponseConsume);

void BM_FullHandshake(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    if (!p.Consume(p.Initiate())) state.SkipWithError("initiation rejected");
    const MessageResponse r = p.Respond();
    if (!noise::ProcessResponse(p.a.hs, r, p.a.priv)) state.SkipWithError("response rejected");
    noise::SessionKeys ka, kb;
    // Both handshake mutexes are held while the session keys are derived.
    std::unique_lock la(p.a.hs.mutex), lb(p.b.hs.mutex);
    Must(noise::DeriveSessionKeys(p.a.hs, &ka));
    Must(noise::DeriveSessionKeys(p.b.hs, &kb));
    // Dropping each session's local index stops both index tables from gaining one entry per
    // handshake.
    p.a.table.Delete(ka.localIndex);
    p.b.table.Delete(kb.localIndex);
  }
}
BENCHMARK(BM_FullHandshake);

void BM_CheckMAC1(benchmark::State& state) {
  Party r;
  CookieChecker checker;
  CookieGenerator gen;
  checker.Init(r.pub);
  gen.Init(r.pub);
  // A zeroed initiation-sized message; the generator and the checker are both initialised from
  // r.pub, so every check runs against a MAC made for that key.
  std::array<uint8_t, MessageInitiationSize> msg{};
  gen.AddMacs(msg);
  for (auto _ : state) benchmark::DoNotOptimize(checker.CheckMAC1(msg));
}
BENCHMARK(BM_CheckMAC1);

// The same exchange through the device-bound steps: locks, the peer table,
// the index table, header ranges and keypair installation included (no
// MACs, no network, no workers).
void BM_FullHandshakeThroughDevices(benchmark::State& state) {
  testing::FakeNetwork net;
  testing::DeviceHarnessOptions o;
  // No workers: every step below runs directly on the benchmark thread.
  o.startWorkers = false;
  testing::DeviceHarness a(o, &net), b(o, &net);
  NoisePrivateKey ka, kb;
  Must(NoisePrivateKey::NewPrivateKey(&ka));
  Must(NoisePrivateKey::NewPrivateKey(&kb));
  Must(a.dev->SetPrivateKey(ka));
  Must(b.dev->SetPrivateKey(kb));
  auto ab = a.AddPeer(kb.PublicKey());
  auto ba = b.AddPeer(ka.PublicKey());
  Must(a.dev->Up());
  Must(b.dev->Up());
  for (auto _ : state) {
    // Past the flood rule, and a timestamp that is strictly newer.
    a.clock.Advance(HandshakeInitationRate + kMillisecond);
    b.clock.Advance(HandshakeInitationRate + kMillisecond);
    MessageInitiation init;
    // The Create steps return an Error that tests true on failure, while the Consume steps return
    // true on success; the tests are written the opposite way for that reason.
    if (CreateMessageInitiation(a.dev->Handshakes(), *ab, &init)) state.SkipWithError("create initiation");
    init.Type = MessageInitiationType;
    if (!ConsumeMessageInitiation(b.dev->Handshakes(), init)) state.SkipWithError("initiation rejected");
    MessageResponse resp;
    if (CreateMessageResponse(b.dev->Handshakes(), *ba, &resp)) state.SkipWithError("create response");
    // The responder starts its session right after building the response; the initiator starts its
    // own only after consuming it.
    if (ba->BeginSymmetricSession()) state.SkipWithError("responder keys");
    resp.Type = MessageResponseType;
    if (!ConsumeMessageResponse(a.dev->Peers(), resp)) state.SkipWithError("response rejected");
    if (ab->BeginSymmetricSession()) state.SkipWithError("initiator keys");
  }
  ab.reset();
  ba.reset();
}
BENCHMARK(BM_FullHandshakeThroughDevices);

}  // namespace
}  // namespace bt::device
