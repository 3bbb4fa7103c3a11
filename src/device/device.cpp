#include "device/device.h"
#include "base/sync.h"

#include <algorithm>

#include "base/format.h"
#include "crypto/crypto.h"
#include "device/peer.h"

namespace bt::device {

Device::Device(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger, const DeviceOptions& options)
    : env_(logger, options),
      adapter_(tunDevice),
      transport_(bind, env_.log(),
                 Transport::Hooks{
                     .wantOpen = [this] { return state_.status.IsUp(); },
                     .sourcesChanged =
                         [this] {
                           peers_.ForEachPeer(
                               [](const std::shared_ptr<Peer>& peer) { peer->MarkEndpointSrcForClearing(); });
                         },
                     // Each receive task writes to the decryption and
                     // handshake queues until it ends.
                     .receiversStarting =
                         [this](int receivers) {
                           queues_.Decryption().AddWriters(receivers);
                           queues_.Handshake().AddWriters(receivers);
                         },
                     .receive = [this](int batchSize,
                                       conn::ReceiveFunc recv) { RoutineReceiveIncoming(batchSize, std::move(recv)); },
                 }) {}

std::unique_ptr<Device> NewDevice(::bt::tun::Device* tunDevice, conn::Bind* bind, const Logger& logger,
                                  DeviceOptions options) {
  std::unique_ptr<Device> d(new Device(tunDevice, bind, logger, options));
  Device* device = d.get();
  device->peers_.Init(device->random());

  Result<int> mtu = tunDevice->MTU();
  if (!mtu.ok()) device->log().Errorf("Trouble determining MTU, assuming default: %v", mtu.error());
  device->adapter_.mtu().store(static_cast<int32_t>(mtu.value_or(DefaultMTU)));


  // Header ranges, junk, paddings and decoys start at their defaults (the
  // settings records are built that way).

  const int workers = device->env_.workerCount();
  device->state_.stopping.Wait();
  {
    // Close joins these threads under the state mutex; nobody else can
    // take it yet, but held here the handles are written under it too.
    MutexLock started(device->state_.mu);
    // One encryption writer per handshake worker, released as each one ends.
    device->queues_.Encryption().AddWriters(workers);
    device->workerThreads_.reserve(static_cast<size_t>(3 * workers));
    for (int i = 1; i <= workers; i++) {
      device->workerThreads_.emplace_back([device, i] { device->RoutineEncryption(i); });
      device->workerThreads_.emplace_back([device, i] { device->RoutineDecryption(i); });
      device->workerThreads_.emplace_back([device, i] { device->RoutineHandshake(i); });
    }

    device->state_.stopping.Add(1);       // RoutineReadFromTUN
    device->queues_.Encryption().AddWriters(1);  // RoutineReadFromTUN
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
  guard_.Release();
  env_.unauthLog().Stop();
  env_.outageLog().Stop();
}

void Device::StartCloseTask() {
  MutexLock g(auxMu_);
  auxThreads_.emplace_back([this] { Close(); });
}

int Device::BatchSize() {
  return peerParts_.BatchSize();
}

Error Device::Up() { return ChangeState(DeviceState::kUp); }

Error Device::Down() { return ChangeState(DeviceState::kDown); }

Error Device::ChangeState(DeviceState want) {
  MutexLock g(state_.mu);
  DeviceState old = state_.status.Load();
  if (old == DeviceState::kClosed) {
    log().Verbosef("Interface closed, ignored requested state %s", DeviceStateString(want));
    return {};
  }
  if (want == old) return {};
  Error err;
  switch (want) {
    case DeviceState::kDown:
      state_.status.Store(DeviceState::kDown);
      err = DownLocked();
      break;
    case DeviceState::kUp:
      state_.status.Store(DeviceState::kUp);
      err = UpLocked();
      if (err) {
        state_.status.Store(DeviceState::kDown);
        (void)DownLocked();  // the failure to come up is the one reported
      }
      break;
    default: break;
  }
  log().Verbosef("Interface state was %s, requested %s, now %s", DeviceStateString(old), DeviceStateString(want),
               DeviceStateString(state_.status.Load()));
  return err;
}

Error Device::UpLocked() {
  if (Error err = BindUpdate()) {
    log().Errorf("Unable to update bind: %v", err);
    return err;
  }
  // A configuration transaction in progress finishes first.
  WriterLock ipc(ipcMutex_);
  peers_.ForEachPeer([](const std::shared_ptr<Peer>& peer) {
    peer->Start();
    if (peer->PersistentKeepaliveInterval() != 0) peer->SendKeepalive();
  });
  return {};
}

Error Device::DownLocked() {
  Error err = BindClose();
  if (err) log().Errorf("Bind close failed: %v", err);
  ReaderLock pl(peers_.PeersMutex());
  std::vector<std::shared_ptr<Peer>> all;
  peers_.ForEachPeerLocked([&all](const std::shared_ptr<Peer>& peer) { all.push_back(peer); });
  Peer::StopAll(all);
  return err;
}

Error Device::SetPrivateKey(const NoisePrivateKey& sk) { return peers_.SetPrivateKey(sk, guard_.Cookies()); }

bool Device::IsUnderLoad() { return device::IsUnderLoad(HandshakeWorkers()); }

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) { return peers_.LookupPeer(pk); }

void Device::RemovePeer(const NoisePublicKey& pk) { peers_.RemovePeer(pk); }

void Device::RemoveAllPeers() { peers_.RemoveAllPeers(); }

Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  static const Error errClosed = Error::New("device closed");
  if (state_.status.IsClosed()) return errClosed;
  return peers_.NewPeer(peerParts_, pk);
}

void Device::Close() {
  MutexLock g(state_.mu);
  WriterLock ipc(ipcMutex_);
  if (state_.status.IsClosed()) return;
  state_.status.Store(DeviceState::kClosed);
  log().Verbosef("Device closing");

  if (adapter_.adapter()) (void)adapter_.adapter()->Close();
  (void)DownLocked();  // closing goes on whatever the transport says

  // Peers go before the queues are let go, so none still writes into them.
  RemoveAllPeers();

  queues_.Encryption().WriterDone();
  queues_.Decryption().WriterDone();
  queues_.Handshake().WriterDone();
  state_.stopping.Wait();

  // Every writer is gone: the queues have closed and the workers drain and
  // end.
  for (auto& t : workerThreads_) {
    if (t.joinable()) t.join();
  }
  workerThreads_.clear();
  if (tunReader_.joinable()) tunReader_.join();

  guard_.Close();
  log().Verbosef("Device closed");
  closed_.Fire();
}

}  // namespace bt::device
