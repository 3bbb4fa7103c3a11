// Files the tunnel service and its controller share on Windows, in a folder
// under ProgramData that only administrators and the local system account
// can write: the configuration `start-stdin` hands to the service, and the
// reason the service records when its start fails. A user's unelevated
// processes can change neither (the user's own temporary folder would let
// them replace the configuration before the service reads it).
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace bt::mainpkg {

// "%ProgramData%\brenskal-tunnel".
std::string ServiceDataFolder();
// Makes the folder with its access list, or checks that the folder there
// belongs to the administrators or the system and sets its access list
// anew; refuses a folder anyone else owns and a link.
Error EnsureServiceDataFolder();
// The service's record of why its start failed (written by the service,
// read and removed by the controller).
std::string FailureFilePath(const std::string& serviceName);
Error RecordServiceFailure(const std::string& serviceName, const std::string& reason);

}  // namespace bt::mainpkg
