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
// Lock order: state mutex, ipcMutex, net lock, static-identity lock, peers
// lock, a peer's handshake lock, a peer's endpoint lock. The state, the
// under-load deadline and the MTU are atomics read without locks on the
// packet paths.
//
// Closing the transport (closeBindLocked: Close, Down, an adapter down or up
// event, a listen_port change) holds the net lock exclusively while it waits
// for the receive tasks. So nothing a receive task runs may wait on the net
// lock (every send takes it shared) or on a bounded queue (whose consumer may
// itself be waiting on the net lock, on every executor thread): the receive
// task drops a batch for a full peer queue, opens a batch itself when the
// decryption queue is full, and a peer's receiver run inline on it hands
// sending work to the peer's task on the executor (Peer::deferReceiveWork).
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
#include "base/timer.h"
#include "conn/bind.h"
#include "device/allowedips.h"
#include "device/constants.h"
#include "device/cookie.h"
#include "device/indextable.h"
#include "device/noise_protocol.h"
#include "device/noise_types.h"
#include "device/obfuscation.h"
#include "device/pools.h"
#include "device/queues.h"
#include "ratelimiter/ratelimiter.h"
#include "ratelimiter/reply_limiter.h"
#include "tun/tun.h"

namespace bt::device {

class Peer;

enum deviceState : uint32_t {
  deviceStateDown = 0,
  deviceStateUp = 1,
  deviceStateClosed = 2,
};
// "Down", "Up", "Closed", or "deviceState(N)" for any other value.
std::string deviceStateString(uint32_t s);

// Injection points for tests and embedders; the defaults are what the
// service uses.
struct DeviceOptions {
  Clock* clock = nullptr;  // null: RealClock()
  // What goes on the wire random but not secret (header values, padding,
  // junk, decoy fill, session indices, timer jitter); null:
  // crypto::SecureRandom(). Keys, cookie secrets and nonces always come
  // from the secure source.
  Random* random = nullptr;
  TimerService* timers = nullptr;  // null: a service of the device's own on `clock`
  Executor* executor = nullptr;    // null: Executor::Shared()
  int workers = 0;                 // 0: one per logical processor
  // Tests that drive the work queues themselves turn the numbered workers
  // off; the adapter tasks and receive tasks run regardless.
  bool startWorkers = true;
};

class Device {
 public:
  ~Device();  // closes the device if needed and joins every task
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

 private:
  // Declared before everything that may hold a peer (the peer map, the index
  // table, the queues' containers), so destroyed after it: a peer's timers
  // live on the timer service.
  Clock* clock_ = nullptr;
  Random* random_ = nullptr;
  std::unique_ptr<TimerService> ownTimers_;
  TimerService* timers_ = nullptr;
  Executor* executor_ = nullptr;
  int workers_ = 0;
  std::atomic<uint64_t> jitterState_{0};

  // First after the environment: peers, containers and elements give their
  // buffers back to the pools when they go, so they must outlive every other
  // member. A container's capacity follows the batch size of its day.
  DevicePools pools_{[this] { return BatchSize(); }};

 public:
  // ---- Record, in the order of the device's data model ----------------------

  struct {
    std::atomic<uint32_t> state{deviceStateDown};
    WaitGroup stopping;  // the adapter reader
    std::mutex mu;       // serialises Up, Down and Close
  } state;

  struct {
    WaitGroup stopping;  // receive tasks of the current transport
    ::bt::SharedMutex mu;
    conn::Bind* bind = nullptr;
    void* netlinkCancel = nullptr;  // no route listener on this platform
    uint16_t port = 0;
    uint32_t fwmark = 0;
    std::vector<std::thread> receivers;  // joined by closeBindLocked
  } net;

  struct {
    ::bt::SharedMutex mu;
    NoisePrivateKey privateKey;
    NoisePublicKey publicKey;
  } staticIdentity;

  struct {
    ::bt::SharedMutex mu;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>> keyMap;
  } peers;

  struct {
    std::atomic<MonoTime> underLoadUntil{};  // Clock::Now
    // Built in NewDevice on the device's timer service.
    std::unique_ptr<ratelimiter::Ratelimiter> limiter;
    // Cookie replies per claimed source address.
    ratelimiter::ReplyLimiter replies;
    // Cookie-reply bytes of the whole device, whatever sources are claimed.
    ratelimiter::ReplyByteBudget replyBytes;
  } rate;

