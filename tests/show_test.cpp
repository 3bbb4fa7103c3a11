// `show`: the `get` reply read into a status for people, from a recorded
// reply and over a connection, the units of time and bytes, the errors a
// user sees, and no key material in anything printed.
#include "main/show.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "ipc/uapi.h"

namespace bt::mainpkg {
namespace {

// Handshake times in the recorded reply are set relative to this, and every render is given a time
// built from it, so the printed ages do not follow the real clock.
constexpr int64_t kNow = 1'700'000'000;  // the manual clock's start

// The device's private key is RFC 7748's Alice's (clamped, as the device
// keeps it); the second peer is Bob. The first peer has no handshake yet
// and is listed first, to see the order show gives.
const std::string kPrivateHex = "70076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c6a";
// The same private key in base64; ExpectNoSecrets looks for it as well as the hex form, since the
// rendering prints keys in base64.
const std::string kPrivateB64 = "cAdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LGo=";
// Sixty-four hex digits for the second peer's preshared key, starting with c5 so it is not one
// repeated digit; one extra "0" after it makes a 65-digit value that must be rejected.
const std::string kPskHex = std::string(64, '5').replace(0, 2, "c5");
// Interface keys come first, each public_key line starts a peer that owns the lines after it up to
// the next public_key, and errno=0 with a blank line ends the reply. The second peer's handshake
// is 64 s before kNow plus half a second, so at kNow 63.5 s have passed and the age prints as 1
// minute, 3 seconds.
const std::string kRecordedGet = "private_key=" + kPrivateHex +
                                 "\n"
                                 "listen_port=51820\n"
                                 "fwmark=51\n"
                                 "jc=4\njmin=40\njmax=70\ns1=15\ns2=20\n"
                                 "h1=1020304-1020999\nh2=2030405\nh3=3\nh4=4050607-4059999\n"
                                 "i1=<b 0xc0ffee00><r 24><t><rc 8>\ni3=<r 100>\n"
                                 "public_key=" +
                                 std::string(64, '2') +
                                 "\n"
                                 "preshared_key=" +
                                 std::string(64, '0') +
                                 "\n"
                                 "protocol_version=1\n"
                                 "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                                 "tx_bytes=148\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                                 "public_key=de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f\n"
                                 "preshared_key=" +
                                 kPskHex +
                                 "\n"
                                 "protocol_version=1\n"
                                 "endpoint=192.0.2.1:51820\n"
                                 "last_handshake_time_sec=" +
                                 std::to_string(kNow - 64) +
                                 "\n"
                                 "last_handshake_time_nsec=500000000\n"
                                 "tx_bytes=3198157\nrx_bytes=13002342\npersistent_keepalive_interval=25\n"
                                 "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                                 "errno=0\n\n";

const std::string kShown =
    "interface: BrenSkalVPN\n"
    "  public key: hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n"
    "  listening port: 51820\n"
    "  fwmark: 0x33\n"
    "  obfuscation: jc=4 jmin=40 jmax=70 s1=15 s2=20 s3=0 s4=0 h1=1020304-1020999 h2=2030405 h3=3 "
    "h4=4050607-4059999 i1=set i3=set\n"
    "\n"
    "peer: 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"
    "  preshared key: (hidden)\n"
    "  endpoint: 192.0.2.1:51820\n"
    "  allowed ips: 10.0.0.2/32, fd00::2/128\n"
    "  latest handshake: 1 minute, 3 seconds ago\n"
    "  transfer: 12.40 MiB received, 3.05 MiB sent\n"
    "  persistent keepalive: every 25 seconds\n"
    "\n"
    "peer: IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=\n"
    "  allowed ips: (none)\n"
    "  latest handshake: (none)\n"
    "  transfer: 0 B received, 148 B sent\n";

// Fails the test if the private key in hex or base64, the preshared key, or even the first 16 hex
// digits of the private key appear in text, so a partial quote is caught too.
void ExpectNoSecrets(const std::string& text) {
  for (const std::string& secret : {kPrivateHex, kPrivateB64, kPskHex, kPrivateHex.substr(0, 16)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

// Zero parts are left out (2 hours, 1 second has no minutes), fractions of a second are dropped so
// 59.999 s is 59 seconds, anything under a second is Now, and a negative time gets its own text. A
// year is 365 days here: 2 * 365 * 24 + 48 hours gives 2 years, 2 days.
TEST(ShowFormatTest, TimeSinceAHandshake) {
  const struct {
    Duration elapsed;
    const char* text;
  } cases[] = {
      {Duration::zero(), "Now"},
      {999 * kMillisecond, "Now"},
      {kSecond, "1 second ago"},
      {59 * kSecond + 999 * kMillisecond, "59 seconds ago"},
      {kMinute, "1 minute ago"},
      {63 * kSecond, "1 minute, 3 seconds ago"},
      {2 * kMinute + kSecond, "2 minutes, 1 second ago"},
      {std::chrono::hours(2) + kSecond, "2 hours, 1 second ago"},
      {std::chrono::hours(25) + 2 * kMinute, "1 day, 1 hour, 2 minutes ago"},
      {std::chrono::hours(24 * 365 * 2 + 48), "2 years, 2 days ago"},
      {-kSecond, "in the future (the system clock was set back)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAgo(c.elapsed), c.text) << c.elapsed.count();
}

// Below 1024 the count is exact; above it, it is divided by 1024 per unit up to TiB with two
// decimals. A value that would round to 1024.00 moves up a unit, so 1048575 B shows as 1.00 MiB.
// TiB is the top unit, so 3 * 2^50 B is 3072.00 TiB and the largest uint64 is 16777216.00 TiB.
TEST(ShowFormatTest, ByteCounts) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1029, "1.00 KiB"},     // 1.0049: rounds down
      {1030, "1.01 KiB"},     // 1.0059: rounds up
      {1048575, "1.00 MiB"},  // 1023.999 KiB would print as 1024.00 KiB
      {13002342, "12.40 MiB"},
      {3198157, "3.05 MiB"},
      {(1ull << 30) * 5 / 2, "2.50 GiB"},
      {1ull << 40, "1.00 TiB"},
      {(1ull << 50) * 3, "3072.00 TiB"},  // no larger unit
      {std::numeric_limits<uint64_t>::max(), "16777216.00 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

// The whole recorded reply must render exactly as kShown at kNow and print none of the secrets it
// carries.
TEST(ShowParseTest, RecordedReplyRendersWithoutSecrets) {
  Result<ShownTunnel> t = ParseGetReply(kRecordedGet);
  ASSERT_TRUE(t.ok()) << t.error().message();
  const std::string shown = RenderShow("BrenSkalVPN", *t, UnixTime(kNow * kSecond));
  EXPECT_EQ(shown, kShown);
  ExpectNoSecrets(shown);
}

// A device fresh from its start: no key, no port, no peers; the headers are
// always there. Keys this version does not know are passed over.
TEST(ShowParseTest, BareDeviceAndUnknownKeys) {
  Result<ShownTunnel> t = ParseGetReply("h1=1\nh2=2\nh3=3\nh4=4\nnew_device_key=7\nerrno=0\n\n");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(RenderShow("wg1", *t, UnixTime(kNow * kSecond)),
            "interface: wg1\n  obfuscation: jc=0 jmin=0 jmax=0 s1=0 s2=0 s3=0 s4=0 h1=1 h2=2 h3=3 h4=4\n");

  Result<ShownTunnel> hiding = ParseGetReply("s4=23\nsize_hiding=true\nh1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n");
  ASSERT_TRUE(hiding.ok()) << hiding.error().message();
  EXPECT_EQ(RenderShow("wg1", *hiding, UnixTime(kNow * kSecond)),
            "interface: wg1\n  obfuscation: jc=0 jmin=0 jmax=0 s1=0 s2=0 s3=0 s4=23 h1=1 h2=2 h3=3 h4=4 "
            "size_hiding=on\n");
}

// Each message names the key and its line, counted from 1, but never the value, so a bad private
// or preshared key is not echoed; the peer prefix puts the bad line second. A reply with no errno
// line, even an empty one, is an error, and a nonzero errno is quoted with its number.
TEST(ShowParseTest, BadRepliesAreErrorsThatQuoteNoValue) {
  const std::string peer = "public_key=" + std::string(64, '2') + "\n";
  const struct {
    std::string reply, message;
  } cases[] = {
      {"errno=-22\n\n", "the tunnel answered the request with errno=-22"},
      {"h1=1\n", "the tunnel's reply ended without its errno line"},
      {"", "the tunnel's reply ended without its errno line"},
      {"private_key=" + kPrivateHex.substr(2) + "\nerrno=0\n\n",
       "the tunnel's reply has a bad value for private_key on line 1"},
      {"private_key=" + kPrivateHex.substr(0, 63) + "x\nerrno=0\n\n",
       "the tunnel's reply has a bad value for private_key on line 1"},
      {"h1=1\n" + kPrivateHex + "\nerrno=0\n\n", "the tunnel's reply line 2 is not key=value"},
      {"listen_port=70000\nerrno=0\n\n", "the tunnel's reply has a bad value for listen_port on line 1"},
      {"jc=4x\nerrno=0\n\n", "the tunnel's reply has a bad value for jc on line 1"},
      {peer + "preshared_key=" + kPskHex + "0\nerrno=0\n\n",
       "the tunnel's reply has a bad value for preshared_key on line 2"},
      {peer + "rx_bytes=-1\nerrno=0\n\n", "the tunnel's reply has a bad value for rx_bytes on line 2"},
      {peer + "last_handshake_time_sec=\nerrno=0\n\n",
       "the tunnel's reply has a bad value for last_handshake_time_sec on line 2"},
      {"public_key=zz\nerrno=0\n\n", "the tunnel's reply has a bad value for public_key on line 1"},
      {"errno=x\n\n", "the tunnel's reply has a bad value for errno on line 1"},
  };
  for (const auto& c : cases) {
    Result<ShownTunnel> t = ParseGetReply(c.reply);
    ASSERT_FALSE(t.ok()) << c.reply;
    EXPECT_EQ(t.error().message(), c.message) << c.reply;
    ExpectNoSecrets(t.error().message());
  }
}

// The client's end of a connection in memory: the reply in small pieces.
class ScriptedConn final : public ipc::Conn {
 public:
  // request and closed point to the test's own variables, which must outlive the connection.
  ScriptedConn(std::string reply, std::string* request, bool* closed)
      : reply_(std::move(reply)), request_(request), closed_(closed) {}
  // Hands out at most 7 bytes per call, so each line of the reply arrives over several reads; once
  // the reply is used up it returns 0 bytes with ErrEOF.
  ipc::ConnResult Read(std::span<uint8_t> buf) override {
    if (reply_.empty()) return {0, ErrEOF};
    const size_t n = std::min<size_t>({buf.size(), reply_.size(), 7});
    std::copy_n(reply_.begin(), n, buf.begin());
    reply_.erase(0, n);
    return {n, {}};
  }
  // Appends everything written to the test's request string and reports all of it as written.
  ipc::ConnResult Write(std::span<const uint8_t> buf) override {
    request_->append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  // Marks the connection closed through the test's flag, which the tests check after ShowTunnel
  // returns.
  Error Close() override {
    *closed_ = true;
    return {};
  }

 private:
  std::string reply_;
  std::string* request_;
  bool* closed_;
};

// The clock is 60 s past kNow, so the second peer's handshake is 124.5 s old and prints as 2
// minutes, 3 seconds: the rendering uses the clock's time. The request must be exactly get=1 and a
// blank line, and the connection must be closed afterwards.
TEST(ShowTunnelTest, AsksForTheStateAndRendersItAtTheClocksTime) {
  ManualClock clock(UnixTime(kNow * kSecond));
  clock.Advance(60 * kSecond);
  std::string request, dialed;
  bool closed = false;
  // More after the reply must not be waited for.
  const std::string reply = kRecordedGet + "unread";
  auto dial = [&](const std::string& name) -> Result<std::unique_ptr<ipc::Conn>> {
    dialed = name;
    return std::unique_ptr<ipc::Conn>(std::make_unique<ScriptedConn>(reply, &request, &closed));
  };
  Result<std::string> shown = ShowTunnel("office", dial, clock);
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(dialed, "office");
  EXPECT_EQ(request, "get=1\n\n");
  EXPECT_TRUE(closed);
  std::string want = kShown;
  want.replace(want.find("BrenSkalVPN"), 11, "office");
  want.replace(want.find("1 minute, 3 seconds ago"), 23, "2 minutes, 3 seconds ago");
  EXPECT_EQ(*shown, want);
}

// A connection on which no reply ever comes: Read waits until Close.
class SilentConn final : public ipc::Conn {
 public:
  // Blocks until Close sets closed_ and then fails, so a read here returns only after another
  // thread closes the connection.
  ipc::ConnResult Read(std::span<uint8_t>) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return {0, Error::New("file already closed")};
  }
  // Writes always succeed, so sending the request cannot fail here.
  ipc::ConnResult Write(std::span<const uint8_t> buf) override { return {buf.size(), {}}; }
  // Sets the flag under the mutex before waking waiters, so a Read waiting on cv_ sees it.
  Error Close() override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(ShowTunnelTest, GivesUpOnATunnelThatDoesNotAnswer) {
  ManualClock clock;
  auto dial = [](const std::string&) -> Result<std::unique_ptr<ipc::Conn>> {
    return std::unique_ptr<ipc::Conn>(std::make_unique<SilentConn>());
  };
  // The 5 ms limit and the tunnel name both appear in the message.
  Result<std::string> shown = ShowTunnel("office", dial, clock, 5 * kMillisecond);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().message(), "the tunnel office did not answer within 5 ms");
}

// Dial errors are told apart by kind: not found says the tunnel is not running, denied says how to
// run with the needed rights and keeps the dial text in parentheses, and others are quoted after
// cannot reach. A reply cut off by end of file and a nonzero errno get the prefix reading the
// tunnel.
TEST(ShowTunnelTest, ErrorsSayWhatToDo) {
#ifdef _WIN32
  const std::string denied =
      "access denied: only administrators can read the tunnel BrenSkalVPN; run it as an administrator, from an "
      "elevated console (connect P: refused)";
#else
  const std::string denied =
      "permission denied: only root can read the tunnel BrenSkalVPN; run it as root (connect P: refused)";
#endif
  const struct {
    Error dialError;
    std::string reply;  // when the dial works
    std::string message;
  } cases[] = {
      {Error::Wrap("connect P: no such file", ipc::ErrEndpointNotFound), "", "the tunnel BrenSkalVPN is not running"},
      {Error::Wrap("connect P: refused", ipc::ErrEndpointDenied), "", denied},
      {Error::New("connect P: too many open files"), "",
       "cannot reach the tunnel BrenSkalVPN: connect P: too many open files"},
      {Error(), "h1=1\nh2=2\n",
       "reading the tunnel BrenSkalVPN: the tunnel closed the connection before its reply ended"},
      {Error(), "errno=-5\n\n", "reading the tunnel BrenSkalVPN: the tunnel answered the request with errno=-5"},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    std::string request;
    bool closed = false;
    auto dial = [&](const std::string&) -> Result<std::unique_ptr<ipc::Conn>> {
      // An Error tests true only when it carries an error, so the default Error() cases go on to
      // dial a scripted connection.
      if (c.dialError) return c.dialError;
      return std::unique_ptr<ipc::Conn>(std::make_unique<ScriptedConn>(c.reply, &request, &closed));
    };
    Result<std::string> shown = ShowTunnel("BrenSkalVPN", dial, clock);
    ASSERT_FALSE(shown.ok()) << c.message;
    EXPECT_EQ(shown.error().message(), c.message);
    // The connection is closed in every case where the dial returned one, even when the reply
    // turns out to be an error.
    EXPECT_EQ(closed, !c.dialError);
  }
}

}  // namespace
}  // namespace bt::mainpkg
