// What the benchmark tools share: how they give up on bad input or a failed
// system call, and their IPv4 ADDR:PORT arguments.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bt::benchtool {

// The tool's name for its error lines; each tool defines it.
extern const char kToolName[];

// Prints "NAME: msg" and exits with status 2, the tools' status for a run
// that could not be made.
[[noreturn]] inline void Die(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", kToolName, msg.c_str());
  std::exit(2);
}

// "192.0.2.1:51820"; anything else ends the tool.
inline sockaddr_in ParseAddr(const std::string& s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) Die("want ADDR:PORT, got " + s);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) Die("not an IPv4 address: " + s);
  return a;
}

}  // namespace bt::benchtool
