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
// kSocketDirectory. A socket file that a live instance answers on is
// refused ("another tunnel NAME is running (control socket PATH
// answers)"); one that nobody answers on, left by an instance that was
// killed, is replaced.
Result<std::unique_ptr<UAPIListener>> UAPIListenIn(const std::string& dir, const std::string& name);

// UAPIDial in another directory, for tests.
Result<std::unique_ptr<Conn>> UAPIDialIn(const std::string& dir, const std::string& name);

// Removes the socket file of `name` in `dir` when nobody answers on it: what
// an instance that was killed leaves behind. True when it removed one.
bool RemoveStaleSocket(const std::string& dir, const std::string& name);

}  // namespace bt::ipc
