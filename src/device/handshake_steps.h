// The handshake messages of a device and its peers, as steps over the parts
// they use: the peer table (the static identity, the peers by key, the index
// table), the wire settings (the type values of the header ranges) and the
// environment (clock, random source, the limited log). The cryptographic
// core lives in noise_protocol.cpp; these steps take the locks in the
// engine's order (static identity, then a peer's handshake, then its
// keypairs; the index table innermost) and refuse a peer that is not running.
#pragma once

#include <memory>

#include "base/error.h"
#include "device/environment.h"
#include "device/noise_protocol.h"
#include "device/obfuscation.h"

namespace bt::device {

class Peer;
class PeerTable;

struct HandshakeParts {
  PeerTable& table;
  const WireSettings& wire;
  DeviceEnvironment& env;
};

// Builds the peer's next initiation; ErrPeerStopped for a stopped peer.
Error CreateMessageInitiation(const HandshakeParts& parts, Peer& peer, MessageInitiation* out);
// The peer, or null when the message is rejected.
std::shared_ptr<Peer> ConsumeMessageInitiation(const HandshakeParts& parts, MessageInitiation& msg);
// Builds the response to the initiation the peer has consumed.
Error CreateMessageResponse(const HandshakeParts& parts, Peer& peer, MessageResponse* out);
// The peer, or null when the message is rejected.
std::shared_ptr<Peer> ConsumeMessageResponse(PeerTable& table, MessageResponse& msg);

}  // namespace bt::device
