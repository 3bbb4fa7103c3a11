#include "conn/bind_std.h"

#include "conn/udpsock.h"

namespace bt::conn {

namespace {

// A system-chosen IPv4 port may be taken for IPv6 by someone else; so many
// fresh tries are made before giving up.
constexpr int kMaxPortRetries = 100;

ReceiveResult receiveIP(UDPSocket& sock, std::span<const std::span<uint8_t>> bufs,
                        std::span<int> sizes, std::span<EndpointPtr> eps) {
  if (bufs.empty() || sizes.empty() || eps.empty()) return {0, {}};
  AddrPort from;
  UDPSocket::RecvResult r = sock.RecvFrom(bufs[0], &from);
  if (r.err) return {0, r.err};
  sizes[0] = r.n;
  // A zero-length datagram leaves the endpoint slot as it was; the device
  // drops it as too short anyway.
  if (r.n != 0) {
    // The slot usually holds the previous datagram's source, which is most
    // often the same peer: keeping it saves an allocation per datagram.
    auto* prev = dynamic_cast<StdNetEndpoint*>(eps[0].get());
    if (prev == nullptr || !(prev->addrPort() == from)) {
      eps[0] = std::make_shared<StdNetEndpoint>(std::move(from));
    }
  }
  return {1, {}};
}

ReceiveFunc makeReceiveIPv4(std::shared_ptr<UDPSocket> sock) {
  return ReceiveFunc("bt/conn.StdNetBind.makeReceiveIPv4",
                     [sock = std::move(sock)](std::span<const std::span<uint8_t>> bufs,
                                              std::span<int> sizes, std::span<EndpointPtr> eps) {
                       return receiveIP(*sock, bufs, sizes, eps);
                     });
}

ReceiveFunc makeReceiveIPv6(std::shared_ptr<UDPSocket> sock) {
  return ReceiveFunc("bt/conn.StdNetBind.makeReceiveIPv6",
                     [sock = std::move(sock)](std::span<const std::span<uint8_t>> bufs,
                                              std::span<int> sizes, std::span<EndpointPtr> eps) {
                       return receiveIP(*sock, bufs, sizes, eps);
                     });
}

}  // namespace

StdNetBind::StdNetBind() = default;

StdNetBind::~StdNetBind() { (void)Close(); }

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

  // One datagram per buffer, however many there are; the first failure ends
  // the call so nothing after it goes out of order.
  for (ConstBytes b : bufs) {
    if (Error err = sock->SendTo(b, nend->addrPort())) return err;
  }
  return {};
}

}  // namespace bt::conn
