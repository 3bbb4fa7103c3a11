/*
 * Checks a text configuration made of one [Interface] and any number of [Peer] sections, one line
 * at a time, and collects errors and warnings with their file and line. When no error is found, it
 * turns the file into newline-separated key=value device lines, and it also collects host
 * settings: addresses, DNS, allowed IPs, MTU, route table, hooks and endpoints given as host
 * names. CheckWgQuickFile and CheckWgQuickText feed a stream to CheckWgQuick. CheckWgQuick cuts
 * the stream into lines and hands each one to Checker::Line, which routes it by section to
 * Interface or Peer; Finish then runs the checks that span the whole file and calls Build. Buffers
 * that may hold key material are wiped before they are released, and messages show values only
 * after RedactSecretLine.
 */
#include "main/config_conversion.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/base64.h"
#include "base/format.h"
#include "conn/netaddr.h"
#include "crypto/crypto.h"
#include "crypto/secret_string.h"
#include "device/constants.h"
#include "device/obf_chain.h"
#include "device/obf_number.h"
#include "device/obfuscation.h"
#include "device/uapi_error.h"
#include "main/text.h"

namespace bt::mainpkg {

namespace {

using Key = std::array<uint8_t, crypto::kKeySize>;

// Zeroes the bytes before clearing, because clear keeps the buffer and its contents. It is used on
// every string that may hold a key or its hex.
void Wipe(std::string& s) {
  crypto::SecureZero(s);
  s.clear();
}

// Past this many errors the file is not worth reading further (a binary
// file, or the wrong file).
constexpr size_t kMaxErrors = 100;

// Whether `text` holds something that looks like key material.
bool LooksLikeKey(std::string_view text) { return device::RedactSecretLine(text) != text; }

// A text as a message may show it: key material redacted, cut short, quoted.
std::string Shown(std::string_view text) {
  // Redaction comes before the cut, so a cut never leaves part of a key visible. A result longer
  // than 60 characters becomes 57 characters plus three dots, 60 in all, before %q quotes it.
  std::string r = device::RedactSecretLine(text);
  if (r.size() > 60) {
    r.resize(57);
    r += "...";
  }
  return Sprintf("%q", r);
}

// Whether `line` is `lowerWord` in any letter case. Compared in place: a
// lower-cased copy of every line would copy PrivateKey lines into buffers
// that go back to the heap unwiped.
bool EqualFold(std::string_view line, std::string_view lowerWord) {
  // Only ASCII A-Z is folded, and `lowerWord` must already be lower case: EqualFold("On", "on")
  // holds, while EqualFold("on", "ON") does not.
  if (line.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// A linear search, since the sets hold at most 17 names; callers pass keys that are already
// lower-cased.
template <size_t N>
bool OneOf(std::string_view k, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), k) != set.end();
}

// Interface uses this set to send peer keys to [Peer], and Peer uses it to accept its own keys.
constexpr std::array<std::string_view, 5> kPeerKeys = {"publickey", "presharedkey", "endpoint", "allowedips",
                                                       "persistentkeepalive"};
constexpr std::array<std::string_view, 4> kInterfaceKeys = {"privatekey", "listenport", "address", "dns"};

// Takes the key so all ignored keys share one signature, and gives the same reason for each of
// them.
std::string_view IgnoredWhy(std::string_view) {
  return "ignored: the file is never written back";  // SaveConfig
}

// Whether routes may name a table and sockets carry a mark on this
// platform: only Linux has policy routing.
#ifdef _WIN32
constexpr bool kPolicyRouting = false;
#else
// Decides whether FwMark and a numbered or named Table take effect. Where it is false they are
// still validated, then dropped with a warning.
constexpr bool kPolicyRouting = true;
#endif

// "N" or "0xN", a 32-bit unsigned number.
std::optional<uint32_t> ParseMark(std::string_view v) {
  // "0x" alone has size 2, so it is not stripped and then fails on the x; "0x1F" gives 31.
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    v.remove_prefix(2);
    base = 16;
  }
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // The check after each digit keeps n at most 0xffffffff before the next multiply, so n*16+15
    // cannot overflow 64 bits. "4294967296" is refused at its last digit.
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (n > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// The largest padding a message kind can take: a peer of this kind receives
// into MaxMessageSize-byte buffers, and a transport message carries at most
// the adapter's MTU between its header and its tag (so S4 is checked once
// the MTU is known, in HostChecks).
struct PaddingLimit {
  // The message kind as error text names it.
  const char* what;
  // The size of that kind without padding; MaxMessageSize less this is the largest padding
  // accepted.
  size_t message;
};
// Indexed by S-number less one. The transport entry assumes the default MTU and supplies only its
// name, because HostChecks works out S4's limit from the real MTU.
constexpr PaddingLimit kPaddingLimits[4] = {
    {"a handshake initiation", device::MessageInitiationSize},
    {"a handshake response", device::MessageResponseSize},
    {"a cookie reply", device::MessageCookieReplySize},
    {"a full transport message", device::MessageTransportSize + device::DefaultMTU},
};
// The type values that H1-H4 take when not set, indexed like headers_; HeaderChecks compares
// against them.
constexpr uint32_t kDefaultHeaders[4] = {device::MessageInitiationType, device::MessageResponseType,
                                         device::MessageCookieReplyType, device::MessageTransportType};

// kUnknown follows a malformed or unknown header, so the lines under it are skipped instead of
// drawing one error each.
enum class Section { kNone, kInterface, kPeer, kUnknown };

// State gathered for one [Peer] section. Build turns it into device lines, and FinalChecks
// compares it with the other peers.
struct PeerBlock {
  int line = 0;         // its header
  int keyLine = 0;      // its PublicKey line, once seen
  bool keyValid = false;
  std::string keyName;  // PublicKey as written
  Key publicKey{};
  std::map<std::string, int> seen;  // single-valued keys: their line
  // These may hold a preshared key in hex, so the Checker's destructor wipes each one.
  std::vector<std::string> lines;   // configuration-protocol lines after public_key
  std::string endpointName;         // an Endpoint given as a host name
  uint16_t endpointPort = 0;
};

// Used once per file: call Line for each line in order, numbered from 1, then call Finish once.
// Finish moves the issue list out. Copying is deleted because the object holds key material that
// only its own destructor wipes.
class Checker {
 public:
  explicit Checker(std::string_view file) : file_(file) {}
  // Wipes the private key bytes, the device lines and each peer's lines, which together hold every
  // secret this object copied.
  ~Checker() {
    crypto::SecureZero(privateKey_.data(), privateKey_.size());
    for (auto& l : deviceLines_) Wipe(l);
    for (auto& p : peers_) {
      for (auto& l : p.lines) Wipe(l);
    }
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Reading stops once the file cannot be read on, or holds too much wrong.
  bool Stopped() const { return stopped_; }

  // Recorded as an error, so Finish returns a failing check and skips FinalChecks and Build.
  void Unreadable(int line, std::string message) {
    AddError(line, "", std::move(message));
    stopped_ = true;
  }

  void Line(int n, std::string_view raw) {
    if (n == 1) {
      if (raw.substr(0, 2) == "\xff\xfe" || raw.substr(0, 2) == "\xfe\xff") {
        Unreadable(0, "the file is UTF-16 text: save it as UTF-8");
        return;
      }
      if (raw.substr(0, 3) == "\xef\xbb\xbf") raw.remove_prefix(3);
    }
    // Everything from the first # on is a comment, inside a value too, so a hook command cannot
    // contain #.
    std::string_view line = raw.substr(0, raw.find('#'));
    line = TrimSpace(line);
    if (line.empty()) return;
    if (line.front() == '[') return Header(n, line);
    if (section_ == Section::kUnknown) return;  // its header was reported

    // Split at the first =, so a value may itself contain = as Base64 padding: "PrivateKey = abc="
    // gives the key "PrivateKey" and the value "abc=".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (LooksLikeKey(line)) {
        AddError(n, "", "key material on a line of its own: write a key on the line of its name");
      } else {
        AddError(n, "", Sprintf("%s is neither KEY = VALUE nor a [section]", Shown(line)));
      }
      return;
    }
    const std::string_view key = TrimSpace(line.substr(0, eq));
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    if (key.empty()) return AddError(n, "", "a value without a key before its =");
    if (LooksLikeKey(key)) {
      // "PrivateKey =" with the Base64 wrapped onto the next line, whose
      // padding "=" makes it read as a key.
      return AddError(n, "", "key material on a line of its own: write a key on the line of its name");
    }
    // Only the key is copied and lower-cased; values are compared in place with EqualFold.
    const std::string lower = AsciiLower(key);
    switch (section_) {
      case Section::kInterface: Interface(n, key, lower, value); break;
      case Section::kPeer: Peer(n, key, lower, value); break;
      case Section::kNone:
        AddError(n, key, "outside any section: put it under [Interface] or [Peer]");
        break;
      case Section::kUnknown: break;
    }
  }

  ConfigCheck Finish(parsedConfig* out) {
    // What a file cut short lacks says nothing.
    if (!stopped_) FinalChecks();
    std::stable_sort(check_.issues.begin(), check_.issues.end(),
                     [](const ConfigIssue& a, const ConfigIssue& b) { return a.line < b.line; });
    if (out != nullptr && check_.ok()) Build(*out);
    return std::move(check_);
  }

 private:
  // Every issue goes through here in the order found; Finish reorders them by line.
  void Add(bool error, int line, std::string_view subject, std::string message) {
    ConfigIssue issue;
    issue.error = error;
    issue.file = file_;
    issue.line = line;
    issue.subject = subject;
    issue.message = std::move(message);
    check_.issues.push_back(std::move(issue));
  }
  void AddError(int line, std::string_view subject, std::string message) {
    Add(true, line, subject, std::move(message));
    if (++errors_ == kMaxErrors && !stopped_) {
      Add(true, 0, "", Sprintf("more than %d errors: not read any further", kMaxErrors - 1));
      stopped_ = true;
    }
  }
  void AddWarning(int line, std::string_view subject, std::string message) {
    Add(false, line, subject, std::move(message));
  }

  // `line` starts with [. "[ peer ]" is accepted, since the name is trimmed and compared without
  // case. "[Peer" is an error, and its lines are skipped until the next header.
  void Header(int n, std::string_view line) {
    if (line.back() != ']' || line.size() < 2) {
      AddError(n, "", Sprintf("%s: a section header ends with ]", Shown(line)));
      section_ = Section::kUnknown;
      return;
    }
    const std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
    if (EqualFold(name, "interface")) {
      // The keys of a second [Interface] still apply to the same settings, so a key repeated
      // across the two sections is caught by Once.
      if (interfaceLine_ != 0) {
        AddError(n, "[Interface]", Sprintf("a second [Interface] section (the first is on line %d)", interfaceLine_));
      } else {
        interfaceLine_ = n;
      }
      section_ = Section::kInterface;
    } else if (EqualFold(name, "peer")) {
      // Every [Peer] header opens a new block; two peers with the same key are caught later, in
      // FinalChecks.
      peers_.emplace_back();
      peers_.back().line = n;
      section_ = Section::kPeer;
    } else {
      AddError(n, "", Sprintf("[%s]: unknown section (there are [Interface] and [Peer])",
                              device::RedactSecretLine(name)));
      section_ = Section::kUnknown;
    }
  }

  // A key that may be given once per section; false (reported) when it was
  // given before.
  bool Once(std::map<std::string, int>& seen, int n, std::string_view key, const std::string& lower) {
    // emplace keeps the first line, so a third occurrence is still reported against the first.
    auto [it, fresh] = seen.emplace(lower, n);
    if (!fresh) AddError(n, key, Sprintf("given twice in this section (first on line %d)", it->second));
    return fresh;
  }

  // Returns true only for a non-empty value, after reporting an empty one.
  bool NeedValue(int n, std::string_view key, std::string_view value) {
    if (value.empty()) AddError(n, key, "no value");
    return !value.empty();
  }

  // A whole number in [lo, hi].
  std::optional<int64_t> Number(int n, std::string_view key, std::string_view value, int64_t lo, int64_t hi) {
    // A number too large for ParseDecimalInt is told apart from text that is not a number.
    // ListenPort = 70000 gives "70000 is out of range (0-65535)".
    if (!NeedValue(n, key, value)) return std::nullopt;
    Result<int64_t> v = device::ParseDecimalInt(value);
    if (!v.ok()) {
      if (v.error().Is(device::ErrNumberRange())) {
        AddError(n, key, Sprintf("%s is out of range (%d-%d)", Shown(value), lo, hi));
      } else {
        AddError(n, key, Sprintf("%s is not a whole number", Shown(value)));
      }
      return std::nullopt;
    }
    if (*v < lo || *v > hi) {
      AddError(n, key, Sprintf("%d is out of range (%d-%d)", *v, lo, hi));
      return std::nullopt;
    }
    return *v;
  }

  // A 32-byte key in standard Base64.
  bool DecodeKey(int n, std::string_view key, std::string_view value, Key* out) {
    // Base64Decode returns an Error that tests true on failure, hence the negation. Bytes reach
    // `out` only when they are exactly 32, and `raw` is wiped in every case before anything is
    // reported. A 24-character value decodes to 18 bytes and is refused.
    if (!NeedValue(n, key, value)) return false;
    std::string raw;
    const bool decoded = !Base64Decode(value, &raw);
    const size_t size = raw.size();
    if (decoded && size == out->size()) std::memcpy(out->data(), raw.data(), size);
    Wipe(raw);
    if (!decoded) {
      AddError(n, key, "not valid Base64");
      return false;
    }
    if (size != out->size()) {
      AddError(n, key, Sprintf("not a key: it decodes to %d bytes, a key is 32 (44 characters of Base64)", size));
      return false;
    }
    return true;
  }

  // Reserves the exact size, so the line is built in one allocation and leaves no outgrown buffer
  // holding key hex.
  void Emit(std::vector<std::string>& lines, std::string_view prefix, std::string_view value) {
    std::string l;
    l.reserve(prefix.size() + value.size());
    l.append(prefix).append(value);
    lines.push_back(std::move(l));
  }

  // `k` is lower-case and `key` is as written, for messages. Ignored and host keys are handled
  // first. Address and Dns come before Once, so they may repeat and accumulate. Only the
  // single-valued keys left over go through Once.
  void Interface(int n, std::string_view key, const std::string& k, std::string_view value) {
    if (OneOf(k, kIgnoredInterfaceKeys)) return AddWarning(n, key, std::string(IgnoredWhy(k)));
    if (OneOf(k, kHostInterfaceKeys)) return HostKey(n, key, k, value);
    if (k == "address") return Address(n, key, value);
    if (k == "dns") return Dns(n, key, value);
    if (OneOf(k, kPeerKeys)) return AddError(n, key, "belongs in a [Peer] section");
    if (k != "privatekey" && k != "listenport" && !IsSupportedQMHKey(k)) {
      return AddError(n, key, "unknown key in [Interface]");
    }
    if (!Once(interfaceSeen_, n, key, k)) return;

    // The line is recorded even when decoding fails, so FinalChecks does not add "no PrivateKey"
    // on top of the decoding error.
    if (k == "privatekey") {
      privateKeyLine_ = n;
      if (!DecodeKey(n, key, value, &privateKey_)) return;
      if (std::all_of(privateKey_.begin(), privateKey_.end(), [](uint8_t b) { return b == 0; })) {
        return AddError(n, key, "all zeros, which stands for no key");
      }
      havePrivateKey_ = true;
    } else if (k == "listenport") {
      // Kept apart from deviceLines_ so that Build can place it right after private_key.
      if (auto v = Number(n, key, value, 0, 65535)) listenPort_ = Sprintf("listen_port=%d", *v);
    } else if (k == "jc") {
      // 0 is the engine's own default (no junk), which it takes only as the
      // absence of the key; above MaxJunkCount it would send no more anyway.
      if (auto v = Number(n, key, value, 0, device::MaxJunkCount); v && *v > 0) {
        Emit(deviceLines_, "jc=", std::to_string(*v));
      }
    } else if (k == "jmin" || k == "jmax") {
      // A bad Jmin or Jmax sets junkSizeInvalid_, so FinalChecks does not compare them and add a
      // second error.
      auto v = Number(n, key, value, 0, static_cast<int64_t>(device::MaxMessageSize));
      if (!v) {
        junkSizeInvalid_ = true;
        return;
      }
      (k == "jmin" ? jmin_ : jmax_) = Setting{*v, n, std::string(key)};
      // The setting is kept even at 0, so Jmin = 10 with Jmax = 0 is caught; only a non-zero value
      // is emitted.
      if (*v > 0) Emit(deviceLines_, k + "=", std::to_string(*v));
    } else if (k == "sizehiding") {
      if (!NeedValue(n, key, value)) return;
      // Only "on" emits a line; "off" emits nothing.
      if (EqualFold(value, "on")) return Emit(deviceLines_, "size_hiding=", "true");
      if (!EqualFold(value, "off")) return AddError(n, key, Sprintf("%s is not on or off", Shown(value)));
    } else if (k[0] == 's') {
      // Only s1-s4 and sizehiding pass IsSupportedQMHKey with an s, and sizehiding is handled
      // above, so k[1] gives kinds 0-3.
      Padding(n, key, k[1] - '1', value);
    } else if (k[0] == 'h') {
      // h1-h4 give indexes 0-3 into headers_.
      const int i = k[1] - '1';
      if (!NeedValue(n, key, value)) return;
      Result<device::MagicHeader> h = device::NewMagicHeader(value);
      if (!h.ok()) {
        // The parser's message repeats the value.
        return AddError(n, key, Sprintf("%s is not a type value or a range like 100-200: %s", Shown(value),
                                        device::RedactSecretLine(h.error().message())));
      }
      // Kept for HeaderChecks. The emitted line uses GenSpec, the range as the parser spells it,
      // rather than the text as written.
      headers_[i] = HeaderSetting{*h, n, std::string(key)};
      Emit(deviceLines_, k + "=", h->GenSpec());
    } else {  // i1 ... i5
      // An empty I-key is accepted and emits nothing.
      if (value.empty()) return;  // no decoy
      Result<std::shared_ptr<const device::ObfChain>> chain = device::NewObfChain(value);
      if (!chain.ok()) {
        // One line for the key, however many problems its template has.
        std::string why;
        // Messages from the template parser can span several lines; they are joined with "; " so
        // the issue stays on one line.
        for (std::string_view part : Split(chain.error().message(), '\n')) {
          if (!why.empty()) why += "; ";
          why += part;
        }
        return AddError(n, key, Sprintf("not a valid template: %s", device::RedactSecretLine(why)));
      }
      // Emitted as written, since it parsed.
      Emit(deviceLines_, k + "=", value);
    }
  }

  // Parsed here rather than with Number, because the limit depends on the kind: for S1 the largest
  // value is MaxMessageSize less MessageInitiationSize, and a larger value is refused with that
  // figure.
  void Padding(int n, std::string_view key, int kind, std::string_view value) {
    const PaddingLimit& lim = kPaddingLimits[kind];
    const int64_t largest = static_cast<int64_t>(device::MaxMessageSize - lim.message);
    if (!NeedValue(n, key, value)) return;
    Result<int64_t> v = device::ParseDecimalInt(value);
    if (!v.ok()) return AddError(n, key, Sprintf("%s is not a whole number", Shown(value)));
    if (*v < 0) return AddError(n, key, Sprintf("%d is negative", *v));
    // A transport message's limit depends on the MTU, which may come later.
    if (kind == 3) s4_ = Setting{*v, n, std::string(key)};
    if (*v > largest && kind != 3) {
      return AddError(n, key,
                      Sprintf("%d makes %s longer than the %d bytes a peer receives; the largest %s is %d", *v,
                              lim.what, device::MaxMessageSize, key, largest));
    }
    // 0 means no padding, so nothing is emitted.
    if (*v > 0) Emit(deviceLines_, Sprintf("s%d=", kind + 1), std::to_string(*v));
  }

  void Address(int n, std::string_view key, std::string_view value) {
    if (!NeedValue(n, key, value)) return;
    for (std::string_view item : Split(value, ',')) {
      item = TrimSpace(item);
      if (item.empty()) return AddError(n, key, "an empty entry in the list");
      if (conn::ParsePrefix(item).ok()) continue;
      if (conn::ParseAddr(item).ok()) {
        return AddError(n, key, Sprintf("%s needs a prefix length, like %s/%d", Shown(item), item,
                                        item.find(':') == std::string_view::npos ? 32 : 128));
      }
      return AddError(n, key, Sprintf("%s is not an address with a prefix length, like 10.0.0.2/24 or fd00::2/64",
                                      Shown(item)));
    }
    if (!rec_.address.empty()) rec_.address += ", ";
    rec_.address.append(value);
  }

  // There is no NeedValue here, so an empty DNS line and empty entries pass silently. An entry
  // that is not an IP address draws a warning and is still added to rec_.dns.
  void Dns(int n, std::string_view key, std::string_view value) {
    for (std::string_view item : Split(value, ',')) {
      item = TrimSpace(item);
      if (item.empty()) continue;
      if (!conn::ParseAddr(item).ok()) {
        AddWarning(n, key, Sprintf("%s is not an IP address: ignored (search domains are not supported)", Shown(item)));
      }
      rec_.dns.emplace_back(item);
    }
  }

  // peers_ is never empty here, because Header sets kPeer only after emplace_back. AllowedIPs
  // bypasses Once, so it can be given many times and its entries add up.
  void Peer(int n, std::string_view key, const std::string& k, std::string_view value) {
    PeerBlock& p = peers_.back();
    if (k == "allowedips") return AllowedIPs(n, key, p, value);
    if (OneOf(k, kInterfaceKeys) || OneOf(k, kIgnoredInterfaceKeys) || OneOf(k, kHostInterfaceKeys) ||
        IsSupportedQMHKey(k)) {
      return AddError(n, key, "belongs in the [Interface] section");
    }
    if (!OneOf(k, kPeerKeys)) return AddError(n, key, "unknown key in [Peer]");
    if (!Once(p.seen, n, key, k)) return;

    if (k == "publickey") {
      p.keyLine = n;
      p.keyName = key;
      p.keyValid = DecodeKey(n, key, value, &p.publicKey);
    } else if (k == "presharedkey") {
      Key psk;
      // Both the binary key and its hex copy are wiped, whether decoding succeeded or not.
      if (DecodeKey(n, key, value, &psk)) {
        std::string hex;
        hex.reserve(psk.size() * 2);
        AppendHex(hex, psk);
        Emit(p.lines, "preshared_key=", hex);
        Wipe(hex);
      }
      crypto::SecureZero(psk.data(), psk.size());
    } else if (k == "endpoint") {
      // Only a host name is set aside for Build's namedEndpoints. Literal addresses go into the
      // peer's lines as written, as do values already reported as errors, and those errors block
      // Build anyway.
      if (!Endpoint(n, key, value, p)) Emit(p.lines, "endpoint=", value);
      // Takes everything before the last colon of the last Endpoint in the file, brackets
      // included: "[fd00::1]:51820" gives "[fd00::1]".
      const size_t colon = value.rfind(':');
      rec_.endpointHost.assign(colon == std::string_view::npos ? value : value.substr(0, colon));
      lastEndpointPeer_ = peers_.size() - 1;
    } else {  // persistentkeepalive
      // "off" becomes interval 0; any other value must be a number from 0 to 65535.
      if (EqualFold(value, "off")) {
        Emit(p.lines, "persistent_keepalive_interval=", "0");
      } else if (auto v = Number(n, key, value, 0, 65535)) {
        Emit(p.lines, "persistent_keepalive_interval=", std::to_string(*v));
      }
    }
  }

  // Unlike Address, a bad entry is reported and the rest are still read, so one pass shows every
  // bad entry. Each good entry becomes its own allowed_ip line.
  void AllowedIPs(int n, std::string_view key, PeerBlock& p, std::string_view value) {
    for (std::string_view item : Split(value, ',')) {
      item = TrimSpace(item);
      if (item.empty()) continue;
      if (!conn::ParsePrefix(item).ok()) {
        AddError(n, key, Sprintf("%s is not an address with a prefix length, like 10.0.0.0/24 or ::/0", Shown(item)));
        continue;
      }
      Emit(p.lines, "allowed_ip=", item);
      rec_.allowedIPs.emplace_back(item);
    }
  }

  // True when the endpoint is a host name, which `p` then keeps.
  bool Endpoint(int n, std::string_view key, std::string_view value, PeerBlock& p) {
    // A literal address with a port is tried first, and port 0 is refused there. Otherwise the
    // value is split at its last colon, so "gw.internal:51820" keeps the name and port 51820. A
    // host part that is not a valid name is explained by EndpointTrouble.
    if (!NeedValue(n, key, value)) return false;
    Result<conn::AddrPort> ap = conn::ParseAddrPort(value);
    if (ap.ok()) {
      if (ap->port == 0) AddError(n, key, "port 0: give the port the peer listens on");
      return false;
    }
    const size_t colon = value.rfind(':');
    if (colon != std::string_view::npos && HostNameTrouble(value.substr(0, colon)).empty()) {
      const std::optional<uint16_t> port = Port(value.substr(colon + 1));
      if (!port) {
        AddError(n, key, Sprintf("%s: the port is not a number from 1 to 65535", Shown(value)));
      } else if (*port == 0) {
        AddError(n, key, "port 0: give the port the peer listens on");
      } else {
        p.endpointName.assign(value.substr(0, colon));
        p.endpointPort = *port;
        return true;
      }
      return false;
    }
    AddError(n, key, Sprintf("%s: %s", Shown(value), EndpointTrouble(value)));
    return false;
  }

  // A decimal port of at most 65535, as addresses take it.
  static std::optional<uint16_t> Port(std::string_view text) {
    // The five-character cap keeps v within uint32_t: "65536" passes the length test and fails the
    // range test. Empty text and signs are refused.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    uint32_t v = 0;
    for (char c : text) v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
  }

  // Why `host` is not a DNS name (letters, digits and hyphens in labels of
  // 1-63 characters between dots, a hyphen at neither end of a label, at
  // most 253 characters, a last label not all digits, which would be a
  // mistyped IPv4 address); empty when it is one. One dot at the end (the
  // root) is allowed.
  static std::string_view HostNameTrouble(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return "not a valid host name";
    if (host.size() > 253) return "not a valid host name: longer than 253 characters";
    std::string_view label;
    for (std::string_view l : Split(host, '.')) {
      label = l;
      if (l.empty()) return "not a valid host name: an empty label between dots";
      if (l.size() > 63) return "not a valid host name: a label longer than 63 characters";
      for (char c : l) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return "not a valid host name: a character other than letters, digits, hyphens and dots";
      }
      if (l.front() == '-' || l.back() == '-') return "not a valid host name: a label begins or ends with a hyphen";
    }
    if (label.find_first_not_of("0123456789") == std::string_view::npos) {
      return "not a valid host name: its last label is all digits";
    }
    return {};
  }

