// One remote end of the tunnel, identified by its static public key: its
// handshake and session keypairs, its endpoint, byte counters, protocol
// timers, private queues and cookie state. The record is private: the
// packet and handshake steps and the configuration protocol go through its
// accessors (the locks guard the fields behind them as before), and tests
// reach what only they look at through the `...ForTest` hooks.
//
// Execution model of a running peer
// ---------------------------------
// A peer has two sequential tasks, the sender (outbound queue) and the
// receiver (inbound queue). Neither is a thread: each is a bt::SerialTask on
// the device's executor (`sequentialSender_`, `sequentialReceiver_`), so ten
// thousand peers cost no threads.
//
// * A body run (RoutineSequentialSender / RoutineSequentialReceiver) takes
//   containers from the head of its queue with TakeReady for as long as the
//   head is ready (its ready lock can be taken without waiting), handles each
//   one, and returns as soon as the queue is empty or the head is still being
//   sealed or opened. It never waits for a worker.
// * The worker that finishes a container calls MarkReady, which releases the
//   ready lock and then schedules the peer's task; a schedule that arrives
//   while the body runs makes it run once more, so no wake-up is lost.
// * When traffic is light the hand-offs cost more than the work: the thread
//   that read the packet (the adapter reader, a receive task) seals or opens
//   the container itself when the device work queue is empty, and whoever
//   marks a container ready runs the task's body right there when the task
//   is idle (SerialTask::RunInlineOrSchedule), for a bounded number of
//   containers. Order does not depend on who does the work: the container is
//   in the peer queue before it is processed, and the body takes only a
//   ready head.
// * An inline run of the receiver happens on a receive task, which closing
//   the transport waits for under the transport lock: it does no sending and no
//   put into a bounded queue itself but hands that work to the task's next
//   run on the executor (DeferReceiveWork; see the lock rules in device.h).
// * Whoever puts a null reference (Stop) schedules the task too. Taking the
//   null ends the run of the task: the body logs its end and releases one
//   count of `stopping_`. Stop waits for `stopping_` to reach zero, then
//   closes both queues and recycles whatever a late producer got in behind
//   the null (a closed queue refuses puts until Start opens it again).
// * Per-run state lives in `sequentialSenderRun_` / `sequentialReceiverRun_`:
//   Start stores the batch size, clears `started` and `ended` and schedules
//   both tasks, whose first run logs "started". A body run with `ended` set
//   returns at once (a worker's late wake-up after Stop).
//
// Timer handlers run on the device's timer service (bt::OneShotTimer).
//
// Lifetime: the device holds its peers by shared reference (the containers
// in flight hold one too, so a worker can still wake a peer's task after the
// hand-off, and so do index-table entries). A stopped peer keeps no index
// entry, keypair, handshake state or queued container: each handshake step
// refuses a peer that is not running under the lock that Stop clears that
// state under (ErrPeerStopped), and timers re-check the running flag after
// arming. So a removed peer is freed once the last task that still held it
// is done. A peer must not outlive its device: its queues drain into the
// device's pools and its timers live on the device's timer service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/executor.h"
#include "base/queue.h"
#include "base/sync.h"
#include "base/timer.h"
#include "conn/bind.h"
#include "conn/endpoint.h"
#include "device/allowedips.h"
#include "device/cookie.h"
#include "device/handshake_steps.h"
#include "device/keypair.h"
#include "device/noise_protocol.h"
#include "device/noise_types.h"
#include "device/peer_parts.h"
#include "device/pools.h"
#include "device/queues.h"

