// Arbitrary datagrams into a running device, through the in-memory network:
// classification and padding removal, the handshake workers (MAC1, the
// under-load cookie and rate checks, initiation, response and cookie-reply
// consumers) and transport opening up to the adapter write.
//
// The device under test (A) runs with obfuscation on and one peer, B, a
// second device on the same network. Set-up completes a real handshake
// between them, so A holds a session whose receive key the harness also has
// (B's send key): records can then carry authentic transport messages with
// fuzzed plaintexts, reaching the replay window, the source-address check
// and the adapter. B's own initiations (valid, with MAC1 and, once A has
// answered one with a cookie, MAC2) reach the responder side. Everything A
// sends back is dropped by the network, except that its cookie replies are
// handed to B, as the wire would.
//
// Input: byte 0 holds flags (bit 0: A is under load for this input), then
// records [op][length, 2 bytes LE][payload]; the op's low three bits pick
// how the payload becomes a datagram (see MakeDatagram). After each input
// the harness waits until A has taken every datagram and its queues are
// empty. A must stay up with its peer and its session; nothing may grow
// across inputs (the adapter's writes and the log are only counted).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/fixtures/fake_bind.h"
#include "../tests/fixtures/fake_tun.h"
#include "base/clock.h"
#include "base/logger.h"
#include "conn/netaddr.h"
#include "device/cookie.h"
#include "device/device.h"
#include "device/keypair.h"
#include "device/noise_protocol.h"
#include "device/obfuscation.h"
#include "device/peer.h"
#include "device/uapi.h"

namespace {

using namespace bt::device;
using bt::testing::FakeNetwork;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint16_t kPortA = 51820;
constexpr uint16_t kPortB = 51821;
constexpr size_t kMaxRecords = 64;

// Fixed identities: the harness is deterministic apart from the device's own
// randomness.
constexpr char kPrivA[] = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
constexpr char kPrivB[] = "c0d5a1e9b3f7244d1296087a3f5cbb1d6e0a8c73b1f4d2e6a59c08d7f3b1e26f";
constexpr char kPsk[] = "188515093e952f5f22e865cef3012e72f8b5f0b598ac0309d5dacce3b70fcf52";

// The obfuscation both ends share (as a configuration would give it).
constexpr char kObfuscation[] =
    "jc=2\njmin=10\njmax=50\n"
    "s1=21\ns2=37\ns3=11\ns4=16\n"
    "h1=1020304-1020999\nh2=2030405-2030999\nh3=3040506-3040999\nh4=4050607-4059999\n";

// A's transport: counts the datagrams its receive functions hand out and
// knows when every receive function is back waiting for more, which (with
// nothing left in the network's queue) means the receive task has finished
// with everything it was given.
class CountingBind : public bt::testing::FakeBind {
 public:
  using FakeBind::FakeBind;

  bt::Result<bt::conn::OpenedBind> Open(uint16_t port) override {
    bt::Result<bt::conn::OpenedBind> r = FakeBind::Open(port);
    if (!r.ok()) return r;
    for (bt::conn::ReceiveFunc& fn : r->fns) {
      bt::conn::ReceiveFunc inner = fn;
      fn = bt::conn::ReceiveFunc(inner.QualifiedName(),
                                 [this, inner](std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                               std::span<bt::conn::EndpointPtr> eps) {
                                   {
                                     std::lock_guard<std::mutex> g(mu_);
                                     waiting_++;
                                   }
                                   cv_.notify_all();
                                   bt::Result<int> res = inner(bufs, sizes, eps);
                                   {
                                     std::lock_guard<std::mutex> g(mu_);
                                     waiting_--;
                                     if (!res.error() && (*res) > 0) handedOut_ += static_cast<uint64_t>((*res));
                                   }
                                   return res;
                                 });
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      functions_ = static_cast<int>(r->fns.size());
    }
    return r;
  }

  // Waits until `delivered` datagrams were handed out and every receive
  // function waits again.
  void WaitIdle(uint64_t delivered) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return handedOut_ >= delivered && waiting_ == functions_ && functions_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int functions_ = 0;
  uint64_t handedOut_ = 0;
};

// An adapter that counts what is written instead of keeping it.
class CountingTun : public bt::testing::FakeTun {
 public:
  bt::tun::IOResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      written_ += bufs.size();
    }
    cv_.notify_all();
    return {static_cast<int>(bufs.size()), {}};
  }
  void WaitWritten(uint64_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return written_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t written_ = 0;
};