  // Why ParseAddrPort refused an endpoint, in the user's terms.
  static std::string_view EndpointTrouble(std::string_view value) {
    // Called only after ParseAddrPort has failed; it returns the first explanation that fits,
    // splitting at the last colon as Endpoint does.
    constexpr std::string_view kForm = "needs an address and a port, like 203.0.113.1:51820 or [2001:db8::1]:51820";
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return kForm;
    std::string_view host = value.substr(0, colon);
    const bool bracketed = !host.empty() && host.front() == '[';
    // For an unbracketed host that contains a colon: if the whole value parses as an address, no
    // port was given; otherwise the address needs brackets to keep it apart from the port.
    if (!bracketed && host.find(':') != std::string_view::npos) {
      return conn::ParseAddr(value).ok() ? kForm : "an IPv6 address goes in brackets, like [2001:db8::1]:51820";
    }
    if (bracketed) {
      if (host.size() < 2 || host.back() != ']') return kForm;
      host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) return kForm;
    Result<conn::IPAddr> addr = conn::ParseAddr(host);
    if (!addr.ok()) {
      if (bracketed) return "not an IPv6 address in the brackets";
      if (host.find_first_not_of("0123456789.") == std::string_view::npos) return "not an IPv4 address";
      return HostNameTrouble(host);
    }
    if (bracketed && addr->Is4()) return "an IPv4 address goes without brackets";
    // The host parsed, so what ParseAddrPort refused must be the port.
    return "the port is not a number from 1 to 65535";
  }

