// Conversion of the tunnel's configuration file (an [Interface] section and
// [Peer] sections of key = value lines, plus the obfuscation keys) into the
// engine's configuration-protocol text and the host-side settings the
// service applies itself.
#pragma once

#include <array>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"

namespace bt::mainpkg {

struct parsedConfig {
  std::string address;                  // last interface `address`, trimmed
  std::vector<std::string> dns;         // every non-empty item of every `dns`
  std::string endpointHost;             // last peer `endpoint` up to its last colon
  std::vector<std::string> allowedIPs;  // every non-empty item of every `allowedips`
  std::string uapi;                     // "set" body: lines joined by '\n', final '\n'

  parsedConfig() = default;
  parsedConfig(const parsedConfig&) = default;
  parsedConfig(parsedConfig&&) = default;
  parsedConfig& operator=(const parsedConfig&) = default;
  parsedConfig& operator=(parsedConfig&&) = default;
  // `uapi` carries the private and pre-shared keys.
  ~parsedConfig();
};

// Interface keys (lower case) passed through to the engine unchanged.
extern const std::array<std::string_view, 16> supportedQMHKeys;
bool isSupportedQMHKey(std::string_view lowerKey);

// Lines longer than this (line feed excluded, a carriage return before it
// included) end the conversion.
constexpr size_t kMaxConfigLineLength = 65535;

// Reads and converts the file. The only error is failing to open it; the
// log gets the "parseConfig: skipping key" lines (the process log when none
// is given).
Error parseWgQuickToUAPI(const std::string& path, parsedConfig* out, const Logger* log = nullptr);

// Converts the stream's content. Never fails: reading stops at the end, at a
// read failure or at an over-long line, and what was gathered before is the
// result (an incomplete line cut off by a read failure is dropped).
parsedConfig parseWgQuickReaderToUAPI(std::istream& in, const Logger* log = nullptr);

// Standard padded Base64 to lower-case hexadecimal; the decoder's error on
// failure. The decoded length is not checked.
Error b64toHex(std::string_view b64, std::string* hex);

}  // namespace bt::mainpkg
