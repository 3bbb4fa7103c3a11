// `show [NAME]`: the running tunnel's state in a form people read. It asks
// the tunnel's control endpoint for a `get` reply and prints the interface
// (public key, listening port, the obfuscation settings on one line) and
// each peer (endpoint, allowed IPs, latest handshake, transfer, keepalive).
// Secrets never leave this file: the private key is turned into its public
// key and wiped, a preshared key is only said to be there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace bt::ipc {
class Conn;
}

namespace bt::mainpkg {

struct ShownPeer {
  std::string publicKey;  // Base64
  bool presharedKey = false;
  std::string endpoint;  // empty: none known yet
  std::vector<std::string> allowedIps;
  bool handshake = false;  // false: none completed yet
  UnixTime lastHandshake{};
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint32_t persistentKeepalive = 0;  // seconds; 0: off
};

struct ShownTunnel {
  std::string publicKey;  // Base64; empty without a private key
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  // "jc=4", "jmin=40", ... "h4=5-9", "i1=set": every setting, in this order.
  std::vector<std::string> obfuscation;
  std::vector<ShownPeer> peers;
};

// Reads the lines of a `get` reply up to its "errno=" line. A non-zero
// errno, a line that is not key=value or a value that does not parse is an
// error that quotes no value (the reply holds the private key).
Result<ShownTunnel> ParseGetReply(std::string_view reply);

// The readable text, ending in a line feed. `now` is the wall-clock time the
// handshakes are measured against. Peers come with the latest handshake
// first, then those without one, each group by public key.
std::string RenderShow(const std::string& name, const ShownTunnel& tunnel, UnixTime now);

// Time since an event: "1 minute, 3 seconds ago", "2 hours, 1 second ago";
// units years (365 days), days, hours, minutes, seconds, the ones that are
// zero left out; "Now" under one second; "in the future (the system clock
// was set back)" for a negative span.
std::string FormatAgo(Duration elapsed);

// A byte count: "512 B", then two decimals in KiB, MiB, GiB or TiB
// ("12.40 MiB"), the largest unit the count reaches.
std::string FormatBytes(uint64_t bytes);

// Connects to the control endpoint of a tunnel (ipc::UAPIDial outside tests).
using UAPIDialer = std::function<Result<std::unique_ptr<ipc::Conn>>(const std::string& name)>;

// How long `show` waits for a reply once connected: a tunnel whose
// configuration lock is held by a stuck transaction must not hang it.
inline constexpr Duration kShowReplyLimit = 10 * kSecond;

// The whole command: dials `name`'s endpoint, sends "get=1", reads the reply
// (wiped when done) and renders it at clock.UnixNow(). Errors for people:
// "the tunnel NAME is not running", a permission error that says how to run
// it, "the tunnel NAME did not answer ..." after `replyLimit`, or what
// failed on the way.
Result<std::string> ShowTunnel(const std::string& name, const UAPIDialer& dial, const Clock& clock,
                               Duration replyLimit = kShowReplyLimit);

}  // namespace bt::mainpkg
