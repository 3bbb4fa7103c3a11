// IP addresses as small value types, with numeric parsing and the RFC 5952
// text form. No OS headers: the transports convert to and from their socket
// addresses themselves.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace bt::conn {

// An IPv4 address, an IPv6 address with an optional zone, or the empty
// address. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) stay IPv6: Unmap()
// turns them into IPv4 when a caller wants that.
class IPAddr {
 public:
  enum class Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };

  IPAddr() = default;  // the empty address
  static IPAddr From4(const uint8_t b[4]);
  static IPAddr From4(std::array<uint8_t, 4> b) { return From4(b.data()); }
  static IPAddr From16(const uint8_t b[16], std::string zone = {});
  static IPAddr From16(std::array<uint8_t, 16> b, std::string zone = {}) { return From16(b.data(), std::move(zone)); }
  // 4 bytes give IPv4, 16 give IPv6, anything else the empty address.
  static IPAddr FromSlice(std::span<const uint8_t> b);

  Family family() const { return family_; }
  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  bool Is4In6() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  // 0, 32 or 128.
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  // An IPv4-mapped IPv6 address as plain IPv4 (zone dropped); others as is.
  IPAddr Unmap() const;
  IPAddr WithZone(std::string zone) const;  // ignored unless IPv6
  const std::string& Zone() const { return zone_; }

  // The address bytes in network order: 4 for IPv4, 16 for IPv6, none for
  // the empty address.
  std::span<const uint8_t> Bytes() const { return std::span<const uint8_t>(bytes_.data(), Is4() ? 4 : Is6() ? 16 : 0); }
  std::array<uint8_t, 4> As4() const;    // IPv4 or IPv4-mapped; zeros otherwise
  std::array<uint8_t, 16> As16() const;  // IPv4 comes out IPv4-mapped

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (IPv4-mapped in mixed form),
  // then "%zone" when a zone is set; "invalid IP" for the empty address.
  std::string String() const;
  // Appends the same text without allocating when `out` has room.
  void AppendTo(std::string& out) const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }
  size_t Hash() const;

 private:
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first four
  std::string zone_;
};

// Numeric IPv4 (dotted decimal, no leading zeros) or IPv6 (with optional
// "%zone"); host names are refused with "unable to parse IP".
Result<IPAddr> ParseAddr(std::string_view s);

// An address with a prefix length, as written in configuration ("10.8.0.2/24").
// The address is kept as written: host bits may be set.
struct Prefix {
  IPAddr addr;
  int bits = 0;

  bool Is6() const { return addr.Is6(); }
  // "10.8.0.2/24".
  std::string String() const;
  // The network: host bits cleared ("10.8.0.0/24").
  Prefix Masked() const;
  // The two networks one bit longer that together make this one's
  // ("0.0.0.0/0": "0.0.0.0/1" and "128.0.0.0/1"). Needs bits below the
  // address's bit length.
  std::array<Prefix, 2> Halves() const;
  friend bool operator==(const Prefix& a, const Prefix& b) { return a.bits == b.bits && a.addr == b.addr; }
};

// Parses "ADDRESS/LENGTH": a numeric address as ParseAddr reads it but
// without a zone, and a decimal length without leading zeros of at most the
// address's bit length. Fails with "invalid CIDR address: TEXT".
Result<Prefix> ParsePrefix(std::string_view s);

// An address and a UDP port.
struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;

  bool IsValid() const { return addr.IsValid(); }
  // "a.b.c.d:port" or "[v6%zone]:port".
  std::string String() const;
  friend bool operator==(const AddrPort& a, const AddrPort& b) { return a.port == b.port && a.addr == b.addr; }
};

// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port" with a decimal port of
// at most 65535. IPv6 must be bracketed and IPv4 must not be.
Result<AddrPort> ParseAddrPort(std::string_view s);

}  // namespace bt::conn

template <>
struct std::hash<bt::conn::IPAddr> {
  size_t operator()(const bt::conn::IPAddr& a) const noexcept { return a.Hash(); }
};
