// The handshake workers: take classified handshake messages (padding already
// stripped by the receive tasks) from the device's handshake queue, check
// them, consume them and answer. MAC1, one keyed hash, comes before anything
// expensive; under load the cookie and rate checks come before any
// public-key operation, so a flood from addresses that cannot receive costs
// a MAC and a cookie reply each.
#include "device/device.h"
#include "device/peer.h"

namespace bt::device {

namespace {

// Whether an initiation or response may go on to the public-key work.
bool AdmitHandshake(Device& device, const QueueHandshakeElement& elem) {
  if (!device.guard().CheckMAC1(elem.packet)) {
    device.unauthLog.Verbosef(kUnauthInvalidMAC1, "Received packet with invalid mac1");
    return false;
  }
  if (device.IsUnderLoad()) {
    const std::vector<uint8_t> src = elem.endpoint->DstToBytes();
    if (!device.guard().CheckMAC2(elem.packet, src)) {
      (void)device.SendHandshakeCookie(elem);  // best effort: the initiator asks again
      return false;
    }
    const conn::IPAddr ip = elem.endpoint->DstIP();
    if (!device.guard().AllowHandshake(ip.Bytes(), ip.Zone())) return false;
  }
  return true;
}

void HandleInitiation(Device& device, const QueueHandshakeElement& elem) {
  MessageInitiation msg;
  if (!msg.Unmarshal(elem.packet)) {
    device.log.Errorf("Failed to decode initiation message");
    return;
  }
  msg.Type = MessageInitiationType;

  std::shared_ptr<Peer> peer = ConsumeMessageInitiation(device.Handshakes(), msg);
  if (!peer) {
    device.unauthLog.Verbosef(kUnauthInvalidInitiation, "Received invalid initiation message from %s",
                              elem.endpoint->DstToString());
    return;
  }
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  peer->SetEndpointFromPacket(elem.endpoint);
  device.log.Verbosef("%v - Received handshake initiation", *peer);
  peer->rxBytes.fetch_add(elem.packet.size());
  (void)peer->SendHandshakeResponse();  // logs its own failures
}

void HandleResponse(Device& device, const QueueHandshakeElement& elem) {
  MessageResponse msg;
  if (!msg.Unmarshal(elem.packet)) {
    device.log.Errorf("Failed to decode response message");
    return;
  }
  msg.Type = MessageResponseType;

  std::shared_ptr<Peer> peer = ConsumeMessageResponse(device.Peers(), msg);
  if (!peer) {
    device.unauthLog.Verbosef(kUnauthInvalidResponse, "Received invalid response message from %s",
                              elem.endpoint->DstToString());
    return;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  device.log.Verbosef("%v - Received handshake response", *peer);
  peer->rxBytes.fetch_add(elem.packet.size());
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();

  if (Error err = peer->BeginSymmetricSession()) {
    if (!err.Is(ErrPeerStopped())) device.log.Errorf("%v - Failed to derive keypair: %v", *peer, err);
    return;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  // The responder holds the new keys as `next` until a packet under them
  // arrives; this keepalive is that packet when no data is waiting.
  peer->SendKeepalive();
}

void HandleCookieReply(Device& device, const QueueHandshakeElement& elem) {
  MessageCookieReply reply;
  if (!reply.Unmarshal(elem.packet)) {
    device.unauthLog.Verbosef(kUnauthUndecodableCookieReply, "Failed to decode cookie reply");
    return;
  }
  IndexTableEntry entry = device.Peers().Indices().Lookup(reply.Receiver);
  if (!entry.peer || !entry.peer->isRunning.load()) return;

  // A reply proves nothing until it decrypts: its receiver index is in
  // clear in every transport message, so anyone on the path can forge
  // replies that get this far at any rate. Only a reply that opened is worth
  // an unlimited line, and it is consumed before the line is written, so
  // whoever reads the line can rely on the cookie being in place.
  if (!entry.peer->cookieGenerator.ConsumeReply(reply)) {
    device.unauthLog.Verbosef(kUnauthInvalidCookieReply, "Could not decrypt invalid cookie response");
    return;
  }
  device.log.Verbosef("Receiving cookie response from %s", elem.endpoint->DstToString());
}

void HandleHandshakeElement(Device& device, const QueueHandshakeElement& elem) {
  // The receive tasks always give the source; a message without one could
  // be neither answered nor attributed.
  if (elem.msgType >= MessageInitiationType && elem.msgType <= MessageCookieReplyType && !elem.endpoint) return;
  switch (elem.msgType) {
    case MessageInitiationType:
      if (AdmitHandshake(device, elem)) HandleInitiation(device, elem);
      return;
    case MessageResponseType:
      if (AdmitHandshake(device, elem)) HandleResponse(device, elem);
      return;
    case MessageCookieReplyType:
      // No MAC1 and no under-load policy: a reply is only ever accepted
      // for a message this side stamped.
      HandleCookieReply(device, elem);
      return;
    default: device.log.Errorf("Invalid packet ended up in the handshake queue"); return;
  }
}

}  // namespace

void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker %d - started", id);
  QueueHandshakeElement elem;
  while (queues_.Handshake().Take(elem)) {
    HandleHandshakeElement(*this, elem);
    pools_.PutMessageBuffer(elem.buffer);
    elem = {};
  }
  log.Verbosef("Routine: handshake worker %d - stopped", id);
  // Each handshake worker holds one writer of the encryption queue (it can
  // stage a keepalive); the queue closes once every writer is gone.
  queues_.Encryption().WriterDone();
}

}  // namespace bt::device
