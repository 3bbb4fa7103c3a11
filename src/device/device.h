// The tunnel engine's root object, one per running tunnel: the adapter and
// the transport, the local static identity, the peers, the routing trie, the
// session index table, the cookie checker and handshake rate limiter, the
// packet pools and work queues, the obfuscation settings and the worker tasks.
//
// Tasks. From NewDevice to Close a device runs, as threads of its own, one
// adapter reader, one adapter-event task and N encryption, N decryption and N
// handshake workers (N = logical processors unless the options say
// otherwise); while it is up, one receive thread per receive function of the
// transport. The peers' sequential senders and receivers are not threads:
// they run as serial tasks on a shared executor (see peer.h), and timer
// handlers run on the timer service, so the thread count does not grow with
// the number of peers.
//
// Parts. The device is the coordinator of parts that each keep their own
// state behind private fields: the environment (DeviceEnvironment: clock,
// random source, timers, executor, log; fixed at NewDevice, read without a
// lock), the pools, the work queues, the wire settings, the transport (the
// bind, its port and mark, the receive tasks, its lock), the peer table, the
// handshake guard, the adapter link (the adapter and its MTU) and the status
// (Down, Up, Closed). A peer is made with references to the parts it uses
// (PeerParts), not with the device, and keeps its own record private behind
// accessors (peer.h). The device itself keeps the state mutex that
// serialises Up, Down and Close, the ipcMutex that a configuration
// transaction holds, and its threads.
//
// Lock order: state mutex, ipcMutex, transport lock, static-identity lock,
// peers lock, a peer's handshake lock, a peer's endpoint lock. The state,
// the under-load deadline and the MTU are atomics read without locks on the
// packet paths.
//
// Closing the transport (Transport::Close: Close, Down, an adapter down or
// up event, a listen_port change) holds the transport lock exclusively while
// it waits for the receive tasks. So nothing a receive task runs may wait on
// the transport lock (every send takes it shared, Transport::SendScope) or
// on a bounded queue (whose consumer may itself be waiting on the transport
// lock, on every executor thread): the receive task drops a batch for a
// full peer queue, opens a batch itself when the decryption queue is full,
// and a peer's receiver run inline on it hands sending work to the peer's
// task on the executor (Peer::DeferReceiveWork). When the task sends the
// adapter's answers itself (AdapterAnswers), it holds the adapter's reads
// across its writes, and closing the adapter waits for that hold, so nothing
// in it waits either: it only tries the peers lock (its holder may be
// stopping a peer whose sender waits on the transport lock) and the
// transport lock, and holds the latter shared across the sends, which take
// it again.
// Work on the executor in turn never waits for another task of it: finding
// a peer's queue full (its consumer is the peer's sender), it drops the
// container (Peer::SendStagedPackets).
//
// Lifetime: a stopped peer holds no handshake state, index entry or keypair
// (each is refused under the lock that Stop clears it under) and no queued
// container (Stop closes and drains its queues after its tasks end), so once
// removed and quiet it is freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/limited_log.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/timer.h"
#include "conn/bind.h"
#include "device/adapter.h"
#include "device/allowedips.h"
#include "device/constants.h"
#include "device/cookie.h"
#include "device/device_state.h"
#include "device/environment.h"
#include "device/handshake_guard.h"
#include "device/handshake_steps.h"
#include "device/indextable.h"
#include "device/noise_protocol.h"
#include "device/noise_types.h"
#include "device/obfuscation.h"
#include "device/peer_parts.h"
#include "device/peer_table.h"
#include "device/pools.h"
#include "device/queues.h"
#include "device/transport.h"
#include "ratelimiter/ratelimiter.h"
#include "ratelimiter/reply_limiter.h"
#include "tun/tun.h"

namespace bt::device {

class Peer;

class Device {
 public:
  ~Device();  // closes the device if needed and joins every task
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

 private:
  // Declared before everything that may hold a peer (the peer map, the index
  // table, the queues' containers), so destroyed after it: a peer's timers
  // live on the timer service.
  DeviceEnvironment env_;

