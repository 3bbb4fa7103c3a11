// The handshake workers: take classified handshake messages (padding already
// stripped by the receive tasks) from the device's handshake queue, check
// them, consume them and answer. MAC1, one keyed hash, comes before anything
// expensive; under load the cookie and rate checks come before any
// public-key operation, so a flood from addresses that cannot receive costs
// a MAC and a cookie reply each.
#include "device/device.h"
#include "device/handshake_steps.h"
#include "device/peer.h"
#include "device/peer_table.h"

namespace bt::device {

namespace {

// Whether an initiation or response may go on to the public-key work.
bool AdmitHandshake(const HandshakeWorkerParts& parts, const QueueHandshakeElement& elem) {
  if (!parts.guard.CheckMAC1(elem.packet)) {
    parts.messages.env.unauthLog().Verbosef(kUnauthInvalidMAC1, "Received packet with invalid mac1");
    return false;
  }
  if (IsUnderLoad(parts)) {
    const std::vector<uint8_t> src = elem.endpoint->DstToBytes();
    if (!parts.guard.CheckMAC2(elem.packet, src)) {
      (void)SendHandshakeCookie(parts, elem);  // best effort: the initiator asks again
      return false;
    }
    const conn::IPAddr ip = elem.endpoint->DstIP();
    if (!parts.guard.AllowHandshake(ip.Bytes(), ip.Zone())) return false;
  }
  return true;
}

void HandleInitiation(const HandshakeWorkerParts& parts, const QueueHandshakeElement& elem) {
  const Logger& log = parts.messages.env.log();
  MessageInitiation msg;
  if (!msg.Unmarshal(elem.packet)) {
    log.Errorf("Failed to decode initiation message");
    return;
  }
  msg.Type = MessageInitiationType;

  std::shared_ptr<Peer> peer = ConsumeMessageInitiation(parts.messages, msg);
  if (!peer) {
    parts.messages.env.unauthLog().Verbosef(kUnauthInvalidInitiation, "Received invalid initiation message from %s",
                                            elem.endpoint->DstToString());
    return;
  }
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  peer->SetEndpointFromPacket(elem.endpoint);
  log.Verbosef("%v - Received handshake initiation", *peer);
  peer->AddRxBytes(elem.packet.size());
  (void)peer->SendHandshakeResponse();  // logs its own failures
}

void HandleResponse(const HandshakeWorkerParts& parts, const QueueHandshakeElement& elem) {
  const Logger& log = parts.messages.env.log();
  MessageResponse msg;
  if (!msg.Unmarshal(elem.packet)) {
    log.Errorf("Failed to decode response message");
    return;
  }
  msg.Type = MessageResponseType;

  std::shared_ptr<Peer> peer = ConsumeMessageResponse(parts.messages.table, msg);
  if (!peer) {
    parts.messages.env.unauthLog().Verbosef(kUnauthInvalidResponse, "Received invalid response message from %s",
                                            elem.endpoint->DstToString());
    return;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  log.Verbosef("%v - Received handshake response", *peer);
  peer->AddRxBytes(elem.packet.size());
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();

  if (Error err = peer->BeginSymmetricSession()) {
    if (!err.Is(ErrPeerStopped())) log.Errorf("%v - Failed to derive keypair: %v", *peer, err);
    return;
  }
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  // The responder holds the new keys as `next` until a packet under them
  // arrives; this keepalive is that packet when no data is waiting.
  peer->SendKeepalive();
}

void HandleCookieReply(const HandshakeWorkerParts& parts, const QueueHandshakeElement& elem) {
  LimitedLog& unauthLog = parts.messages.env.unauthLog();
  MessageCookieReply reply;
  if (!reply.Unmarshal(elem.packet)) {
    unauthLog.Verbosef(kUnauthUndecodableCookieReply, "Failed to decode cookie reply");
    return;
  }
  IndexTableEntry entry = parts.messages.table.Indices().Lookup(reply.Receiver);
  if (!entry.peer || !entry.peer->IsRunning()) return;

  // A reply proves nothing until it decrypts: its receiver index is in
  // clear in every transport message, so anyone on the path can forge
  // replies that get this far at any rate. Only a reply that opened is worth
  // an unlimited line, and it is consumed before the line is written, so
  // whoever reads the line can rely on the cookie being in place.
  if (!entry.peer->cookieGenerator().ConsumeReply(reply)) {
    unauthLog.Verbosef(kUnauthInvalidCookieReply, "Could not decrypt invalid cookie response");
    return;
  }
  parts.messages.env.log().Verbosef("Receiving cookie response from %s", elem.endpoint->DstToString());
}

}  // namespace

bool IsUnderLoad(const HandshakeWorkerParts& parts) {
  return parts.guard.UnderLoad(parts.messages.env.clock().Now(),
                               parts.queues.Handshake().Len() >= QueueHandshakeSize / 8);
}

void HandleHandshakeElement(const HandshakeWorkerParts& parts, const QueueHandshakeElement& elem) {
  // The receive tasks always give the source; a message without one could
  // be neither answered nor attributed.
  if (elem.msgType >= MessageInitiationType && elem.msgType <= MessageCookieReplyType && !elem.endpoint) return;
  switch (elem.msgType) {
    case MessageInitiationType:
      if (AdmitHandshake(parts, elem)) HandleInitiation(parts, elem);
      return;
    case MessageResponseType:
      if (AdmitHandshake(parts, elem)) HandleResponse(parts, elem);
      return;
    case MessageCookieReplyType:
      // No MAC1 and no under-load policy: a reply is only ever accepted
      // for a message this side stamped.
      HandleCookieReply(parts, elem);
      return;
    default: parts.messages.env.log().Errorf("Invalid packet ended up in the handshake queue"); return;
  }
}

void Device::RoutineHandshake(int id) {
  log().Verbosef("Routine: handshake worker %d - started", id);
  const HandshakeWorkerParts parts = HandshakeWorkers();
  QueueHandshakeElement elem;
  while (queues_.Handshake().Take(elem)) {
    HandleHandshakeElement(parts, elem);
    pools_.PutMessageBuffer(elem.buffer);
    elem = {};
  }
  log().Verbosef("Routine: handshake worker %d - stopped", id);
  // Each handshake worker holds one writer of the encryption queue (it can
  // stage a keepalive); the queue closes once every writer is gone.
  queues_.Encryption().WriterDone();
}

}  // namespace bt::device
