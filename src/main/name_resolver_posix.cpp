// getaddrinfo, and a connected UDP socket as the test of a route.
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/errno_posix.h"
#include "base/format.h"
#include "conn/sockaddr_inet.h"
#include "main/name_resolver.h"

namespace bt::mainpkg {

namespace {

class PosixNameResolver final : public NameResolver {
 public:
  Result<std::vector<conn::IPAddr>> Lookup(const std::string& host) override {
    addrinfo hints{};
    // Both families, but UDP only, so each address comes once rather than once per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      // EAI_SYSTEM leaves the reason in errno; other codes get the resolver's own text.
      if (rc == EAI_SYSTEM) return ErrnoError(errno);
      return Error::WithCode(gai_strerror(rc), rc);
    }
    std::vector<conn::IPAddr> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      // Each entry is copied into a zeroed sockaddr_storage before conversion; one too long for it
      // is skipped.
      if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      conn::AddrPort ap;
      const bool known = conn::FromSockaddr(ss, &ap, [](uint32_t scope) {
        char name[IF_NAMESIZE] = {};
        // Scoped IPv6 addresses get their interface's name as zone, or the index as digits when
        // the interface has no name.
        return if_indextoname(scope, name) != nullptr ? std::string(name) : std::to_string(scope);
      });
      if (!known) continue;
      const conn::IPAddr a = ap.addr.Unmap();
      // A linear check keeps the first of any duplicates, so the resolver's order stands.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(list);
    return out;
  }

  bool Routable(const conn::AddrPort& to) override {
    const bool v6 = to.addr.Is6();
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    sockaddr_storage ss;
    const int len = conn::ToSockaddr(to, v6, &ss);
    // Connecting a UDP socket only asks the stack for a route, so a failure here means no route to
    // that address.
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(len)) == 0;
    close(fd);
    return ok;
  }
};

}  // namespace

std::shared_ptr<NameResolver> SystemNameResolver() {
  static const std::shared_ptr<NameResolver> resolver = std::make_shared<PosixNameResolver>();
  return resolver;
}

}  // namespace bt::mainpkg