  // Runs once, from Finish, and only when reading was not stopped, since a file cut short says
  // nothing about what it lacks.
  void FinalChecks() {
    if (interfaceLine_ == 0) {
      AddError(0, "", "no [Interface] section");
    } else if (privateKeyLine_ == 0) {
      AddError(interfaceLine_, "[Interface]", "no PrivateKey");
    }
    if (peers_.empty() && interfaceLine_ != 0) AddWarning(0, "", "no [Peer] section: the tunnel has nobody to reach");

    Key ownPublic{};
    // Derives the interface's own public key so that a peer listing it can be caught.
    if (havePrivateKey_) crypto::X25519Base(ownPublic.data(), privateKey_.data());
    // Maps each key to the line of its first PublicKey; a repeat is reported on its own line and
    // names the first.
    std::map<Key, int> keys;
    for (const PeerBlock& p : peers_) {
      if (p.keyLine == 0) {
        AddError(p.line, "[Peer]", "no PublicKey");
        continue;
      }
      // An invalid key was already reported by DecodeKey.
      if (!p.keyValid) continue;
      if (havePrivateKey_ && p.publicKey == ownPublic) {
        AddError(p.keyLine, p.keyName, "the interface's own public key (of its PrivateKey): a peer has the other side's");
        continue;
      }
      auto [it, fresh] = keys.emplace(p.publicKey, p.keyLine);
      if (!fresh) AddError(p.keyLine, p.keyName, Sprintf("the same key as the peer on line %d", it->second));
    }

    HeaderChecks();
    HostChecks();
    // A missing Jmax counts as 0. Jmin = 10 with no Jmax is refused, and so is Jmin = 10 with Jmax
    // = 5; equal values pass.
    if (!junkSizeInvalid_ && jmin_ && jmin_->value > (jmax_ ? jmax_->value : 0)) {
      AddError(jmin_->line, jmin_->key,
               Sprintf("%d is larger than Jmax (%s)", jmin_->value,
                       jmax_ ? Sprintf("%d, line %d", jmax_->value, jmax_->line) : std::string("0: Jmax is not set")));
    }
  }

