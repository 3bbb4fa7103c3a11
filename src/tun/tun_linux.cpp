// Closing a descriptor does not wake a thread blocked on it, so the TUN and
// netlink descriptors are non-blocking and waiters sleep in poll (the
// adapter reader in epoll) on them and on an eventfd that Close signals. Calls in flight are counted; Close waits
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
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "base/call_gate.h"
#include "base/errno_posix.h"
#include "base/format.h"
#include "base/sync.h"
#include "base/wake_posix.h"
#include "tun/offload.h"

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

// What woke the adapter reader's epoll wait.
constexpr uint32_t kTunTag = 0;
constexpr uint32_t kWakeTag = 1;

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Packets one Read delivers with offloads on: a 64 KiB TCP segment at the
// smallest common MSS still fits, and so does a whole receive batch of the
// transport on the way back.
constexpr int kOffloadBatchSize = 128;
// The largest packet the kernel hands over with offloads on (a 64 KiB
// segment), behind its virtio-net header.
constexpr size_t kReadScratchSize = kVirtioNetHdrLen + 65535;

class LinuxTun final : public Device {
 public:
  LinuxTun(std::string name, int fd, int netlink, int wake, int epoll, int index, int mtu, bool running, bool vnet)
      : name_(std::move(name)),
        fd_(fd),
        netlink_(netlink),
        wake_(wake),
        epoll_(epoll),
        index_(index),
        vnet_(vnet),
        lastMTU_(mtu),
        lastRunning_(running),
        nlbuf_(kNetlinkBufferSize) {
    if (vnet_) scratch_.resize(kReadScratchSize);
  }
  ~LinuxTun() override { (void)Close(); }

  IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    CallScope call(gate_);
    if (!call.ok()) return {0, ErrFileClosed()};
    if (bufs.empty() || sizes.empty()) return {};
    MutexLock turn(turnMu_);
    // Until its next Read, the caller holds what this one returns.
    readerIdle_ = false;
    if (vnet_) return ReadOffloadLocked(bufs, sizes, offset, true);
    return ReadOneLocked(bufs[0], sizes[0], offset, true);
  }

  // The hold keeps the turn and counts as a call in flight until
  // ReleaseReads, so Close cannot close the descriptors under it; the
  // analysis cannot follow a lock held across calls.
  bool HoldReads() override NO_THREAD_SAFETY_ANALYSIS {
    if (!gate_.Enter()) return false;
    if (turnMu_.try_lock()) {
      if (readerIdle_ && SetReadInterest(0)) return true;
      turnMu_.unlock();
    }
    gate_.Leave();
    return false;
  }

  IOResult TryRead(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override
      NO_THREAD_SAFETY_ANALYSIS {
    if (gate_.Closing()) return {0, ErrFileClosed()};
    if (bufs.empty() || sizes.empty()) return {};
    return vnet_ ? ReadOffloadLocked(bufs, sizes, offset, false) : ReadOneLocked(bufs[0], sizes[0], offset, false);
  }

  void ReleaseReads() override NO_THREAD_SAFETY_ANALYSIS {
    // Interest back before the turn: whatever came meanwhile wakes the
    // reader now. A change to an existing registration allocates nothing,
    // so it does not fail on a descriptor this device keeps open.
    (void)SetReadInterest(EPOLLIN);
    turnMu_.unlock();
    gate_.Leave();
  }

  IOResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    CallScope call(gate_);
    if (!call.ok()) return {0, ErrFileClosed()};
    if (vnet_) return WriteOffload(bufs, offset);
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
    CallScope call(gate_);
    for (;;) {
      {
        MutexLock g(eventsMu_);
        if (!pending_.empty()) {
          event = pending_.front();
          pending_.pop_front();
          return true;
        }
      }
      if (!call.ok() || gate_.Closing()) return false;
      if (!WaitReadable(netlink_)) return false;
      ReadNetlink();
    }
  }

  Result<int> MTU() override {
    ifreq ifr = IfReq(name_);
    if (Error err = IfIoctl(SIOCGIFMTU, ifr)) return Errorf("failed to get MTU of %s: %w", name_, err);
    return ifr.ifr_mtu;
  }

  std::string Name() override { return name_; }
  int BatchSize() override { return vnet_ ? kOffloadBatchSize : 1; }

  Error Close() override {
    if (!gate_.BeginClose()) return {};
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    gate_.WaitIdle();
    close(netlink_);
    close(epoll_);
    close(fd_);
    close(wake_);
    return {};
  }

 private:
  // What the reader's wait listens for on the TUN descriptor: EPOLLIN, or
  // nothing while a hold takes the packets.
  bool SetReadInterest(uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = kTunTag;
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &ev) == 0;
  }

  // The reader's wait: false when woken by Close (or when the wait fails,
  // which the reader treats alike).
  bool WaitForTun() {
    std::array<epoll_event, 2> ev;
    for (;;) {
      int n = epoll_wait(epoll_, ev.data(), static_cast<int>(ev.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (int i = 0; i < n; i++) {
        if (ev[static_cast<size_t>(i)].data.u32 == kWakeTag) return false;
      }
      if (n > 0) return true;
    }
  }

  // Waits until `fd_` is readable or the device closes (false), with the
  // turn given up meanwhile: a hold may take what arrives while the reader
  // sleeps, and the reader reads again only once the hold ends.
  bool WaitForPackets() REQUIRES(turnMu_) {
    readerIdle_ = true;
    turnMu_.unlock();
    const bool ok = WaitForTun();
    turnMu_.lock();
    readerIdle_ = false;
    return ok;
  }

  // One packet into `b` from byte `offset` on, cut to fit; when none is
  // waiting, waits for one, or returns nothing when `wait` is false.
  IOResult ReadOneLocked(std::span<uint8_t> b, int& size, size_t offset, bool wait) REQUIRES(turnMu_) {
    if (offset > b.size()) return {0, Errorf("read: offset %d beyond buffer", offset)};
    // The reader's packet that woke it usually came alone: its next call
    // starts by waiting, which costs no more than the read that would find
    // nothing, and returns at once when a packet is there.
    bool waited = false;
    if (wait && drained_ && !WaitForPackets()) return {0, ErrFileClosed()};
    for (;;) {
      // A packet longer than the room left is cut to fit by the kernel.
      ssize_t n = read(fd_, b.data() + offset, b.size() - offset);
      if (n >= 0) {
        size = static_cast<int>(n);
        if (wait) drained_ = waited;
        return {1, {}};
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (!wait) return {};
        if (!WaitForPackets()) return {0, ErrFileClosed()};
        waited = true;
        continue;
      }
      // The interface was deleted under us: the adapter went away.
      if (e == EBADFD || e == EBADF) return {0, ErrFileClosed()};
      return {0, Errorf("read failed: %w", ErrnoError(e))};
    }
  }

  // Reads packets until the caller's buffers are full or none is waiting
  // (blocking only for the first). Each read may bring a large segment that
  // is cut into many packets; one that does not fit the buffers left waits
  // for the next call, one that would not fit even an empty batch is dropped
  // with ErrTooManySegments. With `wait` (the reader's calls) it waits for
  // the first; without (a hold's, while the reader waits holding nothing)
  // it takes what one kernel packet brings, or nothing.
  IOResult ReadOffloadLocked(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset,
                             bool wait) REQUIRES(turnMu_) {
    const size_t room = std::min(bufs.size(), sizes.size());
    size_t n = 0;
    if (wait) {
      // The last call read until the kernel had nothing left: this one
      // starts by waiting rather than with a read that would find nothing.
      if (pendingLen_ == 0 && drained_ && !WaitForPackets()) return {0, ErrFileClosed()};
      drained_ = false;
    }
    bool readOnce = false;
    for (;;) {
      if (pendingLen_ == 0) {
        // A hold's call ends after one read, whatever it brought.
        if (!wait && readOnce) return {static_cast<int>(n), {}};
        ssize_t r = read(fd_, scratch_.data(), scratch_.size());
        if (r < 0) {
          int e = errno;
          if (e == EINTR) continue;
          if (e == EAGAIN || e == EWOULDBLOCK) {
            if (n > 0) {
              if (wait) drained_ = true;
              return {static_cast<int>(n), {}};
            }
            if (!wait) return {};
            if (!WaitForPackets()) return {0, ErrFileClosed()};
            continue;
          }
          if (e == EBADFD || e == EBADF) return {static_cast<int>(n), ErrFileClosed()};
          return {static_cast<int>(n), Errorf("read failed: %w", ErrnoError(e))};
        }
        readOnce = true;
        if (static_cast<size_t>(r) <= kVirtioNetHdrLen) continue;
        pendingLen_ = static_cast<size_t>(r);
      }
      const VirtioNetHdr h = VirtioNetHdr::Decode(scratch_.data());
      const std::span<const uint8_t> pkt(scratch_.data() + kVirtioNetHdrLen, pendingLen_ - kVirtioNetHdrLen);
      const int segs = GSOSegmentCount(pkt, h);
      if (segs <= 0) {
        pendingLen_ = 0;  // not what its header says: dropped
        continue;
      }
      if (static_cast<size_t>(segs) > room - n) {
        if (n > 0) return {static_cast<int>(n), {}};
        pendingLen_ = 0;
        return {0, ErrTooManySegments()};
      }
      Result<int> split = GSOSplit(pkt, h, bufs.subspan(n), sizes.subspan(n), offset);
      pendingLen_ = 0;
      if (!split.ok()) continue;  // a segment longer than the buffers: dropped
      n += static_cast<size_t>(*split);
      if (n == room) return {static_cast<int>(n), {}};
    }
  }

  // Hands the packets to the kernel in as few writes as the coalescing plan
  // allows, each with its virtio-net header. As without offloads, a packet
  // the kernel has no room for is dropped.
  IOResult WriteOffload(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
    // Writers run on several threads; each keeps its own planner.
    thread_local std::unique_ptr<Coalescer> planner;
    if (!planner) planner = std::make_unique<Coalescer>();
    std::array<std::span<const uint8_t>, Coalescer::kMaxPackets> pkts;
    std::array<iovec, Coalescer::kMaxSegments + 1> iov;
    static const uint8_t kPlainHeader[kVirtioNetHdrLen] = {};

    size_t done = 0;
    while (done < bufs.size()) {
      const size_t chunk = std::min(bufs.size() - done, Coalescer::kMaxPackets);
      size_t np = 0;
      for (size_t i = 0; i < chunk; i++) {
        const auto& b = bufs[done + i];
        pkts[np++] = b.size() > offset ? b.subspan(offset) : std::span<const uint8_t>();
      }
      for (const Coalescer::Out& o : planner->Plan(std::span(pkts.data(), np))) {
        if (pkts[o.first].empty()) continue;
        size_t niov = 0;
        iov[niov++] = iovec{const_cast<uint8_t*>(o.head.data()), o.headLen};
        if (o.segments == 1) {
          iov[niov++] = iovec{const_cast<uint8_t*>(pkts[o.first].data()), pkts[o.first].size()};
        } else {
          for (int k = o.first; k >= 0; k = planner->Next(k)) {
            const auto& p = pkts[static_cast<size_t>(k)];
            iov[niov++] = iovec{const_cast<uint8_t*>(p.data() + o.hdrLen), p.size() - o.hdrLen};
          }
        }
        Error err = WriteV(iov.data(), niov);
        if (err && o.segments > 1 && !err.Is(ErrFileClosed())) {
          // The kernel would not take the merged packet: its parts go alone.
          err = {};
          for (int k = o.first; k >= 0 && !err; k = planner->Next(k)) {
            iovec one[2] = {
                {const_cast<uint8_t*>(kPlainHeader), kVirtioNetHdrLen},
                {const_cast<uint8_t*>(pkts[static_cast<size_t>(k)].data()), pkts[static_cast<size_t>(k)].size()}};
            err = WriteV(one, 2);
          }
        }
        if (err) return {static_cast<int>(done + o.first), err};
      }
      done += chunk;
    }
    return {static_cast<int>(done), {}};
  }

  // One packet to the kernel; a full queue drops it without an error.
  Error WriteV(const iovec* iov, size_t n) {
    for (;;) {
      ssize_t w = writev(fd_, iov, static_cast<int>(n));
      if (w >= 0) return {};
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return {};
      if (e == EBADFD || e == EBADF) return ErrFileClosed();
      return Errorf("write failed: %w", ErrnoError(e));
    }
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
      // Unsigned, as the header's length field that NLMSG_OK compares it with.
      uint32_t len = static_cast<uint32_t>(n);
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
    MutexLock g(eventsMu_);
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
  // The reader waits here on `fd_` and `wake_`: unlike a poll already
  // waiting, its interest in `fd_` can be switched off from another thread.
  const int epoll_;
  const int index_;
  const bool vnet_;  // packets carry virtio-net headers; offloads may be on

  // The read turn: held by the reader except while it waits for packets,
  // and by a hold (HoldReads only tries it) until it is released.
  Mutex turnMu_;
  // The reader holds nothing it has not handled: it waits for packets, or
  // has not read yet. A hold begins only then.
  bool readerIdle_ GUARDED_BY(turnMu_) = true;
  // A packet read with its header, and its length while it waits for the
  // reader's next Read (0: none).
  std::vector<uint8_t> scratch_ GUARDED_BY(turnMu_);
  size_t pendingLen_ GUARDED_BY(turnMu_) = 0;
  // The reader's: its last Read found the kernel's queue empty after its
  // packets (or, one packet at a time, had to wait for its packet).
  bool drained_ GUARDED_BY(turnMu_) = false;

  CallGate gate_;

  Mutex eventsMu_;
  std::deque<uint32_t> pending_ GUARDED_BY(eventsMu_);
  int lastMTU_ GUARDED_BY(eventsMu_);
  bool lastRunning_ GUARDED_BY(eventsMu_);
  std::vector<uint8_t> nlbuf_;  // used by the event task only
};

}  // namespace

Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu) {
  if (mtu <= 0) mtu = kDefaultTUNMTU;
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return Errorf("Error creating interface: %w", Errorf("invalid interface name %q", name));
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Errorf("Error creating interface: %w", Errorf("open /dev/net/tun: %w", ErrnoError(errno)));
  }
  // Every later step that fails must take the interface away again, which
  // closing the descriptor does.
  auto fail = [&](const char* what, Error cause) {
    close(fd);
    return Errorf("Error creating interface: %w", Errorf("%s: %w", what, cause));
  };
  // With virtio-net headers the kernel may hand over (and take) large TCP
  // and UDP segments; a kernel without them gets one packet per call.
  ifreq ifr = IfReq(name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  bool vnet = true;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    if (errno != EINVAL) return fail("TUNSETIFF", ErrnoError(errno));
    ifr = IfReq(name);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    vnet = false;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) return fail("TUNSETIFF", ErrnoError(errno));
  }
  if (vnet) {
    // UDP segmentation is newer than TCP's; without either the kernel still
    // takes merged segments from us and sends plain packets.
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) != 0) (void)ioctl(fd, TUNSETOFFLOAD, tcp);
  }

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
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event tunEv{};
  tunEv.events = EPOLLIN;
  tunEv.data.u32 = kTunTag;
  epoll_event wakeEv{};
  wakeEv.events = EPOLLIN;
  wakeEv.data.u32 = kWakeTag;
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &tunEv) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &wakeEv) != 0) {
    int e = errno;
    if (ep >= 0) close(ep);
    close(wake);
    close(nl);
    return fail("epoll", ErrnoError(e));
  }
  ifr = IfReq(name);
  bool running = !IfIoctl(SIOCGIFFLAGS, ifr) && (ifr.ifr_flags & IFF_RUNNING) != 0;
  return std::unique_ptr<Device>(new LinuxTun(name, fd, nl, wake, ep, index, mtu, running, vnet));
}

}  // namespace bt::tun
