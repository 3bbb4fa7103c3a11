// The protocol timers of a peer: five one-shot timers, their expiry
// handlers, and the hooks through which the data paths and the handshake
// exchange arm and cancel them.
//
// The Timer wrapper (peer.h) sits on bt::OneShotTimer, which already keeps
// the guarantees the protocol needs: arming, cancelling and the firing test
// happen under one lock and every arming has its own generation, so a
// handler never runs for an arming cancelled before it fired; runs of one
// timer never overlap (a firing during a run makes the run repeat once);
// and DelSync waits out a run in progress.
//
// Hooks run for every packet: apart from the one timer they touch they take
// no lock, and the per-peer flags and counters are atomics.
#include <atomic>
#include <cstdint>

#include "device/peer.h"

namespace bt::device {

namespace {

// Timer jitter needs no secrecy, only spread, and is drawn on every rekey
// timer arming. A SplitMix64 sequence over the device's one atomic counter
// is lock-free and safe from any thread without per-thread state; it is
// seeded once from the device's random source (the secure one unless a test
// fixes it) so peers on different hosts do not march in step.
uint64_t FastRandom(std::atomic<uint64_t>& state) {
  uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A whole number of milliseconds from 0 to RekeyTimeoutJitterMaxMs - 1.
Duration Jitter(DeviceEnvironment& env) {
  return std::chrono::milliseconds(FastRandom(env.jitterState()) % RekeyTimeoutJitterMaxMs);
}

}  // namespace

// ---- Lifecycle ----------------------------------------------------------------

void Peer::TimersInit() {
  TimerService& svc = parts_.env.timerService();
  timers_.retransmitHandshake = std::make_unique<Timer>(
      svc, [this] { ExpiredRetransmitHandshake(); }, &isRunning_);
  timers_.sendKeepalive = std::make_unique<Timer>(
      svc, [this] { ExpiredSendKeepalive(); }, &isRunning_);
  timers_.newHandshake = std::make_unique<Timer>(
      svc, [this] { ExpiredNewHandshake(); }, &isRunning_);
  timers_.zeroKeyMaterial = std::make_unique<Timer>(
      svc, [this] { ExpiredZeroKeyMaterial(); }, &isRunning_);
  timers_.persistentKeepalive = std::make_unique<Timer>(
      svc, [this] { ExpiredPersistentKeepalive(); }, &isRunning_);
  timers_.handshakeAttempts.store(0);
  timers_.needAnotherKeepalive.store(false);
  timers_.sentLastMinuteHandshake.store(false);
}

void Peer::TimersStart() {
  timers_.handshakeAttempts.store(0);
  timers_.sentLastMinuteHandshake.store(false);
  timers_.needAnotherKeepalive.store(false);
}

void Peer::TimersStop() {
  timers_.retransmitHandshake->DelSync();
  timers_.sendKeepalive->DelSync();
  timers_.newHandshake->DelSync();
  timers_.zeroKeyMaterial->DelSync();
  timers_.persistentKeepalive->DelSync();
}

bool Peer::TimersActive() { return isRunning_.load() && parts_.status.IsUp(); }

// ---- Expiry handlers ------------------------------------------------------------

void Peer::ExpiredRetransmitHandshake() {
  if (timers_.handshakeAttempts.load() > uint32_t(MaxTimerHandshakes)) {
    log().Verbosef("%s - Handshake did not complete after %d attempts, giving up", *this, MaxTimerHandshakes + 2);
    if (TimersActive()) timers_.sendKeepalive->Del();
    // Packets staged for a peer that cannot be reached would otherwise wait
    // for a handshake nobody is attempting any more.
    FlushStagedPackets();
    if (TimersActive() && !timers_.zeroKeyMaterial->IsPending()) {
      timers_.zeroKeyMaterial->Mod(RejectAfterTime * 3);
    }
    return;
  }
  const uint32_t attempts = timers_.handshakeAttempts.fetch_add(1) + 1;
  log().Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", *this,
                 int(RekeyTimeout / kSecond), attempts + 1);
  // The source address we sent from may be what the peer cannot answer.
  MarkEndpointSrcForClearing();
  (void)SendHandshakeInitiation(true);  // logs its own failures; the timer tries again
}

void Peer::ExpiredSendKeepalive() {
  SendKeepalive();
  if (timers_.needAnotherKeepalive.load()) {
    timers_.needAnotherKeepalive.store(false);
    if (TimersActive()) timers_.sendKeepalive->Mod(KeepaliveTimeout);
  }
}

void Peer::ExpiredNewHandshake() {
  log().Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds", *this,
                 int((KeepaliveTimeout + RekeyTimeout) / kSecond));
  MarkEndpointSrcForClearing();
  (void)SendHandshakeInitiation(false);  // logs its own failures
}

void Peer::ExpiredZeroKeyMaterial() {
  log().Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds", *this,
                 int(RejectAfterTime * 3 / kSecond));
  ZeroAndFlushAll();
}

void Peer::ExpiredPersistentKeepalive() {
  if (persistentKeepaliveInterval_.load() > 0) SendKeepalive();
}

// ---- Event hooks ------------------------------------------------------------------

// Data went out: if nothing authenticated comes back within a keepalive
// period and a retransmission, start a new handshake.
void Peer::TimersDataSent() {
  if (TimersActive() && !timers_.newHandshake->IsPending()) {
    timers_.newHandshake->Mod(KeepaliveTimeout + RekeyTimeout + Jitter(parts_.env));
  }
}

// Data came in: answer it with a keepalive unless some packet goes out first.
void Peer::TimersDataReceived() {
  if (!TimersActive()) return;
  if (!timers_.sendKeepalive->IsPending()) {
    timers_.sendKeepalive->Mod(KeepaliveTimeout);
  } else {
    timers_.needAnotherKeepalive.store(true);
  }
}

// Any authenticated packet out makes a pending passive keepalive redundant.
void Peer::TimersAnyAuthenticatedPacketSent() {
  if (TimersActive()) timers_.sendKeepalive->Del();
}

// Any authenticated packet in shows the session is alive.
void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (TimersActive()) timers_.newHandshake->Del();
}

void Peer::TimersHandshakeInitiated() {
  if (TimersActive()) timers_.retransmitHandshake->Mod(RekeyTimeout + Jitter(parts_.env));
}

void Peer::TimersHandshakeComplete() {
  if (TimersActive()) timers_.retransmitHandshake->Del();
  timers_.handshakeAttempts.store(0);
  timers_.sentLastMinuteHandshake.store(false);
  lastHandshake_.store(parts_.env.clock().UnixNow());
}

// New keys: if none newer arrive within three reject periods, erase them all.
void Peer::TimersSessionDerived() {
  if (TimersActive()) timers_.zeroKeyMaterial->Mod(RejectAfterTime * 3);
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const uint32_t interval = persistentKeepaliveInterval_.load();
  if (interval > 0 && TimersActive()) timers_.persistentKeepalive->Mod(std::chrono::seconds(interval));
}

}  // namespace bt::device
