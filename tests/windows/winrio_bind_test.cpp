// The Registered-I/O ring bind over an in-memory RIO table (Wine has no
// Registered I/O), and the real probe with its fallback to standard sockets.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "conn/bind_std.h"
#include "conn/bind_winrio.h"
#include "conn/udpsock.h"
#include "conn/winrio/rio.h"
#include "fixtures/log_capture.h"
#include "test_util.h"
#include "windows/fake_rio.h"

namespace bt::conn {
namespace {

using testing::FakeRIO;
using Op = FakeRIO::Op;

// Parses text with a throwaway ring bind and returns the endpoint's 32-byte raw form, which the
// fake's Deliver takes as the datagram's source and which Sent records as the destination; if the
// result is not a WinRingEndpoint, the array stays all zeros.
std::array<uint8_t, 32> RawOf(const std::string& text) {
  WinRingBind b;
  Result<EndpointPtr> r = b.ParseEndpoint(text);
  EXPECT_FALSE(r.error()) << text << ": " << r.error().message();
  std::array<uint8_t, 32> raw{};
  if (auto* w = dynamic_cast<WinRingEndpoint*>((*r).get())) raw = w->Raw();
  return raw;
}

// Copies the characters byte for byte, so payloads compare directly with what the fake records.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// One receive call's outcome gathered into a single value, so that a std::async task can return it
// whole.
struct Received {
  int n = 0;
  std::string data;
  EndpointPtr ep;
  Error err;
};

// Calls a receive function with a single 2016-byte buffer, the largest datagram these tests expect
// to pass. It copies out only the first sizes[0] bytes, and sizes[0] starts at 0, so a failed call
// that writes nothing yields empty data.
Received ReceiveWith(const ReceiveFunc& fn) {
  std::vector<uint8_t> buf(2016);
  std::span<uint8_t> bufs[1] = {buf};
  int sizes[1] = {0};
  EndpointPtr eps[1];
  Result<int> r = fn(bufs, sizes, eps);
  Received out;
  out.err = r.error();
  out.n = sizes[0];
  out.data.assign(buf.begin(), buf.begin() + sizes[0]);
  out.ep = eps[0];
  return out;
}

// A ring bind on the fake table, opened on a system-chosen port.
class RingBindTest : public ::testing::Test {
 protected:
  // The fake must be installed before Open so that every RIO call of Open reaches it; port 0 lets
  // the system pick the port. Two receive functions are expected, IPv4 at index 0 and IPv6 at
  // index 1, as the PrettyName checks below confirm.
  void SetUp() override {
    fake().Install();
    Result<OpenedBind> r = bind_.Open(0);
    ASSERT_FALSE(r.error()) << r.error().message();
    ASSERT_EQ(r->fns.size(), 2u);
    fns_ = r->fns;
    port_ = r->port;
  }
  // Closes before checking, so that any completion queue or registered buffer still counted as
  // live shows a leak; the fake is uninstalled last because the checks read it. Tests that already
  // closed the bind still pass, since a second Close returns no error.
  void TearDown() override {
    EXPECT_FALSE(bind_.Close());
    EXPECT_EQ(fake().LiveCQs(), 0);
    EXPECT_EQ(fake().LiveBuffers(), 0);
    EXPECT_EQ(fake().Violations(), std::vector<std::string>{});
    fake().Uninstall();
  }
  // One fake shared by the whole process, which is why every test pairs Install with Uninstall.
  static FakeRIO& fake() { return FakeRIO::Get(); }

  // Parses through the bind itself so the endpoint is a WinRingEndpoint, then sends all datagrams
  // as one batch; a parse error is returned unchanged.
  Error SendTo(const std::string& endpoint, std::vector<std::vector<uint8_t>> datagrams) {
    Result<EndpointPtr> e = bind_.ParseEndpoint(endpoint);
    if (e.error()) return e.error();
    std::vector<ConstBytes> bufs(datagrams.begin(), datagrams.end());
    return bind_.Send(bufs, (*e));
  }

