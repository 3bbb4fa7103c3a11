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

Result<int> receiveIP(Receiver& rx, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                      std::span<EndpointPtr> eps) {
  const size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
  if (n == 0) return 0;
  if (rx.from.size() < n) rx.from.resize(n);
  Result<int> r = rx.sock->RecvBatch(bufs.first(n), sizes.first(n), std::span(rx.from).first(n));
  if (!r.ok()) return r;
  for (size_t i = 0; i < static_cast<size_t>(*r); i++) {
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
  return r;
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

Result<OpenedBind> StdNetBind::Open(uint16_t uport) {
  MutexLock g(mu_);
  if (ipv4_ || ipv6_) return ErrBindAlreadyOpen;

  int tries = 0;
  // A family the host lacks leaves its socket null; any other failure ends
  // the open. The first socket's Close errors are dropped: the listen error
  // is the one that tells why the open failed.
  std::shared_ptr<UDPSocket> v4, v6;
  for (;;) {
    Result<std::shared_ptr<UDPSocket>> l4 = ListenUDP("udp4", uport);
    if (!l4.ok() && !IsAddrFamilyNotSupported(l4.error())) return l4.error();
    v4 = l4.value_or(nullptr);

    Result<std::shared_ptr<UDPSocket>> l6 = ListenUDP("udp6", v4 ? v4->LocalPort() : uport);
    if (uport == 0 && !l6.ok() && IsAddrInUse(l6.error()) && tries < kMaxPortRetries) {
      if (v4) (void)v4->Close();
      tries++;
      continue;
    }
    if (!l6.ok() && !IsAddrFamilyNotSupported(l6.error())) {
      if (v4) (void)v4->Close();
      return l6.error();
    }
    v6 = l6.value_or(nullptr);
    break;
  }

  OpenedBind out;
  if (v4) {
    out.fns.push_back(makeReceiveIPv4(v4));
    out.port = v4->LocalPort();
  }
  if (v6) {
    out.fns.push_back(makeReceiveIPv6(v6));
    out.port = v6->LocalPort();
  }
  if (out.fns.empty()) return NewAddrFamilyNotSupportedError();
  ipv4_ = std::move(v4);
  ipv6_ = std::move(v6);
  return out;
}

Error StdNetBind::Close() {
  MutexLock g(mu_);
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

Error StdNetBind::SetMark(uint32_t mark) {
  MutexLock g(mu_);
  for (const auto& sock : {ipv4_, ipv6_}) {
    if (!sock) continue;
    if (Error err = sock->SetMark(mark)) return err;
  }
  return {};
}

Result<EndpointPtr> StdNetBind::ParseEndpoint(std::string_view s) { return StdNetEndpoint::Parse(s); }

Error StdNetBind::Send(std::span<const ConstBytes> bufs, const EndpointPtr& ep) {
  // The device only holds endpoints its own transport made; anything else
  // cannot be addressed by these sockets.
  auto* nend = dynamic_cast<const StdNetEndpoint*>(ep.get());
  if (nend == nullptr) return ErrWrongEndpointType;

  std::shared_ptr<UDPSocket> sock;
  {
    MutexLock g(mu_);
    sock = nend->DstIP().Is6() ? ipv6_ : ipv4_;
  }
  if (!sock) return NewAddrFamilyNotSupportedError();

  // One datagram per buffer, however many there are, in as few system calls
  // as the platform allows; the first failure ends the call so nothing after
  // it goes out of order.
  return sock->SendBatch(bufs, nend->addrPort());
}

}  // namespace bt::conn
