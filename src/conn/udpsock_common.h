// What the platform files behind udpsock.h share that needs no OS header.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/call_gate.h"
#include "base/error.h"
#include "base/format.h"
#include "base/sync.h"

namespace bt::conn {

// "op net laddr: cause", keeping the cause for identity tests.
inline Error SocketOpError(std::string_view op, std::string_view net, uint16_t port, const Error& cause) {
  std::string local = net == "udp6" ? "[::]:" : "0.0.0.0:";
  return Errorf("%s %s %s%d: %w", op, net, local, port, cause);
}

}  // namespace bt::conn
