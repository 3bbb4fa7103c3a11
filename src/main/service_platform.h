// What the service run loop builds the tunnel from on this platform: the
// adapter, the transport, the control endpoint and the host networking. The
// platforms differ only in their transport (service_platform_linux.cpp,
// service_platform_windows.cpp); the rest is served by portable factories.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "conn/bind.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

// The platform's pieces for Execute, logging to `log`; the host network is
// configured for the adapter `adapter`.
std::unique_ptr<ServicePlatform> NewSystemServicePlatform(const Logger& log, const std::string& adapter);

// The platform's transport: standard sockets on Linux, Registered I/O on
// Windows (standard sockets where the system has none).
std::unique_ptr<conn::Bind> NewSystemBind();

// Appends to text that holds a secret: when the buffer must grow, the old
// one is wiped before it is freed.
void AppendSecret(std::string& text, std::string_view more);

}  // namespace bt::mainpkg
