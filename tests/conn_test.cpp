// UDP transport: contract, endpoints and the standard-socket bind over
// loopback. Runs on Linux and (cross-built) under Wine.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "conn/bind.h"
#include "conn/bind_std.h"
#include "conn/endpoint.h"
#include "conn/netaddr.h"
#include "conn/udpsock.h"

namespace bt::conn {
namespace {

using namespace std::chrono_literals;

// Checks the UDP transport layer: endpoint parsing with its text and byte forms, the ring
// endpoint's raw record, address and prefix helpers, the error contract, and the socket-option
// hooks, then drives StdNetBind over loopback sockets. Hex and FromHex turn byte vectors into
// comparable strings. ScopedHook adds to the shared global ControlFns list and removes the last
// entry on scope exit, so hooks must nest and every Open inside that scope sees them. OpenBind
// opens a bind when it is built, RxSlot is a one-datagram receive slot that is reused across
// calls, and ReceiveWithin bounds each blocking read by closing the bind if it stalls.
std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t x : b) s += Sprintf("%02x", x);
  return s;
}

// Reads two characters at a time, so an odd trailing character is dropped ("abc" gives {0xab});
// non-hex input makes std::stoi throw.
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// ---- Endpoint text and byte forms ---------------------------------------

struct EndpointCase {
  // Text handed to ParseEndpoint; when text is null, bytes is checked as a substring of the error
  // message (via find), not compared for equality.
  const char* in;
  const char* text;   // DstToString; nullptr when parsing must fail
  const char* bytes;  // DstToBytes in hex, or the expected error text
};

// In the byte form the port follows the address and any zone, low byte first: 443 = 0x01BB ends as
// bb01, and 51820 = 0xCA6C ends as 6cca. Leading zeros in a port are accepted and dropped ("00443"
// prints as 443), and each refusal is matched by a fragment of the parser's message.
const EndpointCase kEndpointCases[] = {
    {"192.0.2.1:443", "192.0.2.1:443", "c0000201bb01"},
    {"0.0.0.0:0", "0.0.0.0:0", "000000000000"},
    {"255.255.255.255:65535", "255.255.255.255:65535", "ffffffffffff"},
    {"192.0.2.1:00443", "192.0.2.1:443", "c0000201bb01"},
    {"[::1]:51820", "[::1]:51820", "000000000000000000000000000000016cca"},
    {"[::]:0", "[::]:0", "000000000000000000000000000000000000"},
    {"[2001:db8::1]:443", "[2001:db8::1]:443", "20010db8000000000000000000000001bb01"},
    // RFC 5952: lower case, no leading zeros, the longest zero run (the
    // first of equal ones) compressed, a lone zero group never.
    {"[2001:DB8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80",
     "20010db8000000000001000000000001"
     "5000"},
    {"[2001:0:0:1:0:0:0:1]:80", "[2001:0:0:1::1]:80",
     "20010000000000010000000000000001"
     "5000"},
    {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80",
     "20010db8000000010001000100010001"
     "5000"},
    {"[0001:0:0:0:0:0:0:0]:80", "[1::]:80",
     "00010000000000000000000000000000"
     "5000"},
    {"[1:2:3:4:5:6:7::]:80", "[1:2:3:4:5:6:7:0]:80",
     "00010002000300040005000600070000"
     "5000"},
    // IPv4-mapped stays IPv6 and prints in mixed form; other embedded IPv4
    // forms print as hex.
    {"[::ffff:192.0.2.1]:443", "[::ffff:192.0.2.1]:443", "00000000000000000000ffffc0000201bb01"},
    {"[::FFFF:c000:201]:443", "[::ffff:192.0.2.1]:443", "00000000000000000000ffffc0000201bb01"},
    {"[::1.2.3.4]:1", "[::102:304]:1", "000000000000000000000000010203040100"},
    // Zones: kept in text and bytes (between address and port).
    {"[fe80::1%eth0]:443", "[fe80::1%eth0]:443",
     "fe800000000000000000000000000001"
     "65746830"
     "bb01"},
    {"[fe80::1%12]:443", "[fe80::1%12]:443",
     "fe800000000000000000000000000001"
     "3132"
     "bb01"},
    // Refusals, with the parser's message.
    {"192.0.2.1:65536", nullptr, "invalid port \"65536\" parsing \"192.0.2.1:65536\""},
    {"192.0.2.1:-1", nullptr, "invalid port \"-1\""},
    {"192.0.2.1:+1", nullptr, "invalid port \"+1\""},
    {"192.0.2.1", nullptr, "not an ip:port"},
    {"192.0.2.1:", nullptr, "no port"},
    {":80", nullptr, "no IP"},
    {"[::1:80", nullptr, "missing ]"},
    {"localhost:51820", nullptr, "ParseAddr(\"localhost\"): unable to parse IP"},
    {"vpn.example.com:51820", nullptr, "unexpected character"},
    {"[192.0.2.1]:443", nullptr, "square brackets can only be used with IPv6 addresses"},
    {"::1:443", nullptr, "IPv6 addresses must be surrounded by square brackets"},
    {"[fe80::1%]:443", nullptr, "zone must be a non-empty string"},
    {"192.0.2.1%eth0:443", nullptr, "unexpected character"},
    {"[%eth0]:443", nullptr, "missing IPv6 address"},
    {"01.2.3.4:1", nullptr, "leading zero"},
    {"256.1.1.1:1", nullptr, "value >255"},
    {"1.2.3:1", nullptr, "IPv4 address too short"},
    {"1.2.3.4.5:1", nullptr, "IPv4 address too long"},
    {"1..3.4:1", nullptr, "at least one digit"},
    {"[1:2:3:4:5:6:7:8:9]:1", nullptr, "trailing garbage"},
    {"[1::2::3]:1", nullptr, "multiple ::"},
    {"[12345::]:1", nullptr, "at most 4 hex digits"},
    {"[1:2:3:4:5:6:7:8::]:1", nullptr, "must expand to at least one field"},
    {"[1:2:3]:1", nullptr, "address string too short"},
    {"[1:2:3:4:5:6:7::1.2.3.4]:1", nullptr, "too many hex fields"},
    {"[1:2:1.2.3.4]:1", nullptr, "must replace the final 2 fields"},
    {"[1:2:3:4:5:6:7:1.2.3.4]:1", nullptr, "must replace the final 2 fields"},
    {"[1:]:1", nullptr, "colon must be followed"},
    {"[]:1", nullptr, "unable to parse IP"},
};

