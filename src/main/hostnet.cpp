#include "main/hostnet.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "main/text.h"

namespace bt::mainpkg {

std::string NetPrefix::String() const { return Sprintf("%s/%d", addr.String(), bits); }

NetPrefix NetPrefix::Masked() const {
  auto b = addr.Bytes();
  std::array<uint8_t, 16> m{};
  for (size_t i = 0; i < b.size(); i++) {
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    m[i] = static_cast<uint8_t>(b[i] & static_cast<uint8_t>(0xff00 >> keep));
  }
  NetPrefix p = *this;
  p.addr = Is6() ? conn::IPAddr::From16(m) : conn::IPAddr::From4(m.data());
  return p;
}

Error ParseNetPrefix(std::string_view s, NetPrefix* out) {
  const size_t slash = s.find('/');
  Error bad = Errorf("invalid CIDR address: %s", s);
  if (slash == std::string_view::npos) return bad;
  Result<conn::IPAddr> parsed = conn::ParseAddr(s.substr(0, slash));
  if (!parsed.ok() || !parsed->Zone().empty()) return bad;
  const conn::IPAddr& addr = *parsed;
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return bad;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr.BitLen()) return bad;
  out->addr = addr;
  out->bits = bits;
  return {};
}

void LogCommand(const Logger& log, const std::string& program, const std::vector<std::string>& args,
                const CommandResult& r) {
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) joined += ' ';
    joined += args[i];
  }
  log.Verbosef("%s %s -> %s (err=%v)", program, joined, TrimSpace(r.output), r.err);
}

}  // namespace bt::mainpkg
