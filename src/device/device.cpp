#include "device/device.h"
#include "base/sync.h"

#include <algorithm>

#include "base/format.h"
#include "crypto/crypto.h"
#include "device/peer.h"

namespace bt::device {

std::string deviceStateString(uint32_t s) {
  switch (s) {
    case deviceStateDown: return "Down";
    case deviceStateUp: return "Up";
    case deviceStateClosed: return "Closed";
    default: return Sprintf("deviceState(%d)", s);
  }
}

namespace {

// The static-static secret of a peer. Without a private key there is no
// secret: zeros (X25519 would clamp the zero scalar into a real one and
// yield a meaningless value). A low-order result also stores zeros, which
// the handshake code refuses.
void precomputeStaticStatic(const NoisePrivateKey& sk, const NoisePublicKey& pk, std::array<uint8_t, 32>& out) {
  if (sk.IsZero()) {
    out.fill(0);
    return;
  }
  // A low-order key leaves `out` all zero, which is what the handshake
  // checks for.
  (void)sk.sharedSecret(pk, out);
}

}  // namespace

std::unique_ptr<Device> NewDevice(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger,
                                  DeviceOptions options) {
  std::unique_ptr<Device> d(new Device());
  Device* device = d.get();
  device->clock_ = options.clock ? options.clock : &RealClock();
  device->random_ = options.random ? options.random : &crypto::SecureRandom();
  device->jitterState_.store(device->random_->Uint64());
  device->indexTable.UseRandom(*device->random_);
  device->executor_ = options.executor ? options.executor : &Executor::Shared();
  if (options.timers) {
    device->timers_ = options.timers;
  } else {
    device->ownTimers_ = std::make_unique<TimerService>(*device->clock_, device->executor_);
    device->timers_ = device->ownTimers_.get();
  }
  device->cookieChecker.SetClock(*device->clock_);
  device->unauthLog.Start(*device->timers_);

  device->state.state.store(deviceStateDown);
  device->log = logger;
  device->net.bind = bind;
  device->tun.device = tunDevice;

  Result<int> mtu = tunDevice->MTU();
  if (!mtu.ok()) device->log.Errorf("Trouble determining MTU, assuming default: %v", mtu.error());
  device->tun.mtu.store(static_cast<int32_t>(mtu.value_or(DefaultMTU)));

  device->peers.keyMap.clear();
  device->rate.limiter = std::make_unique<ratelimiter::Ratelimiter>(*device->timers_);
  device->rate.limiter->Init();
  device->indexTable.Init();

  // Header ranges, junk, paddings and decoys start at their defaults (the
  // settings records are built that way).

  int n = options.workers > 0 ? options.workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  device->workers_ = options.startWorkers ? n : 0;
  device->state.stopping.Wait();
  // One encryption writer per handshake worker, released as each one ends.
  device->queues_.Encryption().AddWriters(device->workers_);
  device->workerThreads_.reserve(static_cast<size_t>(3 * device->workers_));
  for (int i = 1; i <= device->workers_; i++) {
    device->workerThreads_.emplace_back([device, i] { device->RoutineEncryption(i); });
    device->workerThreads_.emplace_back([device, i] { device->RoutineDecryption(i); });
    device->workerThreads_.emplace_back([device, i] { device->RoutineHandshake(i); });
  }

  device->state.stopping.Add(1);        // RoutineReadFromTUN
  device->queues_.Encryption().AddWriters(1);  // RoutineReadFromTUN
  device->tunReader_ = std::thread([device] { device->RoutineReadFromTUN(); });
  device->eventReader_ = std::thread([device] { device->RoutineTUNEventReader(); });
  return d;
}

Device::~Device() {
  Close();
  if (eventReader_.joinable()) eventReader_.join();
  std::vector<std::thread> aux;
  {
    std::lock_guard<std::mutex> g(auxMu_);
    aux.swap(auxThreads_);
  }
  for (auto& t : aux) {
    if (t.joinable()) t.join();
  }
  // The limiter's cleaning ticker and the limited log's timer run on the
  // timer service, which may be the device's own and is destroyed before
  // the record's members.
  rate.limiter.reset();
  unauthLog.Stop();
}

void Device::startCloseTask() {
  std::lock_guard<std::mutex> g(auxMu_);
  auxThreads_.emplace_back([this] { Close(); });
}

int Device::BatchSize() {
  int size = net.bind ? net.bind->BatchSize() : 1;
  int tunSize = tun.device ? tun.device->BatchSize() : 1;
  return std::max(1, std::max(size, tunSize));
}

Error Device::Up() { return changeState(deviceStateUp); }

Error Device::Down() { return changeState(deviceStateDown); }

Error Device::changeState(deviceState want) {
  std::lock_guard<std::mutex> g(state.mu);
  uint32_t old = state.state.load();
  if (old == deviceStateClosed) {
    log.Verbosef("Interface closed, ignored requested state %s", deviceStateString(want));
    return {};
  }
  if (want == old) return {};
  Error err;
  switch (want) {
    case deviceStateDown:
      state.state.store(deviceStateDown);
      err = downLocked();
      break;
    case deviceStateUp:
      state.state.store(deviceStateUp);
      err = upLocked();
      if (err) {
        state.state.store(deviceStateDown);
        (void)downLocked();  // the failure to come up is the one reported
      }
      break;
    default: break;
  }
  log.Verbosef("Interface state was %s, requested %s, now %s", deviceStateString(old), deviceStateString(want),
               deviceStateString(state.state.load()));
  return err;
}

Error Device::upLocked() {
  if (Error err = BindUpdate()) {
    log.Errorf("Unable to update bind: %v", err);
    return err;
  }
  // A configuration transaction in progress finishes first.
  std::unique_lock<::bt::SharedMutex> ipc(ipcMutex);
  std::shared_lock<::bt::SharedMutex> pl(peers.mu);
  for (auto& [key, peer] : peers.keyMap) {
    peer->Start();
    if (peer->persistentKeepaliveInterval.load() != 0) peer->SendKeepalive();
  }
  return {};
}

Error Device::downLocked() {
  Error err = BindClose();
  if (err) log.Errorf("Bind close failed: %v", err);
  std::shared_lock<::bt::SharedMutex> pl(peers.mu);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) all.push_back(peer);
  Peer::StopAll(all);
  return err;
}

