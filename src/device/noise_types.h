// Status: declarations final; implementation in noise_types.cpp.
//
// The 32-byte key types of the handshake. Private and preshared keys wipe
// themselves when destroyed; comparisons of key material are constant-time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bt::device {

constexpr size_t NoisePublicKeySize = 32;
constexpr size_t NoisePrivateKeySize = 32;
constexpr size_t NoisePresharedKeySize = 32;

// Transport message counter.
using NoiseNonce = uint64_t;

// "invalid public key": X25519 gave the all-zero (low-order) result.
const Error& ErrInvalidPublicKey();

// Decodes exactly dst.size() bytes of hexadecimal. Fails with the hex
// decoder's error ("encoding/hex: ...") or with "hex string does not fit the
// slice" when the decoded length differs from dst.size(). dst is untouched on
// failure.
Error LoadExactHex(std::span<uint8_t> dst, std::string_view hex);

// Lower-case hexadecimal of the bytes.
std::string ToHex(std::span<const uint8_t> bytes);

namespace detail {

bool ConstantTimeIsZero(const uint8_t* p, size_t n);
bool ConstantTimeEquals(const uint8_t* a, const uint8_t* b, size_t n);

template <typename Derived>
struct NoiseKey32 {
  std::array<uint8_t, 32> bytes{};

  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return 32; }
  uint8_t& operator[](size_t i) { return bytes[i]; }
  const uint8_t& operator[](size_t i) const { return bytes[i]; }
  std::span<const uint8_t, 32> span() const { return std::span<const uint8_t, 32>(bytes); }

  // Constant-time tests.
  bool IsZero() const { return ConstantTimeIsZero(bytes.data(), 32); }
  bool Equals(const Derived& o) const { return ConstantTimeEquals(bytes.data(), o.bytes.data(), 32); }

  std::string ToHex() const { return device::ToHex(bytes); }
};

}  // namespace detail

struct NoisePublicKey : detail::NoiseKey32<NoisePublicKey> {
  // Exactly 64 hex digits; not clamped.
  Error FromHex(std::string_view hex) { return LoadExactHex(bytes, hex); }
  // Public keys are not secret: ordinary equality for maps and tests.
  friend bool operator==(const NoisePublicKey& a, const NoisePublicKey& b) { return a.bytes == b.bytes; }
};

struct NoisePresharedKey : detail::NoiseKey32<NoisePresharedKey> {
  NoisePresharedKey() = default;
  NoisePresharedKey(const NoisePresharedKey&) = default;
  NoisePresharedKey& operator=(const NoisePresharedKey&) = default;
  ~NoisePresharedKey();
  Error FromHex(std::string_view hex) { return LoadExactHex(bytes, hex); }
};

struct NoisePrivateKey : detail::NoiseKey32<NoisePrivateKey> {
  NoisePrivateKey() = default;
  NoisePrivateKey(const NoisePrivateKey&) = default;
  NoisePrivateKey& operator=(const NoisePrivateKey&) = default;
  ~NoisePrivateKey();

  // A fresh clamped key from the secure random source. The source aborts the
  // process rather than fail, so the error is always empty; it is kept in
  // the signature because callers propagate it.
  static Error NewPrivateKey(NoisePrivateKey* out);

  // byte 0 &= 248; byte 31 = (byte 31 & 127) | 64.
  void Clamp();
  // 64 hex digits, then clamped.
  Error FromHex(std::string_view hex);
  // 64 hex digits, clamped unless all 32 bytes are zero ("no key").
  Error FromMaybeZeroHex(std::string_view hex);

  // X25519 of the key and the base point.
  NoisePublicKey PublicKey() const;
  // X25519 of the key and `pk`. On a low-order result `out` is all zero and
  // the error is ErrInvalidPublicKey().
  Error SharedSecret(const NoisePublicKey& pk, uint8_t out[32]) const;
  Error SharedSecret(const NoisePublicKey& pk, std::array<uint8_t, 32>& out) const {
    return SharedSecret(pk, out.data());
  }
};

// Hash of a public key for unordered containers (keys are uniformly random,
// so their first bytes are a good hash already).
struct NoisePublicKeyHash {
  size_t operator()(const NoisePublicKey& k) const noexcept;
};

}  // namespace bt::device

template <>
struct std::hash<bt::device::NoisePublicKey> {
  size_t operator()(const bt::device::NoisePublicKey& k) const noexcept { return bt::device::NoisePublicKeyHash{}(k); }
};
