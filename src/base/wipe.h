// Wiping secrets: the one way this program clears key material, passwords
// and buffers that held them before the memory is reused or handed back.
#pragma once

#include <cstddef>
#include <type_traits>

namespace bt {

// Zeroes `n` bytes at `p` in a way the compiler cannot drop as a dead store.
void SecureZero(void* p, size_t n);

// Zeroes the elements of a contiguous container (std::string, std::array,
// std::vector, a SecretString, ...) without changing its size; what lies
// beyond size() in its capacity is not touched.
template <typename C>
requires requires(C& c) {
  c.data();
  c.size();
} && std::is_trivially_copyable_v<std::remove_pointer_t<decltype(std::declval<C&>().data())>>
void SecureZero(C& c) {
  if (c.size() != 0) SecureZero(c.data(), c.size() * sizeof(*c.data()));
}

}  // namespace bt
