// Fixed-width integers in byte buffers: little-endian for the tunnel's own
// message fields, big-endian (network order) for IP and TCP headers. Byte
// by byte, so any alignment will do; the compiler turns each into a single
// load or store (and a byte swap for big-endian on little-endian hosts).
#pragma once

#include <cstdint>

namespace bt {

inline uint16_t Uint16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Uint32LE(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Uint64LE(const uint8_t* p) { return uint64_t{Uint32LE(p)} | uint64_t{Uint32LE(p + 4)} << 32; }

inline void PutUint16LE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutUint32LE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutUint64LE(uint8_t* p, uint64_t v) {
  PutUint32LE(p, static_cast<uint32_t>(v));
  PutUint32LE(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint16_t Uint16BE(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Uint32BE(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t Uint64BE(const uint8_t* p) { return uint64_t{Uint32BE(p)} << 32 | Uint32BE(p + 4); }

inline void PutUint16BE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutUint32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace bt