// On success the case also parses its own printed text again and compares IP and bytes, so
// DstToString must keep everything that matters, zone included. ClearSrc is called on each parsed
// endpoint, but nothing is asserted about it.
TEST(ConnEndpointTest, StdNetEndpointTextAndBytes) {
  StdNetBind bind;  // parsing needs no open sockets
  for (const auto& c : kEndpointCases) {
    SCOPED_TRACE(c.in);
    Result<EndpointPtr> r = bind.ParseEndpoint(c.in);
    if (c.text == nullptr) {
      ASSERT_TRUE(r.error());
      EXPECT_NE(r.error().message().find(c.bytes), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.error()) << r.error().message();
    EXPECT_EQ((*r)->DstToString(), c.text);
    EXPECT_EQ(Hex((*r)->DstToBytes()), c.bytes);
    // The text form parses back to the same endpoint.
    Result<EndpointPtr> again = bind.ParseEndpoint((*r)->DstToString());
    ASSERT_FALSE(again.error());
    EXPECT_EQ((*again)->DstIP(), (*r)->DstIP());
    EXPECT_EQ((*again)->DstToBytes(), (*r)->DstToBytes());
    (*r)->ClearSrc();
  }
}

// A mapped address stays IPv6 in DstIP and only Unmap turns it into the IPv4 value; the zone is
// part of DstIP, so fe80::1%eth0 and fe80::1 compare unequal.
TEST(ConnEndpointTest, StdNetEndpointDstIP) {
  StdNetBind bind;
  EndpointPtr v4 = bind.ParseEndpoint("192.0.2.1:443").value_or(nullptr);
  EXPECT_TRUE(v4->DstIP().Is4());
  EXPECT_EQ(v4->DstIP().String(), "192.0.2.1");
  EndpointPtr mapped = bind.ParseEndpoint("[::ffff:192.0.2.1]:443").value_or(nullptr);
  EXPECT_TRUE(mapped->DstIP().Is6());
  EXPECT_TRUE(mapped->DstIP().Is4In6());
  EXPECT_EQ(mapped->DstIP().Unmap(), v4->DstIP());
  EndpointPtr zoned = bind.ParseEndpoint("[fe80::1%eth0]:443").value_or(nullptr);
  EXPECT_EQ(zoned->DstIP().Zone(), "eth0");
  EXPECT_EQ(zoned->DstIP().String(), "fe80::1%eth0");
  EXPECT_NE(zoned->DstIP(), bind.ParseEndpoint("[fe80::1]:443").value_or(nullptr)->DstIP());
}

// Raw is a 32-byte record: family in the first two bytes, low byte first (2 for IPv4), then the
// port high byte first (443 gives 01bb), then the address. IPv4 pads the rest with zeros; IPv6
// puts four flow bytes before the 16 address bytes, then a little-endian scope.
TEST(ConnEndpointTest, WinRingEndpointLayoutAndForms) {
  IPAddr v4 = ParseAddr("192.0.2.1").value();
  WinRingEndpoint e4 = WinRingEndpoint::FromAddrPort(v4, 443);
  EXPECT_EQ(Hex(std::vector<uint8_t>(e4.Raw().begin(), e4.Raw().end())), "020001bbc0000201" + std::string(48, '0'));
  EXPECT_EQ(e4.DstToString(), "192.0.2.1:443");
  EXPECT_EQ(Hex(e4.DstToBytes()), "c0000201bb01");
  EXPECT_EQ(e4.DstIP(), v4);

  IPAddr ll = ParseAddr("fe80::1").value();
  WinRingEndpoint e6 = WinRingEndpoint::FromAddrPort(ll, 443, 12);
  EXPECT_EQ(Hex(std::vector<uint8_t>(e6.Raw().begin(), e6.Raw().end())),
            "170001bb00000000"
            "fe800000000000000000000000000001"
            "0c000000"
            "00000000");
  // A nonzero scope prints as a numeric zone, yet DstIP drops it and the byte form leaves it out,
  // so endpoints that differ only by scope share one byte form.
  EXPECT_EQ(e6.DstToString(), "[fe80::1%12]:443");
  EXPECT_EQ(Hex(e6.DstToBytes()), "fe800000000000000000000000000001bb01");
  EXPECT_EQ(e6.DstIP(), ll);  // no zone
  // Scope 0 means no zone, so nothing follows the address.
  EXPECT_EQ(WinRingEndpoint::FromAddrPort(ll, 443, 0).DstToString(), "[fe80::1]:443");

  // A record as a ring slot would hold it: flow information is ignored, an
  // IPv4-mapped address prints in mixed form, the scope is little-endian.
  auto raw = FromHex(
      "1700d431deadbeef"
      "00000000000000000000ffffc0000201"
      "01020000"
      "00000000");
  WinRingEndpoint slot(raw.data());
  EXPECT_EQ(slot.Family(), 23);
  // The record stores the port high byte first (d431 = 0xd431 = 54321), while the byte form
  // reverses it to 31d4.
  EXPECT_EQ(slot.Port(), 54321);
  // Scope bytes 01020000 read little-endian give 0x201 = 513, which is the %513 in the text; the
  // nonzero flow bytes change nothing.
  EXPECT_EQ(slot.ScopeID(), 0x201u);
  EXPECT_EQ(slot.DstToString(), "[::ffff:192.0.2.1%513]:54321");
  EXPECT_EQ(Hex(slot.DstToBytes()), "00000000000000000000ffffc000020131d4");

  // Each family is written low byte first into a copy of the IPv4 record. Every value other than
  // the two recognised ones gives empty text, empty bytes and an invalid DstIP instead of an
  // error.
  for (uint16_t fam : {0, 1, 10, 24, 0xffff}) {
    std::array<uint8_t, 32> r = e4.Raw();
    r[0] = static_cast<uint8_t>(fam);
    r[1] = static_cast<uint8_t>(fam >> 8);
    WinRingEndpoint other(r);
    EXPECT_EQ(other.DstToString(), "") << fam;
    EXPECT_TRUE(other.DstToBytes().empty()) << fam;
    EXPECT_FALSE(other.DstIP().IsValid()) << fam;
  }
  // A default-built endpoint falls into the same unknown-family case.
  EXPECT_EQ(WinRingEndpoint().DstToString(), "");
}

// A ring endpoint rebuilt from a standard endpoint's IP and port matches it in both forms, for
// IPv4, IPv6, mapped addresses and port 0, so the two endpoint types can be compared through their
// bytes.
TEST(ConnEndpointTest, BothTypesShareTheByteForm) {
  StdNetBind bind;
  for (const char* s : {"192.0.2.1:443", "[2001:db8::1]:443", "[::ffff:192.0.2.1]:65535", "10.0.0.1:0"}) {
    SCOPED_TRACE(s);
    EndpointPtr std_ep = bind.ParseEndpoint(s).value_or(nullptr);
    auto* se = dynamic_cast<StdNetEndpoint*>(std_ep.get());
    WinRingEndpoint ring = WinRingEndpoint::FromAddrPort(se->DstIP(), se->Port());
    EXPECT_EQ(ring.DstToBytes(), std_ep->DstToBytes());
    EXPECT_EQ(ring.DstToString(), std_ep->DstToString());
  }
}

// An invalid IPAddr prints "invalid IP" and has bit length 0. From16 of an IPv4 address's As16
// yields the mapped IPv6 form, but As4 still recovers the original four bytes.
TEST(ConnAddrTest, MiscForms) {
  EXPECT_EQ(IPAddr().String(), "invalid IP");
  EXPECT_FALSE(IPAddr().IsValid());
  EXPECT_EQ(IPAddr().BitLen(), 0);
  IPAddr v4 = ParseAddr("127.0.0.1").value();
  EXPECT_TRUE(v4.IsLoopback());
  EXPECT_EQ(IPAddr::From16(v4.As16()).String(), "::ffff:127.0.0.1");
  EXPECT_EQ(IPAddr::From16(v4.As16()).As4(), v4.As4());
  EXPECT_TRUE(ParseAddr("::").value().IsUnspecified());
  EXPECT_EQ(ParseAddr("1:2:3:4:5:6:7:8").value().String(), "1:2:3:4:5:6:7:8");
  // With zero runs of two and three groups, the longer three-group run is the one compressed.
  EXPECT_EQ(ParseAddr("1:0:0:4:0:0:0:8").value().String(), "1:0:0:4::8");
  EXPECT_EQ(ParseAddr("::ffff:1.2.3.4%lo").value().String(), "::ffff:1.2.3.4%lo");
  // Equal zoned addresses hash equally, so IPAddr can key unordered containers.
  EXPECT_EQ(std::hash<IPAddr>()(ParseAddr("fe80::1%a").value()), std::hash<IPAddr>()(ParseAddr("fe80::1%a").value()));
}

// The one prefix parser: the routing table and host network configuration
// both read prefixes through it (the full table of malformed text is in the
// routing table's tests).
TEST(ConnAddrTest, PrefixKeepsHostBitsUntilMasked) {
  Prefix v4 = ParsePrefix("10.8.0.2/24").value();
  EXPECT_EQ(v4.String(), "10.8.0.2/24");
  EXPECT_EQ(v4.Masked().String(), "10.8.0.0/24");
  // At /33 only the top bit of the third group survives, so ffff becomes 8000.
  EXPECT_EQ(ParsePrefix("2001:db8:ffff::1/33").value().Masked().String(), "2001:db8:8000::/33");
  EXPECT_EQ(ParsePrefix("0.0.0.0/0").value().Masked(), (Prefix{IPAddr::From4({0, 0, 0, 0}), 0}));
  // Halves are networks: host bits cleared, the new bit clear and set.
  for (auto [text, lo, hi] :
       {std::tuple{"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"}, std::tuple{"::/0", "::/1", "8000::/1"},
        std::tuple{"10.200.1.1/8", "10.0.0.0/9", "10.128.0.0/9"},
        std::tuple{"2001:db8:ffff::1/33", "2001:db8:8000::/34", "2001:db8:c000::/34"}}) {
    const std::array<Prefix, 2> h = ParsePrefix(text).value().Halves();
    EXPECT_EQ(h[0].String(), lo) << text;
    EXPECT_EQ(h[1].String(), hi) << text;
  }
  // Refused inputs are a missing length, a length over 32 for IPv4, a zone, a junk address and a
  // comma list; each message is the fixed prefix followed by the whole input.
  for (const char* bad : {"10.8.0.2", "10.8.0.2/33", "fe80::1%eth0/64", "-f/24", "10.8.0.2/24, fd00::2/64"}) {
    Result<Prefix> r = ParsePrefix(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid CIDR address: ") + bad);
  }
}

// ---- Contract: errors, display names, hooks ------------------------------

TEST(ConnContractTest, ErrorIdentitiesThroughWrapping) {
  EXPECT_EQ(ErrBindAlreadyOpen.message(), "bind is already open");
  EXPECT_EQ(ErrWrongEndpointType.message(), "endpoint type does not correspond with bind type");
  EXPECT_EQ(ErrNetClosed.message(), "use of closed network connection");
  // Is sees ErrNetClosed through two %w layers of wrapping.
  Error wrapped = Errorf("outer: %w", Errorf("read udp4 0.0.0.0:1: %w", ErrNetClosed));
  EXPECT_TRUE(wrapped.Is(ErrNetClosed));
  EXPECT_FALSE(wrapped.Is(ErrBindAlreadyOpen));
  // A fresh error with the same text is a different identity, so matching goes by identity and
  // never by message text.
  EXPECT_FALSE(Error::New("use of closed network connection").Is(ErrNetClosed));
}

// The GSO error carries the local address and the error from the retried send; ToError wraps it so
// that Is finds the retry error and AsUDPGSODisabled recovers both fields through a further Errorf
// layer.
TEST(ConnContractTest, UDPGSODisabled) {
  Error retry = Error::New("message too long");
  ErrUDPGSODisabled g{"192.0.2.1:51820", retry};
  EXPECT_EQ(g.Message(),
            "disabled UDP GSO on 192.0.2.1:51820, NIC(s) may not support checksum offload or "
            "peer MTU with protocol headers is greater than path MTU");
  EXPECT_EQ(g.Unwrap(), retry);
  Error e = Errorf("send: %w", g.ToError());
  EXPECT_TRUE(e.Is(retry));
  auto got = AsUDPGSODisabled(e);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->onLaddr, "192.0.2.1:51820");
  EXPECT_EQ(got->RetryErr, retry);
  EXPECT_FALSE(AsUDPGSODisabled(retry).has_value());
  // An error that only copies the message text is not recognised as a GSO error.
  EXPECT_FALSE(AsUDPGSODisabled(Error::WithCode(g.Message(), 1)).has_value());
  // A send that then succeeded leaves no retry error.
  auto ok = AsUDPGSODisabled(ErrUDPGSODisabled{"[::]:1", {}}.ToError());
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->RetryErr);
}

