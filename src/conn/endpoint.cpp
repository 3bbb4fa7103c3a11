#include "conn/endpoint.h"

#include <cstring>

namespace bt::conn {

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

WinRingEndpoint WinRingEndpoint::FromAddrPort(const IPAddr& addr, uint16_t port,
                                              uint32_t scope_id) {
  WinRingEndpoint e;
  uint8_t* r = e.raw_.data();
  if (addr.Is4()) {
    r[0] = kFamilyIPv4 & 0xff;
    r[1] = kFamilyIPv4 >> 8;
    std::memcpy(r + 4, addr.Bytes().data(), 4);
  } else if (addr.Is6()) {
    r[0] = kFamilyIPv6 & 0xff;
    r[1] = kFamilyIPv6 >> 8;
    std::memcpy(r + 8, addr.Bytes().data(), 16);
    for (int i = 0; i < 4; i++) r[24 + i] = static_cast<uint8_t>(scope_id >> (8 * i));
  } else {
    return e;
  }
  r[2] = static_cast<uint8_t>(port >> 8);
  r[3] = static_cast<uint8_t>(port);
  return e;
}

uint16_t WinRingEndpoint::Family() const {
  return static_cast<uint16_t>(raw_[0] | (raw_[1] << 8));
}

uint16_t WinRingEndpoint::Port() const {
  return static_cast<uint16_t>((raw_[2] << 8) | raw_[3]);
}

uint32_t WinRingEndpoint::ScopeID() const {
  return uint32_t{raw_[24]} | (uint32_t{raw_[25]} << 8) | (uint32_t{raw_[26]} << 16) |
         (uint32_t{raw_[27]} << 24);
}

IPAddr WinRingEndpoint::DstIP() const {
  switch (Family()) {
    case kFamilyIPv4:
      return IPAddr::From4(raw_.data() + 4);
    case kFamilyIPv6:
      return IPAddr::From16(raw_.data() + 8);
    default:
      return {};
  }
}

std::string WinRingEndpoint::DstToString() const {
  uint16_t fam = Family();
  if (fam != kFamilyIPv4 && fam != kFamilyIPv6) return {};
  IPAddr ip = DstIP();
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
    default:
      return out;
  }
  out.resize(n + 2);
  std::memcpy(out.data(), a, n);
  out[n] = raw_[3];  // port low byte (the record holds it big-endian)
  out[n + 1] = raw_[2];
  return out;
}

}  // namespace bt::conn