  // The four type ranges must not share a value, the defaults of unset
  // ones (1, 2, 3, 4) included: the receiver tells the message kinds apart
  // by them.
  void HeaderChecks() {
    // eff holds the effective ranges, set or default, and each pair is compared once.
    device::MagicHeader eff[4];
    for (int i = 0; i < 4; i++) {
      eff[i] = headers_[i] ? headers_[i]->range : device::MagicHeader{kDefaultHeaders[i], kDefaultHeaders[i]};
    }
    auto describe = [&](int i) {
      if (headers_[i]) return Sprintf("%s (%s, line %d)", headers_[i]->key, eff[i].GenSpec(), headers_[i]->line);
      return Sprintf("H%d (%s, its default: H%d is not set)", i + 1, eff[i].GenSpec(), i + 1);
    };
    for (int i = 0; i < 4; i++) {
      for (int j = i + 1; j < 4; j++) {
        if (!eff[i].Overlaps(eff[j])) continue;
        // Reported on the later of the two lines that set a range.
        const int li = headers_[i] ? headers_[i]->line : 0;
        const int lj = headers_[j] ? headers_[j]->line : 0;
        const int at = lj > li ? j : i;
        const int other = at == j ? i : j;
        AddError(headers_[at]->line, headers_[at]->key,
                 Sprintf("%s overlaps %s: the four ranges must not share a value", eff[at].GenSpec(), describe(other)));
      }
    }
  }

