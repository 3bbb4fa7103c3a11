/*
 * Produces the text of a running tunnel's status. ShowTunnel dials the tunnel's control endpoint
 * and sends one get request. It reads the reply into a buffer that wipes what it releases, while a
 * watchdog thread closes the connection once the time limit passes. ParseGetReply turns the
 * key=value lines into a ShownTunnel, and RenderShow lays that out with FormatAgo and FormatBytes.
 * Device keys come first, and each public_key opens a new peer that the following keys fill.
 * Secrets in the reply survive only as a derived public key or a set/not-set flag, and every
 * buffer that held reply text is wiped.
 */
#include "main/show.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "base/sync.h"
#include "base/wipe.h"
#include "crypto/secret_string.h"
#include "device/noise_types.h"
#include "ipc/uapi.h"

namespace bt::mainpkg {

namespace {

// A reply of 65,536 peers with a few prefixes each stays far below it; a
// peer that sends without end is not a tunnel.
constexpr size_t kMaxReply = 256u << 20;

// The whole text must be one number in T's range, so "", "12x" and overflowing values fail. A
// minus sign is accepted only for signed T.
template <typename T>
bool ParseNumber(std::string_view s, T* out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string KeyBase64(std::span<const uint8_t> key) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The device's obfuscation settings as the reply gives them; a number left
// out of the reply is 0, the engine's default.
struct Obfuscation {
  std::array<int64_t, 7> numbers{};  // jc jmin jmax s1 s2 s3 s4
  std::array<std::string, 4> headers;
  std::array<bool, 5> decoys{};
  bool sizeHiding = false;

  static constexpr std::array<const char*, 7> kNumberKeys = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4"};

  // True when the key is one of the settings (and then its value parsed).
  bool Take(std::string_view key, std::string_view value, bool* ok) {
    *ok = true;
    for (size_t i = 0; i < kNumberKeys.size(); i++) {
      if (key == kNumberKeys[i]) {
        *ok = ParseNumber(value, &numbers[i]);
        return true;
      }
    }
    // h1 to h4 go to indexes 0 to 3; the value is kept as given and listed only when non-empty.
    if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
      headers[static_cast<size_t>(key[1] - '1')] = std::string(value);
      return true;
    }
    if (key == "size_hiding") {
      *ok = value == "true" || value == "false";
      sizeHiding = value == "true";
      return true;
    }
    // Decoy templates can be long and describe what goes on the wire
    // verbatim; that they are there is what a status needs.
    if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      // A later empty value clears an earlier i-setting with the same digit.
      decoys[static_cast<size_t>(key[1] - '1')] = !value.empty();
      return true;
    }
    // Keys that are not these settings fall through to the peer keys in ParseGetReply.
    return false;
  }

  // All seven numbers are always listed, zero or not; h, i and size_hiding items only when set.
  // Example: jc=4 with h2 set gives jc=4, jmin=0 through s4=0, then h2 with its value.
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    for (size_t i = 0; i < numbers.size(); i++) items.push_back(Sprintf("%s=%d", kNumberKeys[i], numbers[i]));
    for (size_t i = 0; i < headers.size(); i++) {
      if (!headers[i].empty()) items.push_back(Sprintf("h%d=%s", i + 1, headers[i]));
    }
    for (size_t i = 0; i < decoys.size(); i++) {
      if (decoys[i]) items.push_back(Sprintf("i%d=set", i + 1));
    }
    if (sizeHiding) items.push_back("size_hiding=on");
    return items;
  }
};

Error BadLine(size_t n, std::string_view key) {
  // The key names the line; the value is never quoted.
  return Error::New(Sprintf("the tunnel's reply has a bad value for %s on line %d", key, n));
}

// Example: (1, "second") gives "1 second"; (3, "day") gives "3 days".
std::string Plural(uint64_t n, const char* unit) { return Sprintf("%d %s%s", n, unit, n == 1 ? "" : "s"); }

