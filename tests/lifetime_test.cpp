// The engine's lifetime rules under traffic: closing the transport returns
// whatever the receive tasks were doing at that moment, and a removed peer
// leaves nothing behind that keeps it alive.
//
// Each race is staged, not waited for: a transport that hands out one held
// datagram just as it is being closed (that is, while the closing side holds
// the net lock), a clock that parks one chosen call of Now(), and locks the
// test holds to park a thread at a known point. A deadlock makes a test fail
// after ten seconds and leave its stuck devices and threads behind rather
// than hang the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/executor.h"
#include "base/sync.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/uapi.h"
#include "fixtures/fake_bind.h"
#include "fixtures/fake_tun.h"
#include "fixtures/log_capture.h"
#include "test_util.h"

namespace bt::device {
namespace {

using testing::FakeNetwork;

using testutil::WaitUntil;

using V4 = std::array<uint8_t, 4>;
constexpr V4 kAddrA = {10, 0, 0, 1};
constexpr V4 kAddrB = {10, 0, 0, 2};

std::vector<uint8_t> IPv4(V4 src, V4 dst, size_t len) {
  std::vector<uint8_t> p(len, 0x11);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  return p;
}

uint32_t LE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A manual clock that parks the first Now() a marked thread makes once the
// trap is set, until the test lets it go.
thread_local bool tlsTrapMe = false;

class TrapClock : public ManualClock {
 public:
  void Set() { set_.store(true); }
  Event& Trapped() { return trapped_; }
  void Release() { release_.Fire(); }

  MonoTime Now() const override {
    if (tlsTrapMe && set_.exchange(false)) {
      tlsTrapMe = false;
      trapped_.Fire();
      release_.Wait();
    }
    return ManualClock::Now();
  }

 private:
  mutable std::atomic<bool> set_{false};
  mutable Event trapped_;
  mutable Event release_;
};

// A transport over the in-memory network whose IPv4 receive function can
// hand out one held datagram when the transport is closed, in place of the
// close; the receive task gets it while the closing side still holds the net
// lock. `onClose` runs at the start of the next Close.
class HoldingBind : public conn::Bind {
 public:
  explicit HoldingBind(std::unique_ptr<testing::FakeBind> inner) : inner_(std::move(inner)) {}

  void HoldForClose(std::vector<uint8_t> datagram, conn::EndpointPtr from, std::function<void()> onClose = {}) {
    std::lock_guard<std::mutex> g(mu_);
    held_ = std::move(datagram);
    from_ = std::move(from);
    onClose_ = std::move(onClose);
  }
  bool Handed() {
    std::lock_guard<std::mutex> g(mu_);
    return handed_;
  }
  testing::FakeBind& inner() { return *inner_; }

  int BatchSize() override { return inner_->BatchSize(); }
  Error Close() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      hook.swap(onClose_);
    }
    if (hook) hook();
    return inner_->Close();
  }
  Result<conn::OpenedBind> Open(uint16_t port) override {
    Result<conn::OpenedBind> r = inner_->Open(port);
    if (!r.ok() || r->fns.empty()) return r;
    conn::ReceiveFunc v4 = r->fns[0];
    r->fns[0] = conn::ReceiveFunc(v4.QualifiedName(),
                                  [this, v4](std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                             std::span<conn::EndpointPtr> eps) -> Result<int> {
                                    Result<int> res = v4(bufs, sizes, eps);
                                    if (!res.error().Is(conn::ErrNetClosed)) return res;
                                    std::lock_guard<std::mutex> g(mu_);
                                    if (!held_) return res;
                                    std::memcpy(bufs[0].data(), held_->data(), held_->size());
                                    sizes[0] = static_cast<int>(held_->size());
                                    eps[0] = from_;
                                    held_.reset();
                                    handed_ = true;
                                    return 1;
                                  });
    return r;
  }
  Result<conn::EndpointPtr> ParseEndpoint(std::string_view s) override { return inner_->ParseEndpoint(s); }
  Error Send(std::span<const conn::ConstBytes> bufs, const conn::EndpointPtr& ep) override {
    return inner_->Send(bufs, ep);
  }
  Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }

 private:
  std::unique_ptr<testing::FakeBind> inner_;
  std::mutex mu_;
  std::optional<std::vector<uint8_t>> held_;
  conn::EndpointPtr from_;
  std::function<void()> onClose_;
  bool handed_ = false;
};