  // Runs only when there is no error, so the private key and every peer's public key are valid.
  // Lines are gathered as pointers, so secrets are not copied again. The order is private_key,
  // listen_port, deviceLines_ in file order, then each peer's public_key followed by its own
  // lines.
  void Build(parsedConfig& out) {
    std::vector<const std::string*> lines;
    std::string privateLine;
    privateLine.reserve(12 + 64);
    privateLine += "private_key=";
    AppendHex(privateLine, privateKey_);
    lines.push_back(&privateLine);
    if (!listenPort_.empty()) lines.push_back(&listenPort_);
    for (const auto& l : deviceLines_) lines.push_back(&l);
    std::vector<std::string> publicLines;
    publicLines.reserve(peers_.size());
    for (const PeerBlock& p : peers_) {
      std::string l = "public_key=";
      AppendHex(l, p.publicKey);
      publicLines.push_back(std::move(l));
    }
    for (size_t i = 0; i < peers_.size(); i++) {
      lines.push_back(&publicLines[i]);
      for (const auto& l : peers_[i].lines) lines.push_back(&l);
    }
    out.namedEndpoints.clear();
    for (size_t i = 0; i < peers_.size(); i++) {
      if (peers_[i].endpointName.empty()) continue;
      namedEndpoint e;
      e.publicKeyHex = publicLines[i].substr(std::string_view("public_key=").size());
      e.host = peers_[i].endpointName;
      e.port = peers_[i].endpointPort;
      // Marks the peer whose Endpoint came last in the file, the same one whose host went into
      // endpointHost.
      e.last = i == lastEndpointPeer_;
      out.namedEndpoints.push_back(std::move(e));
    }

    // Wiped first because `out` may hold an earlier result with a key in it. Reserving the summed
    // size, each line plus its newline, means out.uapi is allocated once.
    Wipe(out.uapi);
    size_t size = 0;
    for (const std::string* l : lines) size += l->size() + 1;
    out.uapi.reserve(size);
    for (const std::string* l : lines) {
      out.uapi += *l;
      out.uapi += '\n';
    }
    Wipe(privateLine);
    // rec_ is moved from here, so Build can run only once per Checker.
    out.address = std::move(rec_.address);
    out.dns = std::move(rec_.dns);
    out.endpointHost = std::move(rec_.endpointHost);
    out.allowedIPs = std::move(rec_.allowedIPs);
    // Without MTU, the adapter MTU is derived from S4, or from 0 when S4 is unset, just as
    // HostChecks validated it.
    out.mtu = static_cast<int>(mtu_ ? mtu_->value : DefaultAdapterMTU(s4_ ? s4_->value : 0));
    out.mtuGiven = mtu_.has_value();
    out.table = table_;
    out.hooks = std::move(hooks_);
  }