// The closed identity gives kClosed. A socket-layer error gives kPermanent or kRetry according to
// its temporary flag, and anything else is retried.
TEST(ConnContractTest, ReceiveErrorClassification) {
  EXPECT_EQ(ClassifyReceiveError(Errorf("read: %w", ErrNetClosed)), ReceiveErrorAction::kClosed);
  Error perm = NewNetError("network is unreachable", 101, false);
  Error temp = NewNetError("interrupted system call", 4, true);
  EXPECT_EQ(ClassifyReceiveError(Errorf("read udp4: %w", perm)), ReceiveErrorAction::kPermanent);
  EXPECT_EQ(ClassifyReceiveError(Errorf("read udp4: %w", temp)), ReceiveErrorAction::kRetry);
  EXPECT_EQ(ClassifyReceiveError(Error::New("short buffer")), ReceiveErrorAction::kRetry);
  // A code alone does not make an error a socket-layer error; this is not a NewNetError value, so
  // it is retried and not treated as permanent.
  EXPECT_EQ(ClassifyReceiveError(Error::WithCode("not from the socket layer", 101)), ReceiveErrorAction::kRetry);
  // NetErrorCode finds the code through wrapping and returns nullopt for plain errors.
  EXPECT_EQ(NetErrorCode(Errorf("x: %w", perm)), 101);
  EXPECT_EQ(NetErrorCode(Error::New("plain")), std::nullopt);
  EXPECT_TRUE(IsNetError(temp));
  EXPECT_TRUE(IsAddrInUse(Errorf("listen: %w", NewAddrInUseError())));
  EXPECT_EQ(NewAddrInUseError().message(), "address already in use");
  EXPECT_EQ(NewAddrFamilyNotSupportedError().message(), "address family not supported by protocol");
}

