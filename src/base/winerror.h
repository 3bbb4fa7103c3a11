// Windows error codes as error values (Windows build only). The text is the
// system's message in the style of the other messages of the program: lower
// case first letter, no final period. Codes whose system text Wine leaves
// empty have a text of their own here, so messages read the same on both.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace bt {

std::string WindowsErrorText(uint32_t code);
// An error with WindowsErrorText(code) as message and the code as its code.
Error WindowsError(uint32_t code);

}  // namespace bt