  // MTU, Table, FwMark and the hooks.
  void HostKey(int n, std::string_view key, const std::string& k, std::string_view value) {
    // Handles the names in kHostInterfaceKeys. Hooks skip Once, while MTU, Table and FwMark share
    // interfaceSeen_ with the other single-valued keys.
    if (k == "preup" || k == "postup" || k == "predown" || k == "postdown") {
      // Each may be given any number of times; they run in file order.
      if (!NeedValue(n, key, value)) return;
      auto& list = k == "preup"     ? hooks_.preUp
                   : k == "postup"  ? hooks_.postUp
                   : k == "predown" ? hooks_.preDown
                                    : hooks_.postDown;
      list.emplace_back(value);
      return;
    }
    if (!Once(interfaceSeen_, n, key, k)) return;
    if (k == "mtu") {
      if (auto v = Number(n, key, value, kMinMTU, kMaxMTU)) mtu_ = Setting{*v, n, std::string(key)};
    } else if (k == "table") {
      Table(n, key, value);
    } else {  // fwmark
      if (!NeedValue(n, key, value)) return;
      // "off" and 0 both mean no mark, so nothing is emitted; "0x10" gives 16. The value is
      // checked before the platform test, so a malformed mark is an error on every platform.
      std::optional<uint32_t> mark = EqualFold(value, "off") ? std::optional<uint32_t>(0) : ParseMark(value);
      if (!mark) {
        return AddError(n, key, Sprintf("%s is not a mark: a number up to 4294967295, 0x and hexadecimal digits, or off",
                                        Shown(value)));
      }
      if (!kPolicyRouting) return AddWarning(n, key, "ignored: Windows has no socket marks");
      if (*mark != 0) Emit(deviceLines_, "fwmark=", std::to_string(*mark));
    }
  }

  // "auto" leaves table_ unchanged. A number is validated on every platform, but a name is looked
  // up only where policy routing exists. So "0" is always refused, while a mistyped name is only
  // warned about on Windows.
  void Table(int n, std::string_view key, std::string_view value) {
    if (!NeedValue(n, key, value)) return;
    if (EqualFold(value, "auto")) return;
    if (EqualFold(value, "off")) {
      table_.kind = RouteTable::Kind::kOff;
      return;
    }
    std::optional<uint32_t> id;
    // Digits only, so ParseMark reads it as decimal; any other text is treated as a table name,
    // such as "main", which LookupRoutingTable maps to 254.
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
      id = ParseMark(value);
      if (!id || *id == 0) {
        return AddError(n, key, Sprintf("%s is not a table: a number from 1 to 4294967295, a name, auto or off",
                                        Shown(value)));
      }
    }
    if (!kPolicyRouting) {
      return AddWarning(n, key, "ignored on Windows: routes go to the system's table, as with auto (off is supported)");
    }
    if (!id) {
      Result<uint32_t> named = LookupRoutingTable(value, RoutingTableFiles());
      if (!named.ok()) return AddError(n, key, named.error().message());
      id = *named;
    }
    table_.kind = RouteTable::Kind::kId;
    table_.id = *id;
  }

  // Any IPv6 prefix in Address raises the MTU floor to kMinMTUIPv6. An MTU below kMinMTU never
  // reaches here, because Number refused it.
  void HostChecks() {
    bool v6 = false;
    for (std::string_view item : Split(rec_.address, ',')) {
      Result<conn::Prefix> p = conn::ParsePrefix(TrimSpace(item));
      v6 = v6 || (p.ok() && p->Is6());
    }
    const int64_t least = v6 ? kMinMTUIPv6 : kMinMTU;
    if (mtu_) {
      if (v6 && mtu_->value < kMinMTUIPv6) {
        AddError(mtu_->line, mtu_->key,
                 Sprintf("%d is too small for IPv6, which the tunnel's Address has: at least %d", mtu_->value,
                         kMinMTUIPv6));
      }
    }
    if (!s4_) return;
    const PaddingLimit& lim = kPaddingLimits[3];
    // Without MTU, S4 shrinks the adapter MTU instead of lengthening messages. The only check left
    // is whether the shrunken MTU stays at or above the floor.
    if (!mtu_) {
      // Without an MTU the adapter gives up what S4 adds, so that a full
      // message still fits a 1500-byte link unfragmented.
      const int64_t mtu = DefaultAdapterMTU(s4_->value);
      if (mtu < least) {
        AddError(s4_->line, s4_->key,
                 Sprintf("%d leaves the adapter an MTU of %d (%d less %d), below the least %d%s; give MTU to "
                         "choose one, which may fragment",
                         s4_->value, mtu, device::DefaultMTU, s4_->value, least, v6 ? " for IPv6" : ""));
      }
      return;
    }
    // With an explicit MTU, the largest S4 is what remains of MaxMessageSize after
    // MessageTransportSize and the MTU.
    const int64_t largest =
        static_cast<int64_t>(device::MaxMessageSize) - static_cast<int64_t>(device::MessageTransportSize) - mtu_->value;
    if (s4_->value > largest) {
      AddError(s4_->line, s4_->key,
               Sprintf("%d makes %s longer than the %d bytes a peer receives; the largest %s is %d with MTU %d "
                       "(line %d)",
                       s4_->value, lim.what, device::MaxMessageSize, s4_->key, largest, mtu_->value, mtu_->line));
    }
  }

