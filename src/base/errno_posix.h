// errno as text and as an Error, for the POSIX platform files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bt {

// The system's text for errno value e with a lower-case first letter
// ("address already in use"), or "errno N" when the system has none.
std::string ErrnoText(int e);

// An error with ErrnoText(e) as its message and e as its code.
Error ErrnoError(int e);

// Writes all of `data` to `fd`, again after an interruption or a short
// write; the first failure as an ErrnoError.
Error WriteAllFd(int fd, std::string_view data);

}  // namespace bt
