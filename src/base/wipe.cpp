#include "base/wipe.h"

#include <cstring>

namespace bt {

void SecureZero(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The stores must stay: as far as the compiler knows, this reads them.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace bt
