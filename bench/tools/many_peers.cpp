// Many clients against one service, for bench/many_peers.sh: plays N peers
// from one process, each with its own key pair and its own UDP socket (so its
// own source port), with real handshakes built by the engine's own noise
// code, MACs and cookies by its own cookie code, and transport data messages
// carrying valid inner IPv4 packets from the client's tunnel address.
//
// Client i (0-based) has the private key BLAKE2s("many-peers" || seed || i),
// clamped, and the tunnel address 10.200.0.0 + 2 + i; the service is
// 10.200.0.1. The service's public key and the obfuscation settings (h1-h4,
// s1-s4) come from a configuration file that names the service as its peer,
// read with the program's own conversion. Junk and decoys are not sent: the
// service does not need them to answer.
//
//   bt_many_peers peers --count N [--first K] [--seed S]
//       prints the configuration-protocol lines that add clients K..K+N-1 to
//       the service (public_key, allowed_ip), for a `set`.
//
//   bt_many_peers clients --config FILE --target ADDR:PORT [--seed S]
//       [--first K] [--steady E] [--storm N] [--spread-ms MS]
//       [--retry-ms MS] [--deadline S] [--traffic-seconds T]
//       [--payload BYTES] [--sink ADDR:PORT] [--threads N] [--sources CIDR]
//     Clients send from one address (the host's), each from its own port,
//     or with --sources from an address of their own in CIDR (routed to this
//     host as local by the caller: `ip route add local CIDR dev lo`).
//     1. the E steady clients (K..K+E-1) handshake, then each sends an ICMP
//        echo request to the service every 50 ms until the storm is over;
//     2. the N storm clients (K+E..K+E+N-1) send their first initiations
//        spread evenly over MS milliseconds (0: all at once). A client that
//        gets a cookie reply keeps the cookie and sends its next initiation,
//        now with MAC2, after --retry-ms (default: RekeyTimeout plus up to
//        334 ms of jitter, as a real client retries); one that gets nothing
//        retries after the same time. A response completes the handshake
//        (keys derived, a keepalive confirms them to the service). Gives up
//        after --deadline seconds (default 30);
//     3. with --traffic-seconds, every client that is up sends UDP datagrams
//        of BYTES (default 1372) to the sink address through the tunnel,
//        round-robin over the clients, as fast as --threads threads
//        (default 1) can, for T seconds.
//     Prints key=value lines: handshakes completed, their times, cookie
//     replies, initiations sent with MAC2, the steady clients' echo replies
//     and their largest gap, the datagrams sent.
//
//   bt_many_peers sink --listen ADDR:PORT [--expect N] [--idle-ms MS]
//       [--max-seconds S]
//     counts UDP datagrams per source address until MS (default 1000) after
//     the last one (or S seconds, default 120), then prints the totals, the
//     window, the per-source rates (min, median, max, Jain's index over N
//     sources: ones never seen count as zero).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "crypto/crypto.h"
#include "device/constants.h"
#include "device/cookie.h"
#include "device/noise_protocol.h"
#include "device/noise_types.h"
#include "device/obfuscation.h"
#include "main/config_conversion.h"
#include "tai64n/tai64n.h"

#include "tool_util.h"

const char bt::benchtool::kToolName[] = "bt_many_peers";

namespace {

using bt::benchtool::Die;
using bt::benchtool::ParseAddr;

using namespace bt::device;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint32_t kTunnelBase = (10u << 24) | (200u << 16);  // 10.200.0.0
constexpr uint32_t kServiceAddr = kTunnelBase + 1;
uint32_t ClientAddr(uint64_t i) { return kTunnelBase + 2 + static_cast<uint32_t>(i); }

std::string AddrString(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

NoisePrivateKey ClientKey(const std::string& seed, uint64_t i) {
  NoisePrivateKey k;
  const std::string_view tag = "many-peers";
  uint8_t le[8];
  for (int b = 0; b < 8; b++) le[b] = static_cast<uint8_t>(i >> (8 * b));
  bt::crypto::Blake2s256({{reinterpret_cast<const uint8_t*>(tag.data()), tag.size()},
                          {reinterpret_cast<const uint8_t*>(seed.data()), seed.size()},
                          {le, 8}},
                         k.data());
  k.Clamp();
  return k;
}

struct Args {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  double Num(const std::string& k, double def) const {
    auto it = values.find(k);
    return it == values.end() ? def : std::atof(it->second.c_str());
  }
};

Args ParseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; i++) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) Die("want --name value pairs, got " + k);
    a.values[k.substr(2)] = argv[++i];
  }
  return a;
}

