// Protocol constants shared by the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace bt::device {

// 2^60, about a sixteenth of RejectAfterMessages, so the rekey count is reached long before the
// reject count.
constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
constexpr uint64_t RejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
constexpr Duration RekeyAfterTime = 120 * kSecond;
constexpr Duration RejectAfterTime = 180 * kSecond;
constexpr Duration RekeyAttemptTime = 90 * kSecond;
constexpr Duration RekeyTimeout = 5 * kSecond;
constexpr int RekeyTimeoutJitterMaxMs = 334;
constexpr Duration KeepaliveTimeout = 10 * kSecond;
constexpr Duration CookieRefreshTime = 120 * kSecond;
constexpr Duration HandshakeInitationRate = 20 * kMillisecond;
constexpr Duration UnderLoadAfterTime = 1 * kSecond;
constexpr int MaxTimerHandshakes = static_cast<int>(RekeyAttemptTime / RekeyTimeout);  // 18

constexpr size_t MinMessageSize = 32;
// 1984 bytes of content plus 32 for the 16-byte transport header and the 16-byte tag.
constexpr size_t MaxMessageSize = 2016;
constexpr size_t MaxContentSize = 1984;  // MaxMessageSize - 32
constexpr size_t PaddingMultiple = 16;
constexpr int DefaultMTU = 1420;
constexpr size_t MaxPeers = 65536;

constexpr size_t QueueOutboundSize = 1024;
constexpr size_t QueueInboundSize = 1024;
constexpr size_t QueueHandshakeSize = 1024;
constexpr size_t QueueStagedSize = 128;

// Message kinds and sizes on the wire.
constexpr uint32_t MessageInitiationType = 1;
constexpr uint32_t MessageResponseType = 2;
constexpr uint32_t MessageCookieReplyType = 3;
constexpr uint32_t MessageTransportType = 4;
constexpr size_t MessageInitiationSize = 148;
constexpr size_t MessageResponseSize = 92;
constexpr size_t MessageCookieReplySize = 64;
constexpr size_t MessageTransportHeaderSize = 16;
// 16 + 16 = 32, the same as MinMessageSize: a transport message with no content.
constexpr size_t MessageTransportSize = MessageTransportHeaderSize + 16;  // + Poly1305 tag
// A keepalive is sized as a transport message with empty content.
constexpr size_t MessageKeepaliveSize = MessageTransportSize;
// Positions in the 16-byte header: the receiver field from byte 4, and the counter in bytes 8 to
// 15, ending where content starts.
constexpr size_t MessageTransportOffsetReceiver = 4;
constexpr size_t MessageTransportOffsetCounter = 8;
constexpr size_t MessageTransportOffsetContent = 16;

}  // namespace bt::device
