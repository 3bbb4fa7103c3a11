/*
 * Implements the two endpoint kinds. StdNetEndpoint keeps a parsed AddrPort and renders it
 * directly. WinRingEndpoint keeps only its 32-byte raw record: FromAddrPort writes it, and Family,
 * Port, ScopeID and DstIP decode it again on every call. Its text and bytes depend on the family
 * field, so a family other than 2 or 23 gives empty results.
 */
#include "conn/endpoint.h"

#include <cstring>

#include "base/byteorder.h"

namespace bt::conn {

Result<EndpointPtr> StdNetEndpoint::Parse(std::string_view s) {
  Result<AddrPort> r = ParseAddrPort(s);
  if (!r.ok()) return r.error();
  return EndpointPtr(std::make_shared<StdNetEndpoint>(std::move(*r)));
}

std::string StdNetEndpoint::DstToString() const { return ap_.String(); }

std::vector<uint8_t> StdNetEndpoint::DstToBytes() const {
  std::span<const uint8_t> a = ap_.addr.Bytes();
  const std::string& zone = ap_.addr.Zone();
  std::vector<uint8_t> out;
  out.reserve(a.size() + zone.size() + 2);
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), zone.begin(), zone.end());
  out.push_back(static_cast<uint8_t>(ap_.port));
  out.push_back(static_cast<uint8_t>(ap_.port >> 8));
  return out;
}

WinRingEndpoint::WinRingEndpoint(const uint8_t raw[kSize]) { std::memcpy(raw_.data(), raw, kSize); }

WinRingEndpoint WinRingEndpoint::FromAddrPort(const IPAddr& addr, uint16_t port, uint32_t scope_id) {
  WinRingEndpoint e;
  uint8_t* r = e.raw_.data();
  if (addr.Is4()) {
    PutUint16LE(r, kFamilyIPv4);
    std::memcpy(r + 4, addr.Bytes().data(), 4);
  } else if (addr.Is6()) {
    PutUint16LE(r, kFamilyIPv6);
    std::memcpy(r + 8, addr.Bytes().data(), 16);
    PutUint32LE(r + 24, scope_id);
  } else {
    // Returns before the port is written, so the record stays all zero with family 0.
    return e;
  }
  // The port is big-endian for both families: 443 is stored as 01 bb.
  PutUint16BE(r + 2, port);
  return e;
}

uint16_t WinRingEndpoint::Family() const { return Uint16LE(raw_.data()); }

uint16_t WinRingEndpoint::Port() const { return Uint16BE(raw_.data() + 2); }

uint32_t WinRingEndpoint::ScopeID() const { return Uint32LE(raw_.data() + 24); }

IPAddr WinRingEndpoint::DstIP() const {
  switch (Family()) {
    case kFamilyIPv4: return IPAddr::From4(raw_.data() + 4);
    case kFamilyIPv6: return IPAddr::From16(raw_.data() + 8);
    default: return {};
  }
}

std::string WinRingEndpoint::DstToString() const {
  uint16_t fam = Family();
  if (fam != kFamilyIPv4 && fam != kFamilyIPv6) return {};
  IPAddr ip = DstIP();
  // A nonzero scope becomes a numeric zone, e.g. scope 3 gives "[fe80::1%3]:443"; DstIP itself
  // never carries it.
  if (fam == kFamilyIPv6 && ScopeID() != 0) ip = ip.WithZone(std::to_string(ScopeID()));
  return AddrPort{std::move(ip), Port()}.String();
}

std::vector<uint8_t> WinRingEndpoint::DstToBytes() const {
  std::vector<uint8_t> out;
  const uint8_t* a;
  size_t n;
  switch (Family()) {
    case kFamilyIPv4:
      a = raw_.data() + 4;
      n = 4;
      break;
    case kFamilyIPv6:
      a = raw_.data() + 8;
      n = 16;
      break;
    default: return out;
  }
  // Same layout as StdNetEndpoint without a zone: the address, then the port bytes swapped from
  // the record's big-endian order.
  out.resize(n + 2);
  std::memcpy(out.data(), a, n);
  out[n] = raw_[3];  // port low byte (the record holds it big-endian)
  out[n + 1] = raw_[2];
  return out;
}

}  // namespace bt::conn
