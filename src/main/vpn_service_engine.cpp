// The tunnel engine's device as the service run loop drives it.
#include "device/device.h"
#include "device/peer.h"
#include "device/uapi.h"
#include "ipc/uapi.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

namespace {

// Owns the engine's device and forwards each ServiceDevice call to it; IpcSet turns the
// configuration protocol's own result into an Error.
class EngineDevice final : public ServiceDevice {
 public:
  explicit EngineDevice(std::unique_ptr<device::Device> d) : d_(std::move(d)) {}

  Error IpcSet(const std::string& uapi) override { return device::IpcSet(*d_, uapi).AsError(); }
  Error Up() override { return d_->Up(); }
  void Close() override { d_->Close(); }
  void WaitClosed() override { d_->Wait().Wait(); }
  void IpcHandle(ipc::Conn& conn) override { device::IpcHandle(*d_, conn); }
  // A key that does not parse returns the parse error, and an unknown peer returns "no such peer".
  // A known peer gives its last handshake time.
  Result<UnixTime> LatestHandshake(const std::string& publicKeyHex) override {
    device::NoisePublicKey pk;
    if (Error err = pk.FromHex(publicKeyHex)) return err;
    std::shared_ptr<device::Peer> peer = d_->LookupPeer(pk);
    if (!peer) return Error::New("no such peer");
    return peer->LastHandshake();
  }

 private:
  std::unique_ptr<device::Device> d_;
};

}  // namespace

// The adapter and the transport are passed by address, so both must outlive the returned device.
std::unique_ptr<ServiceDevice> NewEngineDevice(tun::Device& tun, conn::Bind& bind, const Logger& log) {
  return std::make_unique<EngineDevice>(device::NewDevice(&tun, &bind, log));
}

}  // namespace bt::mainpkg
