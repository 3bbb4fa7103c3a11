#include "conn/bind_winrio.h"
#include "main/service_platform.h"

namespace bt::mainpkg {

std::unique_ptr<conn::Bind> NewSystemBind() { return conn::NewWinRingBind(); }

}  // namespace bt::mainpkg