  WinRingBind bind_;
  // Receive functions of the latest Open; a test that reopens the bind must replace them.
  std::vector<ReceiveFunc> fns_;
  uint16_t port_ = 0;
};

TEST_F(RingBindTest, OpenPostsFullRingsAndRoundTrips) {
  EXPECT_NE(port_, 0);
  EXPECT_EQ(PrettyName(fns_[0]), "v4");
  EXPECT_EQ(PrettyName(fns_[1]), "v6");
  // Open posts 1024 receive requests for each family.
  EXPECT_EQ(fake().Posted(AF_INET), 1024u);
  EXPECT_EQ(fake().Posted(AF_INET6), 1024u);

  ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.1:443"), Bytes("hello")));
  Received r = ReceiveWith(fns_[0]);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, "hello");
  EXPECT_EQ(r.ep->DstToString(), "192.0.2.1:443");
  // The slot of the received datagram was posted again, so the count is back at 1024 rather than
  // 1023.
  EXPECT_EQ(fake().Posted(AF_INET), 1024u);
  EXPECT_TRUE(fake().LastDeliveredSlotPosted(AF_INET));

  ASSERT_TRUE(fake().Deliver(AF_INET6, RawOf("[fe80::1%12]:51820"), Bytes("six")));
  r = ReceiveWith(fns_[1]);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, "six");
  EXPECT_EQ(r.ep->DstToString(), "[fe80::1%12]:51820");

  ASSERT_FALSE(SendTo("[2001:db8::1]:51820", {Bytes("out6")}));
  ASSERT_FALSE(SendTo("198.51.100.7:9", {Bytes("a"), Bytes("bb")}));
  // Sends are recorded in call order: the single IPv6 datagram first, then the two IPv4 datagrams
  // of the second batch in batch order.
  auto sent = fake().Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].family, AF_INET6);
  EXPECT_EQ(sent[0].data, Bytes("out6"));
  auto raw6 = RawOf("[2001:db8::1]:51820");
  EXPECT_EQ(sent[0].addr, std::vector<uint8_t>(raw6.begin(), raw6.end()));
  EXPECT_EQ(sent[1].family, AF_INET);
  EXPECT_EQ(sent[1].data, Bytes("a"));
  EXPECT_EQ(sent[2].data, Bytes("bb"));
}

// The same source twice keeps the endpoint already in the caller's slot;
// a new source gets a new one.
TEST_F(RingBindTest, ReceiveReusesAnEqualEndpoint) {
  ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.1:443"), Bytes("1")));
  ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.1:443"), Bytes("2")));
  ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.2:443"), Bytes("3")));
  std::vector<uint8_t> buf(2016);
  std::span<uint8_t> bufs[1] = {buf};
  int sizes[1];
  EndpointPtr eps[1];
  ASSERT_FALSE(fns_[0](bufs, sizes, eps).error());
  EndpointPtr first = eps[0];
  ASSERT_FALSE(fns_[0](bufs, sizes, eps).error());
  // The second datagram has the same source, so the receive keeps the pointer already in eps[0]
  // instead of making a new endpoint.
  EXPECT_EQ(eps[0], first);
  ASSERT_FALSE(fns_[0](bufs, sizes, eps).error());
  EXPECT_NE(eps[0], first);
  EXPECT_EQ(eps[0]->DstToString(), "192.0.2.2:443");
}

