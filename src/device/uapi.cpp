#include "device/uapi.h"
#include "base/sync.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "crypto/crypto.h"
#include "crypto/secret_string.h"
#include "device/allowedips.h"
#include "device/device.h"
#include "device/obf_chain.h"
#include "device/obf_number.h"
#include "device/obfuscation.h"
#include "device/peer.h"

namespace bt::device {

// ---- Errors ------------------------------------------------------------------

std::string IPCError::String() const { return Sprintf("IPC error %d: %v", code_, err_); }

Error IPCError::AsError() const {
  if (!err_) return Error();
  return Error::WrapWithCode(String(), code_, err_);
}

IPCError ipcErrorFromUnknown(const Error& err) {
  if (!err) return IPCError();
  return ipcErrorf(IpcErrorUnknown, "other UAPI error: %w", err);
}

const Error& ErrLineTooLong() {
  static const Error e = Error::New("line too long");
  return e;
}

namespace {

// A source that keeps returning nothing, and no error, is broken; give up
// rather than spin.
const Error& errNoProgress() {
  static const Error e = Error::New("multiple Read calls return no data or error");
  return e;
}
constexpr int kMaxEmptyReads = 100;

void wipe(std::string& s) {
  if (!s.empty()) crypto::SecureZero(s.data(), s.size());
}

}  // namespace

// ---- Byte streams ----------------------------------------------------------------

ipc::ConnResult StringByteReader::Read(std::span<uint8_t> buf) {
  if (text_.empty()) return {0, ipc::ErrEOF};
  const size_t n = std::min(buf.size(), text_.size());
  std::memcpy(buf.data(), text_.data(), n);
  text_.remove_prefix(n);
  return {n, {}};
}

ipc::ConnResult StringByteWriter::Write(std::span<const uint8_t> buf) {
  out_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  return {buf.size(), {}};
}

BufferedReader::BufferedReader(ByteReader& src, size_t size)
    : src_(src), buf_(size > 0 ? size : kDefaultSize) {}

BufferedReader::~BufferedReader() { crypto::SecureZero(buf_.data(), buf_.size()); }

Error BufferedReader::fill() {
  if (sticky_) return sticky_;
  r_ = w_ = 0;
  for (int i = 0; i < kMaxEmptyReads; i++) {
    ipc::ConnResult res = src_.Read(buf_);
    if (res.n > 0) {
      w_ = std::min(res.n, buf_.size());
      return Error();
    }
    if (res.err) {
      sticky_ = res.err;
      return sticky_;
    }
  }
  sticky_ = errNoProgress();
  return sticky_;
}

ipc::ConnResult BufferedReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  if (r_ == w_) {
    if (Error err = fill()) return {0, err};
  }
  const size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, {}};
}

Error BufferedReader::ReadByte(uint8_t& b) {
  if (r_ == w_) {
    if (Error err = fill()) return err;
  }
  b = buf_[r_++];
  return Error();
}

Error BufferedReader::ReadLine(std::string& line, size_t maxLen) {
  line.clear();
  for (;;) {
    const size_t avail = w_ - r_;
    if (avail > 0) {
      const uint8_t* start = buf_.data() + r_;
      const auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', avail));
      const size_t content = nl ? static_cast<size_t>(nl - start) : avail;
      if (line.size() + content > maxLen) {
        const size_t k = maxLen - line.size();
        line.append(reinterpret_cast<const char*>(start), k);
        r_ += k;
        return ErrLineTooLong();
      }
      const size_t take = nl ? content + 1 : avail;
      line.append(reinterpret_cast<const char*>(start), take);
      r_ += take;
      if (nl) return Error();
    }
    if (Error err = fill()) return err;
  }
}

BufferedWriter::BufferedWriter(ByteWriter& dst, size_t size)
    : dst_(dst), buf_(size > 0 ? size : BufferedReader::kDefaultSize) {}

BufferedWriter::~BufferedWriter() { crypto::SecureZero(buf_.data(), buf_.size()); }