namespace bt::device {

// A peer timer: arming, cancelling and the firing test are atomic with
// respect to each other (a handler never runs for an arming cancelled
// before it fired), and DelSync waits for a handler that is running.
//
// Mod arms only while `running` (the peer's IsRunning) holds. A hook tests
// that the peer is active and then arms, with no lock between; Stop clears
// the flag and then cancels every timer. An arming that passed its test just
// before the flag fell could land after the cancel and start a handshake
// for a stopped peer, so Mod looks at the flag again after arming and
// cancels its own arming: either the cancel comes after the arming or the
// second look sees the flag down.
class Timer {
 public:
  // `running` null: Mod always arms.
  Timer(TimerService& svc, std::function<void()> fn, const std::atomic<bool>* running = nullptr)
      : t_(svc, std::move(fn)), running_(running) {}
  void Mod(Duration d) {
    if (running_ && !running_->load()) return;
    t_.Reset(d);
    if (running_ && !running_->load()) t_.Stop();
  }
  void Del() { t_.Stop(); }
  void DelSync() { t_.StopSync(); }
  bool IsPending() { return t_.Pending(); }

 private:
  OneShotTimer t_;
  const std::atomic<bool>* running_;
};

// The refusal of handshake steps for a peer that is not running: a stopped
// peer keeps no handshake state, index entry or keypair. Not logged.
const Error& ErrPeerStopped();

// "peer(" + first four + U+2026 + last four significant Base64 characters of
// the key + ")": 17 bytes of UTF-8.
std::string PeerShortName(const NoisePublicKey& pk);

class Peer : public AllowedIPsPeer, public std::enable_shared_from_this<Peer> {
 public:
  // Use Device::NewPeer. `parts` is the device's record, held by reference:
  // the peer must not outlive it.
  Peer(const PeerParts& parts, const NoisePublicKey& pk);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // ---- Record, in the order of the peer's data model -------------------------

  bool IsRunning() const { return isRunning_.load(); }
  // Under their own locks (Keypairs::Mu, Handshake::mutex); see the lock
  // order in device.h.
  Keypairs& keypairs() { return keypairs_; }
  Handshake& handshake() { return handshake_; }
  const Handshake& handshake() const { return handshake_; }
  uint64_t TxBytes() const { return txBytes_.load(); }
  uint64_t RxBytes() const { return rxBytes_.load(); }
  // Handshake messages received from the peer count as received bytes.
  void AddRxBytes(uint64_t n) { rxBytes_.fetch_add(n); }
  UnixTime LastHandshake() const { return lastHandshake_.load(); }  // zero: never
  CookieGenerator& cookieGenerator() { return cookieGenerator_; }
  // Seconds, 0 when off.
  uint32_t PersistentKeepaliveInterval() const { return persistentKeepaliveInterval_.load(); }
  // Returns the interval it replaces.
  uint32_t SetPersistentKeepaliveInterval(uint32_t secs) { return persistentKeepaliveInterval_.exchange(secs); }

  // The staged packets (waiting for a keypair) and the sequential tasks'
  // queues.
  BoundedQueue<QueueOutboundElementsContainer*>& stagedQueue() { return queue_.staged; }
  PeerOutboundQueue& outboundQueue() { return *queue_.outbound; }
  PeerInboundQueue& inboundQueue() { return *queue_.inbound; }

  // The device's parts this peer works with.
  const PeerParts& parts() const { return parts_; }

  // The protocol timers and their state.
  struct Timers {
    std::unique_ptr<Timer> retransmitHandshake;
    std::unique_ptr<Timer> sendKeepalive;
    std::unique_ptr<Timer> newHandshake;
    std::unique_ptr<Timer> zeroKeyMaterial;
    std::unique_ptr<Timer> persistentKeepalive;
    std::atomic<uint32_t> handshakeAttempts{0};
    std::atomic<bool> needAnotherKeepalive{false};
    std::atomic<bool> sentLastMinuteHandshake{false};
  };

  // ---- Sequential tasks (see the top of this file) ---------------------------

  struct SequentialRun {
    std::atomic<int> batchSize{1};
    std::atomic<bool> started{false};
    std::atomic<bool> ended{true};
  };