struct Node {
  Node(FakeNetwork& net, Executor* ex) : bind(net.NewBind(1)) {
    DeviceOptions o;
    o.clock = &clock;
    o.workers = 2;
    o.executor = ex;
    dev = NewDevice(&tun, &bind, log.logger(), o);
  }
  uint16_t Port() { return bind.inner().Port(); }

  TrapClock clock;
  testing::LogCapture log;
  testing::FakeTun tun;
  HoldingBind bind;
  std::unique_ptr<Device> dev;
};

// Two devices, A (10.0.0.1) and B (10.0.0.2), up and knowing each other's
// port; A's sequential tasks run on `exA` when given.
struct Pair {
  explicit Pair(Executor* exA = nullptr) : a(net, exA), b(net, nullptr) {
    NoisePrivateKey ska, skb;
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&ska));
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&skb));
    keyB = skb.PublicKey();
    EXPECT_FALSE(a.dev->SetPrivateKey(ska));
    EXPECT_FALSE(b.dev->SetPrivateKey(skb));
    toB = a.dev->NewPeer(skb.PublicKey()).value_or(nullptr);
    toA = b.dev->NewPeer(ska.PublicKey()).value_or(nullptr);
    a.dev->Peers().AllowedIps().Insert(IPPrefix::V4(kAddrB, 32), toB.get());
    b.dev->Peers().AllowedIps().Insert(IPPrefix::V4(kAddrA, 32), toA.get());
    EXPECT_FALSE(a.dev->Up());
    EXPECT_FALSE(b.dev->Up());
    SetEndpoint(*toB, b.Port());
    SetEndpoint(*toA, a.Port());
  }
  static void SetEndpoint(Peer& p, uint16_t port) { p.SetEndpoint(FakeNetwork::Endpoint(port)); }
  // A's first packet starts the handshake and arrives at B.
  bool Handshake() {
    a.tun.Inject(IPv4(kAddrA, kAddrB, 60));
    return b.tun.WaitWritten(1);
  }
  // The next transport datagram B sends to A, kept from A. Call before the
  // traffic that makes it.
  void CaptureNextFromB(uint32_t type, std::vector<uint8_t>* out, Event* got) {
    const uint16_t pa = a.Port(), pb = b.Port();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    net.SetFilter([=](const FakeNetwork::Datagram& d) {
      if (d.from != pb || d.to != pa || d.data.size() < 32 || LE32(d.data.data()) != type) return true;
      if (type == MessageTransportType && d.data.size() == 32) return true;  // keepalives pass
      if (taken->exchange(true)) return true;
      *out = d.data;
      got->Fire();
      return false;
    });
  }

  FakeNetwork net;
  Node a;
  Node b;
  NoisePublicKey keyB;
  std::shared_ptr<Peer> toB;  // on A
  std::shared_ptr<Peer> toA;  // on B
};

enum class CloseOp { kClose, kDown, kListenPort };

const char* Name(CloseOp op) {
  switch (op) {
    case CloseOp::kClose: return "Close";
    case CloseOp::kDown: return "Down";
    case CloseOp::kListenPort: return "listen_port change";
  }
  return "";
}

// Runs `op` on A from a thread of its own; true when it returned within ten
// seconds.
bool RunsToTheEnd(Pair& p, CloseOp op) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  Device* dev = p.a.dev.get();
  std::thread([dev, op, done] {
    switch (op) {
      case CloseOp::kClose: dev->Close(); break;
      case CloseOp::kDown: (void)dev->Down(); break;
      case CloseOp::kListenPort: EXPECT_FALSE(IpcSet(*dev, "listen_port=0\n")); break;
    }
    done->store(true);
  }).detach();
  return WaitUntil([&] { return done->load(); });
}

