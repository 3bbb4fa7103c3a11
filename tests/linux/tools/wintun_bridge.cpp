// The Linux end of the Wintun stand-in's packet bridge, for end-to-end tests:
// a TUN interface whose packets travel as UDP datagrams on 127.0.0.1 to and
// from the stand-in wintun.dll, which hands them to the program under Wine
// as its adapter's packets. One datagram is one IP packet; the stand-in's
// empty datagram at session start says where it is (its latest address is
// always the one used).
//
//   bt_wintun_bridge IFNAME PORT
//
// Prints "ready" once the interface and the socket exist; runs until killed
// (the interface goes with the process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tun/tun_linux.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IFNAME PORT\n", argv[0]);
    return 2;
  }
  auto created = bt::tun::CreateTUN(argv[1], 1420);
  if (!created.ok()) {
    std::fprintf(stderr, "bridge: %s\n", created.error().message().c_str());
    return 1;
  }
  auto tun = std::move(*created);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bridge: bind");
    return 1;
  }

  std::mutex peerMu;
  sockaddr_in peer{};
  bool havePeer = false;

  std::thread fromTun([&] {
    // With segmentation offload one read can give a whole batch of packets
    // cut from one large segment: room for as many as the device may give.
    const size_t batch = static_cast<size_t>(std::max(1, tun->BatchSize()));
    std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(65536));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<int> sizes(batch, 0);
    for (;;) {
      bt::tun::IOResult r = tun->Read(bufs, sizes, 0);
      if (r.err && r.err.Is(bt::tun::ErrTooManySegments())) {
        // Some packets of a segment were dropped (TCP sends them again).
        std::fprintf(stderr, "bridge: read: %s\n", r.err.message().c_str());
      } else if (r.err) {
        std::fprintf(stderr, "bridge: read: %s\n", r.err.message().c_str());
        std::exit(1);
      }
      sockaddr_in to;
      {
        std::lock_guard<std::mutex> g(peerMu);
        if (!havePeer) continue;  // nobody to give it to yet
        to = peer;
      }
      for (int i = 0; i < r.n; i++) {
        sendto(s, store[i].data(), static_cast<size_t>(sizes[i]), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  });

  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<uint8_t> b(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    {
      std::lock_guard<std::mutex> g(peerMu);
      peer = from;
      havePeer = true;
    }
    if (n == 0) continue;
    std::span<const uint8_t> bufs[1] = {std::span<const uint8_t>(b.data(), static_cast<size_t>(n))};
    bt::tun::IOResult r = tun->Write(bufs, 0);
    if (r.err) std::fprintf(stderr, "bridge: write: %s\n", r.err.message().c_str());
  }
}
