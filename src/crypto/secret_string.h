// Text that holds key material (configuration lines and replies carry
// private and preshared keys). A growing std::string hands its old block
// back to the heap as it is, so every reallocation would leave a copy of the
// key in freed memory; this allocator wipes each block before it goes back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "crypto/crypto.h"

namespace bt::crypto {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// The short-string buffer inside the object is not covered: callers wipe
// what they keep there (SecureZero over size()) before letting it go.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace bt::crypto
