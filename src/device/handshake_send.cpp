// Putting handshake messages on the wire: initiations (behind their decoy
// and junk datagrams), responses, and cookie replies to handshakes refused
// under load. These paths run at most once per peer every few seconds (or
// once per refused message), so each datagram gets a buffer of its own
// rather than one from the packet pools.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/sync.h"
#include "device/handshake_steps.h"
#include "device/peer.h"

namespace bt::device {

namespace {

// The datagrams of one hand-over to the transport.
std::vector<conn::ConstBytes> Views(const std::vector<std::vector<uint8_t>>& batch) {
  std::vector<conn::ConstBytes> out;
  out.reserve(batch.size());
  for (const auto& b : batch) out.emplace_back(b.data(), b.size());
  return out;
}

// `message` behind the kind's padding of random bytes.
std::vector<uint8_t> Padded(const PaddingSettings& paddings, uint32_t kind, std::span<const uint8_t> message,
                            Random& random) {
  const size_t pad = SendPadding(paddings, kind, message.size());
  std::vector<uint8_t> out(pad + message.size());
  WritePadded(out, pad, message, random);
  return out;
}

}  // namespace

Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) timers_.handshakeAttempts.store(0);

  // Tested under the read lock first so that the common refusal (a data
  // burst asking for a handshake that is already on its way) never waits
  // for writers; tested again under the write lock so that two tasks racing
  // past the first test send one initiation between them.
  {
    ReaderLock hs(handshake_.mutex);
    if (parts_.env.clock().Now() - handshake_.lastSentHandshake < RekeyTimeout) return {};
  }
  {
    WriterLock hs(handshake_.mutex);
    // Callers test that the peer runs without a lock; a stopped peer keeps
    // its rate-limit time. CreateMessageInitiation holds the final word.
    if (!isRunning_.load()) return {};
    const MonoTime now = parts_.env.clock().Now();
    if (now - handshake_.lastSentHandshake < RekeyTimeout) return {};
    handshake_.lastSentHandshake = now;
  }

  log().Verbosef("%v - Sending handshake initiation", *this);

  MessageInitiation msg;
  if (Error err = CreateMessageInitiation(Handshakes(), *this, &msg)) {
    if (err.Is(ErrPeerStopped())) return {};
    log().Errorf("%v - Failed to create initiation message: %v", *this, err);
    return err;
  }

  // Decoys of the set template slots in slot order, then the junk burst.
  std::vector<std::vector<uint8_t>> batch;
  AppendDecoysAndJunk(parts_.wire.IPackets(), parts_.wire.Junk(), batch, parts_.env.random(), parts_.env.clock());

  uint8_t wire[MessageInitiationSize];
  msg.MarshalTo(wire);
  cookieGenerator_.AddMacs(wire);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  batch.push_back(Padded(parts_.wire.Paddings(), MessageInitiationType, wire, parts_.env.random()));

  // Armed before the hand-over, whatever its outcome (the retransmit timer
  // is what retries a failed send): armed after it, the timer could start
  // only once the response had already completed the handshake, and then
  // fire a needless initiation five seconds later.
  TimersHandshakeInitiated();
  const std::vector<conn::ConstBytes> bufs = Views(batch);
  Error err = SendBuffers(bufs);
  if (err) log().Errorf("%v - Failed to send handshake initiation: %v", *this, err);
  return err;
}

