// Set transactions and the connection framing on arbitrary input, against a
// device over the in-memory adapter and network. Byte 0 picks the path: even
// feeds the rest to IpcSet, odd serves it as a client's byte stream through
// IpcHandle. After each input the configuration must still be sound (four
// disjoint header ranges, a get that succeeds) and the device is reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "../tests/fixtures/fake_bind.h"
#include "../tests/fixtures/fake_tun.h"
#include "base/clock.h"
#include "conn/netaddr.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/uapi.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The client's bytes, then the end of the stream; replies are dropped.
class ScriptConn : public bt::ipc::Conn {
 public:
  explicit ScriptConn(std::string_view in) : in_(in) {}
  bt::ipc::ConnResult Read(std::span<uint8_t> buf) override {
    if (closed_) return {0, bt::tun::ErrFileClosed()};
    if (in_.empty()) return {0, bt::ipc::ErrEOF};
    // Short reads, so lines and bodies straddle reads.
    const size_t n = std::min({buf.size(), in_.size(), size_t{7}});
    std::memcpy(buf.data(), in_.data(), n);
    in_.remove_prefix(n);
    return {n, {}};
  }
  bt::ipc::ConnResult Write(std::span<const uint8_t> buf) override {
    if (closed_) return {0, bt::tun::ErrFileClosed()};
    return {buf.size(), {}};
  }
  bt::Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string_view in_;
  bool closed_ = false;
};

struct Env {
  bt::ManualClock clock;
  bt::testing::FakeNetwork net;
  bt::testing::FakeTun tun;
  bt::testing::FakeBind bind{net, 1};
  std::unique_ptr<bt::device::Device> dev;

  Env() {
    bt::device::DeviceOptions o;
    o.clock = &clock;
    o.workers = 1;
    dev = bt::device::NewDevice(&tun, &bind, bt::Logger::Discard(), o);
  }

  void Reset() {
    using namespace bt::device;
    Check(!IpcSet(*dev,
                  "replace_peers=true\nlisten_port=0\nfwmark=0\nh1=1\nh2=2\nh3=3\nh4=4\n"
                  "private_key=0000000000000000000000000000000000000000000000000000000000000000\n"));
    dev->wire().Store(WireSettings::Int::kJunkCount, 0);
    dev->wire().Store(WireSettings::Int::kJunkMin, 0);
    dev->wire().Store(WireSettings::Int::kJunkMax, 0);
    dev->wire().Store(WireSettings::Int::kPaddingInit, 0);
    dev->wire().Store(WireSettings::Int::kPaddingResponse, 0);
    dev->wire().Store(WireSettings::Int::kPaddingCookie, 0);
    dev->wire().Store(WireSettings::Int::kPaddingTransport, 0);
    for (size_t i = 0; i < IPacketSlots::kCount; i++) dev->wire().StoreDecoy(i, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bt::device;
  static Env* env = new Env();  // lives to the end of the process
  Device& dev = *env->dev;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((data[0] & 1) == 0) {
    IPCError err = IpcSet(dev, text);
    if (err) {
      const int64_t c = err.ErrorCode();
      Check(c == IpcErrorInvalid || c == IpcErrorProtocol || c == IpcErrorIO || c == IpcErrorPortInUse);
      Check(!err.Unwrap().message().empty());
    }
  } else {
    ScriptConn conn(text);
    IpcHandle(dev, conn);
  }

  const std::array<MagicHeader, 4> h = dev.wire().LoadHeaders();
  for (int i = 0; i < 4; i++) {
    Check(h[i].start <= h[i].end);
    for (int j = i + 1; j < 4; j++) Check(!h[i].Overlaps(h[j]));
  }
  using Int = WireSettings::Int;
  for (Int k : {Int::kJunkCount, Int::kJunkMin, Int::kJunkMax, Int::kPaddingInit, Int::kPaddingTransport}) {
    Check(dev.wire().Load(k) >= 0);
  }
  bt::StringByteWriter out;
  Check(!IpcGetOperation(dev, out));
  Check(out.str().size() >= 16 && out.str().back() == '\n');

  env->Reset();
  return 0;
}