// A datagram that asks for a new handshake reaches the receive task as the
// transport is being closed. With the workers idle the task opens it and runs
// the peer's receiver itself; the initiation that the receiver wants to send
// needs the net lock, which the closing side holds while it waits for that
// very task.
TEST(LifetimeTest, ClosingTheTransportReturnsWhileADatagramAsksForARekey) {
  for (CloseOp op : {CloseOp::kClose, CloseOp::kDown, CloseOp::kListenPort}) {
    SCOPED_TRACE(Name(op));
    auto* p = new Pair;  // leaked if the close hangs
    ASSERT_TRUE(p->Handshake());
    std::vector<uint8_t> datagram;
    Event captured;
    p->CaptureNextFromB(MessageTransportType, &datagram, &captured);
    p->b.tun.Inject(IPv4(kAddrB, kAddrA, 60));
    ASSERT_TRUE(captured.WaitFor(std::chrono::seconds(10)));

    // A's keys are past the last-minute mark, and A may initiate again.
    std::shared_ptr<Keypair> kp = p->toB->keypairs().Current();
    ASSERT_TRUE(kp && kp->isInitiator);
    p->a.clock.Advance(RekeyTimeout + kSecond);
    kp->created = p->a.clock.Now() - (RejectAfterTime - KeepaliveTimeout);
    const std::string sending = p->toB->String() + " - Sending handshake initiation";
    ASSERT_EQ(p->a.log.Count(sending), 1);

    p->a.bind.HoldForClose(datagram, FakeNetwork::Endpoint(p->b.Port()));
    ASSERT_TRUE(RunsToTheEnd(*p, op)) << "closing the transport waits for a receive task that waits for it";
    EXPECT_TRUE(p->a.bind.Handed());
    EXPECT_TRUE(p->toB->TimersForTest().sentLastMinuteHandshake.load());
    // Still up after a new port: the initiation leaves once the lock is free.
    if (op == CloseOp::kListenPort) EXPECT_TRUE(WaitUntil([&] { return p->a.log.Count(sending) == 2; }));
    delete p;
  }
}

// The peer's inbound queue is full and its receiver cannot run: the only
// executor thread is a task waiting for the net lock, as a sequential sender
// in the middle of a send would. A datagram for that peer reaches the receive
// task as the transport is being closed.
TEST(LifetimeTest, ClosingTheTransportReturnsWhileAPeerQueueIsFull) {
  for (CloseOp op : {CloseOp::kClose, CloseOp::kDown, CloseOp::kListenPort}) {
    SCOPED_TRACE(Name(op));
    struct Fixture {
      Executor ex{1};  // outlives the devices
      Event holding, closing;
      std::unique_ptr<Pair> p;
    };
    auto* f = new Fixture;  // leaked if the close hangs
    f->p = std::make_unique<Pair>(&f->ex);
    Pair& p = *f->p;
    ASSERT_TRUE(p.Handshake());
    std::vector<uint8_t> datagram;
    Event captured;
    p.CaptureNextFromB(MessageTransportType, &datagram, &captured);
    p.b.tun.Inject(IPv4(kAddrB, kAddrA, 60));
    ASSERT_TRUE(captured.WaitFor(std::chrono::seconds(10)));

    Device* devA = p.a.dev.get();
    f->ex.Post([f, devA] {
      f->holding.Fire();
      f->closing.Wait();
      Transport::SendScope held(devA->transport());
    });
    ASSERT_TRUE(f->holding.WaitFor(std::chrono::seconds(10)));

    auto& inbound = p.toB->inboundQueue();
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (inbound.Len() == inbound.Capacity()) return true;
          for (int i = 0; i < 64; i++) p.b.tun.Inject(IPv4(kAddrB, kAddrA, 60));
          return false;
        },
        std::chrono::seconds(60)));

    p.a.bind.HoldForClose(datagram, FakeNetwork::Endpoint(p.b.Port()), [f] { f->closing.Fire(); });
    ASSERT_TRUE(RunsToTheEnd(p, op)) << "closing the transport waits for a receive task stuck on a full queue";
    EXPECT_TRUE(p.a.bind.Handed());
    // The receiver gets its thread back and empties the queue.
    EXPECT_TRUE(WaitUntil([&] { return inbound.Len() == 0; }));
    f->p.reset();
    delete f;
  }
}