// In these cases, the name's last segment after '/' and '.' is kept, and a segment ending in IPv4
// or IPv6 shortens to v4 or v6. An IPv6 before the final dot does not count ("a.b/IPv6.c" gives
// c). An empty name or an empty last segment falls back to the address printed in hex.
TEST(ConnContractTest, PrettyNames) {
  int anchor = 0;
  const void* addr = &anchor;
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"x/y.z.beansIPv6", "v6"},
      {"x/y.z.read", "read"},
      {"bt/conn.WinRingBind.receiveIPv4", "v4"},
      {"IPv4", "v4"},
      {"plain", "plain"},
      {"a.b/IPv6.c", "c"},
      {"", Sprintf("0x%x", reinterpret_cast<uintptr_t>(addr))},
      {"x/y.", Sprintf("0x%x", reinterpret_cast<uintptr_t>(addr))},
      {"x/", Sprintf("0x%x", reinterpret_cast<uintptr_t>(addr))},
  };
  for (const auto& c : cases) EXPECT_EQ(PrettyName(c.name, addr), c.want) << c.name;
  // An anonymous receive function falls back to its own address.
  ReceiveFunc anon("", [](auto, auto, auto) { return Result<int>(0); });
  EXPECT_EQ(PrettyName(anon), Sprintf("0x%x", reinterpret_cast<uintptr_t>(anon.Address())));
  EXPECT_EQ(PrettyName(anon).substr(0, 2), "0x");
}

// Records every SetSockOptInt request and refuses all of them, so a hook can be checked both for
// what it asks and for how it treats refusal.
class RecordingConn final : public RawConn {
 public:
  struct Call {
    int level, name, value;
  };
  std::vector<Call> calls;
  uintptr_t Handle() const override { return 0; }
  Error SetSockOptInt(int level, int name, int value) override {
    calls.push_back({level, name, value});
    return Error::New("refused");
  }
  Error GetSockOptInt(int, int, int*) override { return Error::New("refused"); }
};

