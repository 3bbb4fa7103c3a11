// The get reply: the device's configuration and each peer's state as
// key=value lines, built under the device's read locks and written after
// they are let go of.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/sync.h"
#include "base/wipe.h"
#include "crypto/secret_string.h"
#include "device/allowedips.h"
#include "device/device.h"
#include "device/obf_chain.h"
#include "device/peer.h"
#include "device/uapi.h"

namespace bt::device {

namespace {

// Reply buffers, reused from one get to the next. They hold private keys,
// so a buffer wipes every block it lets go of as it grows, and its content
// is wiped before it goes back.
using ReplyBuffer = crypto::SecretString;

class ReplyBufferPool {
 public:
  ReplyBuffer Get() {
    MutexLock g(mu_);
    if (free_.empty()) return ReplyBuffer();
    ReplyBuffer s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Put(ReplyBuffer s) {
    SecureZero(s);
    s.clear();
    if (s.capacity() > kMaxKeptCapacity) return;
    MutexLock g(mu_);
    if (free_.size() < kMaxKept) free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMaxKept = 4;
  static constexpr size_t kMaxKeptCapacity = 1 << 20;
  Mutex mu_;
  std::vector<ReplyBuffer> free_ GUARDED_BY(mu_);
};

ReplyBufferPool& ReplyPool() {
  static ReplyBufferPool* pool = new ReplyBufferPool();  // never destroyed: used until exit
  return *pool;
}

void AppendLine(ReplyBuffer& out, std::string_view line) {
  out += line;
  out.push_back('\n');
}

void AppendKey(ReplyBuffer& out, std::string_view name, std::span<const uint8_t> key) {
  static const char kDigits[] = "0123456789abcdef";
  out += name;
  for (uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  out.push_back('\n');
}

}  // namespace

IPCError IpcGetOperation(Device& device, ByteWriter& w) {
  ReplyBuffer buf = ReplyPool().Get();
  buf.clear();
  {
    // The reply is written after every lock is let go of: a client that
    // does not read must not hold up Up, Close or other transactions.
    ReaderLock ipc(device.IpcMutex());
    ReaderLock net(device.transport().Mutex());
    PeerTable& table = device.Peers();
    ReaderLock id(table.IdentityMutex());
    ReaderLock pl(table.PeersMutex());

    if (!table.PrivateKeyLocked().IsZero()) {
      AppendKey(buf, "private_key=", table.PrivateKeyLocked().span());
    }
    if (const uint16_t port = device.transport().PortLocked(); port != 0) {
      AppendLine(buf, Sprintf("listen_port=%d", port));
    }
    if (const uint32_t mark = device.transport().MarkLocked(); mark != 0) AppendLine(buf, Sprintf("fwmark=%d", mark));

    const WireSettings& wire = device.wire();
    using Int = WireSettings::Int;
    const std::pair<const char*, int64_t> ints[] = {
        {"jc", wire.Load(Int::kJunkCount)},        {"jmin", wire.Load(Int::kJunkMin)},
        {"jmax", wire.Load(Int::kJunkMax)},        {"s1", wire.Load(Int::kPaddingInit)},
        {"s2", wire.Load(Int::kPaddingResponse)},  {"s3", wire.Load(Int::kPaddingCookie)},
        {"s4", wire.Load(Int::kPaddingTransport)},
    };
    for (const auto& [name, v] : ints) {
      if (v != 0) AppendLine(buf, Sprintf("%s=%d", name, v));
    }
    if (wire.SizeHiding()) AppendLine(buf, "size_hiding=true");
    AppendLine(buf, "h1=" + wire.Headers().init.Load().GenSpec());
    AppendLine(buf, "h2=" + wire.Headers().response.Load().GenSpec());
    AppendLine(buf, "h3=" + wire.Headers().cookie.Load().GenSpec());
    AppendLine(buf, "h4=" + wire.Headers().transport.Load().GenSpec());
    const auto chains = wire.IPackets().Snapshot();
    for (size_t i = 0; i < chains.size(); i++) {
      if (chains[i]) AppendLine(buf, Sprintf("i%d=%s", i + 1, chains[i]->Spec));
    }

    table.ForEachPeerLocked([&buf, &table](const std::shared_ptr<Peer>& peer) {
      {
        ReaderLock hs(peer->handshake().mutex);
        AppendKey(buf, "public_key=", peer->handshake().remoteStatic.span());
        AppendKey(buf, "preshared_key=", peer->handshake().presharedKey.span());
      }
      buf += "protocol_version=1\n";
      if (conn::EndpointPtr ep = peer->Endpoint()) AppendLine(buf, "endpoint=" + ep->DstToString());
      const Duration nano = peer->LastHandshake().time_since_epoch();
      AppendLine(buf, Sprintf("last_handshake_time_sec=%d", nano / kSecond));
      AppendLine(buf, Sprintf("last_handshake_time_nsec=%d", (nano % kSecond).count()));
      AppendLine(buf, Sprintf("tx_bytes=%d", peer->TxBytes()));
      AppendLine(buf, Sprintf("rx_bytes=%d", peer->RxBytes()));
      AppendLine(buf, Sprintf("persistent_keepalive_interval=%d", peer->PersistentKeepaliveInterval()));
      table.AllowedIps().EntriesForPeer(peer.get(), [&buf](const IPPrefix& p) {
        AppendLine(buf, "allowed_ip=" + p.String());
        return true;
      });
    });
  }

  StreamResult res = w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  ReplyPool().Put(std::move(buf));
  if (res.err) return IpcErrorf(IpcErrorIO, "failed to write output: %w", res.err);
  return IPCError();
}

}  // namespace bt::device
