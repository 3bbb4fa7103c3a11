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

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "conn/udpsock.h"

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
Error ErrnoError(int e) {
  char buf[128];
  const char* msg = strerror_r(e, buf, sizeof buf);  // GNU variant
  std::string text = msg ? msg : Sprintf("errno %d", e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return NewNetError(std::move(text), e, ErrnoIsTemporary(e));
}

// "op net laddr: cause", keeping the cause for identity tests.
Error OpError(std::string_view op, std::string_view net, uint16_t port, const Error& cause) {
  std::string local = net == "udp6" ? "[::]:" : "0.0.0.0:";
  return Errorf("%s %s %s%d: %w", op, net, local, port, cause);
}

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
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    out->addr = IPAddr::From4(reinterpret_cast<const uint8_t*>(&sa->sin_addr));
    out->port = ntohs(sa->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::string zone;
    if (sa->sin6_scope_id != 0) {
      // Link-local sources name their interface; the last name looked up is
      // kept since a receive task sees the same few peers over and over.
      if (zone_cache->first != sa->sin6_scope_id || zone_cache->second.empty()) {
        char name[IF_NAMESIZE + 1] = {};
        zone_cache->first = sa->sin6_scope_id;
        zone_cache->second = if_indextoname(sa->sin6_scope_id, name)
                                 ? std::string(name)
                                 : std::to_string(sa->sin6_scope_id);
      }
      zone = zone_cache->second;
    }
    out->addr = IPAddr::From16(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), std::move(zone));
    out->port = ntohs(sa->sin6_port);
    return true;
  }
  return false;
}

uint32_t ZoneToScope(const std::string& zone) {
  if (zone.empty()) return 0;
  uint32_t v = 0;
  bool numeric = true;
  for (char c : zone) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (numeric) return v;
  return if_nametoindex(zone.c_str());
}

class PosixUDPSocket final : public UDPSocket {
 public:
  PosixUDPSocket(int fd, int wake_fd, bool v6, uint16_t port)
      : fd_(fd), wake_fd_(wake_fd), v6_(v6), port_(port) {}
  ~PosixUDPSocket() override { (void)Close(); }

  RecvResult RecvFrom(std::span<uint8_t> buf, AddrPort* from) override {
    if (!Acquire()) return {0, Closed("read")};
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
      res.err = closing() ? Closed("read") : OpError("read", net(), port_, ErrnoError(e));
      break;
    }
    Release();
    return res;
  }

  Error SendTo(ConstBytes buf, const AddrPort& to) override {
    sockaddr_storage ss{};
    socklen_t len;
    if (v6_) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(to.port);
      auto b = to.addr.As16();
      std::memcpy(&sa->sin6_addr, b.data(), 16);
      sa->sin6_scope_id = ZoneToScope(to.addr.Zone());
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(to.port);
      auto b = to.addr.As4();
      std::memcpy(&sa->sin_addr, b.data(), 4);
      len = sizeof *sa;
    }
    if (!Acquire()) return Closed("write");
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
      err = closing() ? Closed("write") : OpError("write", net(), port_, ErrnoError(e));
      break;
    }
    Release();
    return err;
  }

  Error Close() override {
    uint32_t prev = state_.fetch_or(kClosingBit);
    if (prev & kClosingBit) return Closed("close");
    // Wakes every poller; the counter is never read back, so it stays
    // readable for anyone who polls later.
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof one);
    (void)w;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return (state_.load() & ~kClosingBit) == 0; });
    }
    Error err;
    if (close(fd_) != 0) err = OpError("close", net(), port_, ErrnoError(errno));
    close(wake_fd_);
    return err;
  }

  uint16_t LocalPort() const override { return port_; }
  bool IsIPv6() const override { return v6_; }

 private:
  static constexpr uint32_t kClosingBit = 0x80000000u;

  std::string_view net() const { return v6_ ? "udp6" : "udp4"; }
  bool closing() const { return (state_.load() & kClosingBit) != 0; }
  Error Closed(std::string_view op) const { return OpError(op, net(), port_, ErrNetClosed); }

  bool Acquire() {
    uint32_t s = state_.load();
    do {
      if (s & kClosingBit) return false;
    } while (!state_.compare_exchange_weak(s, s + 1));
    return true;
  }
  void Release() {
    if (state_.fetch_sub(1) == (kClosingBit | 1)) {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    }
  }

  // Sleeps until the socket is ready for `events` or Close is called.
  Error WaitFor(short events, std::string_view op) {
    for (;;) {
      pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return OpError(op, net(), port_, ErrnoError(errno));
      }
      if (p[1].revents != 0 || closing()) return Closed(op);
      return {};
    }
  }

  const int fd_;
  const int wake_fd_;
  const bool v6_;
  const uint16_t port_;
  std::atomic<uint32_t> state_{0};  // calls in flight, plus kClosingBit
  std::mutex mu_;
  std::condition_variable cv_;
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
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(port);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    sa->sin_port = htons(port);
    len = sizeof *sa;
  }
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