// Exactly one default hook exists. It asks for 7340032-byte (7 * 1048576) receive and send
// buffers, in that order, and returns no error even though both requests are refused.
TEST(ConnContractTest, DefaultControlHookAsksForBigBuffersAndIgnoresOutcome) {
  ASSERT_EQ(ControlFns().size(), 1u);
  RecordingConn c;
  EXPECT_FALSE(ControlFns()[0]("udp4", ":0", c));
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[0].level, kSolSocket);
  EXPECT_EQ(c.calls[0].name, kSoRcvBuf);
  EXPECT_EQ(c.calls[0].value, 7340032);
  EXPECT_EQ(c.calls[1].level, kSolSocket);
  EXPECT_EQ(c.calls[1].name, kSoSndBuf);
  EXPECT_EQ(c.calls[1].value, 7340032);
}

// ---- StdNetBind over loopback --------------------------------------------

// Installs an extra socket-option hook for one test.
class ScopedHook {
 public:
  // Appends to the global hook list; the destructor pops the last entry, so a nested or foreign
  // push in between would remove the wrong hook.
  explicit ScopedHook(ControlFn fn) { ControlFns().push_back(std::move(fn)); }
  ~ScopedHook() { ControlFns().pop_back(); }
};

// One receive slot, reused call after call as the device does.
struct RxSlot {
  // A 2016-byte buffer, so longer datagrams arrive cut to 2016 bytes. sizes starts at -1, and eps
  // keeps its value between calls so a receive can reuse or keep the previous endpoint.
  std::vector<uint8_t> buf = std::vector<uint8_t>(2016);
  std::span<uint8_t> bufs[1];
  int sizes[1] = {-1};
  EndpointPtr eps[1];
  RxSlot() { bufs[0] = buf; }
  Result<int> Call(const ReceiveFunc& fn) { return fn(bufs, sizes, eps); }
  // Uses the size set by the last receive, so it is meaningful only after a successful call.
  std::string Data() const { return std::string(buf.begin(), buf.begin() + sizes[0]); }
};

// Receives within a deadline; a stuck read is ended by closing the bind so
// the test fails instead of hanging.
Result<int> ReceiveWithin(Bind& bind, const ReceiveFunc& fn, RxSlot& slot) {
  // The task holds slot and fn by reference; after a timeout, Close is relied on to wake the read
  // so that get() returns instead of blocking forever.
  auto fut = std::async(std::launch::async, [&] { return slot.Call(fn); });
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "receive timed out";
    (void)bind.Close();
  }
  return fut.get();
}

// Each text becomes one datagram. The views point into the initializer list's strings, which
// outlive the Send call.
Error SendText(Bind& bind, const EndpointPtr& ep, std::initializer_list<std::string> texts) {
  std::vector<ConstBytes> bufs;
  for (const std::string& t : texts) {
    bufs.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
  return bind.Send(bufs, ep);
}

// Uses EXPECT rather than ASSERT, so a parse failure is reported and null is returned to the
// caller.
EndpointPtr Loopback(Bind& bind, bool v6, uint16_t port) {
  Result<EndpointPtr> r = bind.ParseEndpoint(v6 ? Sprintf("[::1]:%d", port) : Sprintf("127.0.0.1:%d", port));
  EXPECT_FALSE(r.error());
  return r.value_or(nullptr);
}

struct OpenBind {
  StdNetBind bind;
  OpenedBind open;
  // Port 0 lets the system choose. On failure open stays default-built with no functions, which
  // later size checks on fns catch.
  OpenBind(uint16_t port = 0) {
    Result<OpenedBind> r = bind.Open(port);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) open = std::move(*r);
  }
};

TEST(ConnStdNetBindTest, RoundTripBothFamilies) {
  OpenBind a, b;
  // Function 0 reads IPv4 and function 1 reads IPv6, as the names checked below confirm.
  ASSERT_EQ(a.open.fns.size(), 2u);
  ASSERT_EQ(b.open.fns.size(), 2u);
  EXPECT_NE(a.open.port, 0);
  EXPECT_EQ(PrettyName(b.open.fns[0]), "v4");
  EXPECT_EQ(PrettyName(b.open.fns[1]), "v6");
  // Batches on Linux; one datagram per call on Windows.
  EXPECT_EQ(b.bind.BatchSize(), UDPBatchSize());
#ifdef _WIN32
  EXPECT_EQ(b.bind.BatchSize(), 1);
#endif
  // A mark needs the right to administer the network on Linux; without it
  // the system's refusal comes back.
  if (Error markErr = b.bind.SetMark(0x1234)) {
    EXPECT_NE(markErr.message().find("operation not permitted"), std::string::npos) << markErr.message();
  }

  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    // Two texts become two datagrams, and each receive call returns exactly one of them.
    ASSERT_FALSE(SendText(a.bind, Loopback(a.bind, v6, b.open.port), {"hello", "world"}));
    RxSlot rx;
    for (const char* want : {"hello", "world"}) {
      Result<int> r = ReceiveWithin(b.bind, b.open.fns[v6 ? 1 : 0], rx);
      ASSERT_FALSE(r.error()) << r.error().message();
      ASSERT_EQ((*r), 1);
      EXPECT_EQ(rx.Data(), want);
      ASSERT_TRUE(rx.eps[0]);
      // The source port seen by b is a's single reported port in both families, so one port serves
      // both of a bind's sockets.
      EXPECT_EQ(rx.eps[0]->DstToString(), v6 ? Sprintf("[::1]:%d", a.open.port) : Sprintf("127.0.0.1:%d", a.open.port));
    }
    // The reply goes back through the received endpoint.
    EndpointPtr from = rx.eps[0];
    ASSERT_FALSE(SendText(b.bind, from, {"reply"}));
    RxSlot back;
    Result<int> r = ReceiveWithin(a.bind, a.open.fns[v6 ? 1 : 0], back);
    ASSERT_FALSE(r.error());
    EXPECT_EQ(back.Data(), "reply");
  }
}

