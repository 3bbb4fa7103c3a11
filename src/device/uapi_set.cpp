// Set transactions: the body is read ahead, then each key=value line is
// applied under the device's configuration lock by the handler its key names
// in one of two tables, one for device keys and one for peer keys.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/wipe.h"
#include "crypto/secret_string.h"
#include "device/allowedips.h"
#include "device/device.h"
#include "device/obf_chain.h"
#include "device/obf_number.h"
#include "device/obfuscation.h"
#include "device/peer.h"
#include "device/uapi.h"

namespace bt::device {

namespace {

// ---- Transaction state ------------------------------------------------------------

// The peer block being parsed.
struct IpcSetPeer {
  std::shared_ptr<Peer> peer;  // none before the first public_key
  bool dummy = false;          // lines are checked but have no effect
  bool created = false;        // the block created the peer
  bool persistentKeepaliveOn = false;  // the block turned the persistent keepalive on
};

// Header ranges of the transaction (h1..h4), applied together at its end.
struct IpcSetDevice {
  std::array<std::optional<MagicHeader>, 4> headers;

  Error MergeWithDevice(Device& device) const {
    std::array<MagicHeader, 4> h = device.wire().LoadHeaders();
    for (size_t i = 0; i < 4; i++) h[i] = headers[i].value_or(h[i]);
    for (int i = 0; i < 4; i++) {
      for (int j = i + 1; j < 4; j++) {
        if (h[i].Overlaps(h[j])) return Errorf("headers must not overlap");
      }
    }
    device.wire().StoreHeaders(h);
    return Error();
  }
};

// What a line handler works on.
struct SetContext {
  Device& device;
  IpcSetDevice& pending;
  IpcSetPeer& block;
};

// A handler for one key; `arg` tells apart the keys that share one.
using LineHandler = IPCError (*)(SetContext& ctx, std::string_view value, int arg);

struct KeyHandler {
  std::string_view key;
  LineHandler handle;
  int arg = 0;
};

// Runs the handler the table names for `key`; `unknownFormat` reports a key
// the table does not know.
IPCError DispatchLine(std::span<const KeyHandler> table, SetContext& ctx, std::string_view key, std::string_view value,
                      std::string_view unknownFormat) {
  for (const KeyHandler& h : table) {
    if (h.key == key) return h.handle(ctx, value, h.arg);
  }
  return IpcErrorf(IpcErrorInvalid, unknownFormat, RedactSecretLine(key));
}

// ---- Peers outside the device ------------------------------------------------------

// A peer record that belongs to no device table, for blocks whose lines must
// be parsed but must not touch the device.
std::shared_ptr<Peer> NewDetachedPeer(Device& device, const NoisePublicKey& pk) {
  auto peer = std::make_shared<Peer>(device.peerParts(), pk);
  peer->handshake().remoteStatic = pk;  // not shared yet: no lock
  return peer;
}

// Removes the block's peer from the device; the rest of the block is parsed
// against a detached stand-in and has no effect.
void DetachBlockPeer(Device& device, IpcSetPeer& block) {
  const NoisePublicKey pk = block.peer->handshake().remoteStatic;
  device.RemovePeer(pk);
  block.peer = NewDetachedPeer(device, pk);
  block.dummy = true;
}

// ---- Device keys ----------------------------------------------------------------------

IPCError SetPrivateKey(SetContext& ctx, std::string_view value, int) {
  NoisePrivateKey sk;
  if (Error err = sk.FromMaybeZeroHex(value)) {
    return IpcErrorf(IpcErrorInvalid, "failed to set private_key: %w", err);
  }
  ctx.device.env().log().Verbosef("UAPI: Updating private key");
  if (Error err = ctx.device.SetPrivateKey(sk)) {
    return IpcErrorf(IpcErrorInvalid, "failed to set private_key: %w", err);
  }
  return IPCError();
}

IPCError SetListenPort(SetContext& ctx, std::string_view value, int) {
  Result<uint64_t> port = ParseDecimalUint(value, 16);
  if (!port.ok()) return IpcErrorf(IpcErrorInvalid, "failed to parse listen_port: %w", port.error());
  ctx.device.env().log().Verbosef("UAPI: Updating listen port");
  ctx.device.transport().SetPort(static_cast<uint16_t>(*port));
  if (Error bindErr = ctx.device.BindUpdate()) {
    return IpcErrorf(IpcErrorPortInUse, "failed to set listen_port: %w", bindErr);
  }
  return IPCError();
}

IPCError SetFwmark(SetContext& ctx, std::string_view value, int) {
  Result<uint64_t> mark = ParseDecimalUint(value, 32);
  if (!mark.ok()) return IpcErrorf(IpcErrorInvalid, "invalid fwmark: %w", mark.error());
  ctx.device.env().log().Verbosef("UAPI: Updating fwmark");
  if (Error markErr = ctx.device.BindSetMark(static_cast<uint32_t>(*mark))) {
    return IpcErrorf(IpcErrorPortInUse, "failed to update fwmark: %w", markErr);
  }
  return IPCError();
}

IPCError ReplacePeers(SetContext& ctx, std::string_view value, int) {
  if (value != "true") {
    return IpcErrorf(IpcErrorInvalid, "failed to set replace_peers, invalid value: %v", value);
  }
  ctx.device.env().log().Verbosef("UAPI: Removing all peers");
  ctx.device.RemoveAllPeers();
  return IPCError();
}

// Obfuscation integers: stored as parsed; see the top of uapi.h for where
// out-of-range values are tamed.
struct ObfuscationInt {
  const char* key;
  int64_t lowest;
  const char* boundText;
  const char* logText;
  WireSettings::Int field;
};
const ObfuscationInt kObfuscationInts[] = {
    {"jc", 1, "a positive value", "UAPI: Updating junk count", WireSettings::Int::kJunkCount},
    {"jmin", 1, "a positive value", "UAPI: Updating junk min", WireSettings::Int::kJunkMin},
    {"jmax", 1, "a positive value", "UAPI: Updating junk max", WireSettings::Int::kJunkMax},
    {"s1", 0, "non-negative", "UAPI: Updating s1 padding", WireSettings::Int::kPaddingInit},
    {"s2", 0, "non-negative", "UAPI: Updating s2 padding", WireSettings::Int::kPaddingResponse},
    {"s3", 0, "non-negative", "UAPI: Updating s3 padding", WireSettings::Int::kPaddingCookie},
    {"s4", 0, "non-negative", "UAPI: Updating s4 padding", WireSettings::Int::kPaddingTransport},
};

// A signed decimal with a lower bound (jc .. s4; `arg` indexes kObfuscationInts).
IPCError SetObfuscationInt(SetContext& ctx, std::string_view value, int arg) {
  const ObfuscationInt& k = kObfuscationInts[arg];
  Result<int64_t> v = ParseDecimalInt(value, 64);
  if (!v.ok()) return IpcErrorf(IpcErrorInvalid, "failed to parse %s: %w", k.key, v.error());
  if (*v < k.lowest) return IpcErrorf(IpcErrorInvalid, "%s must be %s", k.key, k.boundText);
  ctx.device.env().log().Verbosef("%s", k.logText);
  ctx.device.wire().Store(k.field, *v);
  return IPCError();
}

// "true" pads each transport message's content by a random length up to
// the MTU; "false" pads it to the next 16 bytes, as every peer does.
IPCError SetSizeHiding(SetContext& ctx, std::string_view value, int) {
  if (value != "true" && value != "false") {
    return IpcErrorf(IpcErrorInvalid, "failed to set size_hiding, invalid value: %v", value);
  }
  ctx.device.env().log().Verbosef("UAPI: Updating size hiding");
  ctx.device.wire().SetSizeHiding(value == "true");
  return IPCError();
}

// h1..h4 (`arg` 0..3): kept for the end of the transaction, where they are
// checked together.
IPCError SetHeader(SetContext& ctx, std::string_view value, int arg) {
  static const char* const kNames[] = {"H1", "H2", "H3", "H4"};
  Result<MagicHeader> h = NewMagicHeader(value);
  if (!h.ok()) return IpcErrorf(IpcErrorInvalid, "failed to parse %s: %w", kNames[arg], h.error());
  ctx.pending.headers[static_cast<size_t>(arg)] = *h;
  return IPCError();
}

// i1..i5 (`arg` 0..4).
IPCError SetDecoyChain(SetContext& ctx, std::string_view value, int arg) {
  auto chain = NewObfChain(value);
  if (!chain.ok()) return IpcErrorf(IpcErrorInvalid, "failed to parse I%d: %w", arg + 1, chain.error());
  ctx.device.wire().StoreDecoy(static_cast<size_t>(arg), std::move(*chain));
  return IPCError();
}

const KeyHandler kDeviceKeys[] = {
    {"private_key", SetPrivateKey}, {"listen_port", SetListenPort},
    {"fwmark", SetFwmark},          {"replace_peers", ReplacePeers},
    {"jc", SetObfuscationInt, 0},   {"jmin", SetObfuscationInt, 1},
    {"jmax", SetObfuscationInt, 2}, {"s1", SetObfuscationInt, 3},
    {"s2", SetObfuscationInt, 4},   {"s3", SetObfuscationInt, 5},
    {"s4", SetObfuscationInt, 6},   {"h1", SetHeader, 0},
    {"h2", SetHeader, 1},           {"h3", SetHeader, 2},
    {"h4", SetHeader, 3},           {"i1", SetDecoyChain, 0},
    {"i2", SetDecoyChain, 1},       {"i3", SetDecoyChain, 2},
    {"i4", SetDecoyChain, 3},       {"i5", SetDecoyChain, 4},
    {"size_hiding", SetSizeHiding},
};

// ---- Peer blocks ----------------------------------------------------------------------

// "public_key=" starts a block: the device's own key gives a block that is
// parsed without effect, a known key the peer, an unknown one a new peer.
IPCError StartPeerBlock(Device& device, IpcSetPeer& block, std::string_view value) {
  NoisePublicKey pk;
  if (Error err = pk.FromHex(value)) {
    return IpcErrorf(IpcErrorInvalid, "failed to get peer by public key: %w", err);
  }
  const bool own = device.Peers().PublicKey().Equals(pk);
  block.dummy = own;
  block.created = false;
  block.persistentKeepaliveOn = false;
  if (own) {
    block.peer = NewDetachedPeer(device, pk);
    return IPCError();
  }
  block.peer = device.LookupPeer(pk);
  if (block.peer) return IPCError();
  auto peer = device.NewPeer(pk);
  if (!peer.ok()) {
    block.peer.reset();
    return IpcErrorf(IpcErrorInvalid, "failed to create new peer: %w", peer.error());
  }
  block.peer = std::move(*peer);
  block.created = true;
  device.env().log().Verbosef("%v - UAPI: Created", *block.peer);
  return IPCError();
}

// The end of a block: a peer of a running device starts with its new
// settings.
void FinishPeerBlock(Device& device, IpcSetPeer& block) {
  if (!block.peer || block.dummy) return;
  Peer& peer = *block.peer;
  if (device.status().IsUp()) {
    peer.Start();
    if (block.persistentKeepaliveOn) peer.SendKeepalive();
    peer.SendStagedPackets();
  }
}

IPCError RemovePeer(SetContext& ctx, std::string_view value, int) {
  if (value != "true") {
    return IpcErrorf(IpcErrorInvalid, "failed to set remove, invalid value: %v", value);
  }
  if (!ctx.block.dummy) {
    ctx.device.env().log().Verbosef("%v - UAPI: Removing", *ctx.block.peer);
    DetachBlockPeer(ctx.device, ctx.block);
  }
  ctx.block.dummy = true;
  return IPCError();
}

IPCError UpdateOnly(SetContext& ctx, std::string_view value, int) {
  if (value != "true") {
    return IpcErrorf(IpcErrorInvalid, "failed to set update only, invalid value: %v", value);
  }
  if (ctx.block.created && !ctx.block.dummy) DetachBlockPeer(ctx.device, ctx.block);
  return IPCError();
}

IPCError SetPresharedKey(SetContext& ctx, std::string_view value, int) {
  Peer& peer = *ctx.block.peer;
  ctx.device.env().log().Verbosef("%v - UAPI: Updating preshared key", peer);
  NoisePresharedKey psk;
  if (Error err = psk.FromHex(value)) {
    return IpcErrorf(IpcErrorInvalid, "failed to set preshared key: %w", err);
  }
  WriterLock hs(peer.handshake().mutex);
  peer.handshake().presharedKey = psk;
  return IPCError();
}

IPCError SetEndpoint(SetContext& ctx, std::string_view value, int) {
  Peer& peer = *ctx.block.peer;
  ctx.device.env().log().Verbosef("%v - UAPI: Updating endpoint", peer);
  Result<conn::EndpointPtr> ep = ctx.device.transport().ParseEndpoint(value);
  if (!ep.ok()) return IpcErrorf(IpcErrorInvalid, "failed to set endpoint %v: %w", value, ep.error());
  peer.SetEndpoint(std::move(*ep));
  return IPCError();
}

IPCError SetPersistentKeepalive(SetContext& ctx, std::string_view value, int) {
  Peer& peer = *ctx.block.peer;
  ctx.device.env().log().Verbosef("%v - UAPI: Updating persistent keepalive interval", peer);
  Result<uint64_t> parsed = ParseDecimalUint(value, 16);
  if (!parsed.ok()) {
    return IpcErrorf(IpcErrorInvalid, "failed to set persistent keepalive interval: %w", parsed.error());
  }
  const uint64_t secs = *parsed;
  const uint32_t old = peer.SetPersistentKeepaliveInterval(static_cast<uint32_t>(secs));
  // Whether the block as a whole turns the keepalive on: 0 -> 25 -> 30
  // still does, 0 -> 25 -> 0 does not.
  if (secs == 0) {
    ctx.block.persistentKeepaliveOn = false;
  } else if (old == 0) {
    ctx.block.persistentKeepaliveOn = true;
  }
  return IPCError();
}

IPCError ReplaceAllowedIPs(SetContext& ctx, std::string_view value, int) {
  ctx.device.env().log().Verbosef("%v - UAPI: Removing all allowedips", *ctx.block.peer);
  if (value != "true") {
    return IpcErrorf(IpcErrorInvalid, "failed to replace allowedips, invalid value: %v", value);
  }
  if (!ctx.block.dummy) ctx.device.Peers().AllowedIps().RemoveByPeer(ctx.block.peer.get());
  return IPCError();
}

// "allowed_ip=prefix" adds a route, "allowed_ip=-prefix" removes one.
IPCError SetAllowedIP(SetContext& ctx, std::string_view value, int) {
  Peer& peer = *ctx.block.peer;
  bool add = true;
  if (!value.empty() && value[0] == '-') {
    add = false;
    value.remove_prefix(1);
  }
  ctx.device.env().log().Verbosef("%v - UAPI: %s allowedip", peer, add ? "Adding" : "Removing");
  Result<IPPrefix> prefix = ParsePrefix(value);
  if (!prefix.ok()) return IpcErrorf(IpcErrorInvalid, "failed to set allowed ip: %w", prefix.error());
  if (ctx.block.dummy) return IPCError();
  if (add) {
    ctx.device.Peers().AllowedIps().Insert(*prefix, &peer);
  } else {
    ctx.device.Peers().AllowedIps().Remove(*prefix, &peer);
  }
  return IPCError();
}

IPCError CheckProtocolVersion(SetContext&, std::string_view value, int) {
  if (value != "1") return IpcErrorf(IpcErrorInvalid, "invalid protocol version: %v", value);
  return IPCError();
}

const KeyHandler kPeerKeys[] = {
    {"remove", RemovePeer},
    {"update_only", UpdateOnly},
    {"preshared_key", SetPresharedKey},
    {"endpoint", SetEndpoint},
    {"persistent_keepalive_interval", SetPersistentKeepalive},
    {"replace_allowed_ips", ReplaceAllowedIPs},
    {"allowed_ip", SetAllowedIP},
    {"protocol_version", CheckProtocolVersion},
};

// ---- Transactions ---------------------------------------------------------------------

// A line's text without its line feed and a carriage return before it.
std::string_view LineText(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The lines of one set transaction, as the connection's reader gives them.
//
// They are read ahead in chunks of up to kMaxBufferedBody bytes, each
// before the transaction takes the configuration lock, through the empty
// line that ends the transaction (or the end of the input, or a failed
// read): a client that sends "set=1" and then stalls, or sends slowly, would
// otherwise hold up Up, Close, a link-up and every get for as long as it
// likes. When the transaction has used up a chunk, the lock is let go while
// the next one is read (SetUnlocked), so it is never held while waiting for
// the client. A body that fits one chunk (every ordinary configuration) is
// so applied in one hold of the lock, as one step for every other operation;
// a longer one is applied a chunk at a time, in order, and what runs between
// its chunks (a get, another transaction) sees the chunks before.
//
// A chunk is kept as the bytes read, each line with its line feed, so its
// memory is the body's size: a line that ends in a line feed and read
// without error needs no record of its own. Only the lines whose read
// returned an error (a line cut at MaxUAPILineLength, the last one) get a
// record, at most one per MaxUAPILineLength bytes plus one.
class SetBody {
 public:
  static constexpr size_t kMaxBufferedBody = 16 << 20;

  SetBody(BufferedReader& r, SetBodyFootprint* footprint) : r_(r), footprint_(footprint) {}
  ~SetBody() { SecureZero(bytes_); }
  SetBody(const SetBody&) = delete;
  SetBody& operator=(const SetBody&) = delete;

  // What ReadLine does while the next chunk is read: let go of the lock and
  // take it again afterwards.
  void SetUnlocked(WriterLock* lock) { lock_ = lock; }

  void ReadAhead() {
    SecureZero(bytes_);
    bytes_.clear();
    records_.clear();
    pos_ = 0;
    nextRecord_ = 0;
    std::string line;
    // Room for the longest line at once: a buffer that grew would leave the
    // start of a key line behind in the block it gave up.
    line.reserve(MaxUAPILineLength + 1);
    for (;;) {
      Error err = r_.ReadLine(line, MaxUAPILineLength);
      if (err) records_.push_back(Record{bytes_.size(), line.size(), err});
      bytes_.append(line.data(), line.size());
      const bool ended = err ? !(err == ErrLineTooLong()) : LineText(line).empty();
      SecureZero(line);
      if (footprint_) {
        footprint_->bytes = std::max(footprint_->bytes, bytes_.size());
        footprint_->records = std::max(footprint_->records, records_.size());
      }
      if (ended) {
        complete_ = true;
        last_ = err ? err : ErrEOF;
        return;
      }
      // A line cut at the limit is followed by the rest of it, which the
      // transaction skips; reading goes on to the end either way.
      if (bytes_.size() >= kMaxBufferedBody) return;
    }
  }

  // The next line and what reading it returned (see BufferedReader::ReadLine).
  Error ReadLine(std::string& line) {
    if (pos_ >= bytes_.size() && !complete_) ReadAheadUnlocked();
    if (pos_ < bytes_.size()) {
      if (nextRecord_ < records_.size() && records_[nextRecord_].offset == pos_) {
        const Record& rec = records_[nextRecord_++];
        line.assign(bytes_.data() + rec.offset, rec.size);
        pos_ += rec.size;
        return rec.err;
      }
      const std::string_view rest(bytes_.data() + pos_, bytes_.size() - pos_);
      const size_t lf = rest.find('\n');
      const size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
      line.assign(rest.data(), n);
      pos_ += n;
      return Error();
    }
    // Only a record's line (an empty one at the end of the input) is left.
    if (nextRecord_ < records_.size()) {
      line.clear();
      return records_[nextRecord_++].err;
    }
    line.clear();
    return last_;
  }

 private:
  struct Record {
    size_t offset;
    size_t size;
    Error err;
  };

  // Reads the next chunk with the transaction's lock let go of, and holds
  // it again when this returns: the caller's hold is the same before and
  // after, which the analysis cannot see through the pointer.
  void ReadAheadUnlocked() NO_THREAD_SAFETY_ANALYSIS {
    if (lock_) lock_->Unlock();
    ReadAhead();
    if (lock_) lock_->Lock();
  }

  BufferedReader& r_;
  SetBodyFootprint* footprint_;
  WriterLock* lock_ = nullptr;
  crypto::SecretString bytes_;
  std::vector<Record> records_;
  size_t pos_ = 0;
  size_t nextRecord_ = 0;
  bool complete_ = false;
  Error last_;
};

// Skips the rest of a rejected transaction through its empty line, so that
// a connection stays in step with its client (which sends the whole body
// before it reads the reply) and no body line is taken for an operation.
void DrainTransaction(SetBody& r, std::string& line) {
  for (;;) {
    SecureZero(line);
    Error err = r.ReadLine(line);
    if (err == ErrLineTooLong()) continue;
    if (err) return;
    if (LineText(line).empty()) return;
  }
}

IPCError IpcSetLocked(Device& device, SetBody& r) REQUIRES(device.IpcMutex()) {
  IpcSetDevice pending;
  IpcSetPeer block;
  SetContext ctx{device, pending, block};
  bool deviceMode = true;
  std::string line;
  line.reserve(256);

  auto finish = [&]() -> IPCError {
    if (Error err = pending.MergeWithDevice(device)) {
      return IpcErrorf(IpcErrorInvalid, "failed to merge with device: %w", err);
    }
    FinishPeerBlock(device, block);
    return IPCError();
  };

  IPCError result;
  for (;;) {
    SecureZero(line);
    Error readErr = r.ReadLine(line);
    const bool atEOF = readErr.Is(ErrEOF);
    // A last line without its line feed counts at the end of the input; a
    // line cut short by a failing read does not.
    if (readErr && !(atEOF && !line.empty())) {
      IPCError merged = finish();
      if (merged) {
        result = merged;
      } else if (!atEOF) {
        result = IpcErrorf(IpcErrorIO, "failed to read input: %w", readErr);
      }
      if (readErr == ErrLineTooLong()) DrainTransaction(r, line);
      break;
    }

    const std::string_view text = LineText(line);
    if (text.empty()) {
      result = finish();
      break;
    }

    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      result = IpcErrorf(IpcErrorProtocol, "failed to parse line %q", RedactSecretLine(text));
      DrainTransaction(r, line);
      break;
    }
    const std::string_view key = text.substr(0, eq);
    const std::string_view value = text.substr(eq + 1);

    IPCError lineErr;
    if (key == "public_key") {
      FinishPeerBlock(device, block);
      lineErr = StartPeerBlock(device, block, value);
      deviceMode = false;
    } else if (deviceMode) {
      lineErr = DispatchLine(kDeviceKeys, ctx, key, value, "invalid UAPI device key: %v");
    } else {
      lineErr = DispatchLine(kPeerKeys, ctx, key, value, "invalid UAPI peer key: %v");
    }
    if (lineErr) {
      result = lineErr;
      if (!atEOF) DrainTransaction(r, line);
      break;
    }
    if (atEOF) {
      result = finish();
      break;
    }
  }
  SecureZero(line);
  return result;
}

// The sizes on the wire of a cookie reply and of the initiation that draws
// it, with the paddings in force.
// What a cookie reply is measured against: the two handshake messages that
// can be refused under load and draw one.
struct CookieReplySizes {
  size_t reply, initiation, response;
  bool Larger() const { return reply > std::min(initiation, response); }
};

CookieReplySizes CookieReplySizesOf(const Device& device) {
  const PaddingSettings& paddings = device.wire().Paddings();
  return {MessageCookieReplySize + SendPadding(paddings, MessageCookieReplyType, MessageCookieReplySize),
          MessageInitiationSize + SendPadding(paddings, MessageInitiationType, MessageInitiationSize),
          MessageResponseSize + SendPadding(paddings, MessageResponseType, MessageResponseSize)};
}

}  // namespace

IPCError IpcSetOperation(Device& device, BufferedReader& r, SetBodyFootprint* footprint) {
  SetBody body(r, footprint);
  body.ReadAhead();
  IPCError err;
  {
    WriterLock ipc(device.IpcMutex());
    body.SetUnlocked(&ipc);
    const CookieReplySizes before = CookieReplySizesOf(device);
    err = IpcSetLocked(device, body);
    // Said once, when a configuration makes it so: a reply larger than the
    // message it answers is never sent (it would amplify a spoofed flood),
    // so under load such messages wait unanswered until the load passes.
    const CookieReplySizes now = CookieReplySizesOf(device);
    if (now.Larger() && !before.Larger()) {
      device.env().log().Errorf(
          "Warning: cookie replies (s3 + 64 = %d bytes) are larger than handshake messages that draw them "
          "(s1 + 148 = %d, s2 + 92 = %d bytes); under load such messages get no reply",
          now.reply, now.initiation, now.response);
    }
    body.SetUnlocked(nullptr);
  }
  if (err) device.env().log().Errorf("%v", err);
  return err;
}

IPCError IpcSetOperation(Device& device, ByteReader& r) {
  BufferedReader buffered(r);
  return IpcSetOperation(device, buffered);
}

IPCError IpcSet(Device& device, std::string_view text) {
  StringByteReader r(text);
  return IpcSetOperation(device, r);
}

}  // namespace bt::device
