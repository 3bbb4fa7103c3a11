/*
 * Exercises the conversion of wg-quick style text into the engine's UAPI key=value lines plus a
 * host-side record of addresses, DNS, MTU, route table and endpoint hosts. Most tests go through
 * Convert, which feeds a string to parseWgQuickReaderToUAPI and collects both the split error
 * message and every logged line, so a test can assert that a valid file yields no errors and no
 * log output. Other tests call the path-based entry point, the check API with failing or random
 * input, the base64-to-hex helper and TrimSpace directly. Expected UAPI text is built from the
 * same key constants as the input, so each base64 key in a file must reappear as its hex partner.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "main/config_conversion.h"
#include "main/text.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

using Strings = std::vector<std::string>;

// Each base64 key is paired with the hex text the engine is expected to print for it; B64ToHex
// checks the first pair directly.
constexpr char kKey0[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr char kHex0[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kKey1[] = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr char kHex1[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr char kKeyF[] = "//////////////////////////////////////////8=";
constexpr char kHexF[] = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Holds everything one conversion produced, so a case can compare errors, logs and the parsed
// record together.
struct Converted {
  parsedConfig cfg;
  Strings errors;
  Strings logs;
};

Converted Convert(const std::string& text) {
  Converted c;
  Logger log;
  // The lambda captures c by reference, so the copy assigned to log.error also appends to c.logs;
  // a valid file is expected to leave the list empty.
  log.verbose = [&](const std::string& m) { c.logs.push_back(m); };
  log.error = log.verbose;
  std::istringstream in(text);
  // err is falsy on success; its message may hold several problems, one per line, which is why it
  // is split into separate entries below.
  Error err = parseWgQuickReaderToUAPI(in, "t.conf", &c.cfg, &log);
  if (err) {
    for (std::string_view e : Split(err.message(), '\n')) c.errors.emplace_back(e);
  }
  return c;
}

// Turns a char array into std::string so that + concatenates instead of failing on two arrays.
std::string S(const std::string& a) { return a; }

const std::string kIface = "[Interface]\nPrivateKey = " + S(kKey0) + "\n";
const std::string kPeer1 = "[Peer]\nPublicKey = " + S(kKey1) + "\n";
// The private key line every valid file's UAPI starts with, since each fixture leads with kIface.
const std::string kKeyLines = "private_key=" + S(kHex0) + "\n";

// Input uses CRLF line ends and a leading comment line; both must vanish from the output.
TEST(ConfigConversionTest, ConvertsATypicalFile) {
  const std::string file =
      "# tunnel for the office\r\n"
      "[Interface]\r\n"
      "PrivateKey = " +
      S(kKey0) +
      "\r\n"
      "Address = 10.8.0.2/32\r\n"
      "DNS = 1.1.1.1, 8.8.8.8\r\n"
      "ListenPort = 51820\r\n"
      "MTU = 1280\r\n"
      "Jc = 4\r\nJmin = 40\r\nJmax = 70\r\n"
      "S1 = 15\r\nS2 = 68\r\nS3 = 0\r\nS4 = 0\r\n"
      "H1 = 100-200\r\nH2 = 300\r\nH3 = 400\r\nH4 = 500\r\n"
      "I1 = <b 0xf6ab3267fa><r 10>\r\nI2 =\r\nI3 = x\r\n"
      "Table = off\r\n"
      "\r\n"
      "[Peer]\r\n"
      "PublicKey = " +
      S(kKey1) +
      "\r\n"
      "PresharedKey = " +
      S(kKeyF) +
      "\r\n"
      "Endpoint = 198.51.100.7:443\r\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
      "PersistentKeepalive = 25\r\n";
  Converted c = Convert(file);
  EXPECT_EQ(c.errors, Strings{});
  // Zero junk and paddings are the engine's defaults and need no line; an
  // empty template is no decoy.
  EXPECT_EQ(c.cfg.uapi, "private_key=" + S(kHex0) +
                            "\nlisten_port=51820\njc=4\njmin=40\njmax=70\ns1=15\ns2=68\n"
                            "h1=100-200\nh2=300\nh3=400\nh4=500\n"
                            "i1=<b 0xf6ab3267fa><r 10>\ni3=x\n"
                            "public_key=" +
                            S(kHex1) + "\npreshared_key=" + S(kHexF) +
                            "\nendpoint=198.51.100.7:443\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                            "persistent_keepalive_interval=25\n");
  // Address, DNS, MTU and Table stay out of the UAPI text and land only in the host-side fields.
  EXPECT_EQ(c.cfg.address, "10.8.0.2/32");
  EXPECT_EQ(c.cfg.dns, (Strings{"1.1.1.1", "8.8.8.8"}));
  // endpointHost is the Endpoint value without its port.
  EXPECT_EQ(c.cfg.endpointHost, "198.51.100.7");
  EXPECT_EQ(c.cfg.allowedIPs, (Strings{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(c.cfg.mtu, 1280);
  EXPECT_EQ(c.cfg.table.kind, RouteTable::Kind::kOff);
  EXPECT_EQ(c.logs, Strings{});
}

struct Case {
  const char* name;
  std::string input;
  std::string uapi;
};

// What a valid file becomes: values in the engine's form, a peer's
// public_key first in its block, comments and blanks gone.
TEST(ConfigConversionTest, ValuesAndOrder) {
  // Each case is checked on its own; the name is streamed into failure messages to tell the cases
  // apart.
  const Case cases[] = {
      {"numbers in the engine's form", kIface + "ListenPort = +0051\nJc = 007\n" + kPeer1 + "PersistentKeepalive = +9\n",
       kKeyLines + "listen_port=51\njc=7\npublic_key=" + S(kHex1) + "\npersistent_keepalive_interval=9\n"},
      {"keepalive off", kIface + kPeer1 + "PersistentKeepalive = off\n",
       kKeyLines + "public_key=" + S(kHex1) + "\npersistent_keepalive_interval=0\n"},
      {"header ranges as the engine prints them", kIface + "H1 = 7-7\nH2 = 08\n" + kPeer1,
       kKeyLines + "h1=7\nh2=8\npublic_key=" + S(kHex1) + "\n"},
      {"a second = stays in the value", kIface + "I1 = <b 0x00>=x=\n" + kPeer1,
       kKeyLines + "i1=<b 0x00>=x=\npublic_key=" + S(kHex1) + "\n"},
      {"a peer's keys before its PublicKey", kIface + "[Peer]\nEndpoint = 192.0.2.1:1\nPublicKey = " + S(kKey1) + "\n",
       kKeyLines + "public_key=" + S(kHex1) + "\nendpoint=192.0.2.1:1\n"},
      {"listen port ahead of the other interface keys", kIface + "Jc = 2\nListenPort = 3\n" + kPeer1,
       kKeyLines + "listen_port=3\njc=2\npublic_key=" + S(kHex1) + "\n"},
      {"empty list items are skipped", kIface + "DNS =\n" + kPeer1 + "AllowedIPs = 0.0.0.0/0, ,::/0\n",
       kKeyLines + "public_key=" + S(kHex1) + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {"invalid UTF-8 in a comment", kIface + "# \xff\xfe\n" + kPeer1, kKeyLines + "public_key=" + S(kHex1) + "\n"},
      {"size hiding on", kIface + "S4 = 23\nSizeHiding = On\n" + kPeer1,
       kKeyLines + "s4=23\nsize_hiding=true\npublic_key=" + S(kHex1) + "\n"},
      {"size hiding off is the engine's default", kIface + "sizehiding = off\n" + kPeer1,
       kKeyLines + "public_key=" + S(kHex1) + "\n"},
  };
  for (const auto& tc : cases) {
    Converted c = Convert(tc.input);
    EXPECT_EQ(c.errors, Strings{}) << tc.name;
    EXPECT_EQ(c.cfg.uapi, tc.uapi) << tc.name;
  }
}

TEST(ConfigConversionTest, HostSideRecord) {
  Converted c = Convert(kIface +
                        "Address = 10.0.0.1/24\nAddress = 10.0.0.2/24 , fd00::2/64\n"
                        "DNS = 1.1.1.1,, 9.9.9.9 \nDNS = ,2606:4700::1111\n"
                        "[Peer]\nPublicKey = " +
                        S(kKey1) +
                        "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 0.0.0.0/0, ,::/0\n"
                        "[Peer]\nPublicKey = " +
                        S(kKeyF) + "\nEndpoint = 192.0.2.9:4500\nAllowedIPs = 10.1.0.0/16\n");
  EXPECT_EQ(c.errors, Strings{});
  // Every Address line counts, each as written.
  EXPECT_EQ(c.cfg.address, "10.0.0.1/24, 10.0.0.2/24 , fd00::2/64");
  // DNS values from every line are split on commas, trimmed, and empty items dropped: five items
  // across two lines, two of them empty, leave three.
  EXPECT_EQ(c.cfg.dns, (Strings{"1.1.1.1", "9.9.9.9", "2606:4700::1111"}));
  EXPECT_EQ(c.cfg.endpointHost, "192.0.2.9");
  EXPECT_EQ(c.cfg.allowedIPs, (Strings{"0.0.0.0/0", "::/0", "10.1.0.0/16"}));

  // IPv6 hosts keep their brackets, and a zone after % stays part of the host.
  const std::pair<std::string, std::string> endpoints[] = {
      {"198.51.100.7:443", "198.51.100.7"},
      {"[2001:db8::1]:51820", "[2001:db8::1]"},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]"},
  };
  for (const auto& [value, host] : endpoints) {
    EXPECT_EQ(Convert(kIface + kPeer1 + "Endpoint = " + value + "\n").cfg.endpointHost, host) << value;
  }
}

// An Endpoint given as a host name is accepted and kept for the service to
// resolve: no "endpoint=" line for the engine, which takes addresses only.
// The adapter's MTU: given, or what a 1500-byte link carries unfragmented
// once the transport padding is added. The endpoint's family does not move
// it (an endpoint may roam to the other family): the larger outer header
// is always assumed.
TEST(ConfigConversionTest, AdapterMTU) {
  struct Case {
    const char* s4;  // "" when not given
    const char* endpoint;
    const char* mtu;  // "" when not given
    int want;
  };
  // Without MTU the result is 1420 minus S4, whatever the endpoint family and even with no
  // endpoint: S4 23 gives 1397, S4 200 gives 1220, and S4 0 matches no S4 at all. A given MTU wins
  // outright, so S4 23 with MTU 1300 stays 1300.
  const Case cases[] = {
      {"", "192.0.2.1:51820", "", 1420},    {"", "[2001:db8::1]:51820", "", 1420},
      {"0", "192.0.2.1:51820", "", 1420},   {"23", "192.0.2.1:51820", "", 1397},
      {"23", "[2001:db8::1]:51820", "", 1397}, {"23", "", "", 1397},
      {"200", "192.0.2.1:51820", "", 1220}, {"23", "192.0.2.1:51820", "1420", 1420},
      {"23", "[2001:db8::1]:51820", "1300", 1300}, {"", "192.0.2.1:51820", "1280", 1280},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels each failure with the case's inputs, since one test runs many cases.
    SCOPED_TRACE(std::string("S4 ") + c.s4 + ", endpoint " + c.endpoint + ", MTU " + c.mtu);
    std::string file = kIface;
    if (*c.s4) file += std::string("S4 = ") + c.s4 + "\n";
    if (*c.mtu) file += std::string("MTU = ") + c.mtu + "\n";
    file += kPeer1 + "AllowedIPs = 10.0.0.0/8\n";
    if (*c.endpoint) file += std::string("Endpoint = ") + c.endpoint + "\n";
    Converted conv = Convert(file);
    // gtest streams the message only when the assertion fails, so errors[0] is read only when the
    // list is non-empty.
    ASSERT_TRUE(conv.errors.empty()) << conv.errors[0];
    EXPECT_EQ(conv.cfg.mtu, c.want);
    // mtuGiven records whether the value came from the file rather than from the computed default.
    EXPECT_EQ(conv.cfg.mtuGiven, *c.mtu != '\0');
  }
}

TEST(ConfigConversionTest, HostNameEndpoints) {
  // Lengths probe the host name limits: three 63-character labels, one 61-character label and
  // three dots make exactly 253 characters.
  const std::string label63(63, 'x');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x');
  const struct {
    std::string value;
    std::string host;
    uint16_t port;
  } names[] = {
      {"vpn.example.org:51820", "vpn.example.org", 51820},
      {"VPN.Example.ORG.:1", "VPN.Example.ORG.", 1},
      {"localhost:65535", "localhost", 65535},
      {"a-0.b--c.d1:443", "a-0.b--c.d1", 443},
      {"123.example.org4:7", "123.example.org4", 7},
      {"xn--bcher-kva.example:51820", "xn--bcher-kva.example", 51820},
      {label63 + ".org:2", label63 + ".org", 2},
      {name253 + ":3", name253, 3},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.value);
    Converted c = Convert(kIface + kPeer1 + "Endpoint = " + n.value + "\nAllowedIPs = 10.0.0.0/8\n");
    EXPECT_EQ(c.errors, Strings{});
    // A named endpoint emits no endpoint= line; it is carried in namedEndpoints with the peer's
    // hex key and the port.
    EXPECT_EQ(c.cfg.uapi, kKeyLines + "public_key=" + S(kHex1) + "\nallowed_ip=10.0.0.0/8\n");
    EXPECT_EQ(c.cfg.endpointHost, n.host);
    ASSERT_EQ(c.cfg.namedEndpoints.size(), 1u);
    EXPECT_EQ(c.cfg.namedEndpoints[0].publicKeyHex, kHex1);
    EXPECT_EQ(c.cfg.namedEndpoints[0].host, n.host);
    EXPECT_EQ(c.cfg.namedEndpoints[0].port, n.port);
    EXPECT_TRUE(c.cfg.namedEndpoints[0].last);
  }

  // Of several peers only the last Endpoint is the one the host route
  // follows; a name before an address is kept all the same, in file order.
  const std::string kPeerF = "[Peer]\nPublicKey = " + S(kKeyF) + "\n";
  Converted mixed = Convert(kIface + kPeer1 + "Endpoint = one.example:1\n" + kPeerF + "Endpoint = 192.0.2.9:2\n");
  EXPECT_EQ(mixed.errors, Strings{});
  // Only the address endpoint reaches the UAPI text; the name stays in namedEndpoints with last
  // false because a later peer holds the final Endpoint.
  EXPECT_EQ(mixed.cfg.uapi, kKeyLines + "public_key=" + S(kHex1) + "\npublic_key=" + S(kHexF) + "\nendpoint=192.0.2.9:2\n");
  EXPECT_EQ(mixed.cfg.endpointHost, "192.0.2.9");
  ASSERT_EQ(mixed.cfg.namedEndpoints.size(), 1u);
  EXPECT_EQ(mixed.cfg.namedEndpoints[0].host, "one.example");
  EXPECT_FALSE(mixed.cfg.namedEndpoints[0].last);

  // Two names in two peers are both kept in file order, and last is set only on the second.
  Converted two = Convert(kIface + kPeerF + "Endpoint = one.example:1\n" + kPeer1 + "Endpoint = two.example:2\n");
  EXPECT_EQ(two.errors, Strings{});
  EXPECT_EQ(two.cfg.endpointHost, "two.example");
  ASSERT_EQ(two.cfg.namedEndpoints.size(), 2u);
  EXPECT_EQ(two.cfg.namedEndpoints[0].publicKeyHex, kHexF);
  EXPECT_FALSE(two.cfg.namedEndpoints[0].last);
  EXPECT_EQ(two.cfg.namedEndpoints[1].publicKeyHex, kHex1);
  EXPECT_TRUE(two.cfg.namedEndpoints[1].last);
}

// Hands out its data, then fails the read.
class FailingBuf : public std::streambuf {
 public:
  // setg exposes the whole string as the get area, so reads succeed until it is used up and
  // underflow is called.
  explicit FailingBuf(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 protected:
  // With the default exception mask, std::istream catches this from its buffer and sets badbit, so
  // the parser sees a failed read right after the data.
  int_type underflow() override { throw std::ios_base::failure("device error"); }

 private:
  std::string data_;
};

TEST(ConfigConversionTest, ReadFailureIsAnError) {
  // The last line has no newline, so the failing underflow is hit while that value is still open.
  FailingBuf buf(kIface + kPeer1 + "AllowedIPs = 10.0.0.0/24");
  std::istream in(&buf);
  parsedConfig cfg;
  const ConfigCheck check = CheckWgQuick(in, "t.conf", &cfg);
  // "10.0.0.0/24" might have been "10.0.0.0/245..." cut short.
  EXPECT_EQ(check.Errors(), Strings{"t.conf: cannot read: read error"});
  // Nothing read before the failure is kept, neither UAPI text nor host-side fields.
  EXPECT_EQ(cfg.uapi, "");
  EXPECT_TRUE(cfg.allowedIPs.empty());
}

TEST(ConfigConversionTest, ArbitraryBytesNeverCrash) {
  // A fixed seed keeps the 300 rounds reproducible.
  std::mt19937 rng(3);
  const std::string pieces[] = {"[Interface]", "[Peer]",     "=",        "\n",  "\r\n", ",", ":",        "#",
                                std::string(1, '\0'), "PrivateKey", "AllowedIPs", "Endpoint", "DNS", "jc", " ",
                                "\xc2\xa0",  "\xff",      kKey0,      "H1",  "I1",   "<", ">"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // Each round joins up to 199 parts; about one in three is a random byte, the rest config-like
    // pieces, NUL, a non-breaking space and invalid UTF-8.
    const int parts = static_cast<int>(rng() % 200);
    for (int i = 0; i < parts; ++i) {
      if (rng() % 3 == 0) text += static_cast<char>(rng());
      else text += pieces[rng() % std::size(pieces)];
    }
    parsedConfig cfg;
    const ConfigCheck check = CheckWgQuickText(text, "t.conf", &cfg);
    if (check.ok()) {
      // Any input the check accepts must produce UAPI text ending in a newline.
      ASSERT_FALSE(cfg.uapi.empty());
      EXPECT_EQ(cfg.uapi.back(), '\n');
    }
    for (const ConfigIssue& issue : check.issues) {
      // No issue may echo the private key, tested by its first 20 characters, nor span more than
      // one line.
      EXPECT_EQ(issue.String().find(std::string(kKey0).substr(0, 20)), std::string::npos) << issue.String();
      EXPECT_EQ(issue.String().find('\n'), std::string::npos) << issue.String();
    }
  }
  // A long run of NUL bytes must come out as a single error rather than one per byte.
  EXPECT_EQ(CheckWgQuickText(std::string(100000, '\0'), "t.conf").Errors().size(), 1u);
}

TEST(ConfigConversionTest, FromFile) {
  testutil::TempDir dir;
  const std::string path = dir.File("wg0.conf");
  // A CRLF file on disk, read through the path-based entry point.
  ASSERT_TRUE(testutil::WriteWholeFile(
      path, "[Interface]\r\nPrivateKey = " + S(kKey0) + "\r\nJc = 4\r\n[Peer]\r\nPublicKey = " + S(kKey1) +
                "\r\nAllowedIPs = ::/0\r\n"));
  parsedConfig cfg;
  Logger quiet;
  ASSERT_FALSE(parseWgQuickToUAPI(path, &cfg, &quiet));
  EXPECT_EQ(cfg.uapi, "private_key=" + S(kHex0) + "\njc=4\npublic_key=" + S(kHex1) + "\nallowed_ip=::/0\n");

  const std::string missing = dir.File("missing.conf");
  Error err = parseWgQuickToUAPI(missing, &cfg, &quiet);
  ASSERT_TRUE(err);
  // rfind at position 0 is a starts-with test: the message must begin with the path and ": cannot
  // open: ", whatever system reason follows.
  EXPECT_EQ(err.message().rfind(missing + ": cannot open: ", 0), 0u) << err.message();
}

TEST(ConfigConversionTest, B64ToHex) {
  std::string hex;
  ASSERT_FALSE(b64toHex(kKey0, &hex));
  EXPECT_EQ(hex, kHex0);
  // Empty input is valid and gives empty hex.
  ASSERT_FALSE(b64toHex("", &hex));
  EXPECT_EQ(hex, "");
  // Trailing CR and LF are ignored by the decoder.
  ASSERT_FALSE(b64toHex("AP8Q\r\n", &hex));
  EXPECT_EQ(hex, "00ff10");
  // The first key without its padding: 43 characters, so the error falls at byte 40, the start of
  // the last incomplete four-character group, and the output is cleared.
  Error err = b64toHex("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", &hex);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "illegal base64 data at input byte 40");
  EXPECT_EQ(hex, "");
}

TEST(ConfigTextTest, TrimSpaceKnowsUnicodeBlanksAndNothingElse) {
  // Only whole, well-formed UTF-8 encodings of Unicode blanks are trimmed, and only at the ends;
  // zero-width space, cut-off sequences, lone continuation bytes and over-long forms are left
  // untouched.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r", ""},
      {"\xc2\xa0 x y \xe2\x80\x80", "x y"},                  // NO-BREAK SPACE, EN QUAD
      {"x\xe3\x80\x80\xe3\x80\x80", "x"},                    // IDEOGRAPHIC SPACE
      {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf", ""},  // NEL, separators, NNBSP
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                    // ZERO WIDTH SPACE is not blank
      {"x\xc2", "x\xc2"},                                    // cut-off sequence
      {"\xa0x\xa0", "\xa0x\xa0"},                            // lone continuation bytes
      {"\xe0\x80\xa0x", "\xe0\x80\xa0x"},                    // over-long encoding of a blank
      {"\xc0\xa0x", "\xc0\xa0x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TrimSpace(in), out) << in;
}

}  // namespace
}  // namespace bt::mainpkg
