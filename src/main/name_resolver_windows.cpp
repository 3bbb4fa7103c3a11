// GetAddrInfoW, and a connected UDP socket as the test of a route.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "conn/sockaddr_inet.h"
#include "conn/winsock.h"
#include "main/name_resolver.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

class WindowsNameResolver final : public NameResolver {
 public:
  Result<std::vector<conn::IPAddr>> Lookup(const std::string& host) override {
    // Winsock must be started before any call here; when it cannot be, the lookup fails with
    // WSANOTINITIALISED.
    if (!conn::EnsureWinsock()) return WindowsError(WSANOTINITIALISED);
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    ADDRINFOW* list = nullptr;
    const std::wstring wide = Widen(host);
    // The wide form takes the name as UTF-16, and its nonzero return is the error code itself.
    const int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &list);
    if (rc != 0) return WindowsError(static_cast<uint32_t>(rc));
    std::vector<conn::IPAddr> out;
    for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      conn::AddrPort ap;
      // Zones stay numeric here: the scope index as digits, not an interface name.
      if (!conn::FromSockaddr(ss, &ap, [](uint32_t scope) { return std::to_string(scope); })) continue;
      const conn::IPAddr a = ap.addr.Unmap();
      // The first of any duplicates is kept, in resolver order.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    FreeAddrInfoW(list);
    return out;
  }

  bool Routable(const conn::AddrPort& to) override {
    if (!conn::EnsureWinsock()) return false;
    const bool v6 = to.addr.Is6();
    // A new socket for each test, closed right after the connect.
    const SOCKET s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_storage ss;
    const int len = conn::ToSockaddr(to, v6, &ss);
    // A UDP connect sends nothing; it succeeds only when the stack has a route to the address.
    const bool ok = connect(s, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
    closesocket(s);
    return ok;
  }
};

}  // namespace

std::shared_ptr<NameResolver> SystemNameResolver() {
  static const std::shared_ptr<NameResolver> resolver = std::make_shared<WindowsNameResolver>();
  return resolver;
}

}  // namespace bt::mainpkg
