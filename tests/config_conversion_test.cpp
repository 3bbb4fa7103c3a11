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

namespace bt::mainpkg {
namespace {

using Strings = std::vector<std::string>;

constexpr char kKey0[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr char kHex0[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kKey1[] = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr char kHex1[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr char kKeyF[] = "//////////////////////////////////////////8=";
constexpr char kHexF[] = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

struct Converted {
  parsedConfig cfg;
  Strings logs;
};

Converted Convert(const std::string& text) {
  Converted c;
  Logger log;
  log.verbose = [&](const std::string& m) { c.logs.push_back(m); };
  log.error = log.verbose;
  std::istringstream in(text);
  c.cfg = parseWgQuickReaderToUAPI(in, &log);
  return c;
}

std::string S(const std::string& a) { return a; }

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
      "I1 = <b 0xf6ab3267fa><r 10>\r\nI2 =\r\nI3 = x\r\nI4 = y\r\nI5 = z\r\n"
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
  EXPECT_EQ(c.cfg.uapi, "private_key=" + S(kHex0) +
                            "\nlisten_port=51820\njc=4\njmin=40\njmax=70\ns1=15\ns2=68\ns3=0\ns4=0\n"
                            "h1=100-200\nh2=300\nh3=400\nh4=500\n"
                            "i1=<b 0xf6ab3267fa><r 10>\ni2=\ni3=x\ni4=y\ni5=z\n"
                            "public_key=" +
                            S(kHex1) + "\npreshared_key=" + S(kHexF) +
                            "\nendpoint=198.51.100.7:443\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                            "persistent_keepalive_interval=25\n");
  EXPECT_EQ(c.cfg.address, "10.8.0.2/32");
  EXPECT_EQ(c.cfg.dns, (Strings{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(c.cfg.endpointHost, "198.51.100.7");
  EXPECT_EQ(c.cfg.allowedIPs, (Strings{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(c.logs, (Strings{"parseConfig: skipping key: table"}));
}

struct Case {
  const char* name;
  std::string input;
  std::string uapi;
  Strings logs = {};
};

TEST(ConfigConversionTest, LineRules) {
  const Case cases[] = {
      {"only comments and blanks", "# a\n\n   \n\t# b\n", "\n"},
      {"empty input", "", "\n"},
      {"headers in any case", "[INTERFACE]\nlistenport=1\n[pEeR]\nendpoint=h:1\n", "listen_port=1\nendpoint=h:1\n"},
      {"blanks inside brackets: not a header, section unchanged", "[Interface]\n[ Peer ]\nJc = 1\n", "jc=1\n"},
      {"comment behind a header: not a header", "[Interface]\n[Peer] # first\nJc = 1\n", "jc=1\n"},
      {"bracketed line before any header", "[Peer ]\nendpoint = a:1\n", "\n"},
      {"lines before the first header are dropped silently",
       "ListenPort = 1\nPrivateKey = " + S(kKey0) + "\nfoo = bar\n[Interface]\nListenPort = 2\n", "listen_port=2\n"},
      {"second = stays in the value", "[Interface]\nI1 = <b 0x00>=x=\n", "i1=<b 0x00>=x=\n"},
      {"line without = is dropped", "[Interface]\nListenPort 51820\nJc = 2\n", "jc=2\n"},
      {"semicolon is not a comment", "[Interface]\n; note = x\n", "\n", {"parseConfig: skipping key: ; note"}},
      {"text after a value stays in the value", "[Interface]\nListenPort = 51820 # main\n",
       "listen_port=51820 # main\n"},
      {"white space inside a value is kept", "[Interface]\nS1 = 1 2\n", "s1=1 2\n"},
      {"empty value passes through", "[Interface]\nListenPort =\n", "listen_port=\n"},
      {"empty key in the interface is logged", "[Interface]\n= 5\n", "\n", {"parseConfig: skipping key: "}},
      {"key with a blank or underscore matches nothing",
       "[Interface]\nPrivate Key = " + S(kKey0) + "\nprivate_key = " + S(kKey0) + "\n",
       "\n",
       {"parseConfig: skipping key: private key", "parseConfig: skipping key: private_key"}},
      {"obfuscation keys only in the interface", "[Interface]\nJc = 4\n[Peer]\nJc = 5\nH1 = 9\n", "jc=4\n"},
      {"mtu dropped without a log line, other keys logged",
       "[Interface]\nMTU = 1280\nTable = off\nPostUp = x\n",
       "\n",
       {"parseConfig: skipping key: table", "parseConfig: skipping key: postup"}},
      {"unknown peer keys dropped without a log line", "[Peer]\nFoo = 1\nMTU = 3\n", "\n"},
      {"undecodable keys dropped silently",
       "[Interface]\nPrivateKey = not base64!\n[Peer]\nPublicKey = AAA\nPresharedKey = ====\n", "\n"},
      {"keys of other lengths are converted as they are",
       "[Interface]\nPrivateKey = AAAA\n[Peer]\nPublicKey = Zm9vYmFy\n",
       "private_key=000000\npublic_key=666f6f626172\n"},
      {"a peer key before publickey keeps file order", "[Peer]\nEndpoint = e:1\nPublicKey = " + S(kKey1) + "\n",
       "endpoint=e:1\npublic_key=" + S(kHex1) + "\n"},
      {"last line without a line feed, lone CR kept out", "[Interface]\r\nListenPort = 7\r", "listen_port=7\n"},
      {"unicode blanks are trimmed",
       "\xc2\xa0[Interface]\xe3\x80\x80\nListenPort =\xc2\xa0"
       "51820\xe2\x80\x80\n",
       "listen_port=51820\n"},
      {"invalid UTF-8 is kept in values", "[Interface]\nI1 = \xff\xfe\n", "i1=\xff\xfe\n"},
  };
  for (const auto& tc : cases) {
    Converted c = Convert(tc.input);
    EXPECT_EQ(c.cfg.uapi, tc.uapi) << tc.name;
    EXPECT_EQ(c.logs, tc.logs) << tc.name;
  }
}

TEST(ConfigConversionTest, HostSideRecord) {
  Converted c = Convert(
      "[Interface]\nAddress = 10.0.0.1/24\nAddress = 10.0.0.2/24 , fd00::2/64\n"
      "DNS = 1.1.1.1,, 9.9.9.9 \nDNS = ,2606:4700::1111\n"
      "[Peer]\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 0.0.0.0/0, ,::/0\n"
      "[Peer]\nEndpoint = vpn.example.net:4500\nAllowedIPs = 10.1.0.0/16\n"
      "[Peer]\nEndpoint = no-port-host\nAllowedIPs = ,\n");
  EXPECT_EQ(c.cfg.address, "10.0.0.2/24 , fd00::2/64");  // last one, as written
  EXPECT_EQ(c.cfg.dns, (Strings{"1.1.1.1", "9.9.9.9", "2606:4700::1111"}));
  EXPECT_EQ(c.cfg.endpointHost, "no-port-host");
  EXPECT_EQ(c.cfg.allowedIPs, (Strings{"0.0.0.0/0", "::/0", "10.1.0.0/16"}));
  EXPECT_EQ(c.cfg.uapi,
            "endpoint=[2001:db8::1]:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
            "endpoint=vpn.example.net:4500\nallowed_ip=10.1.0.0/16\nendpoint=no-port-host\n");

  const std::pair<std::string, std::string> endpoints[] = {
      {"198.51.100.7:443", "198.51.100.7"},
      {"[2001:db8::1]:51820", "[2001:db8::1]"},
      {"[fe80::1%eth0]", "[fe80:"},  // the last colon, even inside brackets
      {"host", "host"},
      {":1", ""},
  };
  for (const auto& [value, host] : endpoints) {
    EXPECT_EQ(Convert("[Peer]\nEndpoint = " + value + "\n").cfg.endpointHost, host) << value;
  }
}

TEST(ConfigConversionTest, OverLongLineEndsReading) {
  const std::string head = "[Interface]\nListenPort = 1\n";
  // The longest line still read: 65535 bytes before the line feed.
  std::string longest = "I1 = " + std::string(kMaxConfigLineLength - 5, 'a');
  Converted ok = Convert(head + longest + "\nJc = 3\n");
  EXPECT_EQ(ok.cfg.uapi, "listen_port=1\ni1=" + std::string(kMaxConfigLineLength - 5, 'a') + "\njc=3\n");

  const std::string over = longest + "b";
  for (const std::string& text : {head + over + "\nJc = 3\n", head + over}) {
    EXPECT_EQ(Convert(text).cfg.uapi, "listen_port=1\n");
  }

  // A gigantic line must not be buffered whole.
  Converted huge = Convert(head + std::string(4u << 20, 'x') + "\nJc = 3\n");
  EXPECT_EQ(huge.cfg.uapi, "listen_port=1\n");
}

// Hands out its data, then fails the read.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 protected:
  int_type underflow() override { throw std::ios_base::failure("device error"); }

 private:
  std::string data_;
};

TEST(ConfigConversionTest, ReadFailureKeepsCompleteLinesOnly) {
  FailingBuf buf("[Interface]\nListenPort = 1\n[Peer]\nAllowedIPs = 10.0.0.0/24");
  std::istream in(&buf);
  Logger quiet;
  parsedConfig cfg = parseWgQuickReaderToUAPI(in, &quiet);
  // "10.0.0.0/24" might have been "10.0.0.0/245..." cut short: not trusted.
  EXPECT_EQ(cfg.uapi, "listen_port=1\n");
  EXPECT_TRUE(cfg.allowedIPs.empty());
}

TEST(ConfigConversionTest, ArbitraryBytesNeverCrash) {
  std::mt19937 rng(3);
  const std::string pieces[] = {
      "[Interface]", "[Peer]",     "=",        "\n",  "\r\n", ",", ":",        "#",   std::string(1, '\0'),
      "PrivateKey",  "AllowedIPs", "Endpoint", "DNS", "jc",   " ", "\xc2\xa0", "\xff"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int parts = static_cast<int>(rng() % 200);
    for (int i = 0; i < parts; ++i) {
      if (rng() % 3 == 0) text += static_cast<char>(rng());
      else text += pieces[rng() % std::size(pieces)];
    }
    Converted c = Convert(text);
    ASSERT_FALSE(c.cfg.uapi.empty());
    EXPECT_EQ(c.cfg.uapi.back(), '\n');
  }
  Converted nuls = Convert(std::string(100000, '\0'));
  EXPECT_EQ(nuls.cfg.uapi, "\n");
}

TEST(ConfigConversionTest, FromFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("bt_conv_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "wg0.conf";
  {
    std::ofstream f(path, std::ios::binary);
    f << "[Interface]\r\nPrivateKey = " << kKey0 << "\r\nJc = 4\r\n[Peer]\r\nAllowedIPs = ::/0\r\n";
  }
  parsedConfig cfg;
  Logger quiet;
  ASSERT_FALSE(parseWgQuickToUAPI(PathToUtf8(path), &cfg, &quiet));
  EXPECT_EQ(cfg.uapi, "private_key=" + S(kHex0) + "\njc=4\nallowed_ip=::/0\n");

  const std::string missing = PathToUtf8(dir / "missing.conf");
  Error err = parseWgQuickToUAPI(missing, &cfg, &quiet);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("open " + missing + ": ", 0), 0u) << err.message();
  std::filesystem::remove_all(dir);
}

TEST(ConfigConversionTest, B64ToHex) {
  std::string hex;
  ASSERT_FALSE(b64toHex(kKey0, &hex));
  EXPECT_EQ(hex, kHex0);
  ASSERT_FALSE(b64toHex("", &hex));
  EXPECT_EQ(hex, "");
  ASSERT_FALSE(b64toHex("AP8Q\r\n", &hex));
  EXPECT_EQ(hex, "00ff10");
  Error err = b64toHex("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", &hex);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "illegal base64 data at input byte 40");
  EXPECT_EQ(hex, "");
}

TEST(ConfigTextTest, TrimSpaceKnowsUnicodeBlanksAndNothingElse) {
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
