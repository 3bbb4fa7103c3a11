// The service dispatcher that runs the tunnel service. Placeholder until it
// lands for this platform; the `service` command ignores this error.
#include "main/platform_ops.h"

namespace bt::mainpkg {

Error runServiceDispatcher(const std::string&, vpnService&) {
  return notImplemented("runServiceDispatcher");
}

}  // namespace bt::mainpkg