ipc::ConnResult BufferedWriter::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (sticky_) return {done, sticky_};
    const size_t left = buf.size() - done;
    if (n_ == 0 && left >= buf_.size()) {
      ipc::ConnResult res = dst_.Write(buf.subspan(done));
      done += res.n;
      if (res.err) {
        sticky_ = res.err;
        return {done, sticky_};
      }
      continue;
    }
    const size_t k = std::min(left, buf_.size() - n_);
    std::memcpy(buf_.data() + n_, buf.data() + done, k);
    n_ += k;
    done += k;
    if (n_ == buf_.size()) {
      if (Error err = Flush()) return {done, err};
    }
  }
  return {done, {}};
}

Error BufferedWriter::Flush() {
  if (sticky_) return sticky_;
  if (n_ == 0) return Error();
  ipc::ConnResult res = dst_.Write(std::span<const uint8_t>(buf_.data(), n_));
  crypto::SecureZero(buf_.data(), n_);
  n_ = 0;
  if (res.err) sticky_ = res.err;
  return sticky_;
}

// ---- set ---------------------------------------------------------------------------

namespace {

// The peer block being parsed.
struct ipcSetPeer {
  std::shared_ptr<Peer> peer;  // none before the first public_key
  bool dummy = false;          // lines are checked but have no effect
  bool created = false;        // the block created the peer
  bool pkaOn = false;          // the block turned the persistent keepalive on
};

// Header ranges of the transaction, applied together at its end.
struct ipcSetDevice {
  std::optional<magicHeader> init;
  std::optional<magicHeader> response;
  std::optional<magicHeader> cookie;
  std::optional<magicHeader> transport;

  Error mergeWithDevice(Device& device) const {
    const magicHeader h[4] = {
        init.value_or(device.headers.init.Load()),
        response.value_or(device.headers.response.Load()),
        cookie.value_or(device.headers.cookie.Load()),
        transport.value_or(device.headers.transport.Load()),
    };
    for (int i = 0; i < 4; i++) {
      for (int j = i + 1; j < 4; j++) {
        if (h[i].Overlaps(h[j])) return Errorf("headers must not overlap");
      }
    }
    device.headers.init.Store(h[0]);
    device.headers.response.Store(h[1]);
    device.headers.cookie.Store(h[2]);
    device.headers.transport.Store(h[3]);
    return Error();
  }
};

// A peer record that belongs to no device table, for blocks whose lines must
// be parsed but must not touch the device.
std::shared_ptr<Peer> newDetachedPeer(Device& device, const NoisePublicKey& pk) {
  auto peer = std::make_shared<Peer>(&device, pk);
  std::unique_lock<::bt::SharedMutex> hs(peer->handshake.mutex);
  peer->handshake.remoteStatic = pk;
  return peer;
}

// Removes the block's peer from the device; the rest of the block is parsed
// against a detached stand-in and has no effect.
void detachBlockPeer(Device& device, ipcSetPeer& block) {
  NoisePublicKey pk;
  {
    std::shared_lock<::bt::SharedMutex> hs(block.peer->handshake.mutex);
    pk = block.peer->handshake.remoteStatic;
  }
  device.RemovePeer(pk);
  block.peer = newDetachedPeer(device, pk);
  block.dummy = true;
}

std::string redactSecretLine(std::string_view text);

// Signed decimal with a lower bound, for jc .. s4.
IPCError parseBounded(std::string_view key, std::string_view value, int64_t lowest,
                      const char* boundText, int64_t& out) {
  Result<int64_t> v = ParseDecimalInt(value, 64);
  if (!v.ok()) return ipcErrorf(IpcErrorInvalid, "failed to parse %s: %w", key, v.error());
  if (*v < lowest) return ipcErrorf(IpcErrorInvalid, "%s must be %s", key, boundText);
  out = *v;
  return IPCError();
}

IPCError handleDeviceLine(Device& device, std::string_view key, std::string_view value,
                          ipcSetDevice& pending) {
  if (key == "private_key") {
    NoisePrivateKey sk;
    if (Error err = sk.FromMaybeZeroHex(value)) {
      return ipcErrorf(IpcErrorInvalid, "failed to set private_key: %w", err);
    }
    device.log.Verbosef("UAPI: Updating private key");
    if (Error err = device.SetPrivateKey(sk)) {
      return ipcErrorf(IpcErrorInvalid, "failed to set private_key: %w", err);
    }
    return IPCError();
  }
  if (key == "listen_port") {
    Result<uint64_t> port = ParseDecimalUint(value, 16);
    if (!port.ok()) return ipcErrorf(IpcErrorInvalid, "failed to parse listen_port: %w", port.error());
    device.log.Verbosef("UAPI: Updating listen port");
    {
      std::unique_lock<::bt::SharedMutex> l(device.net.mu);
      device.net.port = static_cast<uint16_t>(*port);
    }
    if (Error err = device.BindUpdate()) {
      return ipcErrorf(IpcErrorPortInUse, "failed to set listen_port: %w", err);
    }
    return IPCError();
  }
  if (key == "fwmark") {
    Result<uint64_t> mark = ParseDecimalUint(value, 32);
    if (!mark.ok()) return ipcErrorf(IpcErrorInvalid, "invalid fwmark: %w", mark.error());
    device.log.Verbosef("UAPI: Updating fwmark");
    if (Error err2 = device.BindSetMark(static_cast<uint32_t>(*mark))) {
      return ipcErrorf(IpcErrorPortInUse, "failed to update fwmark: %w", err2);
    }
    return IPCError();
  }
  if (key == "replace_peers") {
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to set replace_peers, invalid value: %v", value);
    }
    device.log.Verbosef("UAPI: Removing all peers");
    device.RemoveAllPeers();
    return IPCError();
  }