  // A parsed value with its line and its key as written, so that later checks can point back to
  // it.
  struct Setting {
    int64_t value = 0;
    int line = 0;
    std::string key;
  };
  struct HeaderSetting {
    device::MagicHeader range;
    int line = 0;
    std::string key;
  };

  const std::string file_;
  // Accumulated in the order found; Finish moves it out.
  ConfigCheck check_;
  // Counts errors only; warnings never reach kMaxErrors.
  size_t errors_ = 0;
  bool stopped_ = false;
  Section section_ = Section::kNone;

  // 0 means no [Interface] yet, since lines are numbered from 1.
  int interfaceLine_ = 0;
  // Shared by every single-valued [Interface] key, host keys included, so MTU given twice is
  // caught.
  std::map<std::string, int> interfaceSeen_;
  int privateKeyLine_ = 0;
  bool havePrivateKey_ = false;
  // The raw private key, wiped by the destructor.
  Key privateKey_{};
  std::string listenPort_;
  std::vector<std::string> deviceLines_;  // after private_key and listen_port, in file order
  // Indexed 0-3 for H1-H4; an empty entry means that header keeps its default.
  std::optional<HeaderSetting> headers_[4];
  std::optional<Setting> jmin_, jmax_;
  std::optional<Setting> mtu_, s4_;
  // Left as constructed when Table is absent or auto.
  RouteTable table_;
  // Each hook list keeps its commands in file order.
  HookCommands hooks_;
  bool junkSizeInvalid_ = false;  // compared with each other only when both are sound

  std::vector<PeerBlock> peers_;
  size_t lastEndpointPeer_ = 0;  // the peer of the last Endpoint, when there is one
  // Collects Address, DNS, endpoint host and allowed IPs as they are read; Build moves them into
  // the caller's parsedConfig.
  parsedConfig rec_;
};

// The outcome of one ReadChunk: the bytes taken, whether the end was reached, or whether the read
// threw.
struct Chunk {
  size_t got = 0;
  bool eof = false;
  bool failed = false;
  int error = 0;  // errno of a failed read, when known
};

// Takes what the stream buffer holds, refilling it when empty. The buffer is
// used directly because a failing read may throw, and istream::read would
// then lose the bytes it had already taken.
Chunk ReadChunk(std::streambuf& buf, char* out, size_t cap) {
  using Traits = std::char_traits<char>;
  // errno is cleared so that a value left over from earlier is not reported as this failure.
  // in_avail gives 0 when the buffer is empty, and then sgetc may refill it; -1 means nothing more
  // will come.
  Chunk c;
  errno = 0;
  try {
    std::streamsize avail = buf.in_avail();
    if (avail == 0) {
      c.eof = Traits::eq_int_type(buf.sgetc(), Traits::eof());
      avail = c.eof ? 0 : buf.in_avail();
    }
    if (avail < 0) c.eof = true;
    if (avail > 0) {
      // No more than is buffered, so this never reads again.
      c.got = static_cast<size_t>(buf.sgetn(out, std::min<std::streamsize>(avail, static_cast<std::streamsize>(cap))));
    } else if (!c.eof) {
      // Unbuffered streams report nothing available: one byte at a time.
      const auto ch = buf.sbumpc();
      if (Traits::eq_int_type(ch, Traits::eof())) c.eof = true;
      else out[c.got++] = Traits::to_char_type(ch);
    }
  } catch (...) {
    c.failed = true;
    c.error = errno;
  }
  return c;
}

// An error with no line, for failures that happen before any line is read.
ConfigCheck FileError(const std::string& path, std::string message) {
  ConfigCheck c;
  ConfigIssue issue;
  issue.file = path;
  issue.message = std::move(message);
  c.issues.push_back(std::move(issue));
  return c;
}

// A stream over text that it does not copy (a copy would go back to the heap
// with the keys in it).
class ViewBuf : public std::streambuf {
 public:
  // The get area points into `s` without copying it; const_cast is needed only because setg takes
  // char*, and the area is only read. `s` must outlive the stream.
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// With no logger given, warnings go to the process log. Each one is logged at verbose level.
void LogWarnings(const ConfigCheck& c, const Logger* log) {
  const Logger fallback = log ? Logger() : ProcessLog::Get().AsLogger();
  const Logger& l = log ? *log : fallback;
  for (const std::string& w : c.Warnings()) l.Verbosef("parseConfig: warning: %s", w);
}

}  // namespace

// Lower-case [Interface] keys accepted beyond the standard ones. Interface relies on their leading
// s, h or i to pick a branch.
const std::array<std::string_view, 17> supportedQMHKeys = {"jc", "jmin", "jmax", "s1", "s2", "s3",
                                                           "s4", "h1",   "h2",   "h3", "h4", "i1",
                                                           "i2", "i3",   "i4",   "i5", "sizehiding"};
// Accepted in [Interface] with a warning and nothing else.
const std::array<std::string_view, 1> kIgnoredInterfaceKeys = {"saveconfig"};
// Keys that set up the host rather than the device. HostKey handles them, and Peer refuses them.
const std::array<std::string_view, 7> kHostInterfaceKeys = {"mtu",     "table",    "fwmark", "preup",
                                                            "postup",  "predown",  "postdown"};

// uapi holds the private key in hex.
parsedConfig::~parsedConfig() { Wipe(uapi); }

// Names match exactly, case included. Each file line is "number name", with # starting a comment,
// and the first non-zero match across the files, in order, wins. A file that cannot be opened is
// skipped. The error names the first file, or a general phrase when the list is empty.
Result<uint32_t> LookupRoutingTable(std::string_view name, const std::vector<std::string>& files) {
  // iproute2 knows these without its files.
  if (name == "main") return 254u;
  if (name == "local") return 255u;
  if (name == "default") return 253u;
  for (const std::string& path : files) {
    std::ifstream in(PathFromUtf8(path));
    for (std::string line; in && std::getline(in, line);) {
      std::string_view l = TrimSpace(std::string_view(line).substr(0, line.find('#')));
      const size_t blank = l.find_first_of(" \t");
      if (blank == std::string_view::npos) continue;
      const std::string_view number = l.substr(0, blank), word = TrimSpace(l.substr(blank));
      if (word != name) continue;
      std::optional<uint32_t> id = ParseMark(number);
      if (id && *id != 0) return *id;
    }
  }
  return Errorf("%s is not a routing table: neither a number nor a name in %s", Shown(name),
                files.empty() ? std::string("iproute2's table files") : files.front());
}

