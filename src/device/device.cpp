#include "device/device.h"
#include "base/sync.h"

#include <algorithm>

#include "base/format.h"
#include "crypto/crypto.h"
#include "device/peer.h"

namespace bt::device {

std::string DeviceStateString(uint32_t s) {
  switch (static_cast<DeviceState>(s)) {
    case DeviceState::kDown: return "Down";
    case DeviceState::kUp: return "Up";
    case DeviceState::kClosed: return "Closed";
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

Device::Device(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger, const DeviceOptions& options)
    : env_(logger, options),
      transport_(bind, env_.log(),
                 Transport::Hooks{
                     .wantOpen = [this] { return isUp(); },
                     .sourcesChanged =
                         [this] {
                           std::shared_lock<::bt::SharedMutex> pl(peers.mu);
                           for (auto& [key, peer] : peers.keyMap) peer->markEndpointSrcForClearing();
                         },
                     // Each receive task writes to the decryption and
                     // handshake queues until it ends.
                     .receiversStarting =
                         [this](int receivers) {
                           queue.decryption->wg.Add(receivers);
                           queue.handshake->wg.Add(receivers);
                         },
                     .receive = [this](int batchSize,
                                       conn::ReceiveFunc recv) { RoutineReceiveIncoming(batchSize, std::move(recv)); },
                 }),
      log(env_.log()),
      unauthLog(env_.unauthLog()) {
  tun.device = tunDevice;
}

std::unique_ptr<Device> NewDevice(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger,
                                  DeviceOptions options) {
  std::unique_ptr<Device> d(new Device(tunDevice, bind, logger, options));
  Device* device = d.get();
  device->indexTable.UseRandom(device->random());
  device->cookieChecker.SetClock(device->clock());

  Result<int> mtu = tunDevice->MTU();
  if (!mtu.ok()) device->log.Errorf("Trouble determining MTU, assuming default: %v", mtu.error());
  device->tun.mtu.store(static_cast<int32_t>(mtu.value_or(DefaultMTU)));

  device->peers.keyMap.clear();
  device->rate.limiter = std::make_unique<ratelimiter::Ratelimiter>(device->timerService());
  device->rate.limiter->Init();
  device->indexTable.Init();

  // Header ranges, junk, paddings and decoys start at their defaults (the
  // settings records are built that way).

  device->PopulatePools();
  device->queue.handshake = newHandshakeQueue();
  device->queue.encryption = newOutboundQueue();
  device->queue.decryption = newInboundQueue();

  const int workers = device->workerCount();
  device->state_.stopping.Wait();
  {
    // Close joins these threads under the state mutex; nobody else can
    // take it yet, but held here the handles are written under it too.
    MutexLock started(device->state_.mu);
    // One encryption writer per handshake worker, released as each one ends.
    device->queue.encryption->wg.Add(workers);
    device->workerThreads_.reserve(static_cast<size_t>(3 * workers));
    for (int i = 1; i <= workers; i++) {
      device->workerThreads_.emplace_back([device, i] { device->RoutineEncryption(i); });
      device->workerThreads_.emplace_back([device, i] { device->RoutineDecryption(i); });
      device->workerThreads_.emplace_back([device, i] { device->RoutineHandshake(i); });
    }

    device->state_.stopping.Add(1);       // RoutineReadFromTUN
    device->queue.encryption->wg.Add(1);  // RoutineReadFromTUN
    device->tunReader_ = std::thread([device] { device->RoutineReadFromTUN(); });
  }
  device->eventReader_ = std::thread([device] { device->RoutineTUNEventReader(); });
  return d;
}

Device::~Device() {
  Close();
  if (eventReader_.joinable()) eventReader_.join();
  std::vector<std::thread> aux;
  {
    MutexLock g(auxMu_);
    aux.swap(auxThreads_);
  }
  for (auto& t : aux) {
    if (t.joinable()) t.join();
  }
  // The limiter's cleaning ticker and the limited log's timer run on the
  // timer service, which may be the device's own and is destroyed before
  // the record's members.
  rate.limiter.reset();
  env_.unauthLog().Stop();
}

void Device::startCloseTask() {
  MutexLock g(auxMu_);
  auxThreads_.emplace_back([this] { Close(); });
}

int Device::BatchSize() {
  int size = transport_.BatchSize();
  int tunSize = tun.device ? tun.device->BatchSize() : 1;
  return std::max(1, std::max(size, tunSize));
}

Error Device::Up() { return ChangeState(DeviceState::kUp); }

Error Device::Down() { return ChangeState(DeviceState::kDown); }

Error Device::ChangeState(DeviceState want) {
  MutexLock g(state_.mu);
  DeviceState old = state_.state.load();
  if (old == DeviceState::kClosed) {
    log.Verbosef("Interface closed, ignored requested state %s", DeviceStateString(want));
    return {};
  }
  if (want == old) return {};
  Error err;
  switch (want) {
    case DeviceState::kDown:
      state_.state.store(DeviceState::kDown);
      err = DownLocked();
      break;
    case DeviceState::kUp:
      state_.state.store(DeviceState::kUp);
      err = UpLocked();
      if (err) {
        state_.state.store(DeviceState::kDown);
        (void)DownLocked();  // the failure to come up is the one reported
      }
      break;
    default: break;
  }
  log.Verbosef("Interface state was %s, requested %s, now %s", DeviceStateString(old), DeviceStateString(want),
               DeviceStateString(state_.state.load()));
  return err;
}

Error Device::UpLocked() {
  if (Error err = BindUpdate()) {
    log.Errorf("Unable to update bind: %v", err);
    return err;
  }
  // A configuration transaction in progress finishes first.
  WriterLock ipc(ipcMutex_);
  std::shared_lock<::bt::SharedMutex> pl(peers.mu);
  for (auto& [key, peer] : peers.keyMap) {
    peer->Start();
    if (peer->persistentKeepaliveInterval.load() != 0) peer->SendKeepalive();
  }
  return {};
}

Error Device::DownLocked() {
  Error err = BindClose();
  if (err) log.Errorf("Bind close failed: %v", err);
  std::shared_lock<::bt::SharedMutex> pl(peers.mu);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) all.push_back(peer);
  Peer::StopAll(all);
  return err;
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
  const MonoTime now = clock().Now();
  bool underLoad = queue.handshake->c.Len() >= QueueHandshakeSize / 8;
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
  MutexLock g(state_.mu);
  WriterLock ipc(ipcMutex_);
  if (isClosed()) return;
  state_.state.store(DeviceState::kClosed);
  log.Verbosef("Device closing");

  if (tun.device) (void)tun.device->Close();
  (void)DownLocked();  // closing goes on whatever the transport says

  // Peers go before the queues are let go, so none still writes into them.
  RemoveAllPeers();

  queue.encryption->wg.Done();
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
  state_.stopping.Wait();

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
