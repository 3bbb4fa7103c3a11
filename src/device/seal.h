// Sealing one transport message in its own buffer: the type value drawn
// from the transport header range, the receiver's index and the counter, the
// content padding, and the AEAD over content and padding. The outbound path
// calls it per packet (an encryption worker, or the adapter reader when the
// workers have nothing queued); it allocates nothing and takes no lock.
//
// The padding. By default the content is padded to the next multiple of 16,
// never past the MTU, as every peer does. With size hiding (WireSettings::
// SizeHiding) a packet of 1 to MTU bytes is padded by a uniform random
// number of zero bytes up to the MTU instead, so that the lengths a flow of
// one inner size puts on the wire spread over every residue and size up to
// the full message. A receiver trims padding by the inner packet's own length
// (the IP header), so a peer without the option reads these messages too.
// Keepalives (no content) stay empty: a receiver tells them by their empty
// content, so they keep their one fixed length on the wire.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/random.h"
#include "device/keypair.h"
#include "device/obfuscation.h"

namespace bt::device {

// What sealing reads: the transport header range and the size-hiding
// switch, the randomness their values come from, and the adapter's MTU.
struct SealParts {
  const WireSettings& wire;
  Random& random;
  const std::atomic<int32_t>& mtu;
};

// The zero bytes to add after `len` bytes of content (see above); the
// result never takes the content past MaxContentSize.
size_t TransportPadding(bool sizeHiding, Random& random, size_t len, int mtu);

// Seals the `len` content bytes at buf + MessageTransportOffsetContent in
// place, writing the header in front and the tag after the padding; `buf`
// holds MaxMessageSize bytes. Returns the message's length.
size_t SealTransportMessage(const SealParts& parts, const AEADCipher& send, uint32_t remoteIndex, uint64_t nonce,
                            uint8_t* buf, size_t len);

}  // namespace bt::device
