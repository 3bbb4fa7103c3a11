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
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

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

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

// Datagrams per batch: the device's containers and receive slots are sized by
// it, and one sendmmsg/recvmmsg call moves up to this many messages.
constexpr int kBatchSize = 128;
// What one segmentation-offload send or coalesced receive may carry: the
// kernel takes at most 64 segments and a datagram's 16-bit length.
constexpr size_t kMaxGSOSegments = 64;
constexpr size_t kMaxGSOBytes = 65000;
// Coalesced receives land in scratch buffers of this size (the largest UDP
// datagram) and are cut into the caller's buffers from there.
constexpr size_t kGROBufferSize = 65536;
constexpr int kGROBuffers = 4;

bool ErrnoIsTemporary(int e) {
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EMFILE || e == ENFILE ||
         e == ECONNRESET || e == ECONNABORTED;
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
  PosixUDPSocket(int fd, int wake_fd, bool v6, uint16_t port) : fd_(fd), wake_fd_(wake_fd), v6_(v6), port_(port) {}
  ~PosixUDPSocket() override { (void)Close(); }

  Result<int> RecvFrom(std::span<uint8_t> buf, AddrPort* from) override {
    if (!gate_.Enter()) return Closed("read");
    int count = 0;
    Error err;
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
        MutexLock g(zone_mu_);
        if (!ToAddrPort(ss, from, &zone_cache_)) *from = AddrPort{};
        count = static_cast<int>(n);
        break;
      }
      const int e = errno;
      if (AfterFailure(e, POLLIN, "read", &err) == Next::kAgain) continue;
      break;
    }
    gate_.Leave();
    if (err) return err;
    return count;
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
      const int e = errno;
      if (AfterFailure(e, POLLOUT, "write", &err) == Next::kAgain) continue;
      break;
    }
    gate_.Leave();
    return err;
  }

  Result<int> RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                        std::span<AddrPort> from) override {
    const size_t want = std::min({bufs.size(), sizes.size(), from.size()});
    if (want == 0) return 0;
    if (!gate_.Enter()) return Closed("read");
    int count = 0;
    Error err;
    for (;;) {
      // Segments of a coalesced datagram left over from the last call come
      // first; nothing new is read while any are left.
      if (groNext_ < groCount_) {
        count = static_cast<int>(DeliverGRO(bufs, sizes, from, want));
        break;
      }
      // The last call's read left the socket's queue empty: wait before
      // reading rather than make a read that would find nothing. The wait
      // returns at once when a datagram is there.
      if (rxDrained_) {
        rxDrained_ = false;
        if ((err = WaitFor(POLLIN, "read"))) break;
      }
      const bool gro = gro_;
      const size_t vlen = gro ? static_cast<size_t>(kGROBuffers) : want;
      for (size_t i = 0; i < vlen; i++) {
        rxIov_[i] =
            gro ? iovec{groBuf_.data() + i * kGROBufferSize, kGROBufferSize} : iovec{bufs[i].data(), bufs[i].size()};
        msghdr& m = rxMsgs_[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &rxNames_[i];
        m.msg_namelen = sizeof rxNames_[i];
        m.msg_iov = &rxIov_[i];
        m.msg_iovlen = 1;
        if (gro) {
          m.msg_control = rxCtrl_.data() + i * kCtrlSpace;
          m.msg_controllen = kCtrlSpace;
        }
        rxMsgs_[i].msg_len = 0;
      }
      int got = recvmmsg(fd_, rxMsgs_.data(), static_cast<unsigned>(vlen), MSG_DONTWAIT, nullptr);
      if (got > 0) {
        rxDrained_ = static_cast<size_t>(got) < vlen;
        if (!gro) {
          MutexLock g(zone_mu_);
          for (int i = 0; i < got; i++) {
            // A datagram longer than the buffer is cut to it.
            sizes[i] = static_cast<int>(std::min<size_t>(rxMsgs_[i].msg_len, bufs[i].size()));
            if (!ToAddrPort(rxNames_[i], &from[i], &zone_cache_)) from[i] = AddrPort{};
          }
          count = got;
          break;
        }
        for (int i = 0; i < got; i++) {
          GROMessage& gm = groMsgs_[i];
          gm.len = rxMsgs_[i].msg_len;
          gm.segment = gm.len;
          msghdr& m = rxMsgs_[i].msg_hdr;
          for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
              int seg;
              memcpy(&seg, CMSG_DATA(c), sizeof seg);
              if (seg > 0) gm.segment = static_cast<size_t>(seg);
            }
          }
          gm.at = 0;
          MutexLock g(zone_mu_);
          if (!ToAddrPort(rxNames_[i], &gm.from, &zone_cache_)) gm.from = AddrPort{};
        }
        groNext_ = 0;
        groCount_ = static_cast<size_t>(got);
        continue;
      }
      const int e = got == 0 ? EAGAIN : errno;
      if (AfterFailure(e, POLLIN, "read", &err) == Next::kAgain) continue;
      break;
    }
    gate_.Leave();
    if (err) return err;
    return count;
  }

  Error SendBatch(std::span<const ConstBytes> bufs, const AddrPort& to) override {
    if (bufs.empty()) return {};
    sockaddr_storage ss;
    const socklen_t len = static_cast<socklen_t>(ToSockaddr(to, v6_, &ss));
    if (!gate_.Enter()) return Closed("write");
    Error err;
    bool gsoTurnedOff = false;
    // Set after the kernel refused a send with offload: the same datagrams
    // go again without it, and offload is to blame only if they then pass.
    // A refusal that a plain send shares (a bad destination, a datagram too
    // large on its own) is that send's error, and offload stays on.
    bool plainRetry = false;
    // Per call on the stack: sends run on many threads at once.
    mmsghdr msgs[kBatchSize];
    iovec iov[kBatchSize];
    alignas(cmsghdr) uint8_t ctrl[kBatchSize][CMSG_SPACE(sizeof(uint16_t))];
    size_t next = 0;
    while (next < bufs.size()) {
      const bool gso = !plainRetry && gso_.load(std::memory_order_relaxed);
      // Build up to kBatchSize messages; with offload, a run of equal-sized
      // datagrams (the last of a run may be shorter) goes as one message.
      size_t nmsg = 0, niov = 0, i = next;
      size_t firstOf[kBatchSize + 1];
      while (i < bufs.size() && nmsg < static_cast<size_t>(kBatchSize) && niov < static_cast<size_t>(kBatchSize)) {
        const size_t seg = bufs[i].size();
        size_t run = 1, bytes = seg;
        if (gso && seg > 0) {
          while (i + run < bufs.size() && niov + run < static_cast<size_t>(kBatchSize) && run < kMaxGSOSegments &&
                 bytes + bufs[i + run].size() <= kMaxGSOBytes) {
            const size_t s = bufs[i + run].size();
            if (s > seg || s == 0) break;
            bytes += s;
            run++;
            if (s < seg) break;
          }
        }
        msghdr& m = msgs[nmsg].msg_hdr;
        m = msghdr{};
        m.msg_name = &ss;
        m.msg_namelen = len;
        m.msg_iov = &iov[niov];
        m.msg_iovlen = run;
        for (size_t k = 0; k < run; k++) {
          iov[niov + k] = iovec{const_cast<uint8_t*>(bufs[i + k].data()), bufs[i + k].size()};
        }
        if (run > 1) {
          m.msg_control = ctrl[nmsg];
          m.msg_controllen = sizeof ctrl[nmsg];
          cmsghdr* c = CMSG_FIRSTHDR(&m);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const uint16_t s16 = static_cast<uint16_t>(seg);
          memcpy(CMSG_DATA(c), &s16, sizeof s16);
        }
        firstOf[nmsg] = i;
        niov += run;
        i += run;
        nmsg++;
      }
      firstOf[nmsg] = i;

      int sent = sendmmsg(fd_, msgs, static_cast<unsigned>(nmsg), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        if (plainRetry) {
          plainRetry = false;
          gso_.store(false);
          gsoTurnedOff = true;
        }
        next = firstOf[sent];
        continue;
      }
      const int e = sent == 0 ? EAGAIN : errno;
      const Next next = AfterFailure(e, POLLOUT, "write", &err);
      if (next == Next::kAgain) continue;
      if (next == Next::kStop) break;
      // The errors the kernel gives when it refuses offload (a device
      // without checksum offload on the way, or a segment longer than the
      // path MTU allows). If the datagrams pass one by one, offload is
      // turned off for this socket for good.
      if (gso && (e == EIO || e == EINVAL || e == EOPNOTSUPP || e == EMSGSIZE) && msgs[0].msg_hdr.msg_iovlen > 1) {
        plainRetry = true;
        err = Error();
        continue;
      }
      break;
    }
    gate_.Leave();
    if (gsoTurnedOff) {
      std::string laddr = (v6_ ? "[::]:" : "0.0.0.0:") + std::to_string(port_);
      return ErrUDPGSODisabled{std::move(laddr), err}.ToError();
    }
    return err;
  }

  // Probes and turns on the offloads this socket can use: segmentation on
  // send when the kernel knows the option, coalescing on receive when it
  // accepts it. Called once, before the socket is shared.
  void EnableOffloads() {
    int v = 0;
    socklen_t l = sizeof v;
    gso_.store(getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &v, &l) == 0);
    int on = 1;
    gro_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    rxMsgs_.resize(kBatchSize);
    rxIov_.resize(kBatchSize);
    rxNames_.resize(kBatchSize);
    if (gro_) {
      groBuf_.resize(kGROBufferSize * kGROBuffers);
      rxCtrl_.resize(kCtrlSpace * kGROBuffers);
      groMsgs_.resize(kGROBuffers);
    }
  }

  bool GSOEnabled() const { return gso_.load(); }
  bool GROEnabled() const { return gro_; }

  Error Close() override {
    if (!gate_.BeginClose()) return Closed("close");
    // Wakes every poller; the counter is never read back, so it stays
    // readable for anyone who polls later.
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof one);
    (void)w;
    gate_.WaitIdle();
    Error err;
    if (close(fd_) != 0) err = SocketOpError("close", Net(), port_, ErrnoError(errno));
    close(wake_fd_);
    return err;
  }

  Error SetMark(uint32_t mark) override {
#ifdef SO_MARK
    if (!gate_.Enter()) return Closed("setsockopt");
    const int rc = setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    const int e = errno;
    gate_.Leave();
    if (rc != 0) return SocketOpError("setsockopt SO_MARK", Net(), port_, ErrnoError(e));
#else
    (void)mark;
#endif
    return {};
  }

  uint16_t LocalPort() const override { return port_; }
  bool IsIPv6() const override { return v6_; }

 private:
  std::string_view Net() const { return v6_ ? "udp6" : "udp4"; }
  Error Closed(std::string_view op) const { return SocketOpError(op, Net(), port_, ErrNetClosed); }

  // What a failed socket call's errno `e` means for the loop around it:
  // kAgain when it was interrupted or the socket became ready for `events`;
  // kStop with *err set when Close came while waiting; kFailed with *err set
  // to the call's own error (ErrNetClosed once closing has begun).
  enum class Next { kAgain, kStop, kFailed };
  Next AfterFailure(int e, short events, std::string_view op, Error* err) {
    if (e == EINTR) return Next::kAgain;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      *err = WaitFor(events, op);
      return *err ? Next::kStop : Next::kAgain;
    }
    *err = gate_.Closing() ? Closed(op) : SocketOpError(op, Net(), port_, ErrnoError(e));
    return Next::kFailed;
  }

  // Sleeps until the socket is ready for `events` or Close is called.
  Error WaitFor(short events, std::string_view op) {
    switch (WaitReadyOrWoken(fd_, events, wake_fd_)) {
      case WakeWait::kError: return SocketOpError(op, Net(), port_, ErrnoError(errno));
      case WakeWait::kWoken: return Closed(op);
      case WakeWait::kReady: break;
    }
    return gate_.Closing() ? Closed(op) : Error();
  }

  // Cuts the coalesced datagrams waiting in the scratch buffers into the
  // caller's buffers, as many as fit; returns the count.
  size_t DeliverGRO(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, std::span<AddrPort> from,
                    size_t want) {
    size_t n = 0;
    while (n < want && groNext_ < groCount_) {
      GROMessage& gm = groMsgs_[groNext_];
      if (gm.at >= gm.len) {
        // A zero-length datagram still counts as one.
        if (gm.len == 0) {
          sizes[n] = 0;
          from[n] = gm.from;
          n++;
        }
        groNext_++;
        continue;
      }
      const size_t seg = std::min(gm.segment, gm.len - gm.at);
      const size_t copy = std::min(seg, bufs[n].size());
      memcpy(bufs[n].data(), groBuf_.data() + groNext_ * kGROBufferSize + gm.at, copy);
      sizes[n] = static_cast<int>(copy);
      from[n] = gm.from;
      n++;
      gm.at += seg;
      if (gm.at >= gm.len) groNext_++;
    }
    return n;
  }

  static constexpr size_t kCtrlSpace = CMSG_SPACE(sizeof(int));
  struct GROMessage {
    size_t len = 0;      // bytes received
    size_t segment = 0;  // size of each datagram in it (the last may be shorter)
    size_t at = 0;       // bytes already delivered
    AddrPort from;
  };

  const int fd_;
  const int wake_fd_;
  const bool v6_;
  const uint16_t port_;
  CallGate gate_;
  Mutex zone_mu_;  // uncontended: one reader per socket
  std::pair<uint32_t, std::string> zone_cache_ GUARDED_BY(zone_mu_);

  std::atomic<bool> gso_{false};
  bool gro_ = false;
  // The reader's own (one reader per socket): message headers, and with
  // coalescing the scratch buffers and what is left in them.
  std::vector<mmsghdr> rxMsgs_;
  std::vector<iovec> rxIov_;
  std::vector<sockaddr_storage> rxNames_;
  std::vector<uint8_t> rxCtrl_;
  std::vector<uint8_t> groBuf_;
  std::vector<GROMessage> groMsgs_;
  size_t groNext_ = 0;
  size_t groCount_ = 0;
  // The last recvmmsg brought fewer datagrams than it had room for: the
  // queue was empty after them.
  bool rxDrained_ = false;
};

