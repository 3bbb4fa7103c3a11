// POSIX sockets under StdNetBind (Linux).
//
// Closing a descriptor does not wake a thread blocked in recvmsg on Linux, so
// sockets are read without blocking and a reader that finds nothing sleeps in
// poll on the socket and on an eventfd that Close signals. Calls in flight
// hold a reference; Close waits for them to leave before the descriptor is
// closed, so its number is never used after the kernel hands it out again.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "base/errno_posix.h"
#include "base/format.h"
#include "base/wake_posix.h"
#include "conn/sockaddr_inet.h"
#include "conn/udpsock.h"
#include "conn/udpsock_common.h"

namespace bt::conn {

const int kSolSocket = SOL_SOCKET;
const int kSoRcvBuf = SO_RCVBUF;
const int kSoSndBuf = SO_SNDBUF;

namespace {

bool ErrnoIsTemporary(int e) {
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EMFILE ||
         e == ENFILE || e == ECONNRESET || e == ECONNABORTED;
}

// The OS text in lower case first letter ("address already in use").
Error ErrnoError(int e) { return NewNetError(ErrnoText(e), e, ErrnoIsTemporary(e)); }

class PosixRawConn final : public RawConn {
 public:
  explicit PosixRawConn(int fd) : fd_(fd) {}
  uintptr_t Handle() const override { return static_cast<uintptr_t>(fd_); }
  Error SetSockOptInt(int level, int name, int value) override {
    if (setsockopt(fd_, level, name, &value, sizeof value) != 0) {
      return Errorf("setsockopt: %w", ErrnoError(errno));
    }
    return {};
  }
  Error GetSockOptInt(int level, int name, int* value) override {
    socklen_t len = sizeof *value;
    if (getsockopt(fd_, level, name, value, &len) != 0) {
      return Errorf("getsockopt: %w", ErrnoError(errno));
    }
    return {};
  }

 private:
  int fd_;
};

bool ToAddrPort(const sockaddr_storage& ss, AddrPort* out, std::pair<uint32_t, std::string>* zone_cache) {
  return FromSockaddr(ss, out, [&](uint32_t scope) {
    // Link-local sources name their interface; the last name looked up is
    // kept since a receive task sees the same few peers over and over.
    if (zone_cache->first != scope || zone_cache->second.empty()) {
      char name[IF_NAMESIZE + 1] = {};
      zone_cache->first = scope;
      zone_cache->second = if_indextoname(scope, name) ? std::string(name) : std::to_string(scope);
    }
    return zone_cache->second;
  });
}

class PosixUDPSocket final : public UDPSocket {
 public:
  PosixUDPSocket(int fd, int wake_fd, bool v6, uint16_t port)
      : fd_(fd), wake_fd_(wake_fd), v6_(v6), port_(port) {}
  ~PosixUDPSocket() override { (void)Close(); }

  RecvResult RecvFrom(std::span<uint8_t> buf, AddrPort* from) override {
    if (!gate_.Enter()) return {0, Closed("read")};
    RecvResult res;
    for (;;) {
      sockaddr_storage ss{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n >= 0) {
        std::lock_guard<std::mutex> g(zone_mu_);
        if (!ToAddrPort(ss, from, &zone_cache_)) *from = AddrPort{};
        res.n = static_cast<int>(n);
        break;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (Error err = WaitFor(POLLIN, "read")) {
          res.err = err;
          break;
        }
        continue;
      }
      res.err = gate_.closing() ? Closed("read") : SocketOpError("read", net(), port_, ErrnoError(e));
      break;
    }
    gate_.Leave();
    return res;
  }

  Error SendTo(ConstBytes buf, const AddrPort& to) override {
    sockaddr_storage ss;
    const socklen_t len = static_cast<socklen_t>(ToSockaddr(to, v6_, &ss));
    if (!gate_.Enter()) return Closed("write");
    Error err;
    for (;;) {
      iovec iov{const_cast<uint8_t*>(buf.data()), buf.size()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = len;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) break;
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if ((err = WaitFor(POLLOUT, "write"))) break;
        continue;
      }
      err = gate_.closing() ? Closed("write") : SocketOpError("write", net(), port_, ErrnoError(e));
      break;
    }
    gate_.Leave();
    return err;
  }

  Error Close() override {
    if (!gate_.BeginClose()) return Closed("close");
    // Wakes every poller; the counter is never read back, so it stays
    // readable for anyone who polls later.
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof one);
    (void)w;
    gate_.WaitIdle();
    Error err;
    if (close(fd_) != 0) err = SocketOpError("close", net(), port_, ErrnoError(errno));
    close(wake_fd_);
    return err;
  }

  uint16_t LocalPort() const override { return port_; }
  bool IsIPv6() const override { return v6_; }

 private:
  std::string_view net() const { return v6_ ? "udp6" : "udp4"; }
  Error Closed(std::string_view op) const { return SocketOpError(op, net(), port_, ErrNetClosed); }

  // Sleeps until the socket is ready for `events` or Close is called.
  Error WaitFor(short events, std::string_view op) {
    switch (WaitReadyOrWoken(fd_, events, wake_fd_)) {
      case WakeWait::kError: return SocketOpError(op, net(), port_, ErrnoError(errno));
      case WakeWait::kWoken: return Closed(op);
      case WakeWait::kReady: break;
    }
    return gate_.closing() ? Closed(op) : Error();
  }

  const int fd_;
  const int wake_fd_;
  const bool v6_;
  const uint16_t port_;
  CallGate gate_;
  std::mutex zone_mu_;  // uncontended: one reader per socket
  std::pair<uint32_t, std::string> zone_cache_;
};

}  // namespace

ListenResult ListenUDP(std::string_view network, uint16_t port) {
  const bool v6 = network == "udp6";
  const std::string address = ":" + std::to_string(port);
  auto fail = [&](const char* call, int e) {
    return ListenResult{nullptr, 0,
                        Errorf("listen %s %s: %s: %w", network, address, call, ErrnoError(e))};
  };
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail("socket", errno);
  if (v6) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      int e = errno;
      close(fd);
      return fail("setsockopt", e);
    }
  }
  PosixRawConn raw(fd);
  for (const ControlFn& fn : ControlFns()) {
    if (Error err = fn(network, address, raw)) {
      close(fd);
      return {nullptr, 0, Errorf("listen %s %s: %w", network, address, err)};
    }
  }
  sockaddr_storage ss;
  socklen_t len = static_cast<socklen_t>(ToSockaddr(AddrPort{IPAddr(), port}, v6, &ss));
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(fd);
    return fail("bind", e);
  }
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    close(fd);
    return fail("getsockname", e);
  }
  uint16_t bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return fail("eventfd", e);
  }
  return {std::make_shared<PosixUDPSocket>(fd, wake, v6, bound), bound, {}};
}

bool IsAddrInUse(const Error& err) { return NetErrorCode(err) == EADDRINUSE; }
bool IsAddrFamilyNotSupported(const Error& err) { return NetErrorCode(err) == EAFNOSUPPORT; }
Error NewAddrInUseError() { return ErrnoError(EADDRINUSE); }
Error NewAddrFamilyNotSupportedError() { return ErrnoError(EAFNOSUPPORT); }

}  // namespace bt::conn