TEST_F(RingBindTest, OversizedDatagramIsDroppedAndItsSlotReused) {
  // 3000 bytes exceeds the 2016-byte buffer; the receive skips it and returns the next datagram,
  // with the ring still at 1024 posted requests.
  ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.1:443"), std::vector<uint8_t>(3000, 0xaa)));
  ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.9:7"), Bytes("after")));
  Received r = ReceiveWith(fns_[0]);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, "after");
  EXPECT_EQ(r.ep->DstToString(), "192.0.2.9:7");
  EXPECT_EQ(fake().Posted(AF_INET), 1024u);

  // Only an oversized one waiting: the receive drops it and goes on waiting.
  auto pending = std::async(std::launch::async, [&] { return ReceiveWith(fns_[0]); });
  // 2017 is one byte over the buffer, the smallest size that is still dropped.
  ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.1:443"), std::vector<uint8_t>(2017, 1)));
  // Waits until the receiver has armed its notification again, which shows it dropped the datagram
  // and went back to sleep rather than returning.
  fake().WaitArmed(AF_INET, false);
  EXPECT_EQ(fake().Posted(AF_INET), 1024u);
  EXPECT_TRUE(fake().LastDeliveredSlotPosted(AF_INET));
  ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.1:443"), Bytes("x")));
  r = pending.get();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, "x");
}

TEST_F(RingBindTest, FailedReceiveReportsItsWindowsErrorAndKeepsTheRing) {
  // Injects a completion that carries WSAECONNRESET; the error keeps that code, is classed as
  // permanent, and the ring keeps all 1024 requests.
  ASSERT_TRUE(fake().FailReceive(AF_INET6, WSAECONNRESET));
  Received r = ReceiveWith(fns_[1]);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(NetErrorCode(r.err), WSAECONNRESET);
  EXPECT_EQ(ClassifyReceiveError(r.err), ReceiveErrorAction::kPermanent);
  EXPECT_EQ(fake().Posted(AF_INET6), 1024u);
  ASSERT_TRUE(fake().Deliver(AF_INET6, RawOf("[::1]:5"), Bytes("ok")));
  EXPECT_EQ(ReceiveWith(fns_[1]).data, "ok");
}

TEST_F(RingBindTest, ShortBufferInTheMiddleOfABatch) {
  // The batch stops at the 2017-byte datagram: "first" is sent, and "third" is never attempted.
  Error err = SendTo("192.0.2.1:443", {Bytes("first"), std::vector<uint8_t>(2017, 2), Bytes("third")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "short buffer");
  auto sent = fake().Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, Bytes("first"));
  // 2016 bytes is the largest datagram that goes.
  EXPECT_FALSE(SendTo("192.0.2.1:443", {std::vector<uint8_t>(2016, 3)}));
  EXPECT_EQ(fake().Sent().size(), 2u);
}

TEST_F(RingBindTest, EndpointsOfOtherFamiliesAndTypes) {
  std::vector<uint8_t> d = Bytes("x");
  ConstBytes bufs[1] = {d};
  // A default-built ring endpoint is accepted without error, yet nothing is sent; an endpoint of
  // the standard bind's type is refused with ErrWrongEndpointType.
  EXPECT_FALSE(bind_.Send(bufs, std::make_shared<WinRingEndpoint>()));
  EXPECT_TRUE(fake().Sent().empty());
  Error err =
      bind_.Send(bufs, std::make_shared<StdNetEndpoint>(IPAddr::From4(std::array<uint8_t, 4>{192, 0, 2, 1}.data()), 1));
  EXPECT_TRUE(err.Is(ErrWrongEndpointType));
}