// The hooks ask for kSocketBufferSize, which the system caps at its
// configured maximum (a few hundred kilobytes by default): at a few gigabits
// a second that is under a millisecond of traffic, and a reader that is late
// by more loses datagrams. A privileged process may go past the cap; where
// it may not, the capped size stays.
void ForceBufferSizes(int fd) {
  const struct { int get, force; } opts[] = {{SO_RCVBUF, SO_RCVBUFFORCE}, {SO_SNDBUF, SO_SNDBUFFORCE}};
  for (const auto& o : opts) {
    int have = 0;
    socklen_t l = sizeof have;
    // The kernel reports twice what it was asked for (its bookkeeping share).
    if (getsockopt(fd, SOL_SOCKET, o.get, &have, &l) == 0 && have >= 2 * kSocketBufferSize) continue;
    int want = kSocketBufferSize;
    (void)setsockopt(fd, SOL_SOCKET, o.force, &want, sizeof want);
  }
}

}  // namespace

Result<std::shared_ptr<UDPSocket>> ListenUDP(std::string_view network, uint16_t port) {
  const bool v6 = network == "udp6";
  const std::string address = ":" + std::to_string(port);
  auto fail = [&](const char* call, int e) {
    return Errorf("listen %s %s: %s: %w", network, address, call, ErrnoError(e));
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
      return Errorf("listen %s %s: %w", network, address, err);
    }
  }
  ForceBufferSizes(fd);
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
  auto sock = std::make_shared<PosixUDPSocket>(fd, wake, v6, bound);
  sock->EnableOffloads();
  return std::shared_ptr<UDPSocket>(std::move(sock));
}

int UDPBatchSize() { return kBatchSize; }

bool IsAddrInUse(const Error& err) { return NetErrorCode(err) == EADDRINUSE; }
bool IsAddrFamilyNotSupported(const Error& err) { return NetErrorCode(err) == EAFNOSUPPORT; }
Error NewAddrInUseError() { return ErrnoError(EADDRINUSE); }
Error NewAddrFamilyNotSupportedError() { return ErrnoError(EAFNOSUPPORT); }

}  // namespace bt::conn