Error Device::closeBindLocked() {
  Error err;
  if (net.bind) err = net.bind->Close();
  net.stopping.Wait();
  for (auto& t : net.receivers) {
    if (t.joinable()) t.join();
  }
  net.receivers.clear();
  return err;
}

Error Device::BindClose() {
  std::unique_lock<::bt::SharedMutex> l(net.mu);
  return closeBindLocked();
}

Error Device::BindUpdate() {
  std::unique_lock<::bt::SharedMutex> l(net.mu);
  if (Error err = closeBindLocked()) return err;
  if (!isUp()) return {};
  if (net.bind == nullptr) return {};

  Result<conn::OpenedBind> open = net.bind->Open(net.port);
  if (!open.ok()) {
    net.port = 0;
    return open.error();
  }
  conn::OpenedBind& opened = *open;
  net.port = opened.port;
  net.netlinkCancel = nullptr;

  if (net.fwmark != 0) {
    if (Error err = net.bind->SetMark(net.fwmark)) return err;
  }

  {
    std::shared_lock<::bt::SharedMutex> pl(peers.mu);
    for (auto& [key, peer] : peers.keyMap) peer->markEndpointSrcForClearing();
  }

  int r = static_cast<int>(opened.fns.size());
  net.stopping.Add(r);
  queues_.Decryption().AddWriters(r);
  queues_.Handshake().AddWriters(r);
  int batchSize = net.bind->BatchSize();
  for (auto& fn : opened.fns) {
    net.receivers.emplace_back([this, batchSize, fn] { RoutineReceiveIncoming(batchSize, fn); });
  }
  log.Verbosef("UDP bind has been updated");
  return {};
}

Error Device::BindSetMark(uint32_t mark) {
  std::unique_lock<::bt::SharedMutex> l(net.mu);
  if (mark == net.fwmark) return {};
  net.fwmark = mark;
  if (isUp() && net.bind != nullptr) {
    if (Error err = net.bind->SetMark(mark)) return err;
  }
  std::shared_lock<::bt::SharedMutex> pl(peers.mu);
  for (auto& [key, peer] : peers.keyMap) peer->markEndpointSrcForClearing();
  return {};
}