// Failures of the system calls on the data path, each returned as its
// Windows error; the ring stays usable after each.
TEST_F(RingBindTest, DataPathCallFailures) {
  struct Case {
    Op op;
    DWORD code;
    bool send;
  };
  const Case cases[] = {
      {Op::SendEx, WSAENOBUFS, true},
      {Op::Notify, WSAEINVAL, false},
      {Op::ReceiveEx, WSAENOBUFS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // Makes the first call of c.op after this point fail with c.code; counting starts here, not at
    // Open.
    fake().FailAt(c.op, 1, c.code);
    Error err;
    if (c.send) {
      err = SendTo("192.0.2.1:1", {Bytes("x")});
    } else if (c.op == Op::Notify) {
      err = ReceiveWith(fns_[0]).err;
    } else {
      // Reposting the slot of a received datagram fails: the datagram is
      // dropped and the error returned; the ring goes on with one request
      // fewer until the next datagram's slot is posted.
      ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.1:443"), Bytes("lost")));
      err = ReceiveWith(fns_[0]).err;
      // The failed repost leaves one slot out of the ring: 1024 - 1 = 1023.
      EXPECT_EQ(fake().Posted(AF_INET), 1023u);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(NetErrorCode(err), static_cast<int64_t>(c.code)) << err.message();
    // After each case a fresh datagram still arrives, so the failure did not break the IPv4 ring.
    ASSERT_TRUE(fake().Deliver(AF_INET, RawOf("192.0.2.1:443"), Bytes("next")));
    EXPECT_EQ(ReceiveWith(fns_[0]).data, "next");
  }
  EXPECT_FALSE(SendTo("192.0.2.1:1", {Bytes("y")}));
}

// A send whose posting failed gives its slot back: the ring still takes
// 1024 sends before one has to wait.
TEST_F(RingBindTest, FailedSendDoesNotLoseItsSlot) {
  // Held sends never complete, so every slot taken stays taken; with the first SendEx failing,
  // 1024 further sends go through only if that failed send gave its slot back.
  fake().HoldSends(true);
  fake().FailAt(Op::SendEx, 1, WSAENOBUFS);
  ASSERT_TRUE(SendTo("192.0.2.1:1", {Bytes("x")}));
  std::vector<std::vector<uint8_t>> many(1024, Bytes("m"));
  ASSERT_FALSE(SendTo("192.0.2.1:1", many));
  EXPECT_EQ(fake().Sent().size(), 1024u);
  // Releases the held completions so the bind closes with nothing outstanding.
  fake().CompleteHeldSends(AF_INET, 1024);
}

// 1024 sends whose completions were not collected fill the send ring; the
// next send sleeps on the ring's port until a completion arrives, and a
// sender asleep there leaves with ErrNetClosed when the bind closes.
TEST_F(RingBindTest, FullSendRingWaitsForACompletionOrClose) {
  fake().HoldSends(true);
  std::vector<std::vector<uint8_t>> many(1024, Bytes("m"));
  // Exactly fills the send ring, since nothing completes while sends are held.
  ASSERT_FALSE(SendTo("192.0.2.1:1", many));

  auto next = std::async(std::launch::async, [&] { return SendTo("192.0.2.1:1", {Bytes("1025")}); });
  // Waits until the 1025th sender is asleep on the ring's notification before checking that it
  // sent nothing yet.
  fake().WaitArmed(AF_INET, true);
  EXPECT_EQ(fake().Sent().size(), 1024u);
  // One completion frees one slot, which is enough to wake the waiting sender.
  fake().CompleteHeldSends(AF_INET, 1);
  EXPECT_FALSE(next.get());
  EXPECT_EQ(fake().Sent().size(), 1025u);
  EXPECT_EQ(fake().Sent().back().data, Bytes("1025"));

  // The other family's ring is not held up by this one.
  fake().HoldSends(false);
  // The IPv6 ring is separate, so this send goes through while the IPv4 ring is full.
  EXPECT_FALSE(SendTo("[::1]:1", {Bytes("v6")}));

  auto blocked = std::async(std::launch::async, [&] { return SendTo("192.0.2.1:1", {Bytes("1026")}); });
  fake().WaitArmed(AF_INET, true);
  // Close must wake the sender asleep on the full IPv4 ring, and every later send fails with
  // ErrNetClosed.
  EXPECT_FALSE(bind_.Close());
  EXPECT_TRUE(blocked.get().Is(ErrNetClosed));
  EXPECT_TRUE(SendTo("192.0.2.1:1", {Bytes("late")}).Is(ErrNetClosed));
}

// Close while both receive functions sleep: both fail with ErrNetClosed,
// Close returns no error and the bind opens again.
TEST_F(RingBindTest, CloseWakesBlockedReceiversAndReopens) {
  // Three rounds show that close and reopen can repeat on the same bind.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    auto r4 = std::async(std::launch::async, [&] { return ReceiveWith(fns_[0]); });
    auto r6 = std::async(std::launch::async, [&] { return ReceiveWith(fns_[1]); });
    // Both receivers are known to be asleep before Close, so the test exercises waking sleepers
    // rather than a race with receivers that have not started.
    fake().WaitArmed(AF_INET, false);
    fake().WaitArmed(AF_INET6, false);
    EXPECT_FALSE(bind_.Close());
    EXPECT_TRUE(r4.get().err.Is(ErrNetClosed));
    EXPECT_TRUE(r6.get().err.Is(ErrNetClosed));
    // Once closed, a receive fails at once instead of blocking.
    EXPECT_TRUE(ReceiveWith(fns_[0]).err.Is(ErrNetClosed));
    EXPECT_EQ(fake().LiveCQs(), 0);
    EXPECT_FALSE(bind_.Close());

    // Reopens on a fresh system-chosen port; port_ is not updated and is not used again.
    Result<OpenedBind> o = bind_.Open(0);
    ASSERT_FALSE(o.error()) << o.error().message();
    fns_ = o->fns;
    ASSERT_TRUE(fake().Deliver(AF_INET6, RawOf("[::1]:5"), Bytes("again")));
    EXPECT_EQ(ReceiveWith(fns_[1]).data, "again");
  }
}

// Close while receivers and many senders run: everyone leaves, Close
// returns, nothing is left behind.
TEST_F(RingBindTest, CloseDuringTraffic) {
  // The rings fill up, so each sender loops until its send returns an error, which happens only
  // when Close ends it.
  fake().HoldSends(true);  // senders end up asleep on a full ring
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 4; i++) {
    tasks.push_back(std::async(std::launch::async, [&, i] {
      const char* to = i % 2 ? "[::1]:1" : "192.0.2.1:1";
      while (!SendTo(to, {Bytes("s")})) {
      }
    }));
  }
  for (int f = 0; f < 2; f++) {
    tasks.push_back(std::async(std::launch::async, [&, f] {
      // Each receiver loops until a receive fails, so it can only leave through Close.
      while (!ReceiveWith(fns_[f]).err) {
      }
    }));
  }
  // Feeds the IPv4 receiver so that Close meets datagrams in flight.
  for (int i = 0; i < 100; i++) fake().Deliver(AF_INET, RawOf("192.0.2.1:2"), Bytes("r"));
  // Close is called only after senders of both families are asleep on full rings.
  fake().WaitArmed(AF_INET, true);
  fake().WaitArmed(AF_INET6, true);
  EXPECT_FALSE(bind_.Close());
  // Joins every task; a task that never left would hang here.
  for (auto& t : tasks) t.get();
}

