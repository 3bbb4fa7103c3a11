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
#include "device/device_state.h"
#include "device/environment.h"
#include "device/handshake_guard.h"
#include "device/noise_protocol.h"
#include "device/obfuscation.h"
#include "device/queues.h"
#include "device/transport.h"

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

// What the handshake workers use besides the messages' parts: the guard
// that stands before the public-key work, the queues (the handshake queue's
// length tells load), the transport cookie replies go out on and the
// device's state.
struct HandshakeWorkerParts {
  HandshakeParts messages;
  HandshakeGuard& guard;
  WorkQueues& queues;
  Transport& transport;
  const DeviceStatus& status;
};

// Whether handshake workers must demand cookies and rate-limit: the
// handshake queue holds at least QueueHandshakeSize/8 elements now, or did
// within the last UnderLoadAfterTime. Lock-free.
bool IsUnderLoad(const HandshakeWorkerParts& parts);
// Answers a handshake message refused under load with a cookie reply, when
// the reply is no larger than the message and the reply budgets allow it.
Error SendHandshakeCookie(const HandshakeWorkerParts& parts, const QueueHandshakeElement& elem);
// Checks, consumes and answers one handshake message of the queue.
void HandleHandshakeElement(const HandshakeWorkerParts& parts, const QueueHandshakeElement& elem);

}  // namespace bt::device