  // Obfuscation integers: stored as parsed; see the top of uapi.h for where
  // out-of-range values are tamed.
  struct IntKey {
    const char* key;
    int64_t lowest;
    const char* boundText;
    const char* logText;
    std::atomic<int64_t>* field;
  };
  const IntKey intKeys[] = {
      {"jc", 1, "a positive value", "UAPI: Updating junk count", &device.junk.count},
      {"jmin", 1, "a positive value", "UAPI: Updating junk min", &device.junk.min},
      {"jmax", 1, "a positive value", "UAPI: Updating junk max", &device.junk.max},
      {"s1", 0, "non-negative", "UAPI: Updating s1 padding", &device.paddings.init},
      {"s2", 0, "non-negative", "UAPI: Updating s2 padding", &device.paddings.response},
      {"s3", 0, "non-negative", "UAPI: Updating s3 padding", &device.paddings.cookie},
      {"s4", 0, "non-negative", "UAPI: Updating s4 padding", &device.paddings.transport},
  };
  for (const IntKey& k : intKeys) {
    if (key != k.key) continue;
    int64_t v = 0;
    if (IPCError e = parseBounded(k.key, value, k.lowest, k.boundText, v)) return e;
    device.log.Verbosef("%s", k.logText);
    k.field->store(v);
    return IPCError();
  }

  struct HeaderKey {
    const char* key;
    const char* name;
    std::optional<magicHeader>* slot;
  };
  const HeaderKey headerKeys[] = {
      {"h1", "H1", &pending.init},
      {"h2", "H2", &pending.response},
      {"h3", "H3", &pending.cookie},
      {"h4", "H4", &pending.transport},
  };
  for (const HeaderKey& k : headerKeys) {
    if (key != k.key) continue;
    Result<magicHeader> h = newMagicHeader(value);
    if (!h.ok()) return ipcErrorf(IpcErrorInvalid, "failed to parse %s: %w", k.name, h.error());
    *k.slot = *h;
    return IPCError();
  }

  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    const size_t index = static_cast<size_t>(key[1] - '1');
    auto chain = newObfChain(value);
    if (!chain.ok()) return ipcErrorf(IpcErrorInvalid, "failed to parse I%d: %w", index + 1, chain.error());
    device.ipackets.Store(index, std::move(*chain));
    return IPCError();
  }

  return ipcErrorf(IpcErrorInvalid, "invalid UAPI device key: %v", redactSecretLine(key));
}