TEST(RingBindBasicsTest, OpenTwiceAndCloseWhenClosed) {
  FakeRIO::Get().Install();
  WinRingBind b;
  // Closing a bind that was never opened returns no error.
  EXPECT_FALSE(b.Close());
  Result<OpenedBind> r = b.Open(0);
  ASSERT_FALSE(r.error()) << r.error().message();
  Result<OpenedBind> again = b.Open(0);
  // A second Open is refused, and the first Open's rings keep working.
  EXPECT_TRUE(again.error().Is(ErrBindAlreadyOpen));
  EXPECT_TRUE(FakeRIO::Get().Deliver(AF_INET, RawOf("192.0.2.1:1"), Bytes("still")));
  EXPECT_EQ(ReceiveWith(r->fns[0]).data, "still");
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b.Close());
  FakeRIO::Get().Uninstall();
}

// Every failing step of Open returns its error and leaves nothing
// allocated; the bind opens afterwards.
TEST(RingBindBasicsTest, OpenFailuresReleaseEverything) {
  struct Case {
    Op op;
    int nth;
    const char* what;
  };
  // The nth values follow Open's call order: buffer registrations go IPv4 receive (1), IPv4 send
  // (2), IPv6 receive (3), IPv6 send (4). Completion queue 3 is IPv6 receive, after IPv4's two.
  // Receive 2048 is the last of 1024 per family times two.
  const Case cases[] = {
      {Op::RegisterBuffer, 1, "IPv4 receive ring registration"},
      {Op::RegisterBuffer, 2, "IPv4 send ring registration"},
      {Op::RegisterBuffer, 4, "IPv6 send ring registration"},
      {Op::CreateCQ, 1, "IPv4 receive completion queue"},
      {Op::CreateCQ, 3, "IPv6 receive completion queue"},
      {Op::CreateRQ, 1, "IPv4 request queue"},
      {Op::CreateRQ, 2, "IPv6 request queue"},
      {Op::ReceiveEx, 1, "first receive"},
      {Op::ReceiveEx, 2048, "last receive"},
  };
  FakeRIO& fake = FakeRIO::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Install();
    fake.FailAt(c.op, c.nth, WSAENOBUFS);
    WinRingBind b;
    Result<OpenedBind> r = b.Open(0);
    ASSERT_TRUE(r.error());
    EXPECT_EQ(NetErrorCode(r.error()), WSAENOBUFS);
    EXPECT_EQ(fake.LiveCQs(), 0);
    EXPECT_EQ(fake.LiveBuffers(), 0);
    // Every memory block the fake saw registered must be released back to the system.
    for (void* block : fake.Blocks()) {
      MEMORY_BASIC_INFORMATION mi{};
      ASSERT_NE(VirtualQuery(block, &mi, sizeof mi), 0u);
      EXPECT_EQ(mi.State, static_cast<DWORD>(MEM_FREE));
    }
    // Every socket the fake saw must be closed; getsockopt fails on a closed handle.
    for (SOCKET s : fake.Sockets()) {
      int type = 0, len = sizeof type;
      EXPECT_NE(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
    }
    EXPECT_FALSE(b.Close());
    // The injected failure hits once only, so the same bind then opens cleanly.
    Result<OpenedBind> ok = b.Open(0);
    EXPECT_FALSE(ok.error()) << ok.error().message();
    EXPECT_FALSE(b.Close());
    EXPECT_EQ(fake.Violations(), std::vector<std::string>{});
    fake.Uninstall();
  }
}