  AllowedIPs allowedips;
  IndexTable indexTable;
  CookieChecker cookieChecker;

  DevicePools& pools() { return pools_; }

 private:
  WorkQueues queues_;

 public:
  WorkQueues& queues() { return queues_; }

  struct {
    ::bt::tun::Device* device = nullptr;
    std::atomic<int32_t> mtu{0};
  } tun;

  ::bt::SharedMutex ipcMutex;
  Event closed;
  Logger log;
  // The lines that unauthenticated datagrams cause, a few per second per
  // kind: anyone can send those datagrams at any rate.
  enum unauthLine : size_t {
    unauthUnknownType,
    unauthInvalidMAC1,
    unauthInvalidInitiation,
    unauthInvalidResponse,
    unauthCookieReply,
    unauthInvalidCookieReply,
    unauthUndecodableCookieReply,
    unauthHandshakeReplay,
    unauthHandshakeFlood,
    unauthOversizedCookieReply,
  };
  LimitedLog unauthLog{&log};

  WireSettings& wire() { return wire_; }
  const WireSettings& wire() const { return wire_; }

 private:
  WireSettings wire_;

 public:
  // ---- Lifecycle -------------------------------------------------------------

  Error Up();
  Error Down();
  // Closes the device for good; returns when every task has stopped.
  void Close();
  // The signal that fires when Close has finished.
  Event& Wait() { return closed; }
  bool isUp() const { return state.state.load() == deviceStateUp; }
  bool isClosed() const { return state.state.load() == deviceStateClosed; }

  // Whether handshake workers must demand cookies and rate-limit: the
  // handshake queue holds at least QueueHandshakeSize/8 elements now, or did
  // within the last UnderLoadAfterTime. Lock-free.
  bool IsUnderLoad();

  // Always returns no error.
  Error SetPrivateKey(const NoisePrivateKey& sk);

  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  // Fails with "device closed", "too many peers" or "adding existing peer".
  Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);

  Error BindUpdate();
  Error BindSetMark(uint32_t mark);
  Error BindClose();
  // The larger of the transport's and the adapter's batch sizes, asked now.
  int BatchSize();

  // ---- Handshake messages (noise_ops.cpp) -----------------------------------

  Error CreateMessageInitiation(Peer* peer, MessageInitiation* out);
  // The peer, or null when the message is rejected.
  std::shared_ptr<Peer> ConsumeMessageInitiation(MessageInitiation& msg);
  Error CreateMessageResponse(Peer* peer, MessageResponse* out);
  std::shared_ptr<Peer> ConsumeMessageResponse(MessageResponse& msg);

  // ---- Handshake exchange (handshake_receive.cpp, handshake_send.cpp) -------

  Error SendHandshakeCookie(const QueueHandshakeElement& elem);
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

  // ---- Environment -----------------------------------------------------------

  Clock& clock() const { return *clock_; }
  Random& random() const { return *random_; }
  // The timers' jitter sequence, seeded from random() (timers.cpp).
  std::atomic<uint64_t>& jitterState() { return jitterState_; }
  TimerService& timerService() const { return *timers_; }
  Executor& executor() const { return *executor_; }
  // The number of workers of each kind.
  int workerCount() const { return workers_; }
  // Runs Close on a thread of its own (the adapter reader uses it when the
  // adapter fails: it cannot close the device from its own thread, since
  // Close waits for it). The thread is joined when the device is destroyed.
  void startCloseTask();

  friend std::unique_ptr<Device> NewDevice(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger,
                                           DeviceOptions options);

  // ---- Operations that expect their lock held ---------------------------------

  Error changeState(deviceState want);
  Error upLocked();
  Error downLocked();
  Error closeBindLocked();
  // Under the peers write lock.
  void removePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key);

 private:
  Device() = default;

  std::vector<std::thread> workerThreads_;  // joined by Close
  std::thread tunReader_;                   // joined by Close
  std::thread eventReader_;                 // joined by the destructor
  std::mutex auxMu_;
  std::vector<std::thread> auxThreads_;  // startCloseTask; joined by the destructor
};

// The tunnel device over the adapter and the transport, in state Down with
// its workers running; the transport is opened by the first Up. The adapter
// and the transport must outlive the device.
std::unique_ptr<Device> NewDevice(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger,
                                  DeviceOptions options = {});

}  // namespace bt::device