IPCError handlePublicKeyLine(Device& device, ipcSetPeer& block, std::string_view value) {
  NoisePublicKey pk;
  if (Error err = pk.FromHex(value)) {
    return ipcErrorf(IpcErrorInvalid, "failed to get peer by public key: %w", err);
  }
  bool own;
  {
    std::shared_lock<::bt::SharedMutex> id(device.staticIdentity.mu);
    own = device.staticIdentity.publicKey.Equals(pk);
  }
  block.dummy = own;
  block.created = false;
  block.pkaOn = false;
  if (own) {
    block.peer = newDetachedPeer(device, pk);
    return IPCError();
  }
  block.peer = device.LookupPeer(pk);
  if (block.peer) return IPCError();
  auto peer = device.NewPeer(pk);
  if (!peer.ok()) {
    block.peer.reset();
    return ipcErrorf(IpcErrorInvalid, "failed to create new peer: %w", peer.error());
  }
  block.peer = std::move(*peer);
  block.created = true;
  device.log.Verbosef("%v - UAPI: Created", *block.peer);
  return IPCError();
}

void handlePostConfig(Device& device, ipcSetPeer& block) {
  if (!block.peer || block.dummy) return;
  Peer& peer = *block.peer;
  if (block.created) {
    bool brokenRoaming;
    {
      std::shared_lock<::bt::SharedMutex> l(device.net.mu);
      brokenRoaming = device.net.brokenRoaming;
    }
    std::lock_guard<std::mutex> g(peer.endpoint.mu);
    peer.endpoint.disableRoaming = brokenRoaming && peer.endpoint.val != nullptr;
  }
  if (device.isUp()) {
    peer.Start();
    if (block.pkaOn) peer.SendKeepalive();
    peer.SendStagedPackets();
  }
}

IPCError handlePeerLine(Device& device, ipcSetPeer& block, std::string_view key,
                        std::string_view value) {
  Peer& peer = *block.peer;
  if (key == "remove") {
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to set remove, invalid value: %v", value);
    }
    if (!block.dummy) {
      device.log.Verbosef("%v - UAPI: Removing", peer);
      detachBlockPeer(device, block);
    }
    block.dummy = true;
    return IPCError();
  }
  if (key == "update_only") {
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to set update only, invalid value: %v", value);
    }
    if (block.created && !block.dummy) detachBlockPeer(device, block);
    return IPCError();
  }
  if (key == "preshared_key") {
    device.log.Verbosef("%v - UAPI: Updating preshared key", peer);
    NoisePresharedKey psk;
    if (Error err = psk.FromHex(value)) {
      return ipcErrorf(IpcErrorInvalid, "failed to set preshared key: %w", err);
    }
    std::unique_lock<::bt::SharedMutex> hs(peer.handshake.mutex);
    peer.handshake.presharedKey = psk;
    return IPCError();
  }
  if (key == "endpoint") {
    device.log.Verbosef("%v - UAPI: Updating endpoint", peer);
    conn::Bind* bind;
    {
      std::shared_lock<::bt::SharedMutex> l(device.net.mu);
      bind = device.net.bind;
    }
    if (bind == nullptr) {
      return ipcErrorf(IpcErrorInvalid, "failed to set endpoint %v: %w", value,
                       Error::New("no transport"));
    }
    Result<conn::EndpointPtr> ep = bind->ParseEndpoint(value);
    if (!ep.ok()) return ipcErrorf(IpcErrorInvalid, "failed to set endpoint %v: %w", value, ep.error());
    std::lock_guard<std::mutex> g(peer.endpoint.mu);
    peer.endpoint.val = std::move(*ep);
    return IPCError();
  }
  if (key == "persistent_keepalive_interval") {
    device.log.Verbosef("%v - UAPI: Updating persistent keepalive interval", peer);
    Result<uint64_t> parsed = ParseDecimalUint(value, 16);
    if (!parsed.ok()) {
      return ipcErrorf(IpcErrorInvalid, "failed to set persistent keepalive interval: %w", parsed.error());
    }
    const uint64_t secs = *parsed;
    const uint32_t old = peer.persistentKeepaliveInterval.exchange(static_cast<uint32_t>(secs));
    // Whether the block as a whole turns the keepalive on: 0 -> 25 -> 30
    // still does, 0 -> 25 -> 0 does not.
    if (secs == 0) {
      block.pkaOn = false;
    } else if (old == 0) {
      block.pkaOn = true;
    }
    return IPCError();
  }
  if (key == "replace_allowed_ips") {
    device.log.Verbosef("%v - UAPI: Removing all allowedips", peer);
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to replace allowedips, invalid value: %v", value);
    }
    if (!block.dummy) device.allowedips.RemoveByPeer(&peer);
    return IPCError();
  }
  if (key == "allowed_ip") {
    bool add = true;
    if (!value.empty() && value[0] == '-') {
      add = false;
      value.remove_prefix(1);
    }
    device.log.Verbosef("%v - UAPI: %s allowedip", peer, add ? "Adding" : "Removing");
    IPPrefix prefix;
    if (Error err = ParsePrefix(value, &prefix)) {
      return ipcErrorf(IpcErrorInvalid, "failed to set allowed ip: %w", err);
    }
    if (block.dummy) return IPCError();
    if (add) {
      device.allowedips.Insert(prefix, &peer);
    } else {
      device.allowedips.Remove(prefix, &peer);
    }
    return IPCError();
  }
  if (key == "protocol_version") {
    if (value != "1") return ipcErrorf(IpcErrorInvalid, "invalid protocol version: %v", value);
    return IPCError();
  }
  return ipcErrorf(IpcErrorInvalid, "invalid UAPI peer key: %v", redactSecretLine(key));
}

