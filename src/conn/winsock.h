// Winsock helpers shared by the Windows transports (Windows build only).
#pragma once

#include <cstdint>

#include "base/error.h"

namespace bt::conn {

// A Windows error code as a socket-layer error: every Windows code counts as
// a network error that is not temporary.
Error WindowsNetError(uint32_t code);

// Starts Winsock once per process; false when it cannot be started.
bool EnsureWinsock();

}  // namespace bt::conn
