// Checking a configuration file: every problem named with the file, the
// line and the key, through the checker itself and through the `check`
// command; files that cannot be read whole; the text rules (byte-order
// mark, comments, CR LF); no message ever shows key material.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/logger.h"
#include "crypto/crypto.h"
#include "main/config_conversion.h"
#include "main/console.h"
#include "main/entry.h"
#include "main/text.h"
#include "test_util.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace bt::mainpkg {
namespace {

using Strings = std::vector<std::string>;

// Pairs of a key in Base64 and the hex text the engine output is expected to carry for it, as
// TextRules compares.
constexpr char kKey0[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr char kHex0[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kKey1[] = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr char kHex1[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// Turns a char array into a std::string so + can join it with other literals.
std::string S(const char* s) { return s; }

// The public key of kKey0, as a peer that names the interface itself would.
std::string OwnPublicKey() {
  std::string priv;
  // Base64Decode returns an Error, so false means the key decoded.
  EXPECT_FALSE(Base64Decode(kKey0, &priv));
  uint8_t pub[32];
  // X25519Base multiplies the base point by the 32-byte private key, giving the public key the
  // checker must refuse in a peer.
  crypto::X25519Base(pub, reinterpret_cast<const uint8_t*>(priv.data()));
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(pub), 32));
}

const std::string kIface = "[Interface]\nPrivateKey = " + S(kKey0) + "\n";
const std::string kPeer = "[Peer]\nPublicKey = " + S(kKey1) + "\nAllowedIPs = 10.0.0.0/24\n";

// Would show key material if a message echoed a key.
bool ShowsAKey(const std::string& text) {
  for (const std::string& key : {S(kKey0), S(kKey1), OwnPublicKey()}) {
    // A 20-character prefix is enough to catch a key shown in part, as in a truncated message.
    if (text.find(key.substr(0, 20)) != std::string::npos) return true;
  }
  return false;
}

// `check` needs none of the commands.
class NoCommands final : public Commands {
 public:
  // Each command fails the test if `check` ever calls it.
  Error startTunnelFromFile(const TunnelNames&, const std::string&) override { return Unexpected(); }
  Error startTunnelFromMemory(const TunnelNames&, const std::string&) override { return Unexpected(); }
  Error stopTunnel(const TunnelNames&) override { return Unexpected(); }
  std::string tunnelStatus(const TunnelNames&) override {
    // tunnelStatus returns text, not an Error, so it cannot use Unexpected.
    ADD_FAILURE() << "status called";
    return "";
  }
  Result<std::string> showTunnel(const TunnelNames&) override { return Unexpected(); }
  Error dpapiEncrypt(std::string_view, std::string*) override { return Unexpected(); }
  Error dpapiDecrypt(std::string_view, std::string*) override { return Unexpected(); }
  Error runService(vpnService&) override { return Unexpected(); }

 private:
  Error Unexpected() {
    ADD_FAILURE() << "a command ran";
    return Error::New("unexpected");
  }
};

class CaptureConsole final : public Console {
 public:
  std::string out, err;
  // Reading stdin fails, so `check` must take the file from its argument.
  Error ReadAllStdin(std::string*) override { return Error::New("no input"); }
  void WriteStdout(std::string_view d) override { out.append(d); }
  void WriteStderr(std::string_view d) override { err.append(d); }
};

class ConfigCheckTest : public ::testing::Test {
 protected:
  // RunEntry opens the process log; closing it here stops writes into the removed directory.
  void TearDown() override { ProcessLog::Get().Close(); }

  std::string Write(const std::string& name, const std::string& body) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(testutil::WriteWholeFile(path, body));
    return path;
  }

  struct Run {
    int status = 0;
    std::string out, err;
  };
  Run CheckCommand(const std::vector<std::string>& args) {
    NoCommands ops;
    CaptureConsole io;
    Run r;
    // The callback opens the debug log in the test's directory; an ASSERT in it only ends the
    // callback.
    r.status = RunEntry(
        args, ops, io, [this](const std::string&) { ASSERT_TRUE(ProcessLog::Get().OpenPath(dir_.File("debug.log"))); });
    // Closed right after the run so the next RunEntry opens it afresh.
    ProcessLog::Get().Close();
    r.out = io.out;
    r.err = io.err;
    return r;
  }

  testutil::TempDir dir_;
};

// Every problem the checker knows, one file each: the exact messages (file,
// line, key in the file's own words), through the checker and through the
// `check` command. Expected texts begin at the line number; the path goes
// in front.
TEST_F(ConfigCheckTest, BadFilesNameFileLineAndKey) {
  struct Case {
    const char* name;
    std::string body;
    Strings errors;
  };
  const std::string own = OwnPublicKey();
  // Labels with hyphens in them: a long run of letters would be shown
  // redacted, as it could be a key.
  std::string label64;
  // 32 "x-" pairs are 64 characters; replacing the final hyphen makes the label end in a letter,
  // so only its length is wrong.
  for (int i = 0; i < 32; i++) label64 += "x-";
  label64.back() = 'x';
  // The first 63 characters end in "x", a label of the largest allowed length.
  const std::string label63 = label64.substr(0, 63);
  // 63 + 1 + 63 + 1 + 63 + 2 + 61 = 254 characters, one over the limit, with every label at most
  // 63 characters long.
  const std::string name254 = label63 + "." + label63 + "." + label63 + ".x" + label63.substr(0, 61);
  // Line numbers count from the file's first line; problems not tied to a line start with ": ". A
  // value longer than the message allows is cut to 57 characters followed by "...", and a value
  // that looks like key material shows as <redacted>.
  const std::vector<Case> cases = {
      {"empty file", "", {": no [Interface] section"}},
      {"only comments", "# nothing\n\n  # here\n", {": no [Interface] section"}},
      {"peer only", kPeer, {": no [Interface] section"}},
      {"no private key", "[Interface]\nListenPort = 1\n" + kPeer, {":1: [Interface]: no PrivateKey"}},
      {"private key not Base64", "[Interface]\nPrivateKey = not base64!\n" + kPeer, {":2: PrivateKey: not valid Base64"}},
      {"private key too short",
       "[Interface]\nPrivateKey = AAAA\n" + kPeer,
       {":2: PrivateKey: not a key: it decodes to 3 bytes, a key is 32 (44 characters of Base64)"}},
      {"private key all zeros",
       "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n" + kPeer,
       {":2: PrivateKey: all zeros, which stands for no key"}},
      {"private key without a value", "[Interface]\nPrivateKey =\n" + kPeer, {":2: PrivateKey: no value"}},
      {"key wrapped onto its own line",
       "[Interface]\nPrivateKey =\n" + S(kKey0) + "\n" + kPeer,
       {":2: PrivateKey: no value", ":3: key material on a line of its own: write a key on the line of its name"}},
      {"key pasted without its name",
       kIface + S(kKey1).substr(0, 43) + "\n" + kPeer,
       {":3: key material on a line of its own: write a key on the line of its name"}},
      {"misspelt key", kIface + "PrivatKey = x\n" + kPeer, {":3: PrivatKey: unknown key in [Interface]"}},
      {"unknown peer key", kIface + kPeer + "Foo = 1\n", {":6: Foo: unknown key in [Peer]"}},
      {"peer key in the interface", kIface + "AllowedIPs = ::/0\n" + kPeer,
       {":3: AllowedIPs: belongs in a [Peer] section"}},
      {"interface key in a peer", kIface + kPeer + "Jc = 4\n", {":6: Jc: belongs in the [Interface] section"}},
      {"key outside any section", "ListenPort = 1\n" + kIface + kPeer,
       {":1: ListenPort: outside any section: put it under [Interface] or [Peer]"}},
      {"unknown section", kIface + "[Peers]\nPublicKey = x\n" + kPeer,
       {":3: [Peers]: unknown section (there are [Interface] and [Peer])"}},
      {"unclosed header", "[Interface\nPrivateKey = x\n",
       {": no [Interface] section", ":1: \"[Interface\": a section header ends with ]"}},
      {"second interface", kIface + kPeer + "[Interface]\nListenPort = 2\n",
       {":6: [Interface]: a second [Interface] section (the first is on line 1)"}},
      {"key given twice", kIface + "ListenPort = 1\nlistenport = 2\n" + kPeer,
       {":4: listenport: given twice in this section (first on line 3)"}},
      {"line without =", kIface + "ListenPort 51820\n" + kPeer,
       {":3: \"ListenPort 51820\" is neither KEY = VALUE nor a [section]"}},
      {"peer without public key", kIface + "[Peer]\nAllowedIPs = ::/0\n", {":3: [Peer]: no PublicKey"}},
      {"public key of the wrong length", kIface + "[Peer]\nPublicKey = Zm9vYmFy\n",
       {":4: PublicKey: not a key: it decodes to 6 bytes, a key is 32 (44 characters of Base64)"}},
      {"two peers with one key", kIface + kPeer + kPeer, {":7: PublicKey: the same key as the peer on line 4"}},
      {"peer with the interface's own key", kIface + "[Peer]\nPublicKey = " + own + "\n",
       {":4: PublicKey: the interface's own public key (of its PrivateKey): a peer has the other side's"}},
      {"preshared key not Base64", kIface + kPeer + "PresharedKey = ***\n", {":6: PresharedKey: not valid Base64"}},
      {"address without a prefix length", kIface + "Address = 10.0.0.1\n" + kPeer,
       {":3: Address: \"10.0.0.1\" needs a prefix length, like 10.0.0.1/32"}},
      {"address not an address", kIface + "Address = 10.0.0.300/24\n" + kPeer,
       {":3: Address: \"10.0.0.300/24\" is not an address with a prefix length, like 10.0.0.2/24 or fd00::2/64"}},
      {"address list with an empty entry", kIface + "Address = 10.0.0.1/24, , fd00::1/64\n" + kPeer,
       {":3: Address: an empty entry in the list"}},
      {"allowed IPs", kIface + kPeer + "AllowedIPs = 0.0.0.0/0, 10.0.0.0/33, ::/129\n",
       {":6: AllowedIPs: \"10.0.0.0/33\" is not an address with a prefix length, like 10.0.0.0/24 or ::/0",
        ":6: AllowedIPs: \"::/129\" is not an address with a prefix length, like 10.0.0.0/24 or ::/0"}},
      {"endpoint host name with an underscore", kIface + kPeer + "Endpoint = vpn_1.example.com:51820\n",
       {":6: Endpoint: \"vpn_1.example.com:51820\": not a valid host name: a character other than letters, "
        "digits, hyphens and dots"}},
      {"endpoint host name with an empty label", kIface + kPeer + "Endpoint = vpn..example.com:51820\n",
       {":6: Endpoint: \"vpn..example.com:51820\": not a valid host name: an empty label between dots"}},
      {"endpoint host name beginning with a dot", kIface + kPeer + "Endpoint = .example.com:51820\n",
       {":6: Endpoint: \".example.com:51820\": not a valid host name: an empty label between dots"}},
      {"endpoint host name label ending in a hyphen", kIface + kPeer + "Endpoint = vpn-.example.com:51820\n",
       {":6: Endpoint: \"vpn-.example.com:51820\": not a valid host name: a label begins or ends with a hyphen"}},
      {"endpoint host name label of 64 characters", kIface + kPeer + "Endpoint = " + label64 + ".example.com:51820\n",
       {":6: Endpoint: \"" + label64.substr(0, 57) + "...\": not a valid host name: a label longer than 63 characters"}},
      {"endpoint host name of 254 characters", kIface + kPeer + "Endpoint = " + name254 + ":51820\n",
       {":6: Endpoint: \"" + name254.substr(0, 57) + "...\": not a valid host name: longer than 253 characters"}},
      {"endpoint host name ending in a number", kIface + kPeer + "Endpoint = vpn.example.123:51820\n",
       {":6: Endpoint: \"vpn.example.123:51820\": not a valid host name: its last label is all digits"}},
      {"endpoint IPv4 address out of range", kIface + kPeer + "Endpoint = 203.0.113.256:51820\n",
       {":6: Endpoint: \"203.0.113.256:51820\": not an IPv4 address"}},
      {"endpoint host name in brackets", kIface + kPeer + "Endpoint = [vpn.example.com]:51820\n",
       {":6: Endpoint: \"[vpn.example.com]:51820\": not an IPv6 address in the brackets"}},
      {"endpoint host name without port", kIface + kPeer + "Endpoint = vpn.example.com\n",
       {":6: Endpoint: \"vpn.example.com\": needs an address and a port, like 203.0.113.1:51820 or "
        "[2001:db8::1]:51820"}},
      {"endpoint host name with a port out of range", kIface + kPeer + "Endpoint = vpn.example.com:65536\n",
       {":6: Endpoint: \"vpn.example.com:65536\": the port is not a number from 1 to 65535"}},
      {"endpoint host name with a port not a number", kIface + kPeer + "Endpoint = vpn.example.com:https\n",
       {":6: Endpoint: \"vpn.example.com:https\": the port is not a number from 1 to 65535"}},
      {"endpoint host name with port 0", kIface + kPeer + "Endpoint = vpn.example.com:0\n",
       {":6: Endpoint: port 0: give the port the peer listens on"}},
      {"endpoint without port", kIface + kPeer + "Endpoint = 203.0.113.1\n",
       {":6: Endpoint: \"203.0.113.1\": needs an address and a port, like 203.0.113.1:51820 or "
        "[2001:db8::1]:51820"}},
      {"endpoint IPv6 without brackets", kIface + kPeer + "Endpoint = 2001:db8::1:51820\n",
       {":6: Endpoint: \"2001:db8::1:51820\": an IPv6 address goes in brackets, like [2001:db8::1]:51820"}},
      {"endpoint port out of range", kIface + kPeer + "Endpoint = [2001:db8::1]:70000\n",
       {":6: Endpoint: \"[2001:db8::1]:70000\": the port is not a number from 1 to 65535"}},
      {"endpoint port 0", kIface + kPeer + "Endpoint = 203.0.113.1:0\n",
       {":6: Endpoint: port 0: give the port the peer listens on"}},
      {"listen port", kIface + "ListenPort = 70000\n" + kPeer, {":3: ListenPort: 70000 is out of range (0-65535)"}},
      {"listen port not a number", kIface + "ListenPort = 51820x\n" + kPeer,
       {":3: ListenPort: \"51820x\" is not a whole number"}},
      {"keepalive", kIface + kPeer + "PersistentKeepalive = -1\n",
       {":6: PersistentKeepalive: -1 is out of range (0-65535)"}},
      {"junk count above the engine's bound", kIface + "Jc = 1025\n" + kPeer, {":3: Jc: 1025 is out of range (0-1024)"}},
      {"junk size above the largest datagram", kIface + "Jc = 1\nJmin = 10\nJmax = 2017\n" + kPeer,
       {":5: Jmax: 2017 is out of range (0-2016)"}},
      {"jmin above jmax", kIface + "Jc = 3\nJmin = 100\nJmax = 50\n" + kPeer,
       {":4: Jmin: 100 is larger than Jmax (50, line 5)"}},
      {"jmin without jmax", kIface + "Jc = 3\nJmin = 100\n" + kPeer,
       {":4: Jmin: 100 is larger than Jmax (0: Jmax is not set)"}},
      {"paddings one above the largest",
       kIface + "S1 = 1869\nS2 = 1925\nS3 = 1953\nS4 = 845\n" + kPeer,
       {":3: S1: 1869 makes a handshake initiation longer than the 2016 bytes a peer receives; the largest S1 is 1868",
        ":4: S2: 1925 makes a handshake response longer than the 2016 bytes a peer receives; the largest S2 is 1924",
        ":5: S3: 1953 makes a cookie reply longer than the 2016 bytes a peer receives; the largest S3 is 1952",
        ":6: S4: 845 leaves the adapter an MTU of 575 (1420 less 845), below the least 576; give MTU to choose one, "
        "which may fragment"}},
      {"size hiding neither on nor off", kIface + "SizeHiding = yes\nSizeHiding =\n" + kPeer,
       {":3: SizeHiding: \"yes\" is not on or off", ":4: SizeHiding: given twice in this section (first on line 3)"}},
      {"padding negative or not a number", kIface + "s1 = -1\ns2 = 1e3\n" + kPeer,
       {":3: s1: -1 is negative", ":4: s2: \"1e3\" is not a whole number"}},
      {"header over the defaults", kIface + "H1 = 1-10\n" + kPeer,
       {":3: H1: 1-10 overlaps H2 (2, its default: H2 is not set): the four ranges must not share a value",
        ":3: H1: 1-10 overlaps H3 (3, its default: H3 is not set): the four ranges must not share a value",
        ":3: H1: 1-10 overlaps H4 (4, its default: H4 is not set): the four ranges must not share a value"}},
      {"two headers set alike", kIface + "H1 = 100\nH2 = 200\nH3 = 300-400\nH4 = 400\n" + kPeer,
       {":6: H4: 400 overlaps H3 (300-400, line 5): the four ranges must not share a value"}},
      {"header range reversed", kIface + "H1 = 10-5\n" + kPeer,
       {":3: H1: \"10-5\" is not a type value or a range like 100-200: wrong range specified"}},
      {"a key pasted as a range is not shown", kIface + "H1 = " + S(kKey1) + "\n" + kPeer,
       {":3: H1: \"<redacted>\" is not a type value or a range like 100-200: failed to parse <redacted>: parsing "
        "\"<redacted>\": invalid syntax"}},
      {"decoy template, every problem on its line", kIface + "I1 = <b 0xc0ffee>\nI2 = <x 1><>\nI3 = <r 4\n" + kPeer,
       {":4: I2: not a valid template: unknown tag <x>; empty tag",
        ":5: I3: not a valid template: missing enclosing >"}},
      {"every error of a file, in line order",
       "[Interface]\nPrivateKey = AAAA\nJc = x\n[Peer]\nEndpoint = 203.0.113.1\n",
       {":2: PrivateKey: not a key: it decodes to 3 bytes, a key is 32 (44 characters of Base64)",
        ":3: Jc: \"x\" is not a whole number", ":4: [Peer]: no PublicKey",
        ":5: Endpoint: \"203.0.113.1\": needs an address and a port, like 203.0.113.1:51820 or "
        "[2001:db8::1]:51820"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case overwrites the same file, so the path prefix is the same each time.
    const std::string path = Write("t.conf", tc.body);
    Strings want;
    // The checker puts the path in front of each expected text.
    for (const std::string& e : tc.errors) want.push_back(path + e);

    parsedConfig cfg;
    // A file with errors must leave the output configuration as it was.
    cfg.uapi = "untouched";
    const ConfigCheck check = CheckWgQuickFile(path, &cfg);
    EXPECT_EQ(check.Errors(), want);
    EXPECT_EQ(cfg.uapi, "untouched");
    // The service's conversion fails with the same text the checker gives.
    EXPECT_EQ(parseWgQuickToUAPI(path, &cfg, nullptr).message(), check.AsError().message());

    const Run r = CheckCommand({"brenskal-tunnel", "check", path});
    // `check` exits 1 on errors and prints nothing on stdout.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string stderrWant;
    // Each error is one stderr line with an "ERROR: " prefix.
    for (const std::string& e : want) stderrWant += "ERROR: " + e + "\n";
    // None of these cases may produce a warning beside its errors.
    EXPECT_EQ(check.Warnings(), Strings{});
    EXPECT_EQ(r.err, stderrWant);
    EXPECT_FALSE(ShowsAKey(r.err)) << r.err;
  }
}

// Keys read but not acted on are warnings: the file is valid.
TEST_F(ConfigCheckTest, IgnoredKeysWarn) {
  const std::string body = kIface + "SaveConfig = true\nDNS = 1.1.1.1, corp.example\n";
  const std::string path = Write("w.conf", body);
  const ConfigCheck check = CheckWgQuickFile(path);
  // Warnings alone leave the file valid.
  EXPECT_TRUE(check.ok());
  EXPECT_EQ(check.Warnings(), (Strings{
                                  path + ": no [Peer] section: the tunnel has nobody to reach",
                                  path + ":3: SaveConfig: ignored: the file is never written back",
                                  path + ":4: DNS: \"corp.example\" is not an IP address: ignored (search domains "
                                         "are not supported)",
                              }));

  const Run r = CheckCommand({"brenskal-tunnel", "check", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK\n");
  // One line per warning and nothing else on stderr.
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
  // rfind at position 0 tests that stderr begins with the no-peer warning.
  EXPECT_EQ(r.err.rfind("WARNING: " + path + ": no [Peer] section", 0), 0u) << r.err;

  // The service's conversion logs them and goes on.
  Strings logs;
  Logger log;
  // Only verbose output is captured; the warnings arrive through it.
  log.verbose = [&](const std::string& m) { logs.push_back(m); };
  parsedConfig cfg;
  // A nil Error converts to false, so the conversion succeeded despite the warnings.
  ASSERT_FALSE(parseWgQuickToUAPI(path, &cfg, &log));
  ASSERT_EQ(logs.size(), 3u);
  // The SaveConfig warning is the second of three, with a "parseConfig: warning: " prefix.
  EXPECT_EQ(logs[1], "parseConfig: warning: " + path + ":3: SaveConfig: ignored: the file is never written back");
}

// MTU, Table, FwMark and the hooks: each valid and invalid value, what it
// becomes, and the platform's own limits (Windows has neither routing
// tables nor socket marks).
TEST_F(ConfigCheckTest, HostKeys) {
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  const std::string tableWarning = ":3: Table: ignored on Windows: routes go to the system's table, as with auto (off "
                                   "is supported)";
  const std::string markWarning = ":3: FwMark: ignored: Windows has no socket marks";
  struct Case {
    const char* name;
    std::string lines;  // in [Interface], from line 3
    Strings errors;     // without the path
    Strings warnings;
    // Defaults for a valid case: MTU 1420, automatic table with no id, and no fwmark line.
    int mtu = 1420;
    RouteTable::Kind table = RouteTable::Kind::kAuto;
    uint32_t tableId = 0;
    std::string fwmarkLine;  // in the engine's text
  };
  using K = RouteTable::Kind;
  // The S4 cases follow the adapter MTU of 1420 less S4: 23 gives 1397, 844 gives 576, and 845
  // gives 575, below the least of 576. With MTU 1952 the largest S4 is 32, so 33 fails. 0xCa6c is
  // 51820, so both FwMark spellings give the same engine line.
  const std::vector<Case> cases = {
      {"nothing set", "", {}, {}},
      {"MTU", "MTU = 1280\n", {}, {}, 1280},
      {"MTU at the IPv4 minimum", "MTU = 576\n", {}, {}, 576},
      {"MTU at the engine's maximum", "MTU = 1984\n", {}, {}, 1984},
      {"MTU below IPv4's minimum", "MTU = 575\n", {":3: MTU: 575 is out of range (576-1984)"}, {}},
      {"MTU above the engine's maximum", "MTU = 1985\n", {":3: MTU: 1985 is out of range (576-1984)"}, {}},
      {"MTU not a number", "MTU = auto\n", {":3: MTU: \"auto\" is not a whole number"}, {}},
      {"MTU without a value", "MTU =\n", {":3: MTU: no value"}, {}},
      {"MTU twice", "MTU = 1280\nmtu = 1300\n", {":4: mtu: given twice in this section (first on line 3)"}, {}},
      {"MTU below IPv6's minimum with an IPv6 address", "MTU = 1279\nAddress = 10.0.0.2/24, fd00::2/64\n",
       {":3: MTU: 1279 is too small for IPv6, which the tunnel's Address has: at least 1280"}, {}},
      {"MTU at IPv6's minimum with an IPv6 address", "Address = fd00::2/64\nMTU = 1280\n", {}, {}, 1280},
      {"S4 fits a smaller MTU", "MTU = 1280\nS4 = 704\n", {}, {}, 1280},
      {"S4 without MTU comes out of the adapter's", "S4 = 23\n", {}, {}, 1397},
      {"S4 leaving IPv4's minimum", "S4 = 844\n", {}, {}, 576},
      {"S4 leaving less than IPv4's minimum", "S4 = 845\n",
       {":3: S4: 845 leaves the adapter an MTU of 575 (1420 less 845), below the least 576; give MTU to choose one, "
        "which may fragment"},
       {}},
      {"S4 leaving less than IPv6's minimum with an IPv6 address", "S4 = 141\nAddress = fd00::2/64\n",
       {":3: S4: 141 leaves the adapter an MTU of 1279 (1420 less 141), below the least 1280 for IPv6; give MTU to "
        "choose one, which may fragment"},
       {}},
      {"S4 with MTU keeps the MTU", "S4 = 23\nMTU = 1420\n", {}, {}, 1420},
      {"S4 too large for the MTU", "S4 = 33\nMTU = 1952\n",
       {":3: S4: 33 makes a full transport message longer than the 2016 bytes a peer receives; the largest S4 is 32 "
        "with MTU 1952 (line 4)"},
       {}},
      {"Table auto", "Table = auto\n", {}, {}},
      {"Table off", "Table = Off\n", {}, {}, 1420, K::kOff},
      {"Table number", "Table = 1234\n", {}, kWindows ? Strings{tableWarning} : Strings{}, 1420,
       kWindows ? K::kAuto : K::kId, kWindows ? 0u : 1234u},
      {"Table largest number", "Table = 4294967295\n", {}, kWindows ? Strings{tableWarning} : Strings{}, 1420,
       kWindows ? K::kAuto : K::kId, kWindows ? 0u : 4294967295u},
      {"Table main by name", "Table = main\n", {}, kWindows ? Strings{tableWarning} : Strings{}, 1420,
       kWindows ? K::kAuto : K::kId, kWindows ? 0u : 254u},
      {"Table 0", "Table = 0\n",
       {":3: Table: \"0\" is not a table: a number from 1 to 4294967295, a name, auto or off"}, {}},
      {"Table too large", "Table = 4294967296\n",
       {":3: Table: \"4294967296\" is not a table: a number from 1 to 4294967295, a name, auto or off"}, {}},
      {"Table without a value", "Table =\n", {":3: Table: no value"}, {}},
      {"FwMark decimal", "FwMark = 51820\n", {}, kWindows ? Strings{markWarning} : Strings{}, 1420, K::kAuto, 0,
       kWindows ? "" : "fwmark=51820\n"},
      {"FwMark hexadecimal", "FwMark = 0xCa6c\n", {}, kWindows ? Strings{markWarning} : Strings{}, 1420, K::kAuto, 0,
       kWindows ? "" : "fwmark=51820\n"},
      {"FwMark largest", "FwMark = 0xffffffff\n", {}, kWindows ? Strings{markWarning} : Strings{}, 1420, K::kAuto, 0,
       kWindows ? "" : "fwmark=4294967295\n"},
      {"FwMark off", "FwMark = off\n", {}, kWindows ? Strings{markWarning} : Strings{}},
      {"FwMark 0 is off", "FwMark = 0\n", {}, kWindows ? Strings{markWarning} : Strings{}},
      {"FwMark too large", "FwMark = 0x100000000\n",
       {":3: FwMark: \"0x100000000\" is not a mark: a number up to 4294967295, 0x and hexadecimal digits, or off"},
       {}},
      {"FwMark negative", "FwMark = -1\n",
       {":3: FwMark: \"-1\" is not a mark: a number up to 4294967295, 0x and hexadecimal digits, or off"}, {}},
      {"FwMark bare 0x", "FwMark = 0x\n",
       {":3: FwMark: \"0x\" is not a mark: a number up to 4294967295, 0x and hexadecimal digits, or off"}, {}},
      {"hook without a command", "PostUp =\n", {":3: PostUp: no value"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = Write("h.conf", kIface + tc.lines + kPeer);
    Strings errors, warnings;
    for (const std::string& e : tc.errors) errors.push_back(path + e);
    for (const std::string& w : tc.warnings) warnings.push_back(path + w);
    parsedConfig cfg;
    const ConfigCheck check = CheckWgQuickFile(path, &cfg);
    EXPECT_EQ(check.Errors(), errors);
    EXPECT_EQ(check.Warnings(), warnings);
    // Values are only checked for files without errors.
    if (!errors.empty()) continue;
    EXPECT_EQ(cfg.mtu, tc.mtu);
    EXPECT_EQ(cfg.table.kind, tc.table);
    EXPECT_EQ(cfg.table.id, tc.tableId);
    const size_t at = cfg.uapi.find("fwmark=");
    // Cuts the fwmark line, newline included, out of the engine text, or gives "" when there is
    // none.
    EXPECT_EQ(at == std::string::npos ? "" : cfg.uapi.substr(at, cfg.uapi.find('\n', at) - at + 1), tc.fwmarkLine);
    // No case sets a hook that is kept, so the hook lists stay empty.
    EXPECT_TRUE(cfg.hooks.empty());
  }

  // Keys of the interface are errors in a peer.
  const ConfigCheck inPeer = CheckWgQuickText(kIface + kPeer + "MTU = 1280\nPostUp = x\n", "p.conf");
  EXPECT_EQ(inPeer.Errors(), (Strings{"p.conf:6: MTU: belongs in the [Interface] section",
                                      "p.conf:7: PostUp: belongs in the [Interface] section"}));
}

// Hooks may be given any number of times; each kind keeps its file order
// and the commands stay as written ("%i" is replaced when they run).
TEST_F(ConfigCheckTest, HooksKeepTheirOrder) {
  parsedConfig cfg;
  const ConfigCheck check = CheckWgQuickText(kIface +
                                                 "PostUp = iptables -A FORWARD -i %i -j ACCEPT\n"
                                                 "PreUp = echo a=b\n"
                                                 "postup = echo second\n"
                                                 "PreDown = echo d\n"
                                                 "PostDown = iptables -D FORWARD -i %i -j ACCEPT\n"
                                                 "PostDown = echo last\n" +
                                                 kPeer,
                                             "k.conf", &cfg);
  // On failure the message shows every problem found.
  EXPECT_TRUE(check.ok()) << check.AsError().message();
  EXPECT_EQ(check.Warnings(), Strings{});
  // Hook keys match in any case ("postup" joins PostUp), and each list keeps its file order.
  EXPECT_EQ(cfg.hooks.preUp, Strings{"echo a=b"});
  EXPECT_EQ(cfg.hooks.postUp, (Strings{"iptables -A FORWARD -i %i -j ACCEPT", "echo second"}));
  EXPECT_EQ(cfg.hooks.preDown, Strings{"echo d"});
  EXPECT_EQ(cfg.hooks.postDown, (Strings{"iptables -D FORWARD -i %i -j ACCEPT", "echo last"}));
  // Nothing of them reaches the engine.
  EXPECT_EQ(cfg.uapi.find("echo"), std::string::npos);
}

// Table names come from iproute2's files; the first file that names the
// table wins, comments and malformed lines are skipped.
TEST_F(ConfigCheckTest, RoutingTableNames) {
  // The first file has a comment, an entry with a trailing comment, a line without a number and an
  // entry with table 0.
  const std::string first = Write("rt_tables", "# reserved\n255\tlocal\n100 vpn # ours\nbad line\n0 zero\n");
  const std::string second = Write("more.conf", "200 vpn\n300\tother\n");
  struct Case {
    const char* name;
    uint32_t id;  // 0: not found
  };
  // "vpn" gives 100 because the first file wins over the second's 200; main and default resolve
  // without any file entry; 0 is not a table, and a name found only in a comment is not a name.
  const Case cases[] = {{"vpn", 100}, {"other", 300}, {"main", 254}, {"local", 255},
                        {"default", 253}, {"zero", 0}, {"ours", 0}, {"missing", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing file in the list is skipped, not an error.
    Result<uint32_t> id = LookupRoutingTable(c.name, {first, second, dir_.File("absent")});
    if (c.id == 0) {
      ASSERT_FALSE(id.ok());
      // The message names only the first file of the list.
      EXPECT_EQ(id.error().message(), Sprintf("\"%s\" is not a routing table: neither a number nor a name in %s",
                                              c.name, first));
    } else {
      ASSERT_TRUE(id.ok()) << id.error().message();
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST_F(ConfigCheckTest, CommandUsage) {
  const Run none = CheckCommand({"brenskal-tunnel", "check"});
  // A missing argument is a usage error: exit status 2 and the usage line on stderr.
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, std::string("Usage: ") + kProgramName + " check <config.conf>\n");
  const Run good = CheckCommand({"brenskal-tunnel", "check", Write("ok.conf", kIface + kPeer)});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "OK\n");
  EXPECT_EQ(good.err, "");
}

// A file that cannot be read whole is an error, never an empty
// configuration.
TEST_F(ConfigCheckTest, UnreadableFiles) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // after the path
  };
  // A directory with a config-like name, which must be refused rather than read as empty.
  std::filesystem::create_directories(dir_.path() / "folder.conf");
  // "I1 = " plus kMaxConfigLineLength − 4 characters is one byte over the limit.
  const std::string longLine = "I1 = " + std::string(kMaxConfigLineLength - 4, 'a');
  std::string utf16 = "\xff\xfe";
  // A little-endian byte-order mark and a zero byte after each character make UTF-16 text of
  // kIface.
  for (char c : kIface) utf16 += std::string{c, '\0'};
  std::vector<Case> cases = {
      {"folder", dir_.File("folder.conf"), ": cannot read: a folder, not a file"},
      {"missing", dir_.File("missing.conf"), ": cannot open: No such file or directory"},
      {"line too long", Write("long.conf", kIface + longLine + "\n" + kPeer),
       ":3: line longer than 65535 bytes: not read any further"},
      {"line too long, at the end", Write("long2.conf", kIface + kPeer + longLine + "x"),
       ":6: line longer than 65535 bytes: not read any further"},
      {"UTF-16", Write("utf16.conf", utf16), ": the file is UTF-16 text: save it as UTF-8"},
  };
#ifndef _WIN32
  // Root can open a file without permission bits, so this case only runs for other users.
  if (geteuid() != 0) {
    const std::string locked = Write("locked.conf", kIface + kPeer);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    cases.push_back({"no permission", locked, ": cannot open: Permission denied"});
  }
#endif
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The checker alone gives exactly one error for the file.
    EXPECT_EQ(CheckWgQuickFile(tc.path).Errors(), Strings{tc.path + tc.error});
    const Run r = CheckCommand({"brenskal-tunnel", "check", tc.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + tc.path + tc.error + "\n");
  }
  // The longest line allowed is read.
  const std::string longest = "I1 = " + std::string(kMaxConfigLineLength - 5, 'a');
  EXPECT_TRUE(CheckWgQuickFile(Write("longest.conf", kIface + longest + "\n" + kPeer)).ok());
}

// The ecosystem's text rules: a byte-order mark, "#" comments anywhere
// (headers included), CR LF, headers and keys in any case, blanks of any
// kind around them.
TEST_F(ConfigCheckTest, TextRules) {
  // Every case must convert to this text, in this order, whatever its spelling or section order.
  const std::string want = "private_key=" + S(kHex0) + "\nlisten_port=51820\npublic_key=" + S(kHex1) +
                           "\nallowed_ip=10.0.0.0/24\n";
  const std::pair<const char*, std::string> cases[] = {
      {"plain", "[Interface]\nPrivateKey = " + S(kKey0) + "\nListenPort = 51820\n[Peer]\nPublicKey = " + S(kKey1) +
                    "\nAllowedIPs = 10.0.0.0/24\n"},
      {"BOM, CR LF, comments behind headers and values",
       "\xef\xbb\xbf[Interface] # main\r\nPrivateKey = " + S(kKey0) +
           "  # secret\r\nListenPort = 51820 # the port\r\n\r\n[Peer]#office\r\nPublicKey = " + S(kKey1) +
           "\r\nAllowedIPs = 10.0.0.0/24\r\n# end\r\n"},
      {"any case, blanks inside brackets, unicode blanks, no final line feed",
       "[ INTERFACE ]\n\tprivatekey=" + S(kKey0) + "\n\xc2\xa0LISTENPORT =\xe3\x80\x80" + "51820\n[pEeR]\npublickey = " +
           S(kKey1) + "\nallowedips = 10.0.0.0/24\r"},
      {"the interface after its peer", "[Peer]\nPublicKey = " + S(kKey1) + "\nAllowedIPs = 10.0.0.0/24\n[Interface]\n" +
                                           "ListenPort = 51820\nPrivateKey = " + S(kKey0) + "\n"},
  };
  // Each spelling must give no errors, the same engine text and the same allowed address.
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    parsedConfig cfg;
    const ConfigCheck check = CheckWgQuickText(body, "t.conf", &cfg);
    EXPECT_EQ(check.Errors(), Strings{});
    EXPECT_EQ(cfg.uapi, want);
    EXPECT_EQ(cfg.allowedIPs, Strings{"10.0.0.0/24"});
  }
}

}  // namespace
}  // namespace bt::mainpkg