TEST(ConnStdNetBindTest, ReceiveKeepsAnEqualEndpointAndZeroLengthLeavesSlot) {
  OpenBind a, b;
  EndpointPtr to = Loopback(a.bind, false, b.open.port);
  // Three datagrams are sent; the last is empty.
  ASSERT_FALSE(SendText(a.bind, to, {"one", "two", ""}));
  RxSlot rx;
  ASSERT_FALSE(ReceiveWithin(b.bind, b.open.fns[0], rx).error());
  EndpointPtr first = rx.eps[0];
  ASSERT_FALSE(ReceiveWithin(b.bind, b.open.fns[0], rx).error());
  EXPECT_EQ(rx.eps[0].get(), first.get());  // same source: no new endpoint
  EXPECT_EQ(rx.Data(), "two");

  // A sentinel endpoint with an address that never sends stays in the slot when the empty datagram
  // arrives: the count is 1, the size 0, and eps untouched.
  rx.eps[0] = std::make_shared<StdNetEndpoint>(ParseAddrPort("192.0.2.9:9").value());
  EndpointPtr sentinel = rx.eps[0];
  Result<int> r = ReceiveWithin(b.bind, b.open.fns[0], rx);
  ASSERT_FALSE(r.error());
  EXPECT_EQ((*r), 1);
  EXPECT_EQ(rx.sizes[0], 0);
  EXPECT_EQ(rx.eps[0], sentinel);
}

TEST(ConnStdNetBindTest, OpenTwiceFailsAndLeavesSocketsWorking) {
  OpenBind a, b;
  // A second Open fails with ErrBindAlreadyOpen, compared by identity, and leaves the first
  // sockets in use.
  Result<OpenedBind> again = b.bind.Open(0);
  EXPECT_EQ(again.error(), ErrBindAlreadyOpen);
  ASSERT_FALSE(SendText(a.bind, Loopback(a.bind, true, b.open.port), {"still"}));
  RxSlot rx;
  ASSERT_FALSE(ReceiveWithin(b.bind, b.open.fns[1], rx).error());
  EXPECT_EQ(rx.Data(), "still");
}

TEST(ConnStdNetBindTest, CloseIsIdempotentAndOpenAgainWorks) {
  StdNetBind bind;
  // Close on a bind that was never opened, or that is already closed, returns no error.
  EXPECT_FALSE(bind.Close());  // never opened
  Result<OpenedBind> first = bind.Open(0);
  ASSERT_FALSE(first.error());
  EXPECT_FALSE(bind.Close());
  EXPECT_FALSE(bind.Close());
  // Old functions stay bound to the closed sockets.
  RxSlot rx;
  // A function from before Close reports an error that Is ErrNetClosed.
  Result<int> old = rx.Call(first->fns[0]);
  EXPECT_TRUE(old.error().Is(ErrNetClosed)) << old.error().message();
  // Sends after Close have no socket to go through.
  Error e = SendText(bind, Loopback(bind, false, first->port), {"x"});
  // With no socket for the family, Send reports the family-not-supported message.
  EXPECT_EQ(e.message(), "address family not supported by protocol");

  Result<OpenedBind> second = bind.Open(first->port);  // Open(P) binds both to P
  ASSERT_FALSE(second.error()) << second.error().message();
  EXPECT_EQ(second->port, first->port);
  ASSERT_FALSE(SendText(bind, Loopback(bind, false, second->port), {"self"}));
  ASSERT_FALSE(ReceiveWithin(bind, second->fns[0], rx).error());
  EXPECT_EQ(rx.Data(), "self");
}

TEST(ConnStdNetBindTest, CloseWakesBlockedReceivers) {
  OpenBind b;
  ASSERT_EQ(b.open.fns.size(), 2u);
  // The counter only shows that each thread started; the sleep after it is a time-based guess that
  // both are blocked in the read. A thread that reads after Close still gets ErrNetClosed, so the
  // checks hold either way.
  std::atomic<int> entered{0};
  std::vector<std::future<Result<int>>> rs;
  for (const ReceiveFunc& fn : b.open.fns) {
    // fn is captured by copy so each thread keeps its own function.
    rs.push_back(std::async(std::launch::async, [&entered, fn] {
      RxSlot rx;
      entered++;
      return rx.Call(fn);
    }));
  }
  while (entered.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // let both reach the blocking read
  EXPECT_FALSE(b.bind.Close());
  for (auto& f : rs) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "Close did not wake a receiver";
    Result<int> r = f.get();
    EXPECT_TRUE(r.error().Is(ErrNetClosed)) << r.error().message();
    EXPECT_EQ(ClassifyReceiveError(r.error()), ReceiveErrorAction::kClosed);
  }
  // A bind closed this way can be opened again.
  Result<OpenedBind> again = b.bind.Open(0);
  EXPECT_FALSE(again.error());
}

TEST(ConnStdNetBindTest, ConcurrentSendsDuringClose) {
  OpenBind a, b;
  EndpointPtr to4 = Loopback(a.bind, false, b.open.port);
  EndpointPtr to6 = Loopback(a.bind, true, b.open.port);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> senders;
  // Odd threads send IPv6 and even threads IPv4. Each stops at its first error, and stop ends
  // threads that never hit one; only the closed identity or the family message count as acceptable
  // failures.
  for (int t = 0; t < 4; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 100000 && !stop.load(); i++) {
        Error e = SendText(a.bind, t % 2 ? to6 : to4, {"x"});
        // Once closed: the socket layer's closed error, or no socket at all.
        if (e && !e.Is(ErrNetClosed) && e.message() != "address family not supported by protocol") {
          bad++;
        }
        if (e) break;
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(a.bind.Close());
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ConnStdNetBindTest, SendStopsAtFirstFailure) {
  OpenBind a, b;
  EndpointPtr to = Loopback(a.bind, false, b.open.port);
  // 70000 bytes is more than a UDP datagram can carry (at most 65535 in total), so this send is
  // the one that fails.
  std::string huge(70000, 'x');  // larger than any UDP datagram
  Error e = SendText(a.bind, to, {"first", huge, "third"});
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsNetError(e)) << e.message();
  ASSERT_FALSE(SendText(a.bind, to, {"marker"}));
  RxSlot rx;
  ASSERT_FALSE(ReceiveWithin(b.bind, b.open.fns[0], rx).error());
  // The first datagram went out before the failure. The marker sent next is the second to arrive,
  // which shows that "third" never went out.
  EXPECT_EQ(rx.Data(), "first");
  ASSERT_FALSE(ReceiveWithin(b.bind, b.open.fns[0], rx).error());
  EXPECT_EQ(rx.Data(), "marker");  // "third" never went out
}