// A port held for IPv6 by someone else fails the whole Open with the bind
// error; the IPv4 side is not kept.
TEST(RingBindBasicsTest, PortTakenForIPv6FailsOpen) {
  // Holds an IPv6 port so that Open's IPv6 bind on that port fails; the test is skipped where IPv6
  // sockets cannot be made.
  Result<std::shared_ptr<UDPSocket>> other = ListenUDP("udp6", 0);
  BT_SKIP_IF(other.error(), "no IPv6 sockets here: " << other.error().message());
  FakeRIO& fake = FakeRIO::Get();
  fake.Install();
  WinRingBind b;
  Result<OpenedBind> r = b.Open((*other)->LocalPort());
  ASSERT_TRUE(r.error());
  EXPECT_EQ(NetErrorCode(r.error()), WSAEADDRINUSE) << r.error().message();
  EXPECT_EQ(fake.LiveCQs(), 0);
  EXPECT_EQ(fake.LiveBuffers(), 0);
  // The IPv4 port is free again.
  Result<std::shared_ptr<UDPSocket>> v4 = ListenUDP("udp4", (*other)->LocalPort());
  // Binding IPv4 on the same port succeeds only if Open released its IPv4 socket.
  EXPECT_FALSE(v4.error()) << v4.error().message();
  if (v4.ok()) (void)(*v4)->Close();
  (void)(*other)->Close();
  fake.Uninstall();
}