// ---------------------------------------------------------------------------
// The service's identity and wire settings.

struct Service {
  NoisePublicKey publicKey;
  WireSettings wire;
};

void ReadService(const std::string& path, Service* s) {
  bt::mainpkg::parsedConfig cfg;
  if (bt::Error err = bt::mainpkg::parseWgQuickToUAPI(path, &cfg, nullptr)) Die("cannot read " + path);
  bool havePeer = false;
  std::array<MagicHeader, 4> headers = s->wire.LoadHeaders();
  std::string_view text = cfg.uapi;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    const int64_t num = std::strtoll(std::string(value).c_str(), nullptr, 10);
    if (key == "public_key" && !havePeer) {
      if (s->publicKey.FromHex(value)) Die("bad public_key in " + path);
      havePeer = true;
    } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
      auto h = NewMagicHeader(value);
      if (!h.ok()) Die("bad " + std::string(key) + " in " + path);
      headers[key[1] - '1'] = *h;
    } else if (key == "s1") {
      s->wire.Store(WireSettings::Int::kPaddingInit, num);
    } else if (key == "s2") {
      s->wire.Store(WireSettings::Int::kPaddingResponse, num);
    } else if (key == "s3") {
      s->wire.Store(WireSettings::Int::kPaddingCookie, num);
    } else if (key == "s4") {
      s->wire.Store(WireSettings::Int::kPaddingTransport, num);
    }
  }
  if (!havePeer) Die("no [Peer] public key in " + path);
  s->wire.StoreHeaders(headers);
}

// ---------------------------------------------------------------------------
// Inner packets.

uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// An IPv4 header of `total` bytes from src to dst.
void IPv4Header(uint8_t* p, size_t total, uint8_t proto, uint32_t src, uint32_t dst) {
  std::memset(p, 0, 20);
  p[0] = 0x45;
  Put16(p + 2, static_cast<uint16_t>(total));
  p[8] = 64;
  p[9] = proto;
  Put32(p + 12, src);
  Put32(p + 16, dst);
  Put16(p + 10, Checksum(p, 20));
}

constexpr size_t kEchoData = 56;
size_t BuildEcho(uint8_t* p, uint32_t src, uint16_t ident, uint16_t seq) {
  const size_t total = 20 + 8 + kEchoData;
  IPv4Header(p, total, 1, src, kServiceAddr);
  uint8_t* icmp = p + 20;
  std::memset(icmp, 0, 8 + kEchoData);
  icmp[0] = 8;
  Put16(icmp + 4, ident);
  Put16(icmp + 6, seq);
  Put16(icmp + 2, Checksum(icmp, 8 + kEchoData));
  return total;
}

size_t BuildUdp(uint8_t* p, uint32_t src, const sockaddr_in& dst, uint16_t srcPort, size_t payload) {
  const size_t total = 20 + 8 + payload;
  IPv4Header(p, total, 17, src, ntohl(dst.sin_addr.s_addr));
  uint8_t* udp = p + 20;
  Put16(udp, srcPort);
  std::memcpy(udp + 2, &dst.sin_port, 2);
  Put16(udp + 4, static_cast<uint16_t>(8 + payload));
  Put16(udp + 6, 0);  // no checksum: allowed for IPv4
  std::memset(udp + 8, 0x5a, payload);
  return total;
}

// ---------------------------------------------------------------------------
// One client.

