/*
 * Parses numeric IPv4 and IPv6 text into IPAddr and prints addresses back as dotted decimal or RFC
 * 5952 text. ParseAddr picks the family from the first '.' or ':' it meets. ParsePrefix and
 * ParseAddrPort split their input and pass the address part to ParseAddr, and AddrPort::String
 * reuses IPAddr's printer. Address parse errors quote the whole input and, where useful, the text
 * still unread. IPAddr always stores 16 bytes, IPv4 in the first four, and its family decides how
 * many of them Bytes exposes.
 */
#include "conn/netaddr.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace bt::conn {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error::New(std::move(text));
}

// Collects digits least significant first and then emits them reversed. The do-while makes 0 print
// as "0", and 12 slots hold the 10 digits of a 32-bit value.
void AppendDecimal(std::string& out, unsigned v) {
  char tmp[12];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(tmp[--n]);
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i) out.push_back('.');
    AppendDecimal(out, b[i]);
  }
}

// Prints one 16-bit group with leading zero digits skipped. The shift == 0 case forces the last
// digit, so 0 prints "0", while 0x0db8 prints "db8".
void AppendHex16(std::string& out, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

// Parses dotted-decimal IPv4 from `s` (part of `in`, for messages) into out.
Error ParseV4Fields(std::string_view in, std::string_view s, uint8_t out[4]) {
  // val is the octet being read, pos the number of octets already stored, and dig_len the digit
  // count of the current octet.
  int val = 0, pos = 0, dig_len = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is refused: "0" and "10" pass, but "01" fails.
      if (dig_len == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      dig_len++;
      // Checked after every digit, so val never grows past 2559.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A leading, trailing or doubled dot would be an empty field.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return {};
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<IPAddr> ParseV6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is cut off at the first '%' before any parsing and kept verbatim.
  if (size_t z = s.find('%'); z != std::string_view::npos) {
    zone = std::string(s.substr(z + 1));
    s = s.substr(0, z);
    if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
  }
  uint8_t ip[16] = {};
  int ellipsis = -1;
  // A leading "::" marks the gap at byte 0, and "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return IPAddr::From16(ip, std::move(zone));
  }
  // i counts the bytes filled, two per hex field.
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      int h = HexVal(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      // Tested after adding the digit, so a fifth hex digit fails.
      if (off > 3) {
        return AddrError(in, "each colon-separated field must have at most 4 hex digits", s);
      }
    }
    if (off == 0) {
      return AddrError(in, "each colon-separated field must have at least one digit", s);
    }
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      // s still starts at this field, so the digits just read as hex are read again as decimal.
      if (Error e = ParseV4Fields(in, s, ip + i)) return e;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s = s.substr(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
    s = s.substr(1);
    // A second colon right after the first makes "::", and the gap is placed at byte i.
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s = s.substr(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);
  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    int n = 16 - i;
    // Moves the bytes after the gap to the end and zeroes the gap. For "2001:db8::1", i is 6 and
    // ellipsis is 4, so n is 10: bytes 4..5 move to 14..15 and bytes 4..13 become zero.
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; j--) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // Here all 16 bytes came from fields, so the "::" would have stood for nothing.
    return AddrError(in, "the :: must expand to at least one field of zeros");
  }
  return IPAddr::From16(ip, std::move(zone));
}

Error PortError(std::string_view port, std::string_view s) {
  return Error::New("invalid port " + Quote(port) + " parsing " + Quote(s));
}

}  // namespace

IPAddr IPAddr::From4(const uint8_t b[4]) {
  IPAddr a;
  a.family_ = Family::kV4;
  std::memcpy(a.bytes_.data(), b, 4);
  return a;
}

IPAddr IPAddr::From16(const uint8_t b[16], std::string zone) {
  IPAddr a;
  a.family_ = Family::kV6;
  std::memcpy(a.bytes_.data(), b, 16);
  a.zone_ = std::move(zone);
  return a;
}

IPAddr IPAddr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4(b.data());
  if (b.size() == 16) return From16(b.data());
  return {};
}

bool IPAddr::Is4In6() const { return Is6() && std::memcmp(bytes_.data(), kV4InV6Prefix, 12) == 0; }

