// placeholder until the protocol timers land: the timers exist and stop
// cleanly with the peer, but no handler or hook does anything yet.
#include "device/device.h"
#include "device/peer.h"

namespace bt::device {

void Peer::timersInit() {
  TimerService& svc = device->timerService();
  timers.retransmitHandshake = std::make_unique<Timer>(svc, [this] { expiredRetransmitHandshake(); });
  timers.sendKeepalive = std::make_unique<Timer>(svc, [this] { expiredSendKeepalive(); });
  timers.newHandshake = std::make_unique<Timer>(svc, [this] { expiredNewHandshake(); });
  timers.zeroKeyMaterial = std::make_unique<Timer>(svc, [this] { expiredZeroKeyMaterial(); });
  timers.persistentKeepalive = std::make_unique<Timer>(svc, [this] { expiredPersistentKeepalive(); });
  timers.handshakeAttempts.store(0);
  timers.needAnotherKeepalive.store(false);
  timers.sentLastMinuteHandshake.store(false);
}

void Peer::timersStart() {
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  timers.needAnotherKeepalive.store(false);
}

void Peer::timersStop() {
  timers.retransmitHandshake->DelSync();
  timers.sendKeepalive->DelSync();
  timers.newHandshake->DelSync();
  timers.zeroKeyMaterial->DelSync();
  timers.persistentKeepalive->DelSync();
}

bool Peer::timersActive() { return isRunning.load() && device != nullptr && device->isUp(); }

void Peer::expiredRetransmitHandshake() {}
void Peer::expiredSendKeepalive() {}
void Peer::expiredNewHandshake() {}
void Peer::expiredZeroKeyMaterial() {}
void Peer::expiredPersistentKeepalive() {}

void Peer::timersDataSent() {}
void Peer::timersDataReceived() {}
void Peer::timersAnyAuthenticatedPacketSent() {}
void Peer::timersAnyAuthenticatedPacketReceived() {}
void Peer::timersHandshakeInitiated() {}
void Peer::timersHandshakeComplete() {}
void Peer::timersSessionDerived() {}
void Peer::timersAnyAuthenticatedPacketTraversal() {}

}  // namespace bt::device