  // First after the environment: peers, containers and elements give their
  // buffers back to the pools when they go, so they must outlive every other
  // member. A container's capacity follows the batch size of its day.
  // They keep what they make, so their high-water is memory the process
  // keeps: each new mark is logged (a few lines in a life), so that an
  // operator can tell it from a leak.
  DevicePools pools_{[this] { return BatchSize(); },
                     [this](const DevicePools::Growth& g) {
                       env_.log().Verbosef(
                           "Packet pools reached %d message buffers, %d elements and %d containers: about %d kB, kept "
                           "for reuse",
                           g.made.messageBuffers, g.made.outboundElements + g.made.inboundElements,
                           g.made.outboundContainers + g.made.inboundContainers, g.heldBytes / 1024);
                     }};

  // The adapter and its MTU; the adapter itself outlives the device.
  AdapterLink adapter_;

 private:
  struct {
    // Written only under `mu`; read without it everywhere.
    DeviceStatus status;
    WaitGroup stopping;  // the adapter reader
    Mutex mu;            // serialises Up, Down and Close
  } state_;
  // Held by a configuration transaction (uapi) and by Up while it starts the
  // peers, so that one finishes before the other begins.
  SharedMutex ipcMutex_ ACQUIRED_AFTER(state_.mu) ACQUIRED_BEFORE(transport_.Mutex());
  // What every peer is made with: references to the parts, some declared
  // below. Every peer holds this record by reference, so it is declared
  // before the peer table and outlives every peer the table still holds.
  const PeerParts peerParts_{env_, pools_, queues_, wire_, transport_, peers_, adapter_, state_.status};
  Transport transport_;
  // The static identity, the peers, the allowed-IPs trie and the index table
  // (peer_table.h).
  PeerTable peers_;
  WorkQueues queues_;
  WireSettings wire_;
  HandshakeGuard guard_{env_.clock(), env_.timerService()};

 public:
  // ---- The parts ---------------------------------------------------------------

  DevicePools& pools() { return pools_; }
  WorkQueues& queues() { return queues_; }
  WireSettings& wire() { return wire_; }
  const WireSettings& wire() const { return wire_; }
  HandshakeGuard& guard() { return guard_; }
  AdapterLink& adapter() { return adapter_; }
  const DeviceStatus& status() const { return state_.status; }
  const PeerParts& peerParts() const { return peerParts_; }
  // The parts the handshake messages are built from and the handshake
  // workers work with (handshake_steps.h).
  HandshakeParts Handshakes() { return HandshakeParts{peers_, wire_, env_}; }
  HandshakeWorkerParts HandshakeWorkers() {
    return HandshakeWorkerParts{Handshakes(), guard_, queues_, transport_, state_.status};
  }

 public:
  // ---- Lifecycle -------------------------------------------------------------

  Error Up() EXCLUDES(state_.mu);
  Error Down() EXCLUDES(state_.mu);
  // Closes the device for good; returns when every task has stopped.
  void Close() EXCLUDES(state_.mu);
  // The signal that fires when Close has finished.
  Event& Wait() { return closed_; }
  DeviceState State() const { return state_.status.Load(); }
  // Held shared by a configuration read, exclusively by a change (uapi).
  SharedMutex& IpcMutex() RETURN_CAPABILITY(ipcMutex_) { return ipcMutex_; }

  // Whether the handshake workers are under load now (handshake_steps.h).
  bool IsUnderLoad();

  // Always returns no error.
  Error SetPrivateKey(const NoisePrivateKey& sk);

  PeerTable& Peers() { return peers_; }
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  // Fails with "device closed", "too many peers" or "adding existing peer".
  Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);

  // The transport: reopened (on the configured port, if up), re-marked,
  // closed. The device's state decides whether it is open.
  Transport& transport() { return transport_; }
  Error BindUpdate() { return transport_.Update(); }
  Error BindSetMark(uint32_t mark) { return transport_.SetMark(mark); }
  Error BindClose() { return transport_.Close(); }
  // The larger of the transport's and the adapter's batch sizes, asked now.
  int BatchSize();

  // ---- Handshake workers (handshake_receive.cpp) ------------------------------

  void RoutineHandshake(int id);

