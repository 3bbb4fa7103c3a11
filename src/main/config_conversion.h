// Reading of the tunnel's configuration file (an [Interface] section and
// [Peer] sections of key = value lines, plus the obfuscation keys): it is
// checked whole, every problem is reported with the file, the line and the
// key, and only a file without errors is converted into the engine's
// configuration-protocol text and the host-side settings the service
// applies itself. A tunnel started from a file the engine cannot use would
// report running and carry nothing, so nothing here is dropped quietly.
//
// Text rules: a UTF-8 byte-order mark is skipped, a line may end in CR LF,
// "#" starts a comment anywhere on a line (section headers included), keys
// and section names are matched in any letter case.
//
// Keys read but deliberately not acted on give a warning, not an error:
// SaveConfig (kIgnoredInterfaceKeys), and on Windows FwMark and a Table
// other than auto or off.
//
// Interface keys for the host (kHostInterfaceKeys below): MTU, Table, FwMark and
// the hooks PreUp, PostUp, PreDown and PostDown.
//
// No message names key material: a value or key word that looks like a key
// is shown redacted.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "device/constants.h"

namespace bt::mainpkg {

// A peer's endpoint given as a host name. The engine takes addresses only,
// so its "endpoint=" line is left out of `uapi`: the service resolves the
// name when the tunnel starts and sets the address itself.
struct namedEndpoint {
  std::string publicKeyHex;  // the peer's public key, lower-case hexadecimal
  std::string host;          // the name as written
  uint16_t port = 0;
  bool last = false;  // the file's last Endpoint, the one `endpointHost` names
};

// `Table`: where the routes to the allowed prefixes go.
struct RouteTable {
  enum class Kind { kAuto, kOff, kId };
  Kind kind = Kind::kAuto;  // auto: the main table, with the server's host route
  uint32_t id = 0;          // kId: the table's number (names are looked up)
};

// The hook commands of each kind, as written, in file order; "%i" stands
// for the adapter's name.
struct HookCommands {
  std::vector<std::string> preUp, postUp, preDown, postDown;
  bool empty() const { return preUp.empty() && postUp.empty() && preDown.empty() && postDown.empty(); }
};

struct parsedConfig {
  std::string address;                  // interface `address` values as written, joined by ", "
  std::vector<std::string> dns;         // every non-empty item of every `dns`
  std::string endpointHost;             // last peer `endpoint` up to its last colon
  std::vector<std::string> allowedIPs;  // every non-empty item of every `allowedips`
  std::string uapi;                     // "set" body: lines joined by '\n', final '\n'
  std::vector<namedEndpoint> namedEndpoints;  // in file order
  int mtu = 0;                          // the adapter's: `MTU`, else DefaultAdapterMTU(S4)
  bool mtuGiven = false;                // `MTU` was given
  RouteTable table;                     // `Table`
  HookCommands hooks;                   // PreUp, PostUp, PreDown, PostDown

  parsedConfig() = default;
  parsedConfig(const parsedConfig&) = default;
  parsedConfig(parsedConfig&&) = default;
  parsedConfig& operator=(const parsedConfig&) = default;
  parsedConfig& operator=(parsedConfig&&) = default;
  // `uapi` carries the private and pre-shared keys.
  ~parsedConfig();
};

// Interface keys (lower case) passed through to the engine.
extern const std::array<std::string_view, 17> supportedQMHKeys;
bool IsSupportedQMHKey(std::string_view lowerKey);

// Interface keys (lower case) accepted with a warning and not acted on.
extern const std::array<std::string_view, 1> kIgnoredInterfaceKeys;

// Interface keys (lower case) for the host side: the adapter's MTU, the
// routing table, the transport's socket mark and the hooks.
extern const std::array<std::string_view, 7> kHostInterfaceKeys;

// The MTU range: at least 576 (IPv4's minimum), 1280 when the tunnel has an
// IPv6 address (IPv6's minimum); at most the largest packet the engine
// seals into one message.
inline constexpr int kMinMTU = 576;
inline constexpr int kMinMTUIPv6 = 1280;
inline constexpr int kMaxMTU = 1984;

// The adapter's MTU when the file gives none: 1420 leaves room for the
// transport header and tag and the larger (IPv6) outer header on a
// 1500-byte link, whatever the endpoint's family now (it may roam), and the
// transport padding S4 comes out of it too, so no message is fragmented.
constexpr int64_t DefaultAdapterMTU(int64_t s4) { return device::DefaultMTU - s4; }

// The routing table named `name` in iproute2's table files (lines "NUMBER
// NAME", "#" comments): the first file that names it wins. main, local and
// default are known without a file. An error when no file names it.
Result<uint32_t> LookupRoutingTable(std::string_view name, const std::vector<std::string>& files);
// The files iproute2 reads, in its order.
std::vector<std::string> RoutingTableFiles();

// Lines longer than this (line feed excluded, a carriage return before it
// included) make the file unreadable.
constexpr size_t kMaxConfigLineLength = 65535;

// One finding. Its text is "FILE:LINE: SUBJECT: MESSAGE", where SUBJECT is
// the key or the section as written in the file; ":LINE" is left out for
// the file as a whole and "SUBJECT: " when there is none.
struct ConfigIssue {
  bool error = true;  // false: a warning
  std::string file;
  int line = 0;
  std::string subject;
  std::string message;

  std::string String() const;
};

// Every finding of one file, in line order (findings about the whole file
// first).
struct ConfigCheck {
  std::vector<ConfigIssue> issues;

  bool ok() const;
  std::vector<std::string> Errors() const;
  std::vector<std::string> Warnings() const;
  // The errors one per line; empty when there is none.
  Error AsError() const;
};

// Reads the stream, named `name` in the findings, to its end and checks it.
// `out` receives the conversion only when there is no error.
ConfigCheck CheckWgQuick(std::istream& in, std::string_view name, parsedConfig* out = nullptr);
// The same over text in memory, which is not copied.
ConfigCheck CheckWgQuickText(std::string_view text, std::string_view name, parsedConfig* out = nullptr);
// The same over a file; failing to open or read it (a folder, no
// permission, an over-long line) is an error of the file.
ConfigCheck CheckWgQuickFile(const std::string& path, parsedConfig* out = nullptr);

// Reads, checks and converts the file: the errors, one per line, or none.
// Warnings go to the log as "parseConfig: warning: ..." (the process log
// when none is given).
Error parseWgQuickToUAPI(const std::string& path, parsedConfig* out, const Logger* log = nullptr);
// The same over a stream named `name`.
Error parseWgQuickReaderToUAPI(std::istream& in, std::string_view name, parsedConfig* out,
                               const Logger* log = nullptr);

// Standard padded Base64 to lower-case hexadecimal; the decoder's error on
// failure. The decoded length is not checked.
Error b64toHex(std::string_view b64, std::string* hex);

}  // namespace bt::mainpkg
