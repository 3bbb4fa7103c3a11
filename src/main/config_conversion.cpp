#include "main/config_conversion.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/base64.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "crypto/secret_string.h"
#include "main/text.h"

namespace bt::mainpkg {

namespace {

void Wipe(std::string& s) {
  crypto::SecureZero(s);
  s.clear();
}

// Whether `line` is `lowerHeader` in any letter case. Compared in place: a
// lower-cased copy of every line would copy PrivateKey lines into buffers
// that go back to the heap unwiped.
bool IsHeader(std::string_view line, std::string_view lowerHeader) {
  if (line.size() != lowerHeader.size()) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerHeader[i]) return false;
  }
  return true;
}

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
    if (IsHeader(line, "[interface]")) {
      section_ = Section::kInterface;
      return;
    }
    if (IsHeader(line, "[peer]")) {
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

const std::array<std::string_view, 16> supportedQMHKeys = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
                                                           "h2", "h3",   "h4",   "i1", "i2", "i3", "i4", "i5"};

parsedConfig::~parsedConfig() { Wipe(uapi); }

bool isSupportedQMHKey(std::string_view lowerKey) {
  for (auto k : supportedQMHKeys) {
    if (k == lowerKey) return true;
  }
  return false;
}

Error b64toHex(std::string_view b64, std::string* hex) {
  hex->clear();
  std::string raw;
  if (Error err = Base64Decode(b64, &raw)) return err;
  hex->reserve(raw.size() * 2);
  AppendHex(*hex, {reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  Wipe(raw);
  return Error();
}

namespace {

struct Chunk {
  size_t got = 0;
  bool eof = false;
  bool failed = false;
};

// Takes what the stream buffer holds, refilling it when empty. The buffer is
// used directly because a failing read may throw, and istream::read would
// then lose the bytes it had already taken.
Chunk ReadChunk(std::streambuf& buf, char* out, size_t cap) {
  using Traits = std::char_traits<char>;
  Chunk c;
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
  }
  return c;
}

}  // namespace

parsedConfig parseWgQuickReaderToUAPI(std::istream& in, const Logger* log) {
  const Logger fallback = log ? Logger() : ProcessLogger();
  Converter conv(log ? *log : fallback);

  // Lines are cut here rather than with getline so that a huge line never
  // grows a buffer beyond the line limit.
  std::array<char, 4096> chunk;
  // Lines grow as they are read; the blocks they give up are wiped.
  crypto::SecretString line;
  line.reserve(256);
  auto wipeLine = [&] {
    if (!line.empty()) crypto::SecureZero(line.data(), line.size());
    line.clear();
  };
  auto lineDone = [&] {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    conv.Line(l);
    wipeLine();
  };
  std::streambuf* buf = in.rdbuf();
  bool ended = buf == nullptr;
  while (!ended) {
    const Chunk c = ReadChunk(*buf, chunk.data(), chunk.size());
    std::string_view data(chunk.data(), c.got);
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
      lineDone();
    }
    if (ended || c.failed) break;  // a line cut off by a failed read is not trusted
    if (c.eof) {
      if (!line.empty()) lineDone();
      ended = true;
    }
  }
  wipeLine();
  crypto::SecureZero(chunk.data(), chunk.size());

  parsedConfig out;
  conv.Finish(out);
  return out;
}

Error parseWgQuickToUAPI(const std::string& path, parsedConfig* out, const Logger* log) {
  // The file stream reads through this buffer rather than one of its own,
  // which it would free unwiped with the private key in it.
  std::array<char, 4096> fileBuf;
  std::ifstream f;
  f.rdbuf()->pubsetbuf(fileBuf.data(), static_cast<std::streamsize>(fileBuf.size()));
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
  f.close();
  crypto::SecureZero(fileBuf.data(), fileBuf.size());
  return Error();
}

}  // namespace bt::mainpkg