struct Client {
  uint64_t number = 0;
  uint32_t address = 0;
  int fd = -1;
  NoisePrivateKey privateKey;
  NoisePublicKey publicKey;
  Handshake handshake;
  CookieGenerator cookies;
  bool up = false;
  bool cookieHeld = false;
  int attempts = 0;
  Clock::time_point firstSent{};
  Clock::time_point nextTry{};
  double completedMs = -1;
  // The session.
  std::array<uint8_t, 32> sendKey{};
  std::array<uint8_t, 32> receiveKey{};
  uint32_t remoteIndex = 0;
  uint32_t localIndex = 0;
  uint64_t sendCounter = 0;
  // Steady traffic.
  uint16_t echoSeq = 0;
  uint64_t echoReplies = 0;
  Clock::time_point lastReply{};
  double largestGapMs = 0;
  uint64_t datagramsSent = 0;
  uint64_t sendErrors = 0;

  ~Client() {
    bt::crypto::SecureZero(sendKey);
    bt::crypto::SecureZero(receiveKey);
    if (fd >= 0) close(fd);
  }
};

class Clients {
 public:
  Clients(const Service& service, const sockaddr_in& target) : service_(service), target_(target) {}

  // `source` (host order, 0 for any) is the address the client sends from.
  Client& Add(const std::string& seed, uint64_t number, uint32_t source) {
    auto c = std::make_unique<Client>();
    c->number = number;
    c->address = ClientAddr(number);
    c->privateKey = ClientKey(seed, number);
    c->publicKey = c->privateKey.PublicKey();
    {
      bt::WriterLock l(c->handshake.mutex);
      c->handshake.remoteStatic = service_.publicKey;
      if (c->privateKey.SharedSecret(service_.publicKey, c->handshake.precomputedStaticStatic)) {
        Die("no static-static secret with the service's key");
      }
    }
    c->cookies.Init(service_.publicKey);
    c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (c->fd < 0) Die(std::string("socket: ") + std::strerror(errno));
    // Root may pass the host's limits (set by none of ours); others get them.
    const int big = 1 << 20;
    if (setsockopt(c->fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) != 0) {
      setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    }
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
      setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    if (source != 0) {
      // The caller routes the clients' prefix to this host as local; freebind
      // lets a socket take an address of it without one interface address each.
      const int on = 1;
      setsockopt(c->fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source);
      if (bind(c->fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        Die("bind " + AddrString(source) + ": " + std::strerror(errno));
      }
    }
    if (connect(c->fd, reinterpret_cast<const sockaddr*>(&target_), sizeof(target_)) != 0) {
      Die(std::string("connect: ") + std::strerror(errno));
    }
    clients_.push_back(std::move(c));
    return *clients_.back();
  }

  std::vector<std::unique_ptr<Client>>& all() { return clients_; }

  // Sends the client's next initiation (MAC2 when it holds a cookie).
  void SendInitiation(Client& c, Clock::time_point now) {
    MessageInitiation msg;
    {
      bt::WriterLock l(c.handshake.mutex);
      const noise::IndexAllocator alloc = [](uint32_t* index) -> bt::Error {
        bt::crypto::RandomBytes(reinterpret_cast<uint8_t*>(index), sizeof(*index));
        return {};
      };
      if (bt::Error err = noise::BuildInitiation(c.handshake, c.publicKey, bt::tai64n::Now(), alloc, &msg)) {
        Die("cannot build an initiation");
      }
      c.localIndex = c.handshake.localIndex;
    }
    msg.Type = service_.wire.Headers().init.Load().Generate(bt::crypto::SecureRandom());
    std::array<uint8_t, MessageInitiationSize> raw{};
    msg.MarshalTo(raw);
    c.cookies.AddMacs(raw);
    for (int i = 0; i < 16; i++) {
      if (raw[MessageInitiationSize - 16 + i] != 0) {
        withMac2_++;
        break;
      }
    }
    SendPadded(c, MessageInitiationType, raw);
    if (c.attempts++ == 0) c.firstSent = now;
    initiations_++;
    c.nextTry = now + RetryDelay();
  }

  void SendPadded(Client& c, uint32_t kind, std::span<const uint8_t> message) {
    const size_t pad = SendPadding(service_.wire.Paddings(), kind, message.size());
    std::vector<uint8_t> out(pad + message.size());
    WritePadded(out, pad, message, bt::crypto::SecureRandom());
    if (send(c.fd, out.data(), out.size(), 0) < 0) c.sendErrors++;
  }

  // Seals `inner` (len bytes at buf + header room) as a transport message in
  // place and returns the datagram's length. `buf` holds MaxMessageSize.
  size_t Seal(Client& c, uint8_t* buf, size_t len) {
    const size_t padded = len + CalculatePaddingSize(len, DefaultMTU);
    uint8_t* content = buf + MessageTransportHeaderSize;
    std::memset(content + len, 0, padded - len);
    MessageTransport header;
    header.Type = service_.wire.Headers().transport.Load().Generate(bt::crypto::SecureRandom());
    header.Receiver = c.remoteIndex;
    header.Counter = c.sendCounter++;
    header.MarshalTo(std::span<uint8_t>(buf, MessageTransportHeaderSize));
    uint8_t nonce[bt::crypto::kNonceSize];
    bt::crypto::CounterNonce(header.Counter, nonce);
    bt::crypto::ChaCha20Poly1305Seal(content, c.sendKey.data(), nonce, {content, padded}, {});
    const size_t message = MessageTransportHeaderSize + padded + bt::crypto::kTagSize;
    return PadTransportInPlace(service_.wire.Paddings(), buf, message, bt::crypto::SecureRandom());
  }

  void SendEcho(Client& c) {
    uint8_t buf[MaxMessageSize];
    const size_t len = BuildEcho(buf + MessageTransportHeaderSize, c.address, static_cast<uint16_t>(c.number),
                                 c.echoSeq++);
    const size_t n = Seal(c, buf, len);
    if (send(c.fd, buf, n, 0) < 0) c.sendErrors++;
    echoesSent_++;
  }

  // Handles one datagram from the service for client c.
  void Receive(Client& c, std::span<uint8_t> d, Clock::time_point now) {
    const PacketTypeAndPadding t =
        DeterminePacketTypeAndPadding(service_.wire.Headers(), service_.wire.Paddings(), d, 0);
    std::span<uint8_t> m = d.subspan(std::min<size_t>(static_cast<size_t>(std::max<int64_t>(t.padding, 0)), d.size()));
    switch (t.kind) {
      case MessageCookieReplyType: {
        MessageCookieReply reply;
        if (!reply.Unmarshal(m) || reply.Receiver != c.localIndex || c.up) return;
        cookieReplies_++;
        if (c.cookies.ConsumeReply(reply)) {
          c.cookieHeld = true;
          cookiesAccepted_++;
        }
        return;
      }
      case MessageResponseType: {
        MessageResponse resp;
        if (!resp.Unmarshal(m) || resp.Receiver != c.localIndex || c.up) return;
        resp.Type = MessageResponseType;
        if (!noise::ProcessResponse(c.handshake, resp, c.privateKey)) {
          badResponses_++;
          return;
        }
        noise::SessionKeys keys;
        {
          bt::WriterLock l(c.handshake.mutex);
          if (noise::DeriveSessionKeys(c.handshake, &keys)) {
            badResponses_++;
            return;
          }
          c.handshake.localIndex = 0;
        }
        c.sendKey = keys.send;
        c.receiveKey = keys.receive;
        c.remoteIndex = keys.remoteIndex;
        c.localIndex = keys.localIndex;
        c.sendCounter = 0;
        c.up = true;
        c.completedMs = Ms(now - c.firstSent).count();
        c.lastReply = now;
        // The responder uses the keys only once a data message confirms them.
        uint8_t buf[MaxMessageSize];
        const size_t n = Seal(c, buf, 0);
        if (send(c.fd, buf, n, 0) < 0) c.sendErrors++;
        return;
      }
      case MessageTransportType: {
        MessageTransport header;
        if (!c.up || !header.Unmarshal(m) || header.Receiver != c.localIndex) return;
        if (m.size() < MessageTransportHeaderSize + bt::crypto::kTagSize) return;
        uint8_t nonce[bt::crypto::kNonceSize];
        bt::crypto::CounterNonce(header.Counter, nonce);
        uint8_t* content = m.data() + MessageTransportHeaderSize;
        const size_t sealed = m.size() - MessageTransportHeaderSize;
        if (!bt::crypto::ChaCha20Poly1305Open(content, c.receiveKey.data(), nonce, {content, sealed}, {})) {
          badTransport_++;
          return;
        }
        const size_t plain = sealed - bt::crypto::kTagSize;
        if (plain >= 28 && content[9] == 1 && content[20] == 0) {  // an ICMP echo reply
          c.echoReplies++;
          c.largestGapMs = std::max(c.largestGapMs, Ms(now - c.lastReply).count());
          c.lastReply = now;
        }
        return;
      }
      default:
        unknown_++;
    }
  }

  Clock::duration RetryDelay() {
    if (retryMs_ >= 0) return std::chrono::duration_cast<Clock::duration>(Ms(retryMs_));
    const auto jitter = bt::crypto::RandomBelow(RekeyTimeoutJitterMaxMs);
    return std::chrono::nanoseconds(RekeyTimeout) + std::chrono::milliseconds(jitter);
  }

  double retryMs_ = -1;
  // The steady clients' thread and the storm's count into these.
  std::atomic<uint64_t> initiations_{0}, withMac2_{0}, cookieReplies_{0}, cookiesAccepted_{0}, badResponses_{0},
      badTransport_{0}, unknown_{0}, echoesSent_{0};

 private:
  const Service& service_;
  sockaddr_in target_;
  std::vector<std::unique_ptr<Client>> clients_;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

// Receives whatever is waiting for any client, for up to `waitMs`.
void Pump(Clients& clients, int epfd, int waitMs) {
  epoll_event events[64];
  const int n = epoll_wait(epfd, events, 64, waitMs);
  const auto now = Clock::now();
  uint8_t buf[MaxMessageSize];
  for (int i = 0; i < n; i++) {
    Client& c = *clients.all()[events[i].data.u32];
    for (;;) {
      const ssize_t got = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (got < 0) break;
      clients.Receive(c, {buf, static_cast<size_t>(got)}, now);
    }
  }
}

int RunClients(const Args& a) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  Service service;
  ReadService(a.Get("config"), &service);
  const std::string targetText = a.Get("target");
  if (targetText.empty()) Die("--target is required");
  const sockaddr_in target = ParseAddr(targetText);
  const std::string seed = a.Get("seed", "1");
  const uint64_t first = static_cast<uint64_t>(a.Num("first", 0));
  const size_t steady = static_cast<size_t>(a.Num("steady", 0));
  const size_t storm = static_cast<size_t>(a.Num("storm", 0));
  const double spreadMs = a.Num("spread-ms", 1000);
  const double deadline = a.Num("deadline", 30);
  const double trafficSeconds = a.Num("traffic-seconds", 0);
  const size_t payload = static_cast<size_t>(a.Num("payload", 1372));
  const int threads = std::max(1, static_cast<int>(a.Num("threads", 1)));
  if (payload + 28 > DefaultMTU) Die("--payload too large for the tunnel's MTU");

  Clients clients(service, target);
  clients.retryMs_ = a.Num("retry-ms", -1);
  // The steady clients are served by a thread of their own, so the storm's
  // public-key work here does not delay their echoes.
  const int epSteady = epoll_create1(0);
  const int epStorm = epoll_create1(0);
  // --sources CIDR: client i sends from the prefix's address i (after the
  // network address), so every client has an address of its own.
  uint32_t sourceBase = 0, sourceCount = 0;
  if (const std::string prefix = a.Get("sources"); !prefix.empty()) {
    const size_t slash = prefix.find('/');
    const int bits = slash == std::string::npos ? -1 : std::atoi(prefix.c_str() + slash + 1);
    in_addr base{};
    if (bits < 8 || bits > 30 || inet_pton(AF_INET, prefix.substr(0, slash).c_str(), &base) != 1) {
      Die("want --sources ADDR/BITS (8-30), got " + prefix);
    }
    sourceCount = (1u << (32 - bits)) - 2;
    sourceBase = (ntohl(base.s_addr) & ~((1u << (32 - bits)) - 1)) + 1;
    if (steady + storm > sourceCount) Die("--sources " + prefix + " is too small for the clients");
  }
  for (size_t i = 0; i < steady + storm; i++) {
    Client& c = clients.Add(seed, first + i, sourceCount ? sourceBase + static_cast<uint32_t>(i) : 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(i < steady ? epSteady : epStorm, EPOLL_CTL_ADD, c.fd, &ev);
  }
  auto& all = clients.all();

  // 1. The steady clients come up first.
  const auto steadyStart = Clock::now();
  for (size_t i = 0; i < steady; i++) clients.SendInitiation(*all[i], Clock::now());
  size_t steadyUp = 0;
  while (steadyUp < steady && Clock::now() - steadyStart < std::chrono::seconds(20)) {
    Pump(clients, epSteady, 5);
    const auto now = Clock::now();
    steadyUp = 0;
    for (size_t i = 0; i < steady; i++) {
      Client& c = *all[i];
      if (c.up) steadyUp++;
      else if (now >= c.nextTry) clients.SendInitiation(c, now);
    }
  }
  if (steadyUp < steady) Die("only " + std::to_string(steadyUp) + " of the steady clients came up");
  for (size_t i = 0; i < steady; i++) all[i]->lastReply = Clock::now();

  // 2. The storm, with the steady clients' echoes going on.
  std::atomic<bool> stormOver{false};
  std::thread steadyThread([&] {
    const auto echoEvery = std::chrono::milliseconds(50);
    auto nextEcho = Clock::now();
    while (!stormOver.load()) {
      if (Clock::now() >= nextEcho) {
        for (size_t i = 0; i < steady; i++) clients.SendEcho(*all[i]);
        nextEcho += echoEvery;
      }
      Pump(clients, epSteady, 1);
    }
    for (size_t i = 0; i < steady; i++) {
      Client& c = *all[i];
      c.largestGapMs = std::max(c.largestGapMs, Ms(Clock::now() - c.lastReply).count());
    }
    // The last requests' replies, with nothing more sent.
    const auto grace = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < grace) Pump(clients, epSteady, 1);
  });
  const auto stormStart = Clock::now();
  const auto giveUp = stormStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline));
  size_t started = 0, stormUp = 0;
  Clock::time_point lastCompletion = stormStart;
  while (Clock::now() < giveUp && (stormUp < storm || started < storm)) {
    auto now = Clock::now();
    // Initiations due by the spread.
    const size_t due = spreadMs <= 0 ? storm
                                     : std::min(storm, static_cast<size_t>(Ms(now - stormStart).count() / spreadMs *
                                                                           static_cast<double>(storm)) + 1);
    while (started < due) clients.SendInitiation(*all[steady + started++], now);
    Pump(clients, epStorm, 1);
    now = Clock::now();
    size_t upNow = 0;
    for (size_t i = steady; i < steady + started; i++) {
      Client& c = *all[i];
      if (c.up) {
        upNow++;
        continue;
      }
      if (now >= c.nextTry) clients.SendInitiation(c, now);
    }
    if (upNow > stormUp) lastCompletion = now;
    stormUp = upNow;
  }
  // Steady clients' echoes go on for a second after the storm, so their
  // gaps cover its whole length.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stormOver = true;
  steadyThread.join();

  std::vector<double> times;
  size_t firstTry = 0, afterCookie = 0;
  for (size_t i = steady; i < steady + storm; i++) {
    const Client& c = *all[i];
    if (!c.up) continue;
    times.push_back(c.completedMs);
    if (c.attempts == 1) firstTry++;
    if (c.cookieHeld) afterCookie++;
  }
  uint64_t echoReplies = 0;
  double gap = 0;
  for (size_t i = 0; i < steady; i++) {
    echoReplies += all[i]->echoReplies;
    gap = std::max(gap, all[i]->largestGapMs);
  }
  std::printf("steady_clients=%zu\nstorm_clients=%zu\nspread_ms=%.0f\n", steady, storm, spreadMs);
  std::printf("storm_completed=%zu\nstorm_completed_first_try=%zu\nstorm_completed_with_cookie=%zu\n", times.size(),
              firstTry, afterCookie);
  std::printf("storm_seconds_to_last=%.3f\n", Ms(lastCompletion - stormStart).count() / 1000);
  std::printf("handshake_ms_median=%.1f\nhandshake_ms_p90=%.1f\nhandshake_ms_max=%.1f\n", Quantile(times, 0.5),
              Quantile(times, 0.9), Quantile(times, 1.0));
  std::printf("initiations_sent=%llu\ninitiations_with_mac2=%llu\ncookie_replies=%llu\ncookies_accepted=%llu\n",
              (unsigned long long)clients.initiations_.load(), (unsigned long long)clients.withMac2_.load(),
              (unsigned long long)clients.cookieReplies_.load(), (unsigned long long)clients.cookiesAccepted_.load());
  std::printf("bad_responses=%llu\nunknown_datagrams=%llu\n", (unsigned long long)clients.badResponses_.load(),
              (unsigned long long)clients.unknown_.load());
  std::printf("steady_echoes_sent=%llu\nsteady_echo_replies=%llu\nsteady_largest_gap_ms=%.1f\n",
              (unsigned long long)clients.echoesSent_.load(), (unsigned long long)echoReplies, gap);
  std::fflush(stdout);

  // 3. Traffic from every client that is up.
  if (trafficSeconds > 0) {
    const std::string sinkText = a.Get("sink");
    if (sinkText.empty()) Die("--sink is required with --traffic-seconds");
    const sockaddr_in sink = ParseAddr(sinkText);
    std::vector<Client*> up;
    for (auto& c : all) {
      if (c->up) up.push_back(c.get());
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        constexpr int kBatch = 16;
        std::vector<std::array<uint8_t, MaxMessageSize>> bufs(kBatch);
        mmsghdr msgs[kBatch];
        iovec iovs[kBatch];
        while (!stop.load(std::memory_order_relaxed)) {
          for (size_t i = static_cast<size_t>(t); i < up.size(); i += static_cast<size_t>(threads)) {
            Client& c = *up[i];
            for (int b = 0; b < kBatch; b++) {
              const size_t len = BuildUdp(bufs[b].data() + MessageTransportHeaderSize, c.address, sink,
                                          static_cast<uint16_t>(40000 + c.number % 20000), payload);
              iovs[b] = {bufs[b].data(), clients.Seal(c, bufs[b].data(), len)};
              msgs[b] = {};
              msgs[b].msg_hdr.msg_iov = &iovs[b];
              msgs[b].msg_hdr.msg_iovlen = 1;
            }
            const int n = sendmmsg(c.fd, msgs, kBatch, 0);
            const int sentNow = n < 0 ? 0 : n;
            c.datagramsSent += static_cast<uint64_t>(sentNow);
            c.sendErrors += static_cast<uint64_t>(kBatch - sentNow);
            if (stop.load(std::memory_order_relaxed)) break;
          }
        }
      });
    }
    // The service's keepalives and anything else it sends are drained meanwhile.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(trafficSeconds));
    uint8_t buf[MaxMessageSize];
    while (Clock::now() < end) {
      epoll_event events[64];
      for (int ep : {epSteady, epStorm}) {
        const int n = epoll_wait(ep, events, 64, 5);
        for (int i = 0; i < n; i++) {
          while (recv(all[events[i].data.u32]->fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
          }
        }
      }
    }
    stop = true;
    for (auto& w : workers) w.join();
    uint64_t sent = 0, errors = 0;
    for (Client* c : up) {
      sent += c->datagramsSent;
      errors += c->sendErrors;
    }
    std::printf("traffic_clients=%zu\ntraffic_threads=%d\ntraffic_payload=%zu\ntraffic_seconds=%.1f\n", up.size(),
                threads, payload, trafficSeconds);
    std::printf("datagrams_sent=%llu\ndatagrams_refused=%llu\n", (unsigned long long)sent,
                (unsigned long long)errors);
  }
  close(epSteady);
  close(epStorm);
  return 0;
}