// A minimal IPv4 header from 10.0.0.2 to 10.0.0.1 of `total` bytes.
std::vector<uint8_t> IPv4Packet(size_t total) {
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  return p;
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

struct Env {
  bt::ManualClock clockA;
  bt::ManualClock clockB;
  FakeNetwork net;
  CountingTun tunA;
  bt::testing::FakeTun tunB;
  CountingBind bindA{net, 4};
  bt::testing::FakeBind bindB{net, 1};
  bt::testing::FakeBind attacker{net, 1};
  std::unique_ptr<Device> a;
  std::unique_ptr<Device> b;
  std::shared_ptr<Peer> peerOfB;  // B's view of A
  NoisePublicKey pubA;
  std::shared_ptr<Keypair> session;  // B's side of the session with A
  uint32_t receiverIndexA = 0;       // A's index of that session
  CookieGenerator stamper;           // MAC1 for A, as anyone who knows A's key computes it
  std::atomic<uint64_t> logBytes{0};

  // Datagrams the network passed to A, and the last cookie reply A sent
  // back (any datagram to the attacker's port of a cookie reply's length).
  std::mutex filterMu;
  uint64_t toA = 0;
  bool dropReplies = false;
  std::vector<uint8_t> lastCookie;

  uint64_t counter = 0;  // for sealed transport records that ask for it

  Env() {
    bt::Logger log{[this](const std::string& s) { logBytes += s.size(); },
                   [this](const std::string& s) { logBytes += s.size(); }};
    DeviceOptions oa;
    oa.clock = &clockA;
    oa.workers = 1;  // one handshake worker: its queue is served in order
    a = NewDevice(&tunA, &bindA, log, oa);
    DeviceOptions ob;
    ob.clock = &clockB;
    ob.workers = 1;
    b = NewDevice(&tunB, &bindB, bt::Logger::Discard(), ob);

    NoisePrivateKey ka, kb;
    Check(!ka.FromHex(kPrivA));
    Check(!kb.FromHex(kPrivB));
    pubA = ka.PublicKey();
    const NoisePublicKey pubB = kb.PublicKey();
    stamper.SetClock(clockA);
    stamper.Init(pubA);

    net.SetFilter([this](const FakeNetwork::Datagram& d) {
      std::lock_guard<std::mutex> g(filterMu);
      if (d.to == kPortA) {
        toA++;
        return true;
      }
      if (!dropReplies) return true;
      const size_t pad = static_cast<size_t>(a->wire().Paddings().cookie.load());
      if (d.data.size() == pad + MessageCookieReplySize) lastCookie = d.data;
      return false;
    });

    Check(!IpcSet(*a, std::string("private_key=") + kPrivA + "\nlisten_port=" + std::to_string(kPortA) + "\n" +
                          kObfuscation + "public_key=" + pubB.ToHex() + "\npreshared_key=" + kPsk +
                          "\nendpoint=127.0.0.1:" + std::to_string(kPortB) + "\nallowed_ip=10.0.0.2/32\n"));
    Check(!IpcSet(*b, std::string("private_key=") + kPrivB + "\nlisten_port=" + std::to_string(kPortB) + "\n" +
                          kObfuscation + "public_key=" + pubA.ToHex() + "\npreshared_key=" + kPsk +
                          "\nendpoint=127.0.0.1:" + std::to_string(kPortA) + "\nallowed_ip=10.0.0.1/32\n"));
    Check(!a->Up());
    Check(!b->Up());
    Check(attacker.Open(0).ok());

    // B initiates for a packet to A; A answers and receives the packet
    // under the new session.
    tunB.Inject(IPv4Packet(60));
    tunA.WaitWritten(1);
    peerOfB = b->LookupPeer(pubA);
    Check(peerOfB != nullptr);
    session = peerOfB->keypairs().Current();
    Check(session != nullptr);
    receiverIndexA = session->remoteIndex;
    {
      std::lock_guard<std::mutex> g(filterMu);
      dropReplies = true;  // from here on nothing reaches B or the attacker
    }
    // A's keepalive timers never fire on its clock, which stands still.
  }

  void SetUnderLoad(bool on) { a->guard().SetUnderLoadUntilForTest(on ? bt::MonoTime::max() : bt::MonoTime{}); }

  // Padding of `pad` bytes (from the payload while it lasts) in front of a
  // message of `size` bytes whose first word is `type`; the rest of the
  // message comes from the payload too.
  static std::vector<uint8_t> Shaped(std::span<const uint8_t> payload, size_t pad, size_t size, uint32_t type) {
    std::vector<uint8_t> d(pad + size, 0);
    std::memcpy(d.data(), payload.data(), std::min(payload.size(), d.size()));
    PutLE32(d.data() + pad, type);
    return d;
  }

  static uint32_t Pick(const MagicHeader& h, std::span<const uint8_t> payload) {
    uint32_t off = payload.size() > 0 ? payload[payload.size() - 1] : 0;
    return h.start + (h.end > h.start ? off % (h.end - h.start + 1) : 0);
  }

  // op & 7:
  //   0  the payload as it is
  //   1  an initiation: s1 padding, an h1 type, the payload's body, a valid MAC1
  //   2  a response, likewise (s2, h2); op bit 3 aims it at A's session index
  //   3  a cookie reply (s3, h3); op bit 3 aims it at A's session index
  //   4  a transport message sealed under the session: the payload is the
  //      plaintext, the counter its first 8 bytes or, with op bit 3, the
  //      next of a running count
  //   5  a transport message for A's session index, not sealed
  //   6  a valid initiation from B, stamped by B (MAC2 once B holds a cookie)
  //   7  the payload behind the padding and a type value of the kind in op bits 3-4
  std::vector<uint8_t> MakeDatagram(uint8_t op, std::span<const uint8_t> payload) {
    const bool aim = (op & 8) != 0;
    switch (op & 7) {
      case 0: return std::vector<uint8_t>(payload.begin(), payload.end());
      case 1:
      case 2: {
        const bool init = (op & 7) == 1;
        const size_t pad =
            static_cast<size_t>(init ? a->wire().Paddings().init.load() : a->wire().Paddings().response.load());
        const size_t size = init ? MessageInitiationSize : MessageResponseSize;
        std::vector<uint8_t> d =
            Shaped(payload, pad, size,
                   Pick(init ? a->wire().Headers().init.Load() : a->wire().Headers().response.Load(), payload));
        if (!init && aim) PutLE32(d.data() + pad + 8, receiverIndexA);
        stamper.AddMacs(std::span<uint8_t>(d.data() + pad, size));
        return d;
      }
      case 3: {
        const size_t pad = static_cast<size_t>(a->wire().Paddings().cookie.load());
        std::vector<uint8_t> d =
            Shaped(payload, pad, MessageCookieReplySize, Pick(a->wire().Headers().cookie.Load(), payload));
        if (aim) PutLE32(d.data() + pad + 4, receiverIndexA);
        return d;
      }
      case 4:
      case 5: {
        const size_t pad = static_cast<size_t>(a->wire().Paddings().transport.load());
        std::span<const uint8_t> plain = payload;
        uint64_t n = 0;
        if (aim) {
          n = counter++;
        } else {
          for (size_t i = 0; i < 8 && i < plain.size(); i++) n |= uint64_t{plain[i]} << (8 * i);
          plain = plain.subspan(std::min<size_t>(8, plain.size()));
        }
        const size_t room = MaxMessageSize - pad - MessageTransportSize;
        if (plain.size() > room) plain = plain.first(room);
        std::vector<uint8_t> d(pad + MessageTransportSize + plain.size(), 0);
        uint8_t* m = d.data() + pad;
        PutLE32(m, Pick(a->wire().Headers().transport.Load(), payload));
        PutLE32(m + MessageTransportOffsetReceiver, receiverIndexA);
        PutLE64(m + MessageTransportOffsetCounter, n);
        if ((op & 7) == 4) {
          session->send.Seal(m + MessageTransportOffsetContent, n, plain);
        } else if (!plain.empty()) {
          std::memcpy(m + MessageTransportOffsetContent, plain.data(), plain.size());
        }
        return d;
      }
      case 6: {
        // A fresh timestamp each time. A's clock stands still, so A opens
        // each one (the responder's whole public-key work) and then refuses
        // it as coming too soon after the set-up handshake.
        clockB.SetUnix(clockB.UnixNow() + bt::kSecond);
        MessageInitiation msg;
        if (CreateMessageInitiation(b->Handshakes(), *peerOfB, &msg)) return {};
        uint8_t wire[MessageInitiationSize];
        msg.MarshalTo(wire);
        peerOfB->cookieGenerator().AddMacs(wire);
        const size_t pad = static_cast<size_t>(a->wire().Paddings().init.load());
        std::vector<uint8_t> d(pad + sizeof(wire));
        std::memcpy(d.data() + pad, wire, sizeof(wire));
        return d;
      }
      default: {
        const uint32_t kind = 1 + ((op >> 3) & 3);
        const PaddingSettings& ps = a->wire().Paddings();
        const HeaderSettings& hs = a->wire().Headers();
        const int64_t pads[4] = {ps.init.load(), ps.response.load(), ps.cookie.load(), ps.transport.load()};
        const MagicHeader heads[4] = {hs.init.Load(), hs.response.Load(), hs.cookie.Load(), hs.transport.Load()};
        const size_t pad = static_cast<size_t>(pads[kind - 1]);
        std::vector<uint8_t> d(pad + 4 + payload.size(), 0);
        PutLE32(d.data() + pad, Pick(heads[kind - 1], payload));
        if (!payload.empty()) std::memcpy(d.data() + pad + 4, payload.data(), payload.size());
        if (d.size() > MaxMessageSize + 64) d.resize(MaxMessageSize + 64);
        return d;
      }
    }
  }

  // Waits until A has taken everything sent to it and its work queues are
  // empty. A handshake worker or a peer task may still be finishing its last
  // item; that overlap with the next input is harmless.
  void WaitQuiet() {
    uint64_t sent;
    {
      std::lock_guard<std::mutex> g(filterMu);
      sent = toA;
    }
    bindA.WaitIdle(sent);
    while (a->queues().Handshake().Len() != 0 || a->queues().Decryption().Len() != 0) std::this_thread::yield();
  }

  // Hands the last cookie reply A sent to B, as the network would have.
  void DeliverCookie() {
    std::vector<uint8_t> d;
    {
      std::lock_guard<std::mutex> g(filterMu);
      d.swap(lastCookie);
    }
    const size_t pad = static_cast<size_t>(a->wire().Paddings().cookie.load());
    if (d.size() < pad + MessageCookieReplySize) return;
    MessageCookieReply reply;
    if (!reply.Unmarshal(std::span<const uint8_t>(d.data() + pad, MessageCookieReplySize))) return;
    (void)peerOfB->cookieGenerator().ConsumeReply(reply);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();  // lives to the end of the process
  if (size == 0) return 0;
  env->SetUnderLoad((data[0] & 1) != 0);

  size_t pos = 1;
  for (size_t r = 0; r < kMaxRecords && pos + 3 <= size; r++) {
    const uint8_t op = data[pos];
    size_t len = size_t{data[pos + 1]} | size_t{data[pos + 2]} << 8;
    pos += 3;
    len = std::min(len, size - pos);
    const std::vector<uint8_t> d = env->MakeDatagram(op, std::span<const uint8_t>(data + pos, len));
    pos += len;
    if (d.empty()) continue;
    const bt::conn::ConstBytes buf(d.data(), d.size());
    Check(!env->attacker.Send(std::span<const bt::conn::ConstBytes>(&buf, 1), FakeNetwork::Endpoint(kPortA)));
  }
  env->WaitQuiet();
  env->DeliverCookie();

  // A is still up and still holds the session (its index names the peer).
  Device& a = *env->a;
  Check(a.status().IsUp());
  Check(a.queues().Handshake().Len() <= QueueHandshakeSize);
  IndexTableEntry e = a.Peers().Indices().Lookup(env->receiverIndexA);
  Check(e.keypair != nullptr && e.peer != nullptr);
  return 0;
}