TEST(ConnStdNetBindTest, OversizedDatagramArrivesCut) {
  OpenBind a, b;
  std::string big(3000, 'b');
  ASSERT_FALSE(SendText(a.bind, Loopback(a.bind, false, b.open.port), {big, "next"}));
  RxSlot rx;
  Result<int> r = ReceiveWithin(b.bind, b.open.fns[0], rx);
  ASSERT_FALSE(r.error()) << r.error().message();
  // The reported size is the buffer length, not the 3000 bytes sent; the excess is dropped and the
  // next datagram arrives intact.
  EXPECT_EQ(rx.sizes[0], 2016);
  ASSERT_FALSE(ReceiveWithin(b.bind, b.open.fns[0], rx).error());
  EXPECT_EQ(rx.Data(), "next");
}

TEST(ConnStdNetBindTest, UnreachablePeerDoesNotFailLaterReads) {
  // An ICMP port-unreachable for an earlier send must not surface as a read
  // error (Windows reports one unless told not to).
  Result<std::shared_ptr<UDPSocket>> gone = ListenUDP("udp4", 0);
  ASSERT_FALSE(gone.error());
  uint16_t dead_port = (*gone)->LocalPort();
  ASSERT_FALSE((*gone)->Close());
  OpenBind a, b;
  ASSERT_FALSE(SendText(a.bind, Loopback(a.bind, false, dead_port), {"nobody"}));
  ASSERT_FALSE(SendText(a.bind, Loopback(a.bind, true, dead_port), {"nobody"}));
  // The 20ms wait is a time-based guess for the unreachable reports to arrive.
  std::this_thread::sleep_for(20ms);  // let the ICMP replies come back
  for (bool v6 : {false, true}) {
    ASSERT_FALSE(SendText(b.bind, Loopback(b.bind, v6, a.open.port), {"alive"}));
    RxSlot rx;
    Result<int> r = ReceiveWithin(a.bind, a.open.fns[v6 ? 1 : 0], rx);
    ASSERT_FALSE(r.error()) << r.error().message();
    EXPECT_EQ(rx.Data(), "alive");
  }
}

TEST(ConnStdNetBindTest, SendManyBuffersInOrder) {
  OpenBind a, b;
  // 300 datagrams fill two arrays of 128 and part of a third.
  constexpr int kCount = 300;  // more than one 128-message array
  std::vector<std::string> texts;
  std::vector<ConstBytes> bufs;
  for (int i = 0; i < kCount; i++) texts.push_back(Sprintf("datagram %d", i));
  for (const auto& t : texts) bufs.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  // The reader starts before the send and uses the IPv6 function one datagram per call; it stops
  // early on an error, such as the Close below after a timeout.
  auto rx_all = std::async(std::launch::async, [&] {
    RxSlot rx;
    std::vector<std::string> got;
    while (static_cast<int>(got.size()) < kCount) {
      if (rx.Call(b.open.fns[1]).error()) break;
      got.push_back(rx.Data());
    }
    return got;
  });
  ASSERT_FALSE(a.bind.Send(bufs, Loopback(a.bind, true, b.open.port)));
  if (rx_all.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "datagrams missing";
    (void)b.bind.Close();
  }
  // Equality with texts checks count, content and order together.
  EXPECT_EQ(rx_all.get(), texts);
}

TEST(ConnStdNetBindTest, SendEndpointChecks) {
  OpenBind a;
  // IPv4-mapped destinations count as IPv6 and take the IPv6-only socket,
  // which cannot reach them.
  EndpointPtr mapped = a.bind.ParseEndpoint(Sprintf("[::ffff:127.0.0.1]:%d", a.open.port)).value_or(nullptr);
  EXPECT_TRUE(SendText(a.bind, mapped, {"x"}));
  EndpointPtr ring =
      std::make_shared<WinRingEndpoint>(WinRingEndpoint::FromAddrPort(ParseAddr("127.0.0.1").value(), a.open.port));
  // A ring endpoint and a null endpoint are both refused with ErrWrongEndpointType.
  EXPECT_EQ(SendText(a.bind, ring, {"x"}), ErrWrongEndpointType);
  EXPECT_EQ(SendText(a.bind, nullptr, {"x"}), ErrWrongEndpointType);
  // An empty batch sends nothing and succeeds.
  EXPECT_FALSE(a.bind.Send({}, Loopback(a.bind, false, a.open.port)));  // nothing to send
}

TEST(ConnStdNetBindTest, PortHeldForIPv6ByAnother) {
  // holder takes a system-chosen IPv6 port, and the bind is then asked for that same port.
  Result<std::shared_ptr<UDPSocket>> holder = ListenUDP("udp6", 0);
  ASSERT_FALSE(holder.error()) << holder.error().message();
  StdNetBind bind;
  Result<OpenedBind> r = bind.Open((*holder)->LocalPort());
  ASSERT_TRUE(r.error());
  EXPECT_TRUE(IsAddrInUse(r.error())) << r.error().message();
  EXPECT_NE(r.error().message().find("address already in use"), std::string::npos);
  // No IPv4 socket was left behind on that port.
  Result<std::shared_ptr<UDPSocket>> v4 = ListenUDP("udp4", (*holder)->LocalPort());
  ASSERT_FALSE(v4.error()) << v4.error().message();
  EXPECT_FALSE((*v4)->Close());
  EXPECT_FALSE((*holder)->Close());
  // A second Close reports ErrNetClosed.
  EXPECT_TRUE((*holder)->Close().Is(ErrNetClosed));
}