  // ---- Obfuscation -----------------------------------------------------------

  PacketTypeAndPadding DeterminePacketTypeAndPadding(std::span<const uint8_t> packet, uint32_t expectedType) const {
    return device::DeterminePacketTypeAndPadding(wire_.Headers(), wire_.Paddings(), packet, expectedType);
  }

  // ---- Data path (outbound.cpp, inbound.cpp) ---------------------------------

  void RoutineReadFromTUN();
  void RoutineEncryption(int id);
  void RoutineTUNEventReader();
  void RoutineReceiveIncoming(int batchSize, conn::ReceiveFunc recv);
  void RoutineDecryption(int id);

  // A receive task's means to send at once what the host answers to the
  // packets the task writes to the adapter itself under light traffic (the
  // echo reply the kernel queues before the write returns): left to the
  // adapter reader, the answer would wait for that thread to wake. Hold
  // comes before the writes and keeps the reader asleep and off the adapter
  // (so packets keep their order) until SendAndRelease, which reads without
  // waiting, routes and sends the way the reader would, but without waiting
  // on a lock or a queue (see the lock order above). Its adapter slots are
  // made on first use (outbound.cpp).
  class AdapterAnswers {
   public:
    explicit AdapterAnswers(Device& device);
    ~AdapterAnswers();
    AdapterAnswers(const AdapterAnswers&) = delete;
    AdapterAnswers& operator=(const AdapterAnswers&) = delete;
    // False when the adapter cannot hold its reads now (or at all).
    bool Hold();
    // Ends a Hold that succeeded; `wrote`: packets went to the adapter
    // meanwhile, so answers may be waiting.
    void SendAndRelease(bool wrote);

    // Writes that go without a hold after one whose write found no answer
    // ready: where the host answers later or not at all (a ping's sender,
    // a server process), a hold costs system calls (three on Linux) that
    // find nothing, and the reader wakes for the answer anyway. An answered
    // hold makes the next write hold again.
    static constexpr int kSkipAfterMiss = 7;

   private:
    void Handle(int n);  // the `n` packets TryRead took
    struct Slots;
    Device& device_;
    ::bt::tun::Device* held_ = nullptr;
    int skip_ = 0;  // holds still to skip
    std::unique_ptr<Slots> slots_;
  };

  // ---- Environment -----------------------------------------------------------

  DeviceEnvironment& env() { return env_; }
  Clock& clock() const { return env_.clock(); }
  Random& random() const { return env_.random(); }
  // The timers' jitter sequence, seeded from random() (timers.cpp).
  std::atomic<uint64_t>& jitterState() { return env_.jitterState(); }
  TimerService& timerService() const { return env_.timerService(); }
  Executor& executor() const { return env_.executor(); }
  // Runs Close on a thread of its own (the adapter reader uses it when the
  // adapter fails: it cannot close the device from its own thread, since
  // Close waits for it). The thread is joined when the device is destroyed.
  void StartCloseTask();

  friend std::unique_ptr<Device> NewDevice(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger,
                                           DeviceOptions options);

  // ---- Operations that expect their lock held ---------------------------------

  Error ChangeState(DeviceState want) EXCLUDES(state_.mu);
  Error UpLocked() REQUIRES(state_.mu);
  Error DownLocked() REQUIRES(state_.mu);

 private:
  Device(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger, const DeviceOptions& options);

  const Logger& log() const { return env_.log(); }

  Event closed_;  // fired when Close has finished

  std::vector<std::thread> workerThreads_ GUARDED_BY(state_.mu);  // joined by Close
  std::thread tunReader_ GUARDED_BY(state_.mu);                   // joined by Close
  std::thread eventReader_;                 // joined by the destructor
  Mutex auxMu_;
  std::vector<std::thread> auxThreads_ GUARDED_BY(auxMu_);  // StartCloseTask; joined by the destructor
};

// The tunnel device over the adapter and the transport, in state Down with
// its workers running; the transport is opened by the first Up. The adapter
// and the transport must outlive the device.
std::unique_ptr<Device> NewDevice(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger,
                                  DeviceOptions options = {});

}  // namespace bt::device