Error Peer::SendHandshakeResponse() {
  {
    WriterLock hs(handshake_.mutex);
    handshake_.lastSentHandshake = parts_.env.clock().Now();
  }

  log().Verbosef("%v - Sending handshake response", *this);

  MessageResponse msg;
  if (Error err = CreateMessageResponse(Handshakes(), *this, &msg)) {
    if (err.Is(ErrPeerStopped())) return {};
    log().Errorf("%v - Failed to create response message: %v", *this, err);
    return err;
  }

  uint8_t wire[MessageResponseSize];
  msg.MarshalTo(wire);
  cookieGenerator_.AddMacs(wire);

  if (Error err = BeginSymmetricSession()) {
    if (err.Is(ErrPeerStopped())) return {};
    log().Errorf("%v - Failed to derive keypair: %v", *this, err);
    return err;
  }

  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();

  const std::vector<uint8_t> datagram = Padded(parts_.wire.Paddings(), MessageResponseType, wire, parts_.env.random());
  const conn::ConstBytes buf(datagram.data(), datagram.size());
  Error err = SendBuffers(std::span<const conn::ConstBytes>(&buf, 1));
  if (err) log().Errorf("%v - Failed to send handshake response: %v", *this, err);
  return err;
}

Error SendHandshakeCookie(const HandshakeWorkerParts& parts, const QueueHandshakeElement& elem) {
  const WireSettings& wire = parts.messages.wire;
  DeviceEnvironment& env = parts.messages.env;
  // The source address is whatever the refused message claims. A reply
  // larger than that message would let a flood come back amplified onto
  // the claimed address, and no smaller reply can be made: the receiver
  // recognises a cookie reply by its exact size (s3 + 64), so a reply with
  // less padding would be taken for junk there, costing bytes and helping
  // nobody. Such a device sends none; the initiator's retries carry no MAC2
  // and are refused while the load lasts, which the configuration warning
  // and this line tell the operator. The padding is read once, so the reply
  // sent is the one checked and budgeted whatever a configuration change
  // does meanwhile.
  const size_t pad = SendPadding(wire.Paddings(), MessageCookieReplyType, MessageCookieReplySize);
  const size_t replySize = MessageCookieReplySize + pad;
  const size_t refusedSize = elem.packet.size() + SendPadding(wire.Paddings(), elem.msgType, elem.packet.size());
  if (replySize > refusedSize) {
    env.unauthLog().Verbosef(kUnauthOversizedCookieReply,
                             "Not sending cookie response for denied handshake message for %v: the reply (%d bytes) "
                             "would be larger than the message (%d bytes)",
                             elem.endpoint->DstToString(), replySize, refusedSize);
    return {};
  }
  // Past its budget an address gets nothing, so a flood cannot be turned
  // on it through this device; past the device's budget nobody does, so a
  // flood that claims many addresses cannot either.
  const conn::IPAddr ip = elem.endpoint->DstIP();
  const MonoTime now = env.clock().Now();
  if (!parts.guard.AllowReply(ip.Bytes(), ip.Zone(), replySize, now)) return {};

  env.unauthLog().Verbosef(kUnauthCookieReply, "Sending cookie response for denied handshake message for %v",
                           elem.endpoint->DstToString());

  // Kinds 1 and 2 both carry their sender index at bytes 4-7.
  const uint32_t sender = Uint32LE(elem.packet.data() + 4);
  const uint32_t typeValue = wire.Headers().cookie.Load().Generate(env.random());

  MessageCookieReply reply;
  const std::vector<uint8_t> src = elem.endpoint->DstToBytes();
  if (Error err = parts.guard.CreateReply(elem.packet, sender, src, typeValue, &reply)) {
    env.log().Errorf("Failed to create cookie reply: %v", err);
    return err;
  }

  uint8_t message[MessageCookieReplySize];
  reply.MarshalTo(message);
  std::vector<uint8_t> datagram(replySize);
  WritePadded(datagram, pad, message, env.random());
  const conn::ConstBytes buf(datagram.data(), datagram.size());

  // The reply goes to whoever sent the refused message, peer or not; a lost
  // reply only means that side asks again, so the outcome is not examined.
  Transport::SendScope transport(parts.transport);
  if (!parts.status.IsClosed()) (void)transport.Send(std::span<const conn::ConstBytes>(&buf, 1), elem.endpoint);
  return {};
}

}  // namespace bt::device