// A peer is removed while something is about to give it handshake state: the
// adapter reader starting an initiation, the handshake worker deriving keys
// from a response, a timer being armed. Once that is over the peer is freed
// and no index entry is left; before, each left an index entry holding the
// peer (and with it the handshake secrets) for good.
TEST(LifetimeTest, ARemovedPeerIsFreedOnceQuietAndLeavesNoIndex) {
  enum class Kind { kAdapterTraffic, kIncomingResponse, kTimer };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"adapter traffic starts an initiation", Kind::kAdapterTraffic},
      {"an incoming response completes the handshake", Kind::kIncomingResponse},
      {"a timer is armed", Kind::kTimer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Device& a = *p.a.dev;
    std::weak_ptr<Peer> weak = p.toB;
    std::shared_ptr<Peer> held = std::move(p.toB);  // kept until quiet, then dropped

    switch (c.kind) {
      case Kind::kAdapterTraffic: {
        // The reader has seen the peer running and stops at the static
        // identity, on its way to register the handshake.
        WriterLock identity(a.Peers().IdentityMutex());
        p.a.tun.Inject(IPv4(kAddrA, kAddrB, 60));
        ASSERT_TRUE(WaitUntil([&] { return p.a.log.Has(held->String() + " - Sending handshake initiation"); }));
        const int reads = p.a.tun.ReadsEntered();
        a.RemovePeer(p.keyB);
        identity.Unlock();
        ASSERT_TRUE(WaitUntil([&] { return p.a.tun.ReadsEntered() > reads; }));
        break;
      }
      case Kind::kIncomingResponse: {
        // The test plays the handshake worker: it consumes B's response and
        // derives the keys, parked in the middle of the derivation (under
        // the handshake lock) while the removal runs.
        std::vector<uint8_t> wire;
        Event captured;
        p.CaptureNextFromB(MessageResponseType, &wire, &captured);
        p.a.tun.Inject(IPv4(kAddrA, kAddrB, 60));
        ASSERT_TRUE(captured.WaitFor(std::chrono::seconds(10)));
        MessageResponse msg;
        ASSERT_TRUE(msg.Unmarshal(wire));
        msg.Type = MessageResponseType;
        ASSERT_EQ(ConsumeMessageResponse(a.Peers(), msg), held);
        p.a.clock.Set();
        std::thread worker([&] {
          tlsTrapMe = true;
          (void)held->BeginSymmetricSession();
        });
        ASSERT_TRUE(p.a.clock.Trapped().WaitFor(std::chrono::seconds(10)));
        const int64_t writers = a.queues().Encryption().Writers();
        std::thread remover([&] { a.RemovePeer(p.keyB); });
        // The removal is past the peer's tasks and about to empty its key
        // slots. The pause only lets it get there; the outcome must not
        // depend on it.
        ASSERT_TRUE(WaitUntil([&] { return a.queues().Encryption().Writers() < writers; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.a.clock.Release();
        worker.join();
        remover.join();
        break;
      }
      case Kind::kTimer: {
        // A hook has found the peer active and is arming the retransmit
        // timer, parked as the timer reads the clock.
        p.a.clock.Set();
        std::thread hook([&] {
          tlsTrapMe = true;
          held->TimersHandshakeInitiated();
        });
        ASSERT_TRUE(p.a.clock.Trapped().WaitFor(std::chrono::seconds(10)));
        a.RemovePeer(p.keyB);
        p.a.clock.Release();
        hook.join();
        EXPECT_FALSE(held->TimersForTest().retransmitHandshake->IsPending());
        // Past the retransmit time: an armed timer would start a handshake.
        p.a.clock.Advance(RekeyTimeout + kSecond);
        break;
      }
    }

    EXPECT_EQ(a.LookupPeer(p.keyB), nullptr);
    EXPECT_EQ(held->HandshakeIndexForTest(), 0u);
    EXPECT_EQ(held->keypairs().Current(), nullptr);
    held.reset();
    EXPECT_TRUE(weak.expired()) << "the removed peer is still held";
    EXPECT_EQ(a.Peers().Indices().Size(), 0u);
  }
}

// Destroying devices (without closing them first) while traffic flows both
// ways through a handshake and rekeys: every task ends and nothing is used
// after the device's members are gone (the sanitizer build checks the
// latter).
TEST(LifetimeTest, DestroyingDevicesUnderTrafficEndsEverything) {
  auto p = std::make_unique<Pair>();
  ASSERT_TRUE(p->Handshake());
  std::atomic<bool> stop{false};
  Pair* raw = p.get();
  std::thread feeders[2] = {
      std::thread([&stop, raw] {
        while (!stop.load()) raw->a.tun.Inject(IPv4(kAddrA, kAddrB, 200));
      }),
      std::thread([&stop, raw] {
        while (!stop.load()) raw->b.tun.Inject(IPv4(kAddrB, kAddrA, 200));
      }),
  };
  ASSERT_TRUE(p->b.tun.WaitWritten(100, 20000));
  ASSERT_TRUE(p->a.tun.WaitWritten(100, 20000));
  // Removing a peer under traffic, then the devices with everything in flight.
  p->b.dev->RemovePeer(p->toA->handshake().remoteStatic);
  std::weak_ptr<Peer> weakA = p->toA;
  p->toA.reset();
  p->toB.reset();
  p->a.dev.reset();
  p->b.dev.reset();
  stop.store(true);
  for (auto& f : feeders) f.join();
  EXPECT_TRUE(weakA.expired());
  EXPECT_TRUE(p->a.log.Has("Device closed"));
  EXPECT_TRUE(p->b.log.Has("Device closed"));
}

}  // namespace
}  // namespace bt::device
