// Remote UDP addresses as the device sees them. An Endpoint is immutable once
// made and is shared between tasks through EndpointPtr; copying the pointer
// is the cheap way to hand one on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conn/netaddr.h"

namespace bt::conn {

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Forgets a remembered local source address. Neither endpoint type of the
  // system remembers one, so both do nothing; the peer asks for it when its
  // route may have changed, for transports that might.
  virtual void ClearSrc() {}

  // The remote address and port as text, e.g. "192.0.2.1:443" or
  // "[fe80::1%eth0]:443".
  virtual std::string DstToString() const = 0;
  // The remote address and port as bytes: address bytes in network order,
  // then the port low byte first (StdNetEndpoint puts zone text in between).
  // This is the source-address input of cookie calculations.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  // The remote address: IPv4, IPv6 (with zone when the type keeps one), or
  // the empty address.
  virtual IPAddr DstIP() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// The endpoint of StdNetBind: an address (with zone) and a port.
class StdNetEndpoint final : public Endpoint {
 public:
  StdNetEndpoint() = default;
  explicit StdNetEndpoint(AddrPort ap) : ap_(std::move(ap)) {}
  StdNetEndpoint(IPAddr addr, uint16_t port) : ap_{std::move(addr), port} {}

  // "ADDRESS:PORT" as ParseAddrPort reads it (numeric, IPv6 bracketed).
  static Result<EndpointPtr> Parse(std::string_view s);

  const AddrPort& addrPort() const { return ap_; }
  uint16_t Port() const { return ap_.port; }

  std::string DstToString() const override;
  std::vector<uint8_t> DstToBytes() const override;
  IPAddr DstIP() const override { return ap_.addr; }

 private:
  AddrPort ap_;
};

// The endpoint of the Registered-I/O ring bind: the 32-byte SOCKADDR_INET
// layout of the OS, zero padded, exactly as a ring slot's address area holds
// it.
//   0  u16 LE family (2 = IPv4, 23 = IPv6)
//   2  u16 BE port
//   4  IPv4: address           IPv6: u32 flow information
//   8  IPv4: zero              IPv6: 16-byte address
//   24 IPv4: zero              IPv6: u32 LE scope identifier
//   28 zero
class WinRingEndpoint final : public Endpoint {
 public:
  static constexpr size_t kSize = 32;
  static constexpr uint16_t kFamilyIPv4 = 2;
  static constexpr uint16_t kFamilyIPv6 = 23;

  WinRingEndpoint() = default;  // family 0: empty text and bytes
  explicit WinRingEndpoint(const uint8_t raw[kSize]);
  explicit WinRingEndpoint(const std::array<uint8_t, kSize>& raw) : raw_(raw) {}
  // IPv4 gives family 2; IPv6 (IPv4-mapped included) family 23 with the
  // given scope; the empty address family 0.
  static WinRingEndpoint FromAddrPort(const IPAddr& addr, uint16_t port, uint32_t scope_id = 0);

  const std::array<uint8_t, kSize>& Raw() const { return raw_; }
  uint16_t Family() const;
  uint16_t Port() const;
  uint32_t ScopeID() const;

  std::string DstToString() const override;
  std::vector<uint8_t> DstToBytes() const override;
  IPAddr DstIP() const override;  // IPv6 without zone

 private:
  std::array<uint8_t, kSize> raw_{};
};

}  // namespace bt::conn
