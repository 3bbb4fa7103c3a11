// What the service run loop builds the tunnel from on this platform: the
// adapter, the transport, the control endpoint and the host networking. One
// file per platform (service_platform_linux.cpp, service_platform_windows.cpp).
#pragma once

#include <memory>

#include "base/logger.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

// The platform's pieces for Execute, logging to `log`.
std::unique_ptr<ServicePlatform> NewSystemServicePlatform(const Logger& log);

}  // namespace bt::mainpkg
