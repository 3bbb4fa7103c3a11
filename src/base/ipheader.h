// The fields of the IPv4 (RFC 791) and IPv6 (RFC 8200) headers that the
// engine routes by, checks and rewrites, as byte offsets from the start of
// the header. The data path (source and destination checks) and the
// adapter's offload code (splitting and coalescing TCP) both read them here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bt {

inline constexpr size_t IPv4HeaderLen = 20;  // without options
inline constexpr size_t IPv4offsetTotalLength = 2;
inline constexpr size_t IPv4offsetID = 4;
inline constexpr size_t IPv4offsetFlagsFragment = 6;
inline constexpr size_t IPv4offsetProtocol = 9;
inline constexpr size_t IPv4offsetSrc = 12;
inline constexpr size_t IPv4offsetDst = 16;

inline constexpr size_t IPv6HeaderLen = 40;  // the fixed header
inline constexpr size_t IPv6offsetPayloadLength = 4;
inline constexpr size_t IPv6offsetNextHeader = 6;
inline constexpr size_t IPv6offsetSrc = 8;
inline constexpr size_t IPv6offsetDst = 24;

// The IP version of a packet of at least one byte.
inline unsigned IPVersion(const uint8_t* packet) { return packet[0] >> 4; }

}  // namespace bt
