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

std::unique_ptr<Device> NewDevice(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger,
                                  DeviceOptions options) {
  std::unique_ptr<Device> d(new Device());
  Device* device = d.get();
  device->clock_ = options.clock ? options.clock : &RealClock();
  device->random_ = options.random ? options.random : &crypto::SecureRandom();
  device->jitterState_.store(device->random_->Uint64());
  device->peers_.Init(*device->random_);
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

  device->rate.limiter = std::make_unique<ratelimiter::Ratelimiter>(*device->timers_);
  device->rate.limiter->Init();

  // Header ranges, junk, paddings and decoys start at their defaults (the
  // settings records are built that way).

  device->PopulatePools();
  device->queue.handshake = newHandshakeQueue();
  device->queue.encryption = newOutboundQueue();
  device->queue.decryption = newInboundQueue();

  int n = options.workers > 0 ? options.workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  device->workers_ = options.startWorkers ? n : 0;
  device->state.stopping.Wait();
  // One encryption writer per handshake worker, released as each one ends.
  device->queue.encryption->wg.Add(device->workers_);
  device->workerThreads_.reserve(static_cast<size_t>(3 * device->workers_));
  for (int i = 1; i <= device->workers_; i++) {
    device->workerThreads_.emplace_back([device, i] { device->RoutineEncryption(i); });
    device->workerThreads_.emplace_back([device, i] { device->RoutineDecryption(i); });
    device->workerThreads_.emplace_back([device, i] { device->RoutineHandshake(i); });
  }

  device->state.stopping.Add(1);        // RoutineReadFromTUN
  device->queue.encryption->wg.Add(1);  // RoutineReadFromTUN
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
  peers_.ForEachPeer([](const std::shared_ptr<Peer>& peer) {
    peer->Start();
    if (peer->persistentKeepaliveInterval.load() != 0) peer->SendKeepalive();
  });
  return {};
}

Error Device::downLocked() {
  Error err = BindClose();
  if (err) log.Errorf("Bind close failed: %v", err);
  ReaderLock pl(peers_.PeersMutex());
  std::vector<std::shared_ptr<Peer>> all;
  peers_.ForEachPeerLocked([&all](const std::shared_ptr<Peer>& peer) { all.push_back(peer); });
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

  peers_.ForEachPeer([](const std::shared_ptr<Peer>& peer) { peer->MarkEndpointSrcForClearing(); });

  int r = static_cast<int>(opened.fns.size());
  net.stopping.Add(r);
  queue.decryption->wg.Add(r);
  queue.handshake->wg.Add(r);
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
  peers_.ForEachPeer([](const std::shared_ptr<Peer>& peer) { peer->MarkEndpointSrcForClearing(); });
  return {};
}

Error Device::SetPrivateKey(const NoisePrivateKey& sk) { return peers_.SetPrivateKey(sk, cookieChecker); }

bool Device::IsUnderLoad() {
  const MonoTime now = clock_->Now();
  bool underLoad = queue.handshake->c.Len() >= QueueHandshakeSize / 8;
  if (underLoad) {
    rate.underLoadUntil.store(now + UnderLoadAfterTime, std::memory_order_relaxed);
    return true;
  }
  return rate.underLoadUntil.load(std::memory_order_relaxed) > now;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) { return peers_.LookupPeer(pk); }

void Device::RemovePeer(const NoisePublicKey& pk) { peers_.RemovePeer(pk); }

void Device::RemoveAllPeers() { peers_.RemoveAllPeers(); }

Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  static const Error errClosed = Error::New("device closed");
  if (isClosed()) return errClosed;
  return peers_.NewPeer(this, pk);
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

  queue.encryption->wg.Done();
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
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