// ---------------------------------------------------------------------------

int RunSink(const Args& a) {
  const sockaddr_in listen = ParseAddr(a.Get("listen"));
  const size_t expect = static_cast<size_t>(a.Num("expect", 0));
  const double idleMs = a.Num("idle-ms", 1000);
  const double maxSeconds = a.Num("max-seconds", 120);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&listen), sizeof(listen)) != 0) {
    Die(std::string("bind: ") + std::strerror(errno));
  }
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::printf("listening\n");
  std::fflush(stdout);

  std::unordered_map<uint32_t, uint64_t> perSource;
  uint64_t packets = 0, bytes = 0;
  constexpr int kBatch = 64;
  std::vector<std::array<uint8_t, 2048>> bufs(kBatch);
  std::vector<sockaddr_in> from(kBatch);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  const auto start = Clock::now();
  Clock::time_point firstAt{}, lastAt{};
  for (;;) {
    for (int i = 0; i < kBatch; i++) {
      iovs[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    const int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    const auto now = Clock::now();
    if (n > 0) {
      if (packets == 0) firstAt = now;
      lastAt = now;
      for (int i = 0; i < n; i++) {
        perSource[ntohl(from[i].sin_addr.s_addr)]++;
        bytes += msgs[i].msg_len;
      }
      packets += static_cast<uint64_t>(n);
    }
    if (packets > 0 && Ms(now - lastAt).count() >= idleMs) break;
    if (std::chrono::duration<double>(now - start).count() >= maxSeconds) break;
  }
  close(fd);
  const double window = std::max(1e-9, std::chrono::duration<double>(lastAt - firstAt).count());
  std::vector<double> rates;
  for (const auto& [src, count] : perSource) rates.push_back(static_cast<double>(count) / window);
  const size_t seen = rates.size();
  while (rates.size() < expect) rates.push_back(0);
  double sum = 0, squares = 0;
  for (double r : rates) {
    sum += r;
    squares += r * r;
  }
  const double jain = squares > 0 ? sum * sum / (static_cast<double>(rates.size()) * squares) : 0;
  std::printf("sources_seen=%zu\nsources_expected=%zu\npackets=%llu\nbytes=%llu\nwindow_seconds=%.3f\n", seen, expect,
              (unsigned long long)packets, (unsigned long long)bytes, window);
  std::printf("mbit_per_second=%.1f\npackets_per_second=%.0f\n", 8.0 * static_cast<double>(bytes) / window / 1e6,
              static_cast<double>(packets) / window);
  std::printf("per_source_pps_min=%.1f\nper_source_pps_median=%.1f\nper_source_pps_max=%.1f\njain_index=%.4f\n",
              Quantile(rates, 0), Quantile(rates, 0.5), Quantile(rates, 1), jain);
  return 0;
}

int RunPeers(const Args& a) {
  const uint64_t count = static_cast<uint64_t>(a.Num("count", 0));
  const uint64_t first = static_cast<uint64_t>(a.Num("first", 0));
  const std::string seed = a.Get("seed", "1");
  if (first + count > 65000) Die("at most 65000 clients fit the tunnel's address range");
  std::string out;
  for (uint64_t i = first; i < first + count; i++) {
    out += "public_key=" + ClientKey(seed, i).PublicKey().ToHex() + "\n";
    out += "allowed_ip=" + AddrString(ClientAddr(i)) + "/32\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: bt_many_peers peers|clients|sink --name value...");
  const std::string mode = argv[1];
  const Args a = ParseArgs(argc, argv, 2);
  if (mode == "peers") return RunPeers(a);
  if (mode == "clients") return RunClients(a);
  if (mode == "sink") return RunSink(a);
  Die("unknown mode " + mode);
}