  // Tests only: the timers, the sequential tasks' run state and the count
  // of tasks a stop still waits for, the deferred receive work, and the
  // counters the configuration protocol reports.
  Timers& TimersForTest() { return timers_; }
  const SequentialRun& SequentialSenderRunForTest() const { return sequentialSenderRun_; }
  const SequentialRun& SequentialReceiverRunForTest() const { return sequentialReceiverRun_; }
  int64_t StoppingCountForTest() { return stopping_.Count(); }
  uint32_t DeferredReceiveWorkForTest() const { return deferredReceiveWork_.load(); }
  void SetTransferForTest(UnixTime lastHandshake, uint64_t rxBytes, uint64_t txBytes) {
    lastHandshake_.store(lastHandshake);
    rxBytes_.store(rxBytes);
    txBytes_.store(txBytes);
  }

  // ---- Lifecycle (peer.cpp) -------------------------------------------------

  void Start();
  void Stop();
  // Stops each of `peers` as Stop does, telling all their tasks to end
  // before waiting for any: stopping one after another costs a round trip
  // through the executor per peer, which for tens of thousands of peers
  // is many seconds.
  static void StopAll(std::span<const std::shared_ptr<Peer>> peers);
  void ZeroAndFlushAll();
  void ExpireCurrentKeypairs();
  // Hands all datagrams to the transport in one call for the current
  // endpoint; "no known endpoint for peer" without one. A transport that
  // turned segmentation offload off on the way is logged here, and the
  // outcome of its retry without offload is the result.
  Error SendBuffers(std::span<const conn::ConstBytes> buffers);
  std::string String() const;
  // The endpoint the configuration gives; replaces any, roaming or not.
  void SetEndpoint(conn::EndpointPtr ep) EXCLUDES(endpointMu_);
  // The endpoint packets go to now; null when none is known.
  conn::EndpointPtr Endpoint() EXCLUDES(endpointMu_);
  // The source of an authenticated packet, unless roaming is disabled.
  void SetEndpointFromPacket(const conn::EndpointPtr& ep) EXCLUDES(endpointMu_);
  void MarkEndpointSrcForClearing() EXCLUDES(endpointMu_);
  // Keeps the endpoint whatever address authenticated packets come from.
  void DisableRoaming() EXCLUDES(endpointMu_);
  // Tests only: whether the next send clears the endpoint's source first.
  bool EndpointSrcClearingPendingForTest() EXCLUDES(endpointMu_);

  // Tests only: the handshake's fields they look at, read under its lock,
  // and any look or change under its write lock.
  HandshakeState HandshakeStateForTest();
  uint32_t HandshakeIndexForTest();
  MonoTime LastSentHandshakeForTest();
  void WithHandshakeForTest(const std::function<void(Handshake&)>& edit);

  // ---- Handshake (noise_ops.cpp, handshake_send.cpp) -------------------------

  Error BeginSymmetricSession();
  // Whether `kp` was the next keypair and has just become current.
  bool ReceivedWithKeypair(const Keypair* kp);
  Error SendHandshakeInitiation(bool isRetry);
  Error SendHandshakeResponse();

  // ---- Timers (timers.cpp) ----------------------------------------------------

  void TimersInit();
  void TimersStart();
  void TimersStop();
  // Running, with its device up.
  bool TimersActive();
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersAnyAuthenticatedPacketTraversal();

  // ---- Outbound path (outbound.cpp) -------------------------------------------

  void StagePackets(QueueOutboundElementsContainer* c);
  // Who hands staged packets on, which decides what it may do itself.
  enum class StagedBy {
    kAny,            // anyone: the encryption workers seal
    kAdapterReader,  // holds no lock; seals and sends itself while the workers are idle
    // Holds the transport lock shared (a receive task: see device.h) and
    // waits for nothing: no handshake (left to the receiver's deferred work),
    // no wait for room in a queue; seals and sends itself.
    kReceiveTask,
  };
  // Numbers what is staged and hands it on for sealing.
  void SendStagedPackets(StagedBy by = StagedBy::kAny);
  void FlushStagedPackets();
  void SendKeepalive();
  void KeepKeyFreshSending();
  // One body run of the sequential sender.
  void RoutineSequentialSender(int batchSize);

  // ---- Inbound path (inbound.cpp) ---------------------------------------------

