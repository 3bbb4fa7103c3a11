/*
 * Checks a tunnel name against the character rule and, from a valid name, builds every name the
 * tunnel goes by. The service name joins the base name with '$' for Windows, or with '-' for
 * systemd after escaping '+' and '='; the adapter and endpoint use the name itself.
 */
#include "main/tunnel_names.h"

#include "base/format.h"

namespace bt::mainpkg {

namespace {

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
         c == '+' || c == '.' || c == '-';
}

// systemd-escape's form for the characters a unit name cannot hold.
std::string UnitSafe(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '+' || c == '=') {
      // Only '+' and '=' are rewritten, as two hex digits: "a+b" becomes "a\x2bb". Every other
      // character is already allowed in a unit name.
      out += Sprintf("\\x%02x", static_cast<int>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool ValidTunnelName(std::string_view name) {
  // The empty() test comes first, so front() is never read on an empty name.
  if (name.empty() || name.size() > kMaxTunnelName || name.front() == '-') return false;
  // "." and ".." are names of folders, never of an interface.
  if (name == "." || name == "..") return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return true;
}

Result<TunnelNames> MakeTunnelNames(std::string_view name, ServiceNaming naming) {
  if (!ValidTunnelName(name)) return Errorf("invalid tunnel name %q: %s", name, kTunnelNameRule);
  TunnelNames n;
  n.name = std::string(name);
  // For "home": Windows gives "BrenSkalVPNTunnel$home", systemd gives "BrenSkalVPNTunnel-home".
  n.service = naming == ServiceNaming::kWindows ? Sprintf("%s$%s", kServiceName, name)
                                                : Sprintf("%s-%s", kServiceName, UnitSafe(name));
  n.displayName = Sprintf("%s (%s)", kServiceDisplayName, name);
  n.adapter = n.name;
  n.endpoint = n.name;
  n.logFile = Sprintf("debug-%s.log", name);
  return n;
}

}  // namespace bt::mainpkg
