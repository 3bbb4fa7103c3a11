// Protection of configuration text for the current user. Placeholder until
// it lands for this platform.
#include "main/platform_ops.h"

namespace bt::mainpkg {

Error dpapiEncrypt(std::string_view, std::string*) { return notImplemented("dpapiEncrypt"); }
Error dpapiDecrypt(std::string_view, std::string*) { return notImplemented("dpapiDecrypt"); }

}  // namespace bt::mainpkg