// Reads up to the end of one reply: its first empty line, as no line
// inside a reply is empty. The buffer grows only through `reply`, which
// wipes each block it lets go of.
Error ReadReply(ipc::Conn& c, crypto::SecretString* reply) {
  std::array<uint8_t, 4096> buf;
  Error err;
  for (size_t from = 0;;) {
    // The search restarts one byte before the previous end, so a pair of newlines split across two
    // reads is still found.
    const size_t end = reply->find("\n\n", from);
    if (end != crypto::SecretString::npos) {
      // Any bytes after the blank line are dropped; only one reply is kept.
      reply->resize(end + 2);
      break;
    }
    from = reply->empty() ? 0 : reply->size() - 1;
    const StreamResult r = c.Read(buf);
    // Bytes that arrive with an error are still appended before the error ends the loop.
    reply->append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      err = r.err.Is(ErrEOF) ? Error::New("the tunnel closed the connection before its reply ended")
                             : Errorf("reading the reply: %w", r.err);
      break;
    }
    // Checked after each block, so the reply can pass kMaxReply by up to one block before this
    // stops it.
    if (reply->size() > kMaxReply) {
      err = Error::New("the tunnel's reply is too long");
      break;
    }
  }
  SecureZero(buf);
  return err;
}

#ifdef _WIN32
constexpr char kDeniedText[] =
    "access denied: only administrators can read the tunnel %s; run it as an administrator, from an elevated "
    "console (%v)";
#else
constexpr char kDeniedText[] = "permission denied: only root can read the tunnel %s; run it as root (%v)";
#endif

}  // namespace

// n counts every line, blank ones too, so an error names the reply's own line. The errno line ends
// parsing; nothing after it is read, and a nonzero code fails the whole reply.
Result<ShownTunnel> ParseGetReply(std::string_view reply) {
  ShownTunnel t;
  Obfuscation obf;
  bool ended = false;
  size_t n = 0;
  int64_t sec = 0, nsec = 0;
  // The seconds and nanoseconds can come in either order, so they are held until the peer ends, at
  // the next public_key or the end of the reply. Example: sec=10 and nsec=5 give a handshake at 10
  // s plus 5 ns after the epoch; both 0 means no handshake.
  auto finishHandshake = [&] {
    if (t.peers.empty()) return;
    ShownPeer& p = t.peers.back();
    p.handshake = sec != 0 || nsec != 0;
    p.lastHandshake = UnixTime(sec * kSecond + nsec * kNanosecond);
    sec = nsec = 0;
  };
  while (!reply.empty() && !ended) {
    const size_t eol = reply.find('\n');
    const std::string_view line = reply.substr(0, eol);
    reply.remove_prefix(eol == std::string_view::npos ? reply.size() : eol + 1);
    n++;
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error::New(Sprintf("the tunnel's reply line %d is not key=value", n));
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    bool ok = true;
    if (key == "errno") {
      int64_t code = 0;
      if (!ParseNumber(value, &code)) return BadLine(n, key);
      if (code != 0) return Error::New(Sprintf("the tunnel answered the request with errno=%d", code));
      ended = true;
    } else if (key == "private_key") {
      device::NoisePrivateKey k;  // wiped when it goes
      // FromMaybeZeroHex returns an error on bad text. Only the derived public key goes into t,
      // never the private key.
      if (k.FromMaybeZeroHex(value)) return BadLine(n, key);
      if (!k.IsZero()) t.publicKey = KeyBase64(k.PublicKey().span());
    } else if (key == "listen_port") {
      ok = ParseNumber(value, &t.listenPort);
    } else if (key == "fwmark") {
      ok = ParseNumber(value, &t.fwmark);
    } else if (obf.Take(key, value, &ok)) {
    } else if (key == "public_key") {
      finishHandshake();
      device::NoisePublicKey k;
      if (k.FromHex(value)) return BadLine(n, key);
      t.peers.emplace_back().publicKey = KeyBase64(k.span());
    } else if (t.peers.empty()) {
      // Device keys this version does not know: a newer tunnel may say more.
    } else if (key == "preshared_key") {
      device::NoisePresharedKey k;  // wiped when it goes
      if (k.FromHex(value)) return BadLine(n, key);
      // Only whether a preshared key is set is kept, never the key.
      t.peers.back().presharedKey = !k.IsZero();
    } else if (key == "endpoint") {
      t.peers.back().endpoint = std::string(value);
    } else if (key == "last_handshake_time_sec") {
      ok = ParseNumber(value, &sec);
    } else if (key == "last_handshake_time_nsec") {
      ok = ParseNumber(value, &nsec);
    } else if (key == "rx_bytes") {
      ok = ParseNumber(value, &t.peers.back().rxBytes);
    } else if (key == "tx_bytes") {
      ok = ParseNumber(value, &t.peers.back().txBytes);
    } else if (key == "persistent_keepalive_interval") {
      ok = ParseNumber(value, &t.peers.back().persistentKeepalive);
    } else if (key == "allowed_ip") {
      // allowed_ip text is kept unchecked; unknown peer keys match no branch and are ignored.
      t.peers.back().allowedIps.emplace_back(value);
    }
    if (!ok) return BadLine(n, key);
  }
  // A reply cut short before its errno line is refused even if every line parsed.
  if (!ended) return Error::New("the tunnel's reply ended without its errno line");
  finishHandshake();
  t.obfuscation = obf.Items();
  return t;
}