// For each directory in turn: rt_tables, then the .conf files in rt_tables.d sorted by name. A
// missing directory sets ec and adds no files, but its rt_tables path is listed anyway.
std::vector<std::string> RoutingTableFiles() {
  std::vector<std::string> files;
  for (const char* dir : {"/etc/iproute2", "/usr/share/iproute2", "/usr/lib/iproute2"}) {
    files.push_back(std::string(dir) + "/rt_tables");
    std::error_code ec;
    std::vector<std::string> more;
    for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(std::string(dir) + "/rt_tables.d"), ec)) {
      if (e.path().extension() == ".conf") more.push_back(PathToUtf8(e.path()));
    }
    std::sort(more.begin(), more.end());
    files.insert(files.end(), more.begin(), more.end());
  }
  return files;
}

bool IsSupportedQMHKey(std::string_view lowerKey) { return OneOf(lowerKey, supportedQMHKeys); }

std::string ConfigIssue::String() const {
  std::string s = file;
  if (line > 0) s += Sprintf(":%d", line);
  s += ": ";
  if (!subject.empty()) s.append(subject).append(": ");
  s += message;
  return s;
}

// Only errors count, so a check with warnings alone is ok.
bool ConfigCheck::ok() const {
  return std::none_of(issues.begin(), issues.end(), [](const ConfigIssue& i) { return i.error; });
}

std::vector<std::string> ConfigCheck::Errors() const {
  std::vector<std::string> out;
  for (const auto& i : issues) {
    if (i.error) out.push_back(i.String());
  }
  return out;
}

std::vector<std::string> ConfigCheck::Warnings() const {
  std::vector<std::string> out;
  for (const auto& i : issues) {
    if (!i.error) out.push_back(i.String());
  }
  return out;
}

// Joins the errors with newlines, or returns an empty Error when there are none.
Error ConfigCheck::AsError() const {
  std::string text;
  for (const std::string& e : Errors()) {
    if (!text.empty()) text += '\n';
    text += e;
  }
  return text.empty() ? Error() : Error::New(text);
}

// hex is cleared first, so it stays empty when decoding fails. Any decoded length is accepted,
// unlike DecodeKey, and raw is wiped afterwards.
Error b64toHex(std::string_view b64, std::string* hex) {
  hex->clear();
  std::string raw;
  if (Error err = Base64Decode(b64, &raw)) return err;
  hex->reserve(raw.size() * 2);
  AppendHex(*hex, {reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  Wipe(raw);
  return Error();
}

// Reads raw bytes in 4096-byte chunks, splits them on \n and drops one \r at a line's end. A last
// line without a newline is still checked at the end of the stream. A stream with no buffer yields
// no lines, so Finish reports the missing [Interface].
ConfigCheck CheckWgQuick(std::istream& in, std::string_view name, parsedConfig* out) {
  Checker check(name);
  // Lines are cut here rather than with getline so that a huge line never
  // grows a buffer beyond the line limit.
  std::array<char, 4096> chunk;
  // Lines grow as they are read; the blocks they give up are wiped.
  crypto::SecretString line;
  line.reserve(256);
  int number = 0;
  // Zeroed before clear, because clear keeps the buffer for the next line.
  auto wipeLine = [&] {
    if (!line.empty()) crypto::SecureZero(line.data(), line.size());
    line.clear();
  };
  auto lineDone = [&] {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    check.Line(++number, l);
    wipeLine();
  };
  std::streambuf* buf = in.rdbuf();
  bool ended = buf == nullptr;
  while (!ended && !check.Stopped()) {
    const Chunk c = ReadChunk(*buf, chunk.data(), chunk.size());
    std::string_view data(chunk.data(), c.got);
    while (!data.empty() && !check.Stopped()) {
      const size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      // Checked before appending, so `line` never grows past the limit; the line that is too long
      // is numbered one past the last one completed.
      if (line.size() + part.size() > kMaxConfigLineLength) {
        check.Unreadable(number + 1, Sprintf("line longer than %d bytes: not read any further", kMaxConfigLineLength));
        break;
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      lineDone();
    }
    if (check.Stopped()) break;
    // Lines completed before the failure have already been checked, so their issues are kept along
    // with the read error.
    if (c.failed) {
      check.Unreadable(0, Sprintf("cannot read: %s", c.error != 0 ? std::strerror(c.error) : "read error"));
      break;
    }
    if (c.eof) {
      if (!line.empty()) lineDone();
      ended = true;
    }
  }
  // Clears a partial line left behind when reading stopped early.
  wipeLine();
  crypto::SecureZero(chunk.data(), chunk.size());
  return check.Finish(out);
}

// Reads the text in place through ViewBuf; `text` must stay alive for the whole call.
ConfigCheck CheckWgQuickText(std::string_view text, std::string_view name, parsedConfig* out) {
  ViewBuf buf(text);
  std::istream in(&buf);
  return CheckWgQuick(in, name, out);
}

// Folders are refused before opening, with their own message. A failing is_directory only sets ec,
// and the code then goes on to open.
ConfigCheck CheckWgQuickFile(const std::string& path, parsedConfig* out) {
  std::error_code ec;
  if (std::filesystem::is_directory(PathFromUtf8(path), ec)) {
    return FileError(path, "cannot read: a folder, not a file");
  }
  // The file stream reads through this buffer rather than one of its own,
  // which it would free unwiped with the private key in it.
  std::array<char, 4096> fileBuf;
  std::ifstream f;
  // The buffer is installed before open, so the stream uses it from the first read; it is wiped
  // after close.
  f.rdbuf()->pubsetbuf(fileBuf.data(), static_cast<std::streamsize>(fileBuf.size()));
  // errno is cleared so that an open failure which sets nothing is reported as "unknown error". An
  // exception from open is swallowed, and is_open reports the failure instead.
  errno = 0;
  try {
    f.open(PathFromUtf8(path), std::ios::in | std::ios::binary);
  } catch (...) {
  }
  if (!f.is_open()) {
    const int e = errno;
    return FileError(path, Sprintf("cannot open: %s", e != 0 ? std::strerror(e) : "unknown error"));
  }
  ConfigCheck c = CheckWgQuick(f, path, out);
  f.close();
  crypto::SecureZero(fileBuf.data(), fileBuf.size());
  return c;
}

// Logs the warnings and returns the errors as one Error; `out` is filled only when there is no
// error.
Error parseWgQuickReaderToUAPI(std::istream& in, std::string_view name, parsedConfig* out, const Logger* log) {
  ConfigCheck c = CheckWgQuick(in, name, out);
  LogWarnings(c, log);
  return c.AsError();
}

// The same as the stream form, for a file named by a UTF-8 path.
Error parseWgQuickToUAPI(const std::string& path, parsedConfig* out, const Logger* log) {
  ConfigCheck c = CheckWgQuickFile(path, out);
  LogWarnings(c, log);
  return c.AsError();
}

}  // namespace bt::mainpkg
