// The socket layer under StdNetBind: one UDP socket of one family, with the
// same behaviour on every platform. Close wakes a blocked RecvFrom promptly
// and the OS handle is released only after every call in flight has left, so
// a stale handle is never used after the OS hands its number out again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "conn/bind.h"
#include "conn/netaddr.h"

namespace bt::conn {

class UDPSocket {
 public:
  virtual ~UDPSocket() = default;

  // Blocks until one datagram arrives: copies at most buf.size() bytes of it
  // to buf (a longer datagram is cut), its source to *from, and returns the
  // count. After Close, fails with an error that wraps ErrNetClosed.
  virtual Result<int> RecvFrom(std::span<uint8_t> buf, AddrPort* from) = 0;

  // One datagram to `to`, which must be of the socket's family (the IPv6
  // socket takes IPv4-mapped addresses). An IPv6 zone is sent as the scope.
  virtual Error SendTo(ConstBytes buf, const AddrPort& to) = 0;

  // Blocks until at least one datagram arrives, then delivers as many as are
  // waiting, at most bufs.size(): datagram i is copied (cut to fit) to
  // bufs[i], its length to sizes[i] and its source to from[i]. The three
  // spans have equal length. Called by one reader at a time. Returns the
  // number of datagrams delivered. The default delivers one per call.
  virtual Result<int> RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                std::span<AddrPort> from) {
    if (bufs.empty() || sizes.empty() || from.empty()) return 0;
    Result<int> r = RecvFrom(bufs[0], &from[0]);
    if (!r.ok()) return r;
    sizes[0] = *r;
    return 1;
  }

  // Sends each buffer as one datagram to `to`, in order; stops at the first
  // failure (earlier datagrams went out, later ones did not). May return an
  // error that is, or wraps, ErrUDPGSODisabled when segmentation offload was
  // switched off on the way (its RetryErr is then the outcome). The default
  // sends one datagram per call.
  virtual Error SendBatch(std::span<const ConstBytes> bufs, const AddrPort& to) {
    for (ConstBytes b : bufs) {
      if (Error err = SendTo(b, to)) return err;
    }
    return {};
  }

  // Wakes blocked calls, waits for calls in flight to leave, releases the
  // OS handle. A second Close fails with an error wrapping ErrNetClosed.
  virtual Error Close() = 0;

  // Marks every datagram the socket sends with `mark` (0: none), for the
  // host's policy routing. Where sockets carry no marks it does nothing.
  virtual Error SetMark(uint32_t mark) {
    (void)mark;
    return {};
  }

  virtual uint16_t LocalPort() const = 0;
  virtual bool IsIPv6() const = 0;
};

// The most datagrams one RecvBatch delivers on this platform, and so the
// batch size of the standard bind: many on Linux (recvmmsg/sendmmsg with
// segmentation offload), one on Windows.
int UDPBatchSize();

// Creates a socket for "udp4" or "udp6" (IPv6 only), applies ControlFns()
// before binding, binds it to the family's wildcard address and `port`, and
// reads the bound port back (the socket's LocalPort).
Result<std::shared_ptr<UDPSocket>> ListenUDP(std::string_view network, uint16_t port);

// Socket-layer error kinds StdNetBind acts on.
bool IsAddrInUse(const Error& err);
bool IsAddrFamilyNotSupported(const Error& err);
// The OS's own errors of those kinds ("address already in use", "address
// family not supported by protocol").
Error NewAddrInUseError();
Error NewAddrFamilyNotSupportedError();

}  // namespace bt::conn
