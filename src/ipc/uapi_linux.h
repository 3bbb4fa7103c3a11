// The Linux control endpoint: a Unix stream socket "<name>.sock" in the
// socket directory (mode 0700 when this process creates it), the socket
// itself mode 0600, so only root reaches the configuration protocol.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "ipc/uapi.h"

namespace bt::ipc {

inline constexpr char kSocketDirectory[] = "/var/run/wireguard";

// UAPIListen in another directory, for tests; the service always uses
// kSocketDirectory.
Result<std::unique_ptr<UAPIListener>> UAPIListenIn(const std::string& dir, const std::string& name);

}  // namespace bt::ipc
