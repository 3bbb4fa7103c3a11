// The configuration-file check and conversion, the Base64 decoder and the
// Windows command-line splitter on arbitrary input, with the invariants
// callers rely on: a file with errors gives no conversion and one line per
// finding; a converted text begins with the private key, ends with a line
// feed, holds only the keys the conversion emits, and has one allowed_ip
// line per collected prefix; a successful decode re-encodes to text that
// decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "main/config_conversion.h"
#include "main/console.h"
#include "main/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool KnownLine(std::string_view line) {
  static constexpr std::string_view kPrefixes[] = {"private_key=",
                                                   "listen_port=",
                                                   "public_key=",
                                                   "preshared_key=",
                                                   "endpoint=",
                                                   "allowed_ip=",
                                                   "persistent_keepalive_interval="};
  for (auto p : kPrefixes) {
    if (line.substr(0, p.size()) == p) return true;
  }
  const size_t eq = line.find('=');
  return eq != std::string_view::npos && bt::mainpkg::IsSupportedQMHKey(line.substr(0, eq));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bt::mainpkg;
  const std::string text(reinterpret_cast<const char*>(data), size);

  parsedConfig cfg;
  const ConfigCheck check = CheckWgQuickText(text, "f.conf", &cfg);
  for (const ConfigIssue& issue : check.issues) Check(issue.String().find('\n') == std::string::npos);
  if (!check.ok()) {
    Check(cfg.uapi.empty());
  } else {
    Check(cfg.uapi.substr(0, 12) == "private_key=" && cfg.uapi.back() == '\n');
    size_t allowed = 0;
    std::string_view rest(cfg.uapi);
    rest.remove_suffix(1);
    for (auto line : Split(rest, '\n')) {
      Check(KnownLine(line));
      if (line.substr(0, 11) == "allowed_ip=") ++allowed;
    }
    Check(allowed == cfg.allowedIPs.size());
  }

  std::string decoded;
  if (!bt::Base64Decode(text, &decoded)) {
    std::string again;
    Check(!bt::Base64Decode(bt::Base64Encode(decoded), &again) && again == decoded);
  } else {
    Check(decoded.empty());
  }

  const std::string_view trimmed = TrimSpace(text);
  Check(TrimSpace(trimmed) == trimmed);
  (void)SplitWindowsCommandLine(text);
  return 0;
}