// Holds every peer's handshake lock at once, taken in a loop, which the
// thread-safety analysis cannot follow.
Error Device::SetPrivateKey(const NoisePrivateKey& sk) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<::bt::SharedMutex> identity(staticIdentity.mu);
  if (sk.Equals(staticIdentity.privateKey)) return {};

  std::unique_lock<::bt::SharedMutex> pl(peers.mu);
  std::vector<Peer*> locked;
  locked.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) {
    peer->handshake.mutex.lock_shared();
    locked.push_back(peer.get());
  }

  NoisePublicKey publicKey = sk.publicKey();

  // A device never keeps a peer with its own public key. Such a peer leaves
  // the trie and the map here, under the locks, but is stopped only once they
  // are released: stopping waits for the peer's timer handlers and sequential
  // tasks, and one of those may at this moment be starting a handshake,
  // which needs the static identity this function holds.
  std::vector<std::shared_ptr<Peer>> own;
  for (auto& [key, peer] : peers.keyMap) {
    if (peer->handshake.remoteStatic.Equals(publicKey)) own.push_back(peer);
  }
  for (auto& peer : own) {
    locked.erase(std::find(locked.begin(), locked.end(), peer.get()));
    peer->handshake.mutex.unlock_shared();
    allowedips.RemoveByPeer(peer.get());
    peers.keyMap.erase(peer->handshake.remoteStatic);
  }

  staticIdentity.privateKey = sk;
  staticIdentity.publicKey = publicKey;
  cookieChecker.Init(publicKey);

  std::vector<std::shared_ptr<Peer>> expire;
  expire.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) {
    precomputeStaticStatic(sk, peer->handshake.remoteStatic, peer->handshake.precomputedStaticStatic);
    expire.push_back(peer);
  }
  for (Peer* p : locked) p->handshake.mutex.unlock_shared();
  pl.unlock();
  identity.unlock();
  for (auto& peer : own) peer->Stop();
  for (auto& peer : expire) peer->ExpireCurrentKeypairs();
  return {};
}

bool Device::IsUnderLoad() {
  const MonoTime now = clock_->Now();
  bool underLoad = queues_.Handshake().Len() >= QueueHandshakeSize / 8;
  if (underLoad) {
    rate.underLoadUntil.store(now + UnderLoadAfterTime, std::memory_order_relaxed);
    return true;
  }
  return rate.underLoadUntil.load(std::memory_order_relaxed) > now;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
  std::shared_lock<::bt::SharedMutex> pl(peers.mu);
  auto it = peers.keyMap.find(pk);
  return it == peers.keyMap.end() ? nullptr : it->second;
}

void Device::removePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key) {
  std::shared_ptr<Peer> keep = peer;  // `peer` may refer to the map's own entry
  allowedips.RemoveByPeer(keep.get());
  keep->Stop();
  peers.keyMap.erase(key);
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::unique_lock<::bt::SharedMutex> pl(peers.mu);
  auto it = peers.keyMap.find(pk);
  if (it == peers.keyMap.end()) return;
  std::shared_ptr<Peer> peer = it->second;
  removePeerLocked(peer, pk);
}

void Device::RemoveAllPeers() {
  std::unique_lock<::bt::SharedMutex> pl(peers.mu);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) all.push_back(peer);
  // Stopped together first (see StopAll): removing each then finds it stopped.
  Peer::StopAll(all);
  for (auto& peer : all) removePeerLocked(peer, peer->handshake.remoteStatic);
  peers.keyMap = {};
}

Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  static const Error errClosed = Error::New("device closed");
  static const Error errTooMany = Error::New("too many peers");
  static const Error errExisting = Error::New("adding existing peer");
  if (isClosed()) return errClosed;

  std::shared_lock<::bt::SharedMutex> identity(staticIdentity.mu);
  std::unique_lock<::bt::SharedMutex> pl(peers.mu);
  if (peers.keyMap.size() >= MaxPeers) return errTooMany;
  if (peers.keyMap.count(pk) != 0) return errExisting;

  auto peer = std::make_shared<Peer>(this, pk);
  {
    std::unique_lock<::bt::SharedMutex> hs(peer->handshake.mutex);
    precomputeStaticStatic(staticIdentity.privateKey, pk, peer->handshake.precomputedStaticStatic);
    peer->handshake.remoteStatic = pk;
  }
  peers.keyMap.emplace(pk, peer);
  return peer;
}

void Device::Close() {
  std::lock_guard<std::mutex> g(state.mu);
  std::unique_lock<::bt::SharedMutex> ipc(ipcMutex);
  if (isClosed()) return;
  state.state.store(deviceStateClosed);
  log.Verbosef("Device closing");

  if (tun.device) (void)tun.device->Close();
  (void)downLocked();  // closing goes on whatever the transport says

  // Peers go before the queues are let go, so none still writes into them.
  RemoveAllPeers();

  queues_.Encryption().WriterDone();
  queues_.Decryption().WriterDone();
  queues_.Handshake().WriterDone();
  state.stopping.Wait();

  // Every writer is gone: the queues have closed and the workers drain and
  // end.
  for (auto& t : workerThreads_) {
    if (t.joinable()) t.join();
  }
  workerThreads_.clear();
  if (tunReader_.joinable()) tunReader_.join();

  rate.limiter->Close();
  log.Verbosef("Device closed");
  closed.Fire();
}

}  // namespace bt::device