TEST(RingBindBasicsTest, ParseEndpoint) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: must fail
  };
  // Rejected inputs cover a host name, a missing port, unbracketed IPv6, an unclosed bracket and a
  // non-numeric port. The IPv6 zone and the mapped IPv4 form are kept in the text.
  const Case cases[] = {
      {"192.0.2.1:443", "192.0.2.1:443"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"[fe80::1%12]:443", "[fe80::1%12]:443"},
      {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"},
      {"example.com:443", nullptr},
      {"192.0.2.1", nullptr},
      {"::1:443", nullptr},
      {"[::1:443", nullptr},
      {"192.0.2.1:x", nullptr},
  };
  WinRingBind b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<EndpointPtr> r = b.ParseEndpoint(c.in);
    if (c.text == nullptr) {
      EXPECT_TRUE(r.error());
      continue;
    }
    ASSERT_FALSE(r.error()) << r.error().message();
    ASSERT_NE(dynamic_cast<WinRingEndpoint*>((*r).get()), nullptr);
    EXPECT_EQ((*r)->DstToString(), c.text);
  }
  // The embedded NUL must fail the parse rather than cut the text down to a valid prefix.
  EXPECT_TRUE(b.ParseEndpoint(std::string_view("192.0.2.1\0:1", 12)).error());
  Result<EndpointPtr> v4 = b.ParseEndpoint("192.0.2.1:443");
  ASSERT_FALSE(v4.error());
  // Checks the byte form of the parsed IPv4 endpoint against a fixed expectation.
  EXPECT_EQ((*v4)->DstToBytes(), (std::vector<uint8_t>{0xc0, 0x00, 0x02, 0x01, 0xbb, 0x01}));
}

// ---- The probe and the fallback ---------------------------------------------

TEST(WinRingProbeTest, LogLineRule) {
  struct Case {
    uint32_t major;
    bool logged;
  };
  // For the majors tested, 7 and below log nothing and 8 and 10 log the line.
  const Case cases[] = {{5, false}, {6, false}, {7, false}, {8, true}, {10, true}};
  const Error failure = Error::New("operation not supported");
  for (const Case& c : cases) {
    testing::LogCapture log;
    winrio::ReportProbeFailure(failure, c.major, log.logger());
    EXPECT_EQ(log.Texts(), c.logged ? std::vector<std::string>{"Registered I/O is unavailable: operation not supported"}
                                    : std::vector<std::string>{})
        << "major " << c.major;
  }
}

