// A UDP echo server and a one-at-a-time client for bench/idle_rtt.sh: the
// client sends one datagram, waits for its echo, and only then, after a fixed
// gap, sends the next, so every probe meets an idle path: the round trip of
// a lone packet, not of a stream.
//
//   bt_udp_echo server --listen ADDR:PORT [--max-seconds S]
//       prints "listening", then echoes every datagram to its sender until
//       killed (or S seconds, default 3600).
//   bt_udp_echo client --target ADDR:PORT [--count N] [--gap-ms MS]
//                      [--payload BYTES] [--timeout-ms MS] [--warmup N]
//       N probes (default 1000), MS apart (default 10), of BYTES (default
//       64); a probe without its echo after the timeout (default 1000) is
//       lost. The first warm-up probes (default 5) are not counted: they
//       pay for a handshake or a cold cache. Prints count=, lost=, mean_us=,
//       median_us=, p90_us=, p99_us=, min_us=, max_us=.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tool_util.h"

const char bt::benchtool::kToolName[] = "bt_udp_echo";

namespace {

using bt::benchtool::Die;
using bt::benchtool::ParseAddr;

using Clock = std::chrono::steady_clock;

int Server(const sockaddr_in& listen, double maxSeconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&listen), sizeof(listen)) != 0) {
    Die(std::string("bind: ") + std::strerror(errno));
  }
  std::printf("listening\n");
  std::fflush(stdout);
  // A blocking receive: the server's own wake-up is part of the floor the
  // bare echo measures, the same one a peer behind the tunnel pays.
  const timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(maxSeconds));
  std::vector<uint8_t> buf(65536);
  while (Clock::now() < end) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;  // the timeout, to look at the clock
    sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
  }
  close(fd);
  return 0;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

int Client(const sockaddr_in& target, int count, int gapMs, size_t payload, int timeoutMs, int warmup) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    Die(std::string("connect: ") + std::strerror(errno));
  }
  std::vector<uint8_t> out(std::max<size_t>(payload, 8), 0x5a);
  std::vector<uint8_t> in(65536);
  std::vector<double> rtts;
  rtts.reserve(static_cast<size_t>(count));
  int lost = 0;
  for (int probe = -warmup; probe < count; probe++) {
    const uint64_t seq = static_cast<uint64_t>(probe + warmup);
    std::memcpy(out.data(), &seq, sizeof(seq));
    const auto sent = Clock::now();
    if (send(fd, out.data(), payload, 0) < 0) {
      if (probe >= 0) lost++;
    } else {
      // Waits for this probe's echo; a late echo of an earlier one is skipped.
      bool got = false;
      for (;;) {
        const auto left = std::chrono::milliseconds(timeoutMs) -
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = recv(fd, in.data(), in.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(seq))) continue;
        uint64_t echoed = 0;
        std::memcpy(&echoed, in.data(), sizeof(echoed));
        if (echoed != seq) continue;
        got = true;
        break;
      }
      const auto back = Clock::now();
      if (probe >= 0) {
        if (got) rtts.push_back(std::chrono::duration<double, std::micro>(back - sent).count());
        else lost++;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  close(fd);
  std::vector<double> sorted = rtts;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : sorted) sum += v;
  std::printf("count=%zu\nlost=%d\n", sorted.size(), lost);
  if (!sorted.empty()) {
    std::printf("mean_us=%.1f\nmedian_us=%.1f\np90_us=%.1f\np99_us=%.1f\nmin_us=%.1f\nmax_us=%.1f\n",
                sum / static_cast<double>(sorted.size()), Percentile(sorted, 0.5), Percentile(sorted, 0.9),
                Percentile(sorted, 0.99), sorted.front(), sorted.back());
  }
  return sorted.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: bt_udp_echo server|client [options]");
  const std::string mode = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  auto get = [&](const std::string& k, const std::string& d) { return opt.count(k) ? opt[k] : d; };
  if (mode == "server") {
    if (!opt.count("--listen")) Die("server needs --listen ADDR:PORT");
    return Server(ParseAddr(opt["--listen"]), std::atof(get("--max-seconds", "3600").c_str()));
  }
  if (mode == "client") {
    if (!opt.count("--target")) Die("client needs --target ADDR:PORT");
    const int payload = std::atoi(get("--payload", "64").c_str());
    if (payload < 8) Die("--payload must be at least 8 bytes (the probe's number)");
    return Client(ParseAddr(opt["--target"]), std::atoi(get("--count", "1000").c_str()),
                  std::atoi(get("--gap-ms", "10").c_str()), static_cast<size_t>(payload),
                  std::atoi(get("--timeout-ms", "1000").c_str()), std::atoi(get("--warmup", "5").c_str()));
  }
  Die("unknown mode " + mode);
}