  void KeepKeyFreshReceiving();
  // One body run of the sequential receiver.
  void RoutineSequentialReceiver(int batchSize);

  // ---- Wake-ups of the sequential tasks ---------------------------------------

  void ScheduleSequentialSender() { sequentialSender_.Schedule(); }
  void ScheduleSequentialReceiver() { sequentialReceiver_.Schedule(); }
  // Run the task's body on the calling thread when it is idle, taking at most
  // kInlineContainers containers there and leaving the rest to the executor;
  // otherwise schedule it. For a thread that has just marked a container
  // ready and holds no lock.
  void RunSequentialSenderInline();
  void RunSequentialReceiverInline();
  static constexpr int kInlineContainers = 16;
  // For a body run: whether it has used up the containers it may take on an
  // inline run (always false on the executor). The body then schedules
  // itself and returns, so the rest continues on the executor.
  static bool InlineBudgetSpent();
  // Whether the calling body runs inline, on the thread of a producer.
  static bool OnInlineRun();

  // Work the sequential receiver must not do inline. Its inline runs happen
  // on a receive task, which closing the transport waits for while holding
  // the transport lock exclusively; sending (which takes that lock shared) or
  // queueing into the bounded outbound queue (whose sender may be waiting on
  // it) would never end. Such work is noted here and done by the task's
  // next run on the executor, which this schedules.
  enum : uint32_t {
    kDeferredSendStaged = 1,  // SendStagedPackets: a new keypair was confirmed
    kDeferredHandshake = 2,   // SendHandshakeInitiation: keys about to expire
  };
  void DeferReceiveWork(uint32_t work);
  void RunDeferredReceiveWork();

 private:
  // The parts its handshake messages are built from.
  HandshakeParts Handshakes() const { return HandshakeParts{parts_.table, parts_.wire, parts_.env}; }

  const Logger& log() const { return parts_.env.log(); }

  // ---- Record, in the order of the peer's data model -------------------------

  std::atomic<bool> isRunning_{false};
  Keypairs keypairs_;
  Handshake handshake_;
  WaitGroup stopping_;  // the sequential tasks of the current run
  std::atomic<uint64_t> txBytes_{0};
  std::atomic<uint64_t> rxBytes_{0};
  std::atomic<UnixTime> lastHandshake_{};  // zero: never
  Timers timers_;
  struct {
    BoundedQueue<QueueOutboundElementsContainer*> staged{QueueStagedSize};
    std::unique_ptr<PeerOutboundQueue> outbound;
    std::unique_ptr<PeerInboundQueue> inbound;
  } queue_;
  CookieGenerator cookieGenerator_;
  // trieEntries: kept by the AllowedIPsPeer base, maintained by AllowedIPs.
  std::atomic<uint32_t> persistentKeepaliveInterval_{0};

  SequentialRun sequentialSenderRun_;
  SequentialRun sequentialReceiverRun_;
  std::atomic<uint32_t> deferredReceiveWork_{0};  // kDeferred* bits

  const PeerParts& parts_;

  // The halves of Stop, under `stateMu_`: the first tells the peer's tasks
  // to end (false when it was not running), the second waits for them.
  bool StopBeginLocked() REQUIRES(stateMu_);
  void StopFinishLocked() REQUIRES(stateMu_);

  Mutex stateMu_;  // serialises Start and Stop

  // Taken after the handshake lock where both are held. Before it in the
  // order come the device's locks and the peer table's, which belong to
  // other objects: that part of the order is kept by the callers (see
  // device.h and peer_table.h).
  Mutex endpointMu_ ACQUIRED_AFTER(handshake_.mutex);
  conn::EndpointPtr endpoint_ GUARDED_BY(endpointMu_);
  bool clearSrcOnTx_ GUARDED_BY(endpointMu_) = false;
  bool disableRoaming_ GUARDED_BY(endpointMu_) = false;

  // Declared last: destroyed first, after waiting for a body still running.
  SerialTask sequentialSender_;
  SerialTask sequentialReceiver_;
};

}  // namespace bt::device
