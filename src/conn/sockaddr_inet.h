// Conversions between AddrPort and the OS's IPv4/IPv6 socket addresses, for
// the platform socket files only: BSD sockets and Winsock agree on these
// structures and names.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <netioapi.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>

#include "conn/netaddr.h"

namespace bt::conn {

// The scope id an IPv6 zone names: an interface index in decimal, or an
// interface name; 0 when empty or unknown.
inline uint32_t ZoneToScope(const std::string& zone) {
  if (zone.empty()) return 0;
  uint32_t v = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return if_nametoindex(zone.c_str());
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

// Fills *ss with `to` in the socket's family (an IPv6 socket takes IPv4 as
// IPv4-mapped; the empty address is the wildcard) and returns its length.
inline int ToSockaddr(const AddrPort& to, bool v6, sockaddr_storage* ss) {
  *ss = sockaddr_storage{};
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(to.port);
    auto b = to.addr.As16();
    std::memcpy(&sa->sin6_addr, b.data(), 16);
    sa->sin6_scope_id = ZoneToScope(to.addr.Zone());
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(ss);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(to.port);
  auto b = to.addr.As4();
  std::memcpy(&sa->sin_addr, b.data(), 4);
  return sizeof *sa;
}

// Reads an IPv4 or IPv6 address; false for any other family. zone_name maps
// a nonzero IPv6 scope id to the zone text.
template <class ZoneName>
bool FromSockaddr(const sockaddr_storage& ss, AddrPort* out, ZoneName&& zone_name) {
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    out->addr = IPAddr::From4(reinterpret_cast<const uint8_t*>(&sa->sin_addr));
    out->port = ntohs(sa->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::string zone = sa->sin6_scope_id != 0 ? zone_name(sa->sin6_scope_id) : std::string();
    out->addr = IPAddr::From16(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), std::move(zone));
    out->port = ntohs(sa->sin6_port);
    return true;
  }
  return false;
}

}  // namespace bt::conn
