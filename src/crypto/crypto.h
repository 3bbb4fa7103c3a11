// Cryptographic primitives over OpenSSL 3 libcrypto. All functions are safe to
// call from many threads; the AEAD functions keep per-thread cipher contexts
// that are re-keyed per call, so sealing and opening allocate nothing once a
// thread is warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/random.h"
#include "base/wipe.h"

namespace bt::crypto {

constexpr size_t kBlake2sSize = 32;
constexpr size_t kBlake2s128Size = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kTagSize = 16;     // Poly1305
constexpr size_t kNonceSize = 12;   // ChaCha20-Poly1305
constexpr size_t kXNonceSize = 24;  // XChaCha20-Poly1305
constexpr size_t kX25519Size = 32;

using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 over the concatenation of the parts.
void Blake2s256(std::initializer_list<Bytes> parts, uint8_t out[kBlake2sSize]);
// Keyed BLAKE2s (RFC 7693 keyed mode, key 1..32 bytes) with 16-byte output.
void Blake2s128Keyed(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kBlake2s128Size]);
// Keyed BLAKE2s with 32-byte output (used by tests and the KDF's relatives).
void Blake2s256Keyed(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kBlake2sSize]);
// HMAC (RFC 2104) over BLAKE2s-256 (block size 64).
void HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kBlake2sSize]);

// X25519 (RFC 7748). Returns false when the result is all zero (a low-order
// point); `out` is written either way.
bool X25519(uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size], const uint8_t point[kX25519Size]);
// Public key from a private scalar (base-point multiplication).
void X25519Base(uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size]);
// Clamps a private scalar in place.
void ClampPrivateKey(uint8_t key[kX25519Size]);

// ChaCha20-Poly1305 (RFC 8439). Seal writes plaintext.size()+16 bytes to dst;
// dst may equal plaintext.data() (in place). Open writes ciphertext.size()-16
// bytes to dst (dst may equal ciphertext.data()) and returns false on a bad
// tag or a ciphertext shorter than the tag.
void ChaCha20Poly1305Seal(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kNonceSize], Bytes plaintext,
                          Bytes aad);
bool ChaCha20Poly1305Open(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kNonceSize], Bytes ciphertext,
                          Bytes aad);
// The protocol's nonce: four zero bytes and the 64-bit counter little-endian.
void CounterNonce(uint64_t counter, uint8_t nonce[kNonceSize]);

// HChaCha20 (the XChaCha20 draft, section 2.2).
void HChaCha20(uint8_t out[32], const uint8_t key[kKeySize], const uint8_t nonce16[16]);
// XChaCha20-Poly1305 with a 24-byte nonce; same conventions as above.
void XChaCha20Poly1305Seal(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize], Bytes plaintext,
                           Bytes aad);
bool XChaCha20Poly1305Open(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize],
                           Bytes ciphertext, Bytes aad);

// Bytes from the system's secure random source. Aborts the process if the
// source fails: nothing on the wire may fall back to weak randomness.
void RandomBytes(uint8_t* out, size_t n);
// A uniform integer in [0, bound) from the secure source (bound > 0).
uint64_t RandomBelow(uint64_t bound);
// The secure source as a Random: the default of every injectable source.
Random& SecureRandom();

// Constant-time comparison of equal-length buffers.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n);
// Zeroes memory in a way the compiler cannot elide (see base/wipe.h).
using ::bt::SecureZero;

}  // namespace bt::crypto
