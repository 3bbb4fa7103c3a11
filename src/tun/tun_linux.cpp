// Closing a descriptor does not wake a thread blocked on it, so the TUN and
// netlink descriptors are non-blocking and waiters sleep in poll on them and
// on an eventfd that Close signals. Calls in flight are counted; Close waits
// for them to leave before the descriptors are closed, so their numbers are
// never used after the kernel hands them out again. Closing the TUN
// descriptor removes the (non-persistent) interface with its addresses and
// routes.
#include "tun/tun_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/errno_posix.h"
#include "base/format.h"
#include "base/wake_posix.h"

namespace bt::tun {

namespace {

// An interface request for `name` (already checked to fit).
ifreq IfReq(const std::string& name) {
  ifreq ifr{};
  memcpy(ifr.ifr_name, name.data(), name.size());
  return ifr;
}

// Interface ioctls go through any socket of the network namespace.
Error IfIoctl(unsigned long req, ifreq& ifr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ErrnoError(errno);
  int r = ioctl(s, req, &ifr);
  int e = errno;
  close(s);
  return r == 0 ? Error{} : ErrnoError(e);
}

constexpr size_t kNetlinkBufferSize = 32 * 1024;

class LinuxTun final : public Device {
 public:
  LinuxTun(std::string name, int fd, int netlink, int wake, int index, int mtu, bool running)
      : name_(std::move(name)),
        fd_(fd),
        netlink_(netlink),
        wake_(wake),
        index_(index),
        lastMTU_(mtu),
        lastRunning_(running),
        nlbuf_(kNetlinkBufferSize) {}
  ~LinuxTun() override { Close(); }

  IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    Call call(*this);
    if (!call.ok) return {0, ErrFileClosed()};
    if (bufs.empty() || sizes.empty()) return {};
    std::span<uint8_t> b = bufs[0];
    if (offset > b.size()) return {0, Errorf("read: offset %d beyond buffer", offset)};
    for (;;) {
      // A packet longer than the room left is cut to fit by the kernel.
      ssize_t n = read(fd_, b.data() + offset, b.size() - offset);
      if (n >= 0) {
        sizes[0] = static_cast<int>(n);
        return {1, {}};
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (!WaitReadable(fd_)) return {0, ErrFileClosed()};
        continue;
      }
      // The interface was deleted under us: the adapter went away.
      if (e == EBADFD || e == EBADF) return {0, ErrFileClosed()};
      return {0, Errorf("read failed: %w", ErrnoError(e))};
    }
  }

  IOResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    Call call(*this);
    if (!call.ok) return {0, ErrFileClosed()};
    int i = 0;
    for (const auto& b : bufs) {
      if (b.size() > offset) {
        for (;;) {
          ssize_t n = write(fd_, b.data() + offset, b.size() - offset);
          if (n >= 0) break;
          int e = errno;
          if (e == EINTR) continue;
          // A full queue drops the packet, as a full ring does elsewhere.
          if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) break;
          if (e == EBADFD || e == EBADF) return {i, ErrFileClosed()};
          return {i, Errorf("write failed: %w", ErrnoError(e))};
        }
      }
      i++;
    }
    return {i, {}};
  }

  bool NextEvent(uint32_t& event) override {
    Call call(*this);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(eventsMu_);
        if (!pending_.empty()) {
          event = pending_.front();
          pending_.pop_front();
          return true;
        }
      }
      if (!call.ok || isClosed()) return false;
      if (!WaitReadable(netlink_)) return false;
      ReadNetlink();
    }
  }

  std::pair<int, Error> MTU() override {
    ifreq ifr = IfReq(name_);
    if (Error err = IfIoctl(SIOCGIFMTU, ifr)) {
      std::lock_guard<std::mutex> g(eventsMu_);
      return {lastMTU_, Errorf("failed to get MTU of %s: %w", name_, err)};
    }
    return {ifr.ifr_mtu, {}};
  }

  std::string Name() override { return name_; }
  int BatchSize() override { return 1; }

  Error Close() override {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return {};
    closed_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    cv_.wait(l, [&] { return running_ == 0; });
    close(netlink_);
    close(fd_);
    close(wake_);
    return {};
  }

 private:
  // Registers a call for its duration; ok is false when the device is closed.
  struct Call {
    explicit Call(LinuxTun& t) : t(t) {
      std::lock_guard<std::mutex> g(t.mu_);
      ok = !t.closed_;
      if (ok) t.running_++;
    }
    ~Call() {
      if (!ok) return;
      std::lock_guard<std::mutex> g(t.mu_);
      if (--t.running_ == 0) t.cv_.notify_all();
    }
    LinuxTun& t;
    bool ok;
  };

  bool isClosed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

  // False when woken by Close.
  bool WaitReadable(int fd) { return WaitReadyOrWoken(fd, POLLIN, wake_) == WakeWait::kReady; }

  void ReadNetlink() {
    for (;;) {
      ssize_t n = recv(netlink_, nlbuf_.data(), nlbuf_.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The kernel dropped messages: what they said is lost, so the state
        // is read afresh.
        if (errno == ENOBUFS) Resync();
        return;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(nlbuf_.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        if (info->ifi_index != index_) continue;
        bool running = h->nlmsg_type == RTM_NEWLINK && (info->ifi_flags & IFF_RUNNING) != 0;
        int mtu = -1;
        int attrLen = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
          if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t v;
            memcpy(&v, RTA_DATA(a), sizeof v);
            mtu = static_cast<int>(v);
          }
        }
        Note(running, mtu);
      }
      return;
    }
  }

  void Resync() {
    ifreq ifr = IfReq(name_);
    bool running = !IfIoctl(SIOCGIFFLAGS, ifr) && (ifr.ifr_flags & IFF_RUNNING) != 0;
    ifr = IfReq(name_);
    int mtu = IfIoctl(SIOCGIFMTU, ifr) ? -1 : ifr.ifr_mtu;
    Note(running, mtu);
  }

  // Queues an event word for what changed; the kernel repeats the link's
  // state in every message, so only changes are reported.
  void Note(bool running, int mtu) {
    std::lock_guard<std::mutex> g(eventsMu_);
    uint32_t ev = 0;
    if (running != lastRunning_) ev |= running ? EventUp : EventDown;
    if (mtu > 0 && mtu != lastMTU_) ev |= EventMTUUpdate;
    lastRunning_ = running;
    if (mtu > 0) lastMTU_ = mtu;
    if (ev) pending_.push_back(ev);
  }

  const std::string name_;
  const int fd_;
  const int netlink_;
  const int wake_;
  const int index_;

  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;

  std::mutex eventsMu_;  // guards the three fields below
  std::deque<uint32_t> pending_;
  int lastMTU_;
  bool lastRunning_;
  std::vector<uint8_t> nlbuf_;  // used by the event task only
};

}  // namespace

std::pair<std::unique_ptr<Device>, Error> CreateTUN(const std::string& name, int mtu) {
  if (mtu <= 0) mtu = kDefaultTUNMTU;
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return {nullptr, Errorf("Error creating interface: %w", Errorf("invalid interface name %q", name))};
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return {nullptr, Errorf("Error creating interface: %w",
                            Errorf("open /dev/net/tun: %w", ErrnoError(errno)))};
  }
  // Every later step that fails must take the interface away again, which
  // closing the descriptor does.
  auto fail = [&](const char* what, Error cause) {
    close(fd);
    return std::pair<std::unique_ptr<Device>, Error>(
        nullptr, Errorf("Error creating interface: %w", Errorf("%s: %w", what, cause)));
  };
  ifreq ifr = IfReq(name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) return fail("TUNSETIFF", ErrnoError(errno));

  ifr = IfReq(name);
  if (Error err = IfIoctl(SIOCGIFINDEX, ifr)) return fail("SIOCGIFINDEX", err);
  const int index = ifr.ifr_ifindex;

  ifr = IfReq(name);
  ifr.ifr_mtu = mtu;
  if (Error err = IfIoctl(SIOCSIFMTU, ifr)) return fail("SIOCSIFMTU", err);

  // Up from its creation, as the Wintun adapter is. The device comes up
  // before the host configures the interface, and a packet that arrives in
  // between (the reply to a keepalive sent at start) is written to it; the
  // kernel refuses writes to a TUN interface that is down (EIO).
  ifr = IfReq(name);
  if (Error err = IfIoctl(SIOCGIFFLAGS, ifr)) return fail("SIOCGIFFLAGS", err);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (Error err = IfIoctl(SIOCSIFFLAGS, ifr)) return fail("SIOCSIFFLAGS", err);

  // The listener is opened before the state is read, so no change between
  // the two is missed.
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl < 0) return fail("netlink socket", ErrnoError(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(nl);
    return fail("netlink bind", ErrnoError(e));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(nl);
    return fail("eventfd", ErrnoError(e));
  }
  ifr = IfReq(name);
  bool running = !IfIoctl(SIOCGIFFLAGS, ifr) && (ifr.ifr_flags & IFF_RUNNING) != 0;
  return {std::unique_ptr<Device>(new LinuxTun(name, fd, nl, wake, index, mtu, running)), Error{}};
}

}  // namespace bt::tun
