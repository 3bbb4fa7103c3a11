// The tunnel engine's device as the service run loop drives it.
#include "base/format.h"
#include "device/device.h"
#include "ipc/uapi.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

namespace {

class EngineDevice final : public ServiceDevice {
 public:
  explicit EngineDevice(std::unique_ptr<device::Device> d) : d_(std::move(d)) {}

  // The configuration protocol is not part of this build yet: the service
  // refuses to run rather than run an unconfigured device.
  Error IpcSet(const std::string&) override {
    return Errorf("configuration protocol not available in this build");
  }
  Error Up() override { return d_->Up(); }
  void Close() override { d_->Close(); }
  void WaitClosed() override { d_->Wait().Wait(); }
  void IpcHandle(ipc::Conn&) override {}

 private:
  std::unique_ptr<device::Device> d_;
};

}  // namespace

std::unique_ptr<ServiceDevice> NewEngineDevice(tun::Device& tun, conn::Bind& bind, const Logger& log) {
  return std::make_unique<EngineDevice>(device::NewDevice(&tun, &bind, log));
}

}  // namespace bt::mainpkg
