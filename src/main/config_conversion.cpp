#include "main/config_conversion.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/base64.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "main/text.h"

namespace bt::mainpkg {

namespace {

void Wipe(std::string& s) {
  if (!s.empty()) crypto::SecureZero(s.data(), s.size());
  s.clear();
}

const std::array<std::string_view, 16> kSupportedQMHKeys = {
    "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
    "h2", "h3", "h4", "i1", "i2", "i3", "i4", "i5"};

enum class Section { kNone, kInterface, kPeer };

class Converter {
 public:
  explicit Converter(const Logger& log) : log_(log) {}
  ~Converter() {
    for (auto& l : lines_) Wipe(l);
  }

  void Line(std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') return;
    const std::string lower = AsciiLower(line);
    if (lower == "[interface]") {
      section_ = Section::kInterface;
      return;
    }
    if (lower == "[peer]") {
      section_ = Section::kPeer;
      return;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string key = AsciiLower(TrimSpace(line.substr(0, eq)));
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    switch (section_) {
      case Section::kInterface: Interface(key, value); break;
      case Section::kPeer: Peer(key, value); break;
      case Section::kNone: break;
    }
  }

  void Finish(parsedConfig& out) {
    Wipe(out.uapi);
    size_t size = 0;
    for (const auto& l : lines_) size += l.size() + 1;
    out.uapi.reserve(size + 1);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out.uapi += '\n';
      out.uapi += lines_[i];
    }
    out.uapi += '\n';
    out.address = std::move(rec_.address);
    out.dns = std::move(rec_.dns);
    out.endpointHost = std::move(rec_.endpointHost);
    out.allowedIPs = std::move(rec_.allowedIPs);
  }

 private:
  void Emit(std::string_view prefix, std::string_view value) {
    std::string l;
    l.reserve(prefix.size() + value.size());
    l.append(prefix).append(value);
    lines_.push_back(std::move(l));
  }

  // Undecodable keys are dropped silently: the configuration protocol then
  // reports what is missing.
  void EmitKey(std::string_view prefix, std::string_view b64) {
    std::string hex;
    if (b64toHex(b64, &hex)) return;
    Emit(prefix, hex);
    Wipe(hex);
  }

  void Interface(const std::string& key, std::string_view value) {
    if (key == "privatekey") {
      EmitKey("private_key=", value);
    } else if (key == "listenport") {
      Emit("listen_port=", value);
    } else if (key == "address") {
      rec_.address.assign(value);
    } else if (key == "dns") {
      for (auto item : Split(value, ',')) {
        item = TrimSpace(item);
        if (!item.empty()) rec_.dns.emplace_back(item);
      }
    } else if (key == "mtu") {
      // The adapter's MTU is not configurable here.
    } else if (isSupportedQMHKey(key)) {
      Emit(key + "=", value);
    } else {
      log_.Verbosef("parseConfig: skipping key: %s", key);
    }
  }

  void Peer(const std::string& key, std::string_view value) {
    if (key == "publickey") {
      EmitKey("public_key=", value);
    } else if (key == "presharedkey") {
      EmitKey("preshared_key=", value);
    } else if (key == "endpoint") {
      Emit("endpoint=", value);
      const size_t colon = value.rfind(':');
      rec_.endpointHost.assign(colon == std::string_view::npos ? value : value.substr(0, colon));
    } else if (key == "allowedips") {
      for (auto item : Split(value, ',')) {
        item = TrimSpace(item);
        if (item.empty()) continue;
        Emit("allowed_ip=", item);
        rec_.allowedIPs.emplace_back(item);
      }
    } else if (key == "persistentkeepalive") {
      Emit("persistent_keepalive_interval=", value);
    }
  }

  const Logger& log_;
  Section section_ = Section::kNone;
  std::vector<std::string> lines_;
  parsedConfig rec_;
};

Logger ProcessLogger() { return ProcessLog::Get().AsLogger(); }

}  // namespace

parsedConfig::~parsedConfig() { Wipe(uapi); }

bool isSupportedQMHKey(std::string_view lowerKey) {
  for (auto k : kSupportedQMHKeys) {
    if (k == lowerKey) return true;
  }
  return false;
}

Error b64toHex(std::string_view b64, std::string* hex) {
  static constexpr char kDigits[] = "0123456789abcdef";
  hex->clear();
  std::string raw;
  if (Error err = Base64Decode(b64, &raw)) return err;
  hex->reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    *hex += kDigits[c >> 4];
    *hex += kDigits[c & 15];
  }
  Wipe(raw);
  return Error();
}

parsedConfig parseWgQuickReaderToUAPI(std::istream& in, const Logger* log) {
  const Logger fallback = log ? Logger() : ProcessLogger();
  Converter conv(log ? *log : fallback);

  // Read in chunks and cut lines ourselves so that a huge line never grows a
  // buffer beyond the line limit. The stream buffer is used directly: a
  // failing read may throw, and istream::read would then lose the bytes it
  // had already taken.
  std::streambuf* buf = in.rdbuf();
  std::array<char, 4096> chunk;
  std::string line;
  line.reserve(256);
  bool ended = buf == nullptr;
  while (!ended) {
    size_t got = 0;
    bool eof = false, failed = false;
    try {
      std::streamsize avail = buf->in_avail();
      if (avail == 0) {
        eof = std::char_traits<char>::eq_int_type(buf->sgetc(), std::char_traits<char>::eof());
        avail = eof ? 0 : buf->in_avail();
      }
      if (avail < 0) eof = true;
      // sgetn for no more than is buffered never triggers another read.
      if (avail > 0) {
        got = static_cast<size_t>(
            buf->sgetn(chunk.data(), std::min<std::streamsize>(avail, chunk.size())));
      } else if (!eof) {
        // A buffer that reports nothing available after a successful refill
        // (unbuffered streams): take one byte at a time.
        const auto c = buf->sbumpc();
        if (std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof())) eof = true;
        else chunk[got++] = std::char_traits<char>::to_char_type(c);
      }
    } catch (...) {
      failed = true;
    }
    std::string_view data(chunk.data(), got);
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (line.size() + part.size() > kMaxConfigLineLength) {
        ended = true;
        break;
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      std::string_view l = line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      conv.Line(l);
      Wipe(line);
    }
    if (ended || failed) break;  // a line cut off by a failed read is not trusted
    if (eof) {
      if (!line.empty()) {
        std::string_view l = line;
        if (l.back() == '\r') l.remove_suffix(1);
        conv.Line(l);
      }
      ended = true;
    }
  }
  Wipe(line);
  crypto::SecureZero(chunk.data(), chunk.size());

  parsedConfig out;
  conv.Finish(out);
  return out;
}

Error parseWgQuickToUAPI(const std::string& path, parsedConfig* out, const Logger* log) {
  std::ifstream f;
  errno = 0;
  try {
    f.open(PathFromUtf8(path), std::ios::in | std::ios::binary);
  } catch (...) {
  }
  if (!f.is_open()) {
    const int e = errno;
    return Errorf("open %s: %s", path, e != 0 ? std::strerror(e) : "cannot open file");
  }
  *out = parseWgQuickReaderToUAPI(f, log);
  return Error();
}

}  // namespace bt::mainpkg