// For a system-chosen port, each IPv6 refusal leads to a new IPv4 listen: 3 failures give 4 IPv4
// listens, and the fourth IPv6 listen succeeds. 1000 failures stop after 101 IPv4 listens with an
// address-in-use error.
TEST(ConnStdNetBindTest, SystemChosenPortRetriesOnIPv6Collision) {
  struct Case {
    uint16_t port;
    int failures;  // udp6 listens refused as "address already in use"
    bool ok;
    int want_v4_listens;
  } cases[] = {
      {0, 3, true, 4},
      {0, 100, true, 101},
      {0, 1000, false, 101},  // at most 101 tries
      {0, 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("failures=%d", c.failures));
    int v4 = 0, v6 = 0;
    ScopedHook hook([&](std::string_view net, std::string_view, RawConn&) -> Error {
      if (net == "udp4") {
        v4++;
        return {};
      }
      // The hook refuses the first c.failures IPv6 listens and lets every later one through.
      return ++v6 <= c.failures ? NewAddrInUseError() : Error();
    });
    StdNetBind bind;
    Result<OpenedBind> r = bind.Open(c.port);
    EXPECT_EQ(!r.error(), c.ok) << r.error().message();
    EXPECT_EQ(v4, c.want_v4_listens);
    if (!c.ok) EXPECT_TRUE(IsAddrInUse(r.error()));
  }
  // A chosen port is never retried.
  Result<std::shared_ptr<UDPSocket>> probe = ListenUDP("udp4", 0);
  ASSERT_FALSE(probe.error());
  uint16_t port = (*probe)->LocalPort();
  (void)(*probe)->Close();
  int v6 = 0;
  ScopedHook hook([&](std::string_view net, std::string_view, RawConn&) -> Error {
    // Every IPv6 listen is refused and counted; ++v6 is always nonzero, so the condition depends
    // only on the family.
    return net == "udp6" && ++v6 ? NewAddrInUseError() : Error();
  });
  StdNetBind bind;
  EXPECT_TRUE(IsAddrInUse(bind.Open(port).error()));
  // With an explicit port there is exactly one IPv6 attempt and no retry.
  EXPECT_EQ(v6, 1);
}

TEST(ConnStdNetBindTest, MissingFamilies) {
  // A host without IPv6 sockets: the IPv4 function alone.
  {
    std::vector<std::string> addresses;
    ScopedHook hook([&](std::string_view net, std::string_view address, RawConn&) -> Error {
      // Records each listen as network plus address.
      addresses.push_back(std::string(net) + std::string(address));
      return net == "udp6" ? NewAddrFamilyNotSupportedError() : Error();
    });
    OpenBind b;
    ASSERT_EQ(b.open.fns.size(), 1u);
    EXPECT_EQ(PrettyName(b.open.fns[0]), "v4");
    // IPv4 listens first on ":0", then IPv6 asks for the port IPv4 got.
    EXPECT_EQ(addresses, (std::vector<std::string>{"udp4:0", Sprintf("udp6:%d", b.open.port)}));
    // With no IPv6 socket, IPv6 sends get the family-not-supported message while IPv4 still works.
    Error e = SendText(b.bind, Loopback(b.bind, true, b.open.port), {"x"});
    EXPECT_EQ(e.message(), "address family not supported by protocol");
    ASSERT_FALSE(SendText(b.bind, Loopback(b.bind, false, b.open.port), {"v4 only"}));
    RxSlot rx;
    ASSERT_FALSE(ReceiveWithin(b.bind, b.open.fns[0], rx).error());
    EXPECT_EQ(rx.Data(), "v4 only");
  }
  // Without IPv4: the IPv6 function alone, on the requested port.
  {
    ScopedHook hook([](std::string_view net, std::string_view, RawConn&) -> Error {
      return net == "udp4" ? NewAddrFamilyNotSupportedError() : Error();
    });
    OpenBind b;
    ASSERT_EQ(b.open.fns.size(), 1u);
    EXPECT_EQ(PrettyName(b.open.fns[0]), "v6");
  }
  // Neither family.
  {
    ScopedHook hook(
        [](std::string_view, std::string_view, RawConn&) -> Error { return NewAddrFamilyNotSupportedError(); });
    StdNetBind bind;
    Result<OpenedBind> r = bind.Open(0);
    // With both families missing, Open reports the family error and Close stays harmless.
    EXPECT_EQ(r.error().message(), "address family not supported by protocol");
    EXPECT_FALSE(bind.Close());
  }
}

TEST(ConnStdNetBindTest, HookErrorFailsTheListenAndClosesTheOtherFamily) {
  Error refused = Error::New("refused by hook");
  uint16_t v4port = 0;
  {
    // Only the IPv6 listen is refused, with an error whose identity the failed Open must keep.
    ScopedHook hook([&](std::string_view net, std::string_view address, RawConn& c) -> Error {
      if (net == "udp6") return refused;
      return {};
    });
    StdNetBind bind;
    Result<OpenedBind> r = bind.Open(0);
    ASSERT_TRUE(r.error());
    EXPECT_TRUE(r.error().Is(refused)) << r.error().message();
    EXPECT_FALSE(bind.Close());
  }
  // The bind can open normally once the hook is gone.
  OpenBind b;
  // Once the hook is gone, a normal Open gets a real system-chosen port.
  v4port = b.open.port;
  EXPECT_NE(v4port, 0);
}

}  // namespace
}  // namespace bt::conn