bool IPAddr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (uint8_t b : Bytes()) {
    if (b != 0) return false;
  }
  return true;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; i++) {
      if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

IPAddr IPAddr::Unmap() const {
  // From4 sets no zone, so any zone is dropped.
  if (Is4In6()) return From4(bytes_.data() + 12);
  return *this;
}

IPAddr IPAddr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IPAddr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

std::array<uint8_t, 4> IPAddr::As4() const {
  std::array<uint8_t, 4> out{};
  if (Is4()) std::memcpy(out.data(), bytes_.data(), 4);
  else if (Is4In6()) std::memcpy(out.data(), bytes_.data() + 12, 4);
  return out;
}

std::array<uint8_t, 16> IPAddr::As16() const {
  std::array<uint8_t, 16> out{};
  if (Is4()) {
    std::memcpy(out.data(), kV4InV6Prefix, 12);
    std::memcpy(out.data() + 12, bytes_.data(), 4);
  } else if (Is6()) {
    out = bytes_;
  }
  return out;
}

void IPAddr::AppendTo(std::string& out) const {
  if (Is4()) {
    AppendV4(out, bytes_.data());
    return;
  }
  if (!Is6()) {
    out += "invalid IP";
    return;
  }
  if (Is4In6()) {
    out += "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    // RFC 5952: the longest run of two or more zero groups (the first of
    // equals) becomes "::"; hex digits in lower case without leading zeros.
    unsigned groups[8];
    // Each group is built from two bytes in network order.
    for (int g = 0; g < 8; g++) groups[g] = (unsigned{bytes_[2 * g]} << 8) | bytes_[2 * g + 1];
    int best_start = -1, best_len = 0;
    // The strict > below keeps the first of several runs of equal length.
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        g++;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0) g++;
      if (g - start > best_len) {
        best_start = start;
        best_len = g - start;
      }
    }
    // A lone zero group is printed as "0", not "::".
    if (best_len < 2) best_start = -1;
    for (int g = 0; g < 8; g++) {
      if (g == best_start) {
        out += "::";
        // Jumps to the last group of the run; the loop's g++ then moves past it.
        g += best_len - 1;
        continue;
      }
      // No colon is written before the first group or right after "::", which supplies it. For
      // example, 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
      if (g != 0 && g != best_start + best_len) out.push_back(':');
      AppendHex16(out, groups[g]);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
}

std::string IPAddr::String() const {
  std::string s;
  s.reserve(Is4() ? 15 : 46);
  AppendTo(s);
  return s;
}

// Mixes only the fields operator== compares, so equal addresses always hash equal.
size_t IPAddr::Hash() const {
  // FNV-1a over family, bytes and zone: stable and cheap.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(static_cast<uint8_t>(family_));
  for (uint8_t b : Bytes()) mix(b);
  for (char c : zone_) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

Result<IPAddr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      uint8_t b[4];
      if (Error e = ParseV4Fields(s, s, b)) return e;
      return IPAddr::From4(b);
    }
    if (c == ':') return ParseV6(s);
    if (c == '%') return AddrError(s, "missing IPv6 address");
  }
  return AddrError(s, "unable to parse IP");
}

std::string Prefix::String() const { return Sprintf("%s/%d", addr.String(), bits); }

Prefix Prefix::Masked() const {
  std::array<uint8_t, 16> m{};
  const std::span<const uint8_t> b = addr.Bytes();
  for (size_t i = 0; i < b.size(); i++) {
    // keep is the number of prefix bits falling in byte i, and 0xff00 >> keep has that many high
    // bits in its low byte. For /20, byte 2 gets keep 4 and mask 0xf0, and byte 3 gets keep 0 and
    // mask 0x00.
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    m[i] = static_cast<uint8_t>(b[i] & static_cast<uint8_t>(0xff00 >> keep));
  }
  return {Is6() ? IPAddr::From16(m) : IPAddr::From4(m.data()), bits};
}

std::array<Prefix, 2> Prefix::Halves() const {
  // lo comes from Masked() at the old length, so the new bit is already zero in it.
  const Prefix lo{Masked().addr, bits + 1};
  std::array<uint8_t, 16> b{};
  const std::span<const uint8_t> lb = lo.addr.Bytes();
  std::copy(lb.begin(), lb.end(), b.begin());
  b[static_cast<size_t>(bits / 8)] |= static_cast<uint8_t>(0x80 >> (bits % 8));
  return {lo, Prefix{Is6() ? IPAddr::From16(b) : IPAddr::From4(b.data()), bits + 1}};
}

Result<Prefix> ParsePrefix(std::string_view s) {
  const size_t slash = s.find('/');
  // Every failure below returns this same error.
  Error bad = Errorf("invalid CIDR address: %s", s);
  if (slash == std::string_view::npos) return bad;
  Result<IPAddr> parsed = ParseAddr(s.substr(0, slash));
  if (!parsed.ok() || !parsed->Zone().empty()) return bad;
  const std::string_view len = s.substr(slash + 1);
  // At most three digits, and no leading zero except in "0" itself.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return bad;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad;
    bits = bits * 10 + (c - '0');
  }
  if (bits > parsed->BitLen()) return bad;
  return Prefix{*parsed, bits};
}

std::string AddrPort::String() const {
  std::string s;
  s.reserve(64);
  if (addr.Is6()) {
    s.push_back('[');
    addr.AppendTo(s);
    s.push_back(']');
  } else {
    addr.AppendTo(s);
  }
  s.push_back(':');
  AppendDecimal(s, port);
  return s;
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // Splitting at the last colon leaves IPv6 colons in the address part: "[::1]:80" splits into
  // "[::1]" and "80".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return Error::New("no IP");
  if (port.empty()) return Error::New("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return PortError(port, s);
    p = p * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so p never exceeds 655359.
    if (p > 65535) return PortError(port, s);
  }
  Result<IPAddr> r = ParseAddr(ip);
  if (!r.ok()) return r.error();
  if (v6 && r->Is4()) {
    return Error::New("invalid ip:port " + Quote(s) + ", square brackets can only be used with IPv6 addresses");
  }
  if (!v6 && r->Is6()) {
    return Error::New("invalid ip:port " + Quote(s) + ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort{std::move(*r), static_cast<uint16_t>(p)};
}

}  // namespace bt::conn
