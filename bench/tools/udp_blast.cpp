// A UDP sender and receiver for bench/small_packets.sh: datagrams of a fixed
// size as fast as one thread can send them (batches of 64 through
// sendmmsg), and a receiver that counts what arrives (recvmmsg), so that the
// path, not the tool, sets the rate at small sizes.
//
//   bt_udp_blast send --target ADDR:PORT --payload BYTES --seconds S
//       prints sent=, refused= (the socket had no room), seconds=
//   bt_udp_blast recv --listen ADDR:PORT [--idle-ms MS] [--max-seconds S]
//       prints "listening", then after MS (default 1000) without a datagram
//       once some came (or S seconds, default 120): packets=, bytes=,
//       window_seconds= (first to last datagram), packets_per_second=
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tool_util.h"

const char bt::benchtool::kToolName[] = "bt_udp_blast";

namespace {

using bt::benchtool::Die;
using bt::benchtool::ParseAddr;

using Clock = std::chrono::steady_clock;

void Buffers(int fd) {
  const int big = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
}

constexpr int kBatch = 64;

int Send(const sockaddr_in& target, size_t payload, double seconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  Buffers(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    Die(std::string("connect: ") + std::strerror(errno));
  }
  std::vector<uint8_t> data(std::max<size_t>(payload, 1), 0x5a);
  mmsghdr msgs[kBatch];
  iovec iov{data.data(), payload};
  for (auto& m : msgs) {
    m = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0, refused = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const int n = sendmmsg(fd, msgs, kBatch, 0);
    if (n < 0) {
      // A full queue on the way (ENOBUFS) or an unreachable port for a moment.
      if (errno != ENOBUFS && errno != EAGAIN && errno != ECONNREFUSED) Die(std::string("sendmmsg: ") + std::strerror(errno));
      refused += kBatch;
      continue;
    }
    sent += static_cast<uint64_t>(n);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  std::printf("sent=%llu\nrefused=%llu\nseconds=%.3f\n", (unsigned long long)sent, (unsigned long long)refused, took);
  return 0;
}

int Receive(const sockaddr_in& listen, double idleMs, double maxSeconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  Buffers(fd);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&listen), sizeof(listen)) != 0) {
    Die(std::string("bind: ") + std::strerror(errno));
  }
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<std::array<uint8_t, 2048>> bufs(kBatch);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  uint64_t packets = 0, bytes = 0;
  const auto start = Clock::now();
  Clock::time_point first{}, last{};
  for (;;) {
    for (int i = 0; i < kBatch; i++) {
      iovs[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    const auto now = Clock::now();
    if (n > 0) {
      if (packets == 0) first = now;
      last = now;
      packets += static_cast<uint64_t>(n);
      for (int i = 0; i < n; i++) bytes += msgs[i].msg_len;
    }
    if (packets > 0 && std::chrono::duration<double, std::milli>(now - last).count() >= idleMs) break;
    if (std::chrono::duration<double>(now - start).count() >= maxSeconds) break;
  }
  close(fd);
  const double window = std::max(1e-9, std::chrono::duration<double>(last - first).count());
  std::printf("packets=%llu\nbytes=%llu\nwindow_seconds=%.3f\npackets_per_second=%.0f\n", (unsigned long long)packets,
              (unsigned long long)bytes, window, static_cast<double>(packets) / window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: bt_udp_blast send|recv --name value...");
  const std::string mode = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; i++) {
    const std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) Die("want --name value pairs, got " + k);
    args[k.substr(2)] = argv[++i];
  }
  auto num = [&](const std::string& k, double def) { return args.count(k) ? std::atof(args[k].c_str()) : def; };
  if (mode == "send") {
    if (!args.count("target")) Die("--target is required");
    return Send(ParseAddr(args["target"]), static_cast<size_t>(num("payload", 64)), num("seconds", 10));
  }
  if (mode == "recv") {
    if (!args.count("listen")) Die("--listen is required");
    return Receive(ParseAddr(args["listen"]), num("idle-ms", 1000), num("max-seconds", 120));
  }
  Die("unknown mode " + mode);
}
