#include "base/errno_posix.h"

#include <string.h>

#include "base/format.h"

namespace bt {

std::string ErrnoText(int e) {
  char buf[128];
  const char* msg = strerror_r(e, buf, sizeof buf);  // GNU variant
  std::string text = msg ? msg : Sprintf("errno %d", e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(int e) { return Error::WithCode(ErrnoText(e), e); }

}  // namespace bt