// What a log line or error may show of a protocol line: key lines carry
// private and preshared keys, so a misframed one (no "=", or sent where an
// operation word belongs) shows its key word only. Any other run that looks
// like key material (32 or more hexadecimal or Base64 characters, such as a
// key pasted on a line of its own or behind a misspelt key word) is replaced
// too: a key is 64 hex digits or 44 Base64 characters, and no key word or
// value worth showing is that long.
std::string redactSecretLine(std::string_view text) {
  for (std::string_view word : {std::string_view("private_key"), std::string_view("preshared_key")}) {
    if (text.substr(0, word.size()) == word && text.size() > word.size()) {
      return std::string(word) + "<redacted>";
    }
  }
  auto keyChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '/' || c == '=';
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && keyChar(text[j])) j++;
    if (j == i) {
      out.push_back(text[i++]);
      continue;
    }
    if (j - i >= 32) {
      out += "<redacted>";
    } else {
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// A line's text without its line feed and a carriage return before it.
std::string_view lineText(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The lines of one set transaction, as the connection's reader gives them.
//
// They are read ahead, before the transaction takes the configuration lock,
// through the empty line that ends the transaction (or the end of the input,
// or a failed read): a client that sends "set=1" and then stalls, or sends
// slowly, would otherwise hold up Up, Close and every other transaction for
// as long as it likes. The transaction then takes the lines from memory,
// each with what reading it returned, so it runs exactly as it would have on
// the reader. A body beyond kMaxBufferedBody is read on from the reader
// under the lock, as before.
class setBody {
 public:
  static constexpr size_t kMaxBufferedBody = 16 << 20;

  explicit setBody(BufferedReader& r) : r_(r) {}
  ~setBody() {
    if (!bytes_.empty()) crypto::SecureZero(bytes_.data(), bytes_.size());
  }
  setBody(const setBody&) = delete;
  setBody& operator=(const setBody&) = delete;

  void ReadAhead() {
    std::string line;
    // Room for the longest line at once: a buffer that grew would leave the
    // start of a key line behind in the block it gave up.
    line.reserve(MaxUAPILineLength + 1);
    for (;;) {
      Error err = r_.ReadLine(line, MaxUAPILineLength);
      entries_.push_back(Entry{bytes_.size(), line.size(), err});
      bytes_.append(line.data(), line.size());
      const bool ended = err ? !(err == ErrLineTooLong()) : lineText(line).empty();
      wipe(line);
      if (ended) {
        complete_ = true;
        last_ = err ? err : ipc::ErrEOF;
        return;
      }
      // A line cut at the limit is followed by the rest of it, which the
      // transaction skips; reading goes on to the end either way.
      if (bytes_.size() >= kMaxBufferedBody) return;
    }
  }

  // The next line and what reading it returned (see BufferedReader::ReadLine).
  Error ReadLine(std::string& line) {
    if (next_ < entries_.size()) {
      const Entry& e = entries_[next_++];
      line.assign(bytes_.data() + e.offset, e.size);
      return e.err;
    }
    if (complete_) {
      line.clear();
      return last_;
    }
    return r_.ReadLine(line, MaxUAPILineLength);
  }

 private:
  struct Entry {
    size_t offset;
    size_t size;
    Error err;
  };
  BufferedReader& r_;
  crypto::SecretString bytes_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
  bool complete_ = false;
  Error last_;
};

// Skips the rest of a rejected transaction through its empty line, so that
// a connection stays in step with its client (which sends the whole body
// before it reads the reply) and no body line is taken for an operation.
void drainTransaction(setBody& r, std::string& line) {
  for (;;) {
    wipe(line);
    Error err = r.ReadLine(line);
    if (err == ErrLineTooLong()) continue;
    if (err) return;
    if (lineText(line).empty()) return;
  }
}

IPCError ipcSetLocked(Device& device, setBody& r) {
  ipcSetDevice pending;
  ipcSetPeer block;
  bool deviceMode = true;
  std::string line;
  line.reserve(256);

  auto finish = [&]() -> IPCError {
    if (Error err = pending.mergeWithDevice(device)) {
      return ipcErrorf(IpcErrorInvalid, "failed to merge with device: %w", err);
    }
    handlePostConfig(device, block);
    return IPCError();
  };

  IPCError result;
  for (;;) {
    wipe(line);
    Error readErr = r.ReadLine(line);
    const bool atEOF = readErr.Is(ipc::ErrEOF);
    // A last line without its line feed counts at the end of the input; a
    // line cut short by a failing read does not.
    if (readErr && !(atEOF && !line.empty())) {
      IPCError merged = finish();
      if (merged) {
        result = merged;
      } else if (!atEOF) {
        result = ipcErrorf(IpcErrorIO, "failed to read input: %w", readErr);
      }
      if (readErr == ErrLineTooLong()) drainTransaction(r, line);
      break;
    }

    const std::string_view text = lineText(line);
    if (text.empty()) {
      result = finish();
      break;
    }

    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      result = ipcErrorf(IpcErrorProtocol, "failed to parse line %q", redactSecretLine(text));
      drainTransaction(r, line);
      break;
    }
    const std::string_view key = text.substr(0, eq);
    const std::string_view value = text.substr(eq + 1);

    IPCError lineErr;
    if (key == "public_key") {
      handlePostConfig(device, block);
      lineErr = handlePublicKeyLine(device, block, value);
      deviceMode = false;
    } else if (deviceMode) {
      lineErr = handleDeviceLine(device, key, value, pending);
    } else {
      lineErr = handlePeerLine(device, block, key, value);
    }
    if (lineErr) {
      result = lineErr;
      if (!atEOF) drainTransaction(r, line);
      break;
    }
    if (atEOF) {
      result = finish();
      break;
    }
  }
  wipe(line);
  return result;
}

// The sizes on the wire of a cookie reply and of the initiation that draws
// it, with the paddings in force.
std::pair<size_t, size_t> cookieReplyAndInitiationSizes(const Device& device) {
  return {MessageCookieReplySize + SendPadding(device.paddings, MessageCookieReplyType, MessageCookieReplySize),
          MessageInitiationSize + SendPadding(device.paddings, MessageInitiationType, MessageInitiationSize)};
}

}  // namespace

