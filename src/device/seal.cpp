#include "device/seal.h"

#include <cstring>

#include "base/byteorder.h"
#include "device/constants.h"
#include "device/noise_protocol.h"

namespace bt::device {

size_t TransportPadding(bool sizeHiding, Random& random, size_t len, int mtu) {
  size_t pad;
  if (sizeHiding && len > 0 && mtu > 0 && len <= static_cast<size_t>(mtu)) {
    pad = static_cast<size_t>(random.Below(static_cast<size_t>(mtu) - len + 1));
  } else {
    pad = CalculatePaddingSize(len, mtu);
  }
  // The reader admits at most MaxContentSize bytes; padding of a packet
  // longer than the MTU could still push the sealed message past the
  // buffer, so it stops at the buffer's end.
  if (len + pad > MaxContentSize) pad = len >= MaxContentSize ? 0 : MaxContentSize - len;
  return pad;
}

size_t SealTransportMessage(const SealParts& parts, const AEADCipher& send, uint32_t remoteIndex, uint64_t nonce,
                            uint8_t* buf, size_t len) {
  PutUint32LE(buf, parts.wire.Headers().transport.Load().Generate(parts.random));
  PutUint32LE(buf + MessageTransportOffsetReceiver, remoteIndex);
  PutUint64LE(buf + MessageTransportOffsetCounter, nonce);

  const size_t pad =
      TransportPadding(parts.wire.SizeHiding(), parts.random, len, parts.mtu.load(std::memory_order_relaxed));
  uint8_t* plaintext = buf + MessageTransportOffsetContent;
  if (pad > 0) std::memset(plaintext + len, 0, pad);

  send.Seal(plaintext, nonce, crypto::Bytes(plaintext, len + pad));
  return MessageTransportSize + len + pad;
}

}  // namespace bt::device
