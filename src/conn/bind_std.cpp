#include "conn/bind_std.h"

#include <algorithm>

#include "conn/udpsock.h"

namespace bt::conn {

namespace {

// A system-chosen IPv4 port may be taken for IPv6 by someone else; so many
// fresh tries are made before giving up.
constexpr int kMaxPortRetries = 100;

// What one receive function keeps between calls: its socket and the source
// addresses of the last batch (sized on first use, then reused).
struct Receiver {
  std::shared_ptr<UDPSocket> sock;
  std::vector<AddrPort> from;
};

ReceiveResult receiveIP(Receiver& rx, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                        std::span<EndpointPtr> eps) {
  const size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
  if (n == 0) return {0, {}};
  if (rx.from.size() < n) rx.from.resize(n);
  UDPSocket::RecvResult r = rx.sock->RecvBatch(bufs.first(n), sizes.first(n), std::span(rx.from).first(n));
  if (r.err) return {0, r.err};
  for (size_t i = 0; i < static_cast<size_t>(r.n); i++) {
    // A zero-length datagram leaves the endpoint slot as it was; the device
    // drops it as too short anyway.
    if (sizes[i] == 0) continue;
    const AddrPort& from = rx.from[i];
    // The slot usually holds the previous batch's source, and a batch mostly
    // comes from one peer: reusing an equal endpoint saves an allocation per
    // datagram.
    auto* prev = dynamic_cast<StdNetEndpoint*>(eps[i].get());
    if (prev != nullptr && prev->addrPort() == from) continue;
    if (i > 0) {
      auto* left = dynamic_cast<StdNetEndpoint*>(eps[i - 1].get());
      if (left != nullptr && left->addrPort() == from) {
        eps[i] = eps[i - 1];
        continue;
      }
    }
    eps[i] = std::make_shared<StdNetEndpoint>(from);
  }
  return {r.n, {}};
}

ReceiveFunc makeReceive(std::string name, std::shared_ptr<UDPSocket> sock) {
  auto rx = std::make_shared<Receiver>();
  rx->sock = std::move(sock);
  return ReceiveFunc(std::move(name), [rx](std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                           std::span<EndpointPtr> eps) { return receiveIP(*rx, bufs, sizes, eps); });
}

ReceiveFunc makeReceiveIPv4(std::shared_ptr<UDPSocket> sock) {
  return makeReceive("bt/conn.StdNetBind.makeReceiveIPv4", std::move(sock));
}

ReceiveFunc makeReceiveIPv6(std::shared_ptr<UDPSocket> sock) {
  return makeReceive("bt/conn.StdNetBind.makeReceiveIPv6", std::move(sock));
}

}  // namespace

StdNetBind::StdNetBind() = default;

StdNetBind::~StdNetBind() { (void)Close(); }

int StdNetBind::BatchSize() { return UDPBatchSize(); }

std::unique_ptr<Bind> NewStdNetBind() { return std::make_unique<StdNetBind>(); }

OpenResult StdNetBind::Open(uint16_t uport) {
  std::lock_guard<std::mutex> g(mu_);
  if (ipv4_ || ipv6_) return {{}, 0, ErrBindAlreadyOpen};

  int tries = 0;
  ListenResult v4, v6;
  for (;;) {
    v4 = ListenUDP("udp4", uport);
    if (v4.err && !IsAddrFamilyNotSupported(v4.err)) return {{}, 0, v4.err};
    if (v4.err) v4 = {};

    v6 = ListenUDP("udp6", v4.sock ? v4.port : uport);
    if (uport == 0 && v6.err && IsAddrInUse(v6.err) && tries < kMaxPortRetries) {
      if (v4.sock) (void)v4.sock->Close();
      tries++;
      continue;
    }
    if (v6.err && !IsAddrFamilyNotSupported(v6.err)) {
      if (v4.sock) (void)v4.sock->Close();
      return {{}, 0, v6.err};
    }
    if (v6.err) v6 = {};
    break;
  }

  OpenResult out;
  if (v4.sock) {
    out.fns.push_back(makeReceiveIPv4(v4.sock));
    out.port = v4.port;
  }
  if (v6.sock) {
    out.fns.push_back(makeReceiveIPv6(v6.sock));
    out.port = v6.port;
  }
  if (out.fns.empty()) return {{}, 0, NewAddrFamilyNotSupportedError()};
  ipv4_ = std::move(v4.sock);
  ipv6_ = std::move(v6.sock);
  return out;
}

Error StdNetBind::Close() {
  std::lock_guard<std::mutex> g(mu_);
  Error err1, err2;
  if (ipv4_) {
    err1 = ipv4_->Close();
    ipv4_.reset();
  }
  if (ipv6_) {
    err2 = ipv6_->Close();
    ipv6_.reset();
  }
  return err1 ? err1 : err2;
}

EndpointResult StdNetBind::ParseEndpoint(std::string_view s) {
  AddrPortParseResult r = ParseAddrPort(s);
  if (r.err) return {nullptr, r.err};
  return {std::make_shared<StdNetEndpoint>(std::move(r.ap)), {}};
}

Error StdNetBind::Send(std::span<const ConstBytes> bufs, const EndpointPtr& ep) {
  // The device only holds endpoints its own transport made; anything else
  // cannot be addressed by these sockets.
  auto* nend = dynamic_cast<const StdNetEndpoint*>(ep.get());
  if (nend == nullptr) return ErrWrongEndpointType;

  std::shared_ptr<UDPSocket> sock;
  {
    std::lock_guard<std::mutex> g(mu_);
    sock = nend->DstIP().Is6() ? ipv6_ : ipv4_;
  }
  if (!sock) return NewAddrFamilyNotSupportedError();

  // One datagram per buffer, however many there are, in as few system calls
  // as the platform allows; the first failure ends the call so nothing after
  // it goes out of order.
  return sock->SendBatch(bufs, nend->addrPort());
}

}  // namespace bt::conn