IPCError IpcSetOperation(Device& device, BufferedReader& r) {
  setBody body(r);
  body.ReadAhead();
  IPCError err;
  {
    std::unique_lock<::bt::SharedMutex> ipc(device.ipcMutex);
    const auto before = cookieReplyAndInitiationSizes(device);
    err = ipcSetLocked(device, body);
    // Said once, when a configuration makes it so: such a device answers a
    // refused handshake with more bytes than it received, which only the
    // per-source budget of cookie replies keeps in bounds.
    const auto [reply, initiation] = cookieReplyAndInitiationSizes(device);
    if (reply > initiation && before.first <= before.second) {
      device.log.Errorf(
          "Warning: cookie replies (s3 + 64 = %d bytes) are larger than the handshake initiations that "
          "draw them (s1 + 148 = %d bytes); they are limited per source address",
          reply, initiation);
    }
  }
  if (err) device.log.Errorf("%v", err);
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

// ---- get -----------------------------------------------------------------------------

namespace {

// Reply buffers, reused from one get to the next. They hold private keys,
// so a buffer wipes every block it lets go of as it grows, and its content
// is wiped before it goes back.
using replyBuffer = crypto::SecretString;

class replyBufferPool {
 public:
  replyBuffer Get() {
    std::lock_guard<std::mutex> g(mu_);
    if (free_.empty()) return replyBuffer();
    replyBuffer s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Put(replyBuffer s) {
    if (!s.empty()) crypto::SecureZero(s.data(), s.size());
    s.clear();
    if (s.capacity() > kMaxKeptCapacity) return;
    std::lock_guard<std::mutex> g(mu_);
    if (free_.size() < kMaxKept) free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMaxKept = 4;
  static constexpr size_t kMaxKeptCapacity = 1 << 20;
  std::mutex mu_;
  std::vector<replyBuffer> free_;
};

replyBufferPool& replyPool() {
  static replyBufferPool* pool = new replyBufferPool();  // never destroyed: used until exit
  return *pool;
}

void appendLine(replyBuffer& out, std::string_view line) {
  out += line;
  out.push_back('\n');
}

void appendKey(replyBuffer& out, std::string_view name, std::span<const uint8_t> key) {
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
  replyBuffer buf = replyPool().Get();
  buf.clear();
  {
    // The reply is written after every lock is let go of: a client that
    // does not read must not hold up Up, Close or other transactions.
    std::shared_lock<::bt::SharedMutex> ipc(device.ipcMutex);
    std::shared_lock<::bt::SharedMutex> net(device.net.mu);
    std::shared_lock<::bt::SharedMutex> id(device.staticIdentity.mu);
    std::shared_lock<::bt::SharedMutex> pl(device.peers.mu);

    if (!device.staticIdentity.privateKey.IsZero()) {
      appendKey(buf, "private_key=", device.staticIdentity.privateKey.span());
    }
    if (device.net.port != 0) appendLine(buf, Sprintf("listen_port=%d", device.net.port));
    if (device.net.fwmark != 0) appendLine(buf, Sprintf("fwmark=%d", device.net.fwmark));

    const std::pair<const char*, int64_t> ints[] = {
        {"jc", device.junk.count.load()},          {"jmin", device.junk.min.load()},
        {"jmax", device.junk.max.load()},          {"s1", device.paddings.init.load()},
        {"s2", device.paddings.response.load()},   {"s3", device.paddings.cookie.load()},
        {"s4", device.paddings.transport.load()},
    };
    for (const auto& [name, v] : ints) {
      if (v != 0) appendLine(buf, Sprintf("%s=%d", name, v));
    }
    appendLine(buf, "h1=" + device.headers.init.Load().GenSpec());
    appendLine(buf, "h2=" + device.headers.response.Load().GenSpec());
    appendLine(buf, "h3=" + device.headers.cookie.Load().GenSpec());
    appendLine(buf, "h4=" + device.headers.transport.Load().GenSpec());
    const auto chains = device.ipackets.Snapshot();
    for (size_t i = 0; i < chains.size(); i++) {
      if (chains[i]) appendLine(buf, Sprintf("i%d=%s", i + 1, chains[i]->Spec));
    }

    for (const auto& [key, peer] : device.peers.keyMap) {
      {
        std::shared_lock<::bt::SharedMutex> hs(peer->handshake.mutex);
        appendKey(buf, "public_key=", peer->handshake.remoteStatic.span());
        appendKey(buf, "preshared_key=", peer->handshake.presharedKey.span());
      }
      buf += "protocol_version=1\n";
      {
        std::lock_guard<std::mutex> g(peer->endpoint.mu);
        if (peer->endpoint.val) appendLine(buf, "endpoint=" + peer->endpoint.val->DstToString());
      }
      const Duration nano = peer->lastHandshake.load().time_since_epoch();
      appendLine(buf, Sprintf("last_handshake_time_sec=%d", nano / kSecond));
      appendLine(buf, Sprintf("last_handshake_time_nsec=%d", (nano % kSecond).count()));
      appendLine(buf, Sprintf("tx_bytes=%d", peer->txBytes.load()));
      appendLine(buf, Sprintf("rx_bytes=%d", peer->rxBytes.load()));
      appendLine(buf, Sprintf("persistent_keepalive_interval=%d",
                              peer->persistentKeepaliveInterval.load()));
      device.allowedips.EntriesForPeer(peer.get(), [&buf](const IPPrefix& p) {
        appendLine(buf, "allowed_ip=" + p.String());
        return true;
      });
    }
  }

  ipc::ConnResult res =
      w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  replyPool().Put(std::move(buf));
  if (res.err) return ipcErrorf(IpcErrorIO, "failed to write output: %w", res.err);
  return IPCError();
}

// ---- Connections ------------------------------------------------------------------------

namespace {

class connReader final : public ByteReader {
 public:
  explicit connReader(ipc::Conn& c) : c_(c) {}
  ipc::ConnResult Read(std::span<uint8_t> buf) override { return c_.Read(buf); }

 private:
  ipc::Conn& c_;
};

class connWriter final : public ByteWriter {
 public:
  explicit connWriter(ipc::Conn& c) : c_(c) {}
  ipc::ConnResult Write(std::span<const uint8_t> buf) override { return c_.Write(buf); }

 private:
  ipc::Conn& c_;
};

// An operation word is "get=1" or "set=1"; a line this long is none of them,
// and reading it to its end would let a client grow the buffer at will.
constexpr size_t kMaxOperationLine = 4096;

}  // namespace

void IpcHandle(Device& device, ipc::Conn& conn) {
  {
    connReader cr(conn);
    connWriter cw(conn);
    BufferedReader reader(cr);
    BufferedWriter writer(cw);
    std::string op;
    for (;;) {
      Error err = reader.ReadLine(op, kMaxOperationLine);
      if (err && !(err == ErrLineTooLong())) break;

      IPCError status;
      if (!err && op == "set=1\n") {
        status = IpcSetOperation(device, reader);
      } else if (!err && op == "get=1\n") {
        uint8_t next = 0;
        if (reader.ReadByte(next)) break;
        if (next != '\n') {
          status = ipcErrorf(IpcErrorInvalid, "trailing character in UAPI get: %s",
                             QuoteByteLiteral(next));
        } else {
          status = IpcGetOperation(device, writer);
        }
      } else {
        // The log line is the operation without its line feed.
        std::string_view shown(op);
        if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
        device.log.Errorf("invalid UAPI operation: %v", redactSecretLine(shown));
        break;
      }

      if (status) {
        device.log.Errorf("%v", status);
        const std::string reply = Sprintf("errno=%d\n\n", status.ErrorCode());
        writer.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()),
                                              reply.size()));
      } else {
        static const char kOK[] = "errno=0\n\n";
        writer.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kOK),
                                              sizeof(kOK) - 1));
      }
      // A failed write shows up as a failed read of the next operation.
      (void)writer.Flush();
    }
  }
  (void)conn.Close();
}

// ---- Quoting --------------------------------------------------------------------------------

std::string QuoteByteLiteral(uint8_t b) {
  switch (b) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
    default: break;
  }
  if (b < 0x20 || b == 0x7f) return Sprintf("'\\x%02x'", b);
  if (b < 0x80) return std::string("'") + static_cast<char>(b) + "'";
  // Latin-1 code points: C1 controls, the no-break space and the soft
  // hyphen are not printable and get \u escapes; the rest print as UTF-8.
  if (b < 0xa0 || b == 0xa0 || b == 0xad) return Sprintf("'\\u%04x'", b);
  std::string s = "'";
  s.push_back(static_cast<char>(0xc0 | (b >> 6)));
  s.push_back(static_cast<char>(0x80 | (b & 0x3f)));
  s.push_back('\'');
  return s;
}

}  // namespace bt::device
