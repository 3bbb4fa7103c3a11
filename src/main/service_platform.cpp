/*
 * Gives the service run loop its pieces from the real system: the adapter, engine and control
 * endpoint come from portable factories, and the transport from NewSystemBind. The host network is
 * made once per platform object and handed out by reference while that object lives. Also grows
 * secret-holding strings without leaving a readable copy in freed memory.
 */
#include "main/service_platform.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "ipc/uapi.h"
#include "main/hostnet.h"
#include "tun/tun.h"

namespace bt::mainpkg {

namespace {

class SystemServicePlatform final : public ServicePlatform {
 public:
  SystemServicePlatform(const Logger& log, const std::string& adapter) : net_(NewSystemHostNetwork(log, adapter)) {}

  Result<std::unique_ptr<tun::Device>> CreateTUN(const std::string& name, int mtu) override {
    return tun::CreateTUN(name, mtu);
  }
  std::unique_ptr<conn::Bind> NewBind() override { return NewSystemBind(); }
  std::unique_ptr<ServiceDevice> NewDevice(tun::Device& tun, conn::Bind& bind, const Logger& log) override {
    return NewEngineDevice(tun, bind, log);
  }
  Result<std::unique_ptr<ipc::UAPIListener>> UAPIListen(const std::string& name) override {
    return ipc::UAPIListen(name);
  }
  HostNetwork& Network() override { return *net_; }

 private:
  std::unique_ptr<HostNetwork> net_;
};

}  // namespace

void AppendSecret(std::string& text, std::string_view more) {
  // Example: size 10, capacity 15, appending 8 gives 18 > 15, so a buffer of max(30, 18) = 30 is
  // reserved. Doubling keeps repeated appends from copying the secret every time.
  if (text.size() + more.size() > text.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(2 * text.capacity(), text.size() + more.size()));
    bigger.append(text);
    // The old buffer is wiped before swap hands it to bigger, which frees it on leaving the block.
    crypto::SecureZero(text.data(), text.size());
    text.swap(bigger);
  }
  text.append(more);
}

std::unique_ptr<ServicePlatform> NewSystemServicePlatform(const Logger& log, const std::string& adapter) {
  return std::make_unique<SystemServicePlatform>(log, adapter);
}

}  // namespace bt::mainpkg