TEST(WinRingProbeTest, WineHasNoRegisteredIOAndFallsBack) {
  winrio::RIO_EXTENSION_FUNCTION_TABLE t{};
  Error err = winrio::ProbeRIO(&t);
  if (!testutil::RunningUnderWine()) {
    // On a system with Registered I/O the fallback path cannot be reached, so the test is skipped
    // there.
    BT_SKIP_IF(!err, "this system has Registered I/O");
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(NetErrorCode(err), WSAEOPNOTSUPP) << err.message();
  EXPECT_FALSE(winrio::Initialize());
  // A repeated Initialize still reports no Registered I/O.
  EXPECT_FALSE(winrio::Initialize());
  // Without Registered I/O the factory returns the standard bind, which must still open and report
  // its IPv4 function first.
  std::unique_ptr<Bind> b = NewWinRingBind();
  ASSERT_NE(dynamic_cast<StdNetBind*>(b.get()), nullptr);
  Result<OpenedBind> r = b->Open(0);
  ASSERT_FALSE(r.error()) << r.error().message();
  EXPECT_EQ(PrettyName(r->fns[0]), "v4");
  EXPECT_FALSE(b->Close());
}

// The real probe in a fresh process, as Wine reports Windows 10 and as it
// reports Windows 7: the process log gets the line once, or not at all.
// The child is this test binary run for WinRingProbeChildTest.DISABLED_Run only.
TEST(WinRingProbeTest, FallbackLogLineOncePerProcess) {
  // Wine chooses the reported Windows version per executable name, hence the separately named copy
  // below.
  BT_SKIP_IF(!testutil::RunningUnderWine(), "needs Wine to choose the reported Windows version");
  wchar_t self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  testutil::TempDir dir;
  const std::wstring exe = dir.path().wstring() + L"\\bt_rio_probe.exe";
  // A hard link avoids copying the binary; a copy is the fallback when the link cannot be made.
  if (!CreateHardLinkW(exe.c_str(), self, nullptr)) {
    ASSERT_TRUE(CopyFileW(self, exe.c_str(), FALSE));
  }

  struct Case {
    const wchar_t* version;
    int lines;
  };
  // These line counts match the major-version rule checked in LogLineRule.
  const Case cases[] = {{L"win10", 1}, {L"win7", 0}};
  const wchar_t* key = L"Software\\Wine\\AppDefaults\\bt_rio_probe.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version, c.version + wcslen(c.version)));
    // Sets the Windows version that Wine reports to processes with this executable name.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"Version", REG_SZ, c.version,
                              static_cast<DWORD>((wcslen(c.version) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    const std::string log = dir.File(std::string("probe-") + (c.lines ? "10" : "7") + ".log");
    // Set just before CreateProcessW so the child inherits it, since the environment argument is
    // null; cleared right after so later code does not see it.
    SetEnvironmentVariableW(L"BT_RIO_PROBE_LOG", std::filesystem::path(log).wstring().c_str());
    std::wstring cmd =
        L"\"" + exe + L"\" --gtest_also_run_disabled_tests --gtest_filter=WinRingProbeChildTest.DISABLED_Run";
    // The child's test report goes to a file of its own, shown on failure.
    const std::string out = log + ".out";
    // The handle is inheritable, and inheritance is enabled at CreateProcessW, so the child can
    // write its test report to this file.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outH = CreateFileW(std::filesystem::path(out).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                              CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(outH, INVALID_HANDLE_VALUE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outH;
    si.hStdError = outH;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"BT_RIO_PROBE_LOG", nullptr);
    // The parent's copy is closed; the child keeps its own inherited handle.
    CloseHandle(outH);
    ASSERT_TRUE(started) << GetLastError();
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Preset to 1 so that a failed GetExitCodeProcess is not read as success.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << testutil::ReadWholeFile(out);
    const std::string text = testutil::ReadWholeFile(log);
    int count = 0;
    // Counts each occurrence by searching again from one past the previous match.
    for (size_t at = text.find("Registered I/O is unavailable: "); at != std::string::npos;
         at = text.find("Registered I/O is unavailable: ", at + 1)) {
      count++;
    }
    EXPECT_EQ(count, c.lines) << text;
    if (c.lines) {
      EXPECT_NE(text.find("Registered I/O is unavailable: operation not supported\n"), std::string::npos) << text;
    }
    // A child with no log path skips and still exits 0, so this marker proves it really ran to the
    // end.
    EXPECT_NE(text.find("child done"), std::string::npos) << text;
  }
  // Removes the per-executable version setting from the current user's registry.
  RegDeleteTreeW(HKEY_CURRENT_USER, key);
}

// Runs only as the child of FallbackLogLineOncePerProcess (disabled, so
// that a normal run neither runs nor counts it).
TEST(WinRingProbeChildTest, DISABLED_Run) {
  char log[MAX_PATH];
  // 0 means the variable is unset; a value of n >= sizeof log means the buffer was too small,
  // since the call then returns the size it needs.
  DWORD n = GetEnvironmentVariableA("BT_RIO_PROBE_LOG", log, sizeof log);
  BT_SKIP_IF(n == 0 || n >= sizeof log, "runs as a child of WinRingProbe.FallbackLogLineOncePerProcess only");
  ASSERT_TRUE(ProcessLog::Get().OpenPath(log));
  // Probes three times in one process, once through Initialize and once through each factory call;
  // the parent counts how many fallback lines the log got.
  EXPECT_FALSE(winrio::Initialize());
  std::unique_ptr<Bind> a = NewWinRingBind();
  std::unique_ptr<Bind> b = NewWinRingBind();
  EXPECT_NE(dynamic_cast<StdNetBind*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<StdNetBind*>(b.get()), nullptr);
  // The marker the parent looks for to know the child did not skip.
  ProcessLog::Get().Print("child done");
  ProcessLog::Get().Close();
}

}  // namespace
}  // namespace bt::conn
