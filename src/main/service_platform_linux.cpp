#include "conn/bind_std.h"
#include "main/service_platform.h"

namespace bt::mainpkg {

std::unique_ptr<conn::Bind> NewSystemBind() { return conn::NewStdNetBind(); }

}  // namespace bt::mainpkg