std::string FormatAgo(Duration elapsed) {
  if (elapsed < Duration::zero()) return "in the future (the system clock was set back)";
  uint64_t left = static_cast<uint64_t>(elapsed / kSecond);
  // Anything under one second shows as "Now".
  if (left == 0) return "Now";
  static constexpr std::pair<const char*, uint64_t> kUnits[] = {
      {"year", 365 * 86400}, {"day", 86400}, {"hour", 3600}, {"minute", 60}, {"second", 1},
  };
  std::string text;
  // Example: 90061 s gives "1 day, 1 hour, 1 minute, 1 second ago"; units with a zero count are
  // skipped, and a year is 365 days.
  for (const auto& [unit, seconds] : kUnits) {
    const uint64_t count = left / seconds;
    left %= seconds;
    if (count == 0) continue;
    if (!text.empty()) text += ", ";
    text += Plural(count, unit);
  }
  return text + " ago";
}

std::string FormatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return Sprintf("%d B", bytes);
  size_t unit = 1;
  while (unit + 1 < std::size(kUnits) && bytes >> (10 * (unit + 1)) != 0) unit++;
  // Hundredths of the unit, rounded half up; a count that rounds up to 1024
  // of one unit is shown in the next.
  auto hundredths = [bytes](size_t u) {
    // The 128-bit product keeps bytes * 100 from overflowing for counts near 2^64.
    const unsigned __int128 div = static_cast<unsigned __int128>(1) << (10 * u);
    return static_cast<uint64_t>((static_cast<unsigned __int128>(bytes) * 100 + div / 2) / div);
  };
  uint64_t h = hundredths(unit);
  // TiB is the last unit, so larger counts stay in TiB, above 1024.
  if (h >= 1024 * 100 && unit + 1 < std::size(kUnits)) h = hundredths(++unit);
  return Sprintf("%d.%02d %s", h / 100, h % 100, kUnits[unit]);
}

std::string RenderShow(const std::string& name, const ShownTunnel& tunnel, UnixTime now) {
  std::string out = Sprintf("interface: %s\n", name);
  if (!tunnel.publicKey.empty()) out += Sprintf("  public key: %s\n", tunnel.publicKey);
  if (tunnel.listenPort != 0) out += Sprintf("  listening port: %d\n", tunnel.listenPort);
  if (tunnel.fwmark != 0) out += Sprintf("  fwmark: 0x%x\n", tunnel.fwmark);
  if (!tunnel.obfuscation.empty()) {
    std::string line;
    for (const std::string& item : tunnel.obfuscation) line += (line.empty() ? "" : " ") + item;
    out += Sprintf("  obfuscation: %s\n", line);
  }

  std::vector<const ShownPeer*> peers;
  for (const ShownPeer& p : tunnel.peers) peers.push_back(&p);
  // Peers with a handshake come first, newest first; ties and peers without a handshake are
  // ordered by public key.
  std::sort(peers.begin(), peers.end(), [](const ShownPeer* a, const ShownPeer* b) {
    if (a->handshake != b->handshake) return a->handshake;
    if (a->handshake && a->lastHandshake != b->lastHandshake) return a->lastHandshake > b->lastHandshake;
    return a->publicKey < b->publicKey;
  });
  for (const ShownPeer* p : peers) {
    out += Sprintf("\npeer: %s\n", p->publicKey);
    if (p->presharedKey) out += "  preshared key: (hidden)\n";
    if (!p->endpoint.empty()) out += Sprintf("  endpoint: %s\n", p->endpoint);
    std::string ips;
    for (const std::string& ip : p->allowedIps) ips += (ips.empty() ? "" : ", ") + ip;
    out += Sprintf("  allowed ips: %s\n", ips.empty() ? "(none)" : ips);
    // A handshake after now goes to FormatAgo's message for a negative duration.
    out += Sprintf("  latest handshake: %s\n", p->handshake ? FormatAgo(now - p->lastHandshake) : "(none)");
    out += Sprintf("  transfer: %s received, %s sent\n", FormatBytes(p->rxBytes), FormatBytes(p->txBytes));
    if (p->persistentKeepalive != 0) {
      out += Sprintf("  persistent keepalive: every %s\n", Plural(p->persistentKeepalive, "second"));
    }
  }
  return out;
}

Result<std::string> ShowTunnel(const std::string& name, const UAPIDialer& dial, const Clock& clock,
                               Duration replyLimit) {
  Result<std::unique_ptr<ipc::Conn>> c = dial(name);
  if (!c.ok()) {
    const Error& err = c.error();
    if (err.Is(ipc::ErrEndpointNotFound)) return Error::New(Sprintf("the tunnel %s is not running", name));
    if (err.Is(ipc::ErrEndpointDenied)) return Error::New(Sprintf(kDeniedText, name, err));
    return Errorf("cannot reach the tunnel %s: %w", name, err);
  }
  ipc::Conn& conn = **c;
  // Closing the connection wakes a Read or Write in progress; past the
  // limit that ends the exchange.
  Mutex mu;
  CondVar cv;
  bool done = false, late = false;  // under mu
  // Waits until done is set or WaitUntil returns false at the deadline. When late, it sets late
  // and closes the connection after unlocking, which wakes the pending Read or Write.
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + replyLimit;
    MutexLock l(mu);
    while (!done) {
      if (!cv.WaitUntil(mu, until)) break;
    }
    // Rechecked so that a reply finished right at the deadline is not reported as late.
    if (done) return;
    late = true;
    l.Unlock();
    (void)conn.Close();  // never fails
  });
  static constexpr std::string_view kRequest = "get=1\n\n";
  const StreamResult w = conn.Write(std::span(reinterpret_cast<const uint8_t*>(kRequest.data()), kRequest.size()));
  crypto::SecretString reply;
  // The reply is read only if the request was sent whole.
  Error err = w.err ? Errorf("sending the request: %w", w.err) : ReadReply(conn, &reply);
  {
    MutexLock g(mu);
    // done is set under mu before the notify, so the watchdog either sees it or is woken by it.
    done = true;
  }
  cv.NotifyAll();
  // Joined before late is read, so late is final and needs no lock here.
  watchdog.join();
  (void)conn.Close();  // never fails
  // A late reply is reported as a timeout, whatever error the closed connection caused.
  if (late) {
    SecureZero(reply);
    // Example: a 3 s limit reads "3 s", and 2500 ms reads "2500 ms".
    const std::string limit = replyLimit % kSecond == Duration::zero() ? Sprintf("%d s", replyLimit / kSecond)
                                                                       : Sprintf("%d ms", replyLimit / kMillisecond);
    return Error::New(Sprintf("the tunnel %s did not answer within %s", name, limit));
  }
  // A read error skips parsing; the reply is wiped on both paths.
  Result<ShownTunnel> tunnel = err ? Result<ShownTunnel>(err) : ParseGetReply(reply);
  SecureZero(reply);
  if (!tunnel.ok()) return Errorf("reading the tunnel %s: %w", name, tunnel.error());
  return RenderShow(name, *tunnel, clock.UnixNow());
}

}  // namespace bt::mainpkg
