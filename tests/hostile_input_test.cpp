// What unauthenticated senders and misbehaving local clients can make a
// device do: a flood of junk leaves a bounded log that still says what
// happened; cookie replies keep their wire format but are budgeted per
// source address, with a warning for paddings that make them larger than
// the initiations that draw them; and a control client that stops reading
// or writing halfway holds up nothing but itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "device/cookie.h"
#include "device/uapi.h"
#include "fixtures/device_harness.h"
#include "ratelimiter/reply_limiter.h"
#include "test_util.h"

namespace bt::device {
namespace {

using testing::DeviceHarness;
using testing::FakeBind;
using testing::FakeNetwork;
using namespace std::chrono_literals;

using testutil::WaitUntil;

// A device that is up with a private key, and a sender on the same
// in-memory network.
struct Target {
  explicit Target(const std::string& settings = "", testing::DeviceHarnessOptions options = {}) : h(options) {
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&sk));
    std::string hex;
    AppendHex(hex, sk.span());
    EXPECT_FALSE(IpcSet(*h.dev, "private_key=" + hex + "\n" + settings + "\n"));
    EXPECT_FALSE(h.dev->Up());
    EXPECT_FALSE(sender->Open(0).error());
  }

  uint16_t port() { return h.bind->Port(); }
  uint16_t senderPort() { return sender->Port(); }

  void Send(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<conn::ConstBytes> views;
    for (const auto& d : datagrams) views.emplace_back(d.data(), d.size());
    ASSERT_FALSE(sender->Send(views, FakeNetwork::Endpoint(port())));
  }
  // Until every datagram sent has been taken by the receive task and every
  // handshake message queued has been taken by a worker.
  void WaitTaken() {
    ASSERT_TRUE(WaitUntil([&] { return h.bind->Queued() == 0 && h.dev->queues().Handshake().Len() == 0; }));
  }

  // An initiation with a valid MAC1 for this device (and no MAC2), behind
  // `padding` random bytes.
  std::vector<uint8_t> Initiation(size_t padding) {
    std::vector<uint8_t> d(padding + MessageInitiationSize);
    crypto::RandomBytes(d.data(), d.size());
    uint8_t* m = d.data() + padding;
    const uint32_t type = MessageInitiationType;
    std::memcpy(m, &type, 4);  // little-endian hosts only, as the wire format
    CookieGenerator gen(h.clock);
    gen.Init(sk.PublicKey());
    std::memset(m + MessageInitiationSize - 32, 0, 32);
    gen.AddMacs(std::span<uint8_t>(m, MessageInitiationSize));
    return d;
  }

  // Datagrams the device sent to the sender.
  std::vector<FakeNetwork::Datagram> Replies() {
    std::vector<FakeNetwork::Datagram> out;
    for (auto& d : h.net.Recorded())
      if (d.from == port() && d.to == senderPort()) out.push_back(d);
    return out;
  }

  DeviceHarness h;
  std::unique_ptr<FakeBind> sender = h.net.NewBind();
  NoisePrivateKey sk;
};

// The log lines of a run, less the task start and stop lines.
std::vector<std::string> Lines(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& l : log.LinesWithoutRoutine()) out.push_back(l.text);
  return out;
}

TEST(UnauthenticatedFloodTest, JunkLeavesABoundedLogThatSaysWhatHappened) {
  Target t;
  t.h.log.Clear();

  // 100 000 datagrams of no known type, in bursts so that the in-memory
  // network holds few at a time.
  constexpr int kJunk = 100000, kBurst = 10000;
  std::vector<std::vector<uint8_t>> junk(kBurst, std::vector<uint8_t>(60, 0x77));
  for (int sent = 0; sent < kJunk; sent += kBurst) {
    t.Send(junk);
    t.WaitTaken();
  }
  // Handshake-sized datagrams whose MAC1 is wrong, in bursts the handshake
  // queue takes whole (so none is dropped unseen and the device does not go
  // under load).
  constexpr int kBadMac = 2000, kMacBurst = 100;
  std::vector<std::vector<uint8_t>> badMac;
  for (int i = 0; i < kMacBurst; i++) {
    std::vector<uint8_t> d = t.Initiation(0);
    d[MessageInitiationSize - 20] ^= 1;
    badMac.push_back(d);
  }
  for (int sent = 0; sent < kBadMac; sent += kMacBurst) {
    t.Send(badMac);
    t.WaitTaken();
  }
  // Closing waits for the receive task and the workers: every datagram has
  // been seen. The clock has not moved: all of it fell in one second, whose
  // end brings the summaries.
  t.h.dev->Close();
  t.h.clock.Advance(kSecond);

  EXPECT_EQ(t.h.log.Matching(Sprintf("Received message with unknown type from 127.0.0.1:%d ", t.senderPort())).size(),
            static_cast<size_t>(LimitedLog::kLinesPerWindow));
  EXPECT_EQ(t.h.log.Count("Received packet with invalid mac1"), LimitedLog::kLinesPerWindow);
  EXPECT_EQ(t.h.log.Count(Sprintf("Suppressed %d similar lines: Received message with unknown type",
                                  kJunk - LimitedLog::kLinesPerWindow)),
            1);
  EXPECT_EQ(t.h.log.Count(Sprintf("Suppressed %d similar lines: Received packet with invalid mac1",
                                  kBadMac - LimitedLog::kLinesPerWindow)),
            1);
  size_t bytes = 0;
  for (const std::string& l : Lines(t.h.log)) bytes += l.size() + 21;  // date, time and line feed
  EXPECT_LT(bytes, 2048u) << ::testing::PrintToString(Lines(t.h.log));
}

TEST(CookieRepliesTest, KeepTheirSizeAndWarnWhenLargerThanHandshakeMessages) {
  struct Case {
    int64_t s1, s2, s3;
    bool warned;  // s3 + 64 > min(s1 + 148, s2 + 92)
    bool larger;  // s3 + 64 > s1 + 148: initiations get no reply
  };
  const Case cases[] = {
      {0, 0, 0, false, false},     {0, 0, 28, false, false},     {0, 0, 29, true, false},
      {0, 56, 84, false, false},   {0, 56, 85, true, true},      {0, 0, 1400, true, true},
      {100, 156, 184, false, false}, {100, 156, 185, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("s1=%d s2=%d s3=%d", c.s1, c.s2, c.s3));
    // One handshake worker, so messages are handled in the order sent.
    testing::DeviceHarnessOptions one;
    one.workers = 1;
    Target t(Sprintf("s1=%d\ns2=%d\ns3=%d\n", c.s1, c.s2, c.s3), one);
    const size_t warnings = t.h.log.Matching("Warning: cookie replies (s3 + 64 = ").size();
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_TRUE(t.h.log.Has(Sprintf(
          "Warning: cookie replies (s3 + 64 = %d bytes) are larger than handshake messages that draw them "
          "(s1 + 148 = %d, s2 + 92 = %d bytes); under load such messages get no reply",
          c.s3 + 64, c.s1 + 148, c.s2 + 92)));
      // Said once: a later change that keeps it so says nothing more.
      ASSERT_FALSE(IpcSet(*t.h.dev, Sprintf("s3=%d\n\n", c.s3 + 1)));
      ASSERT_FALSE(IpcSet(*t.h.dev, Sprintf("s3=%d\n\n", c.s3)));
      EXPECT_EQ(t.h.log.Matching("Warning: cookie replies").size(), 1u);
    }

    // Under load an initiation without MAC2 draws a reply of the usual
    // layout (s3 random bytes, then the 64-byte message of the cookie type)
    // when that is no larger than the initiation; otherwise none, as the
    // peer would take a reply cut to size for junk. A message with a bad
    // MAC1 sent behind it tells when it has been handled.
    t.h.dev->guard().SetUnderLoadUntilForTest(t.h.clock.Now() + kMinute);
    t.h.net.SetRecording(true);
    std::vector<uint8_t> marker = t.Initiation(static_cast<size_t>(c.s1));
    marker[c.s1 + MessageInitiationSize - 20] ^= 1;
    t.Send({t.Initiation(static_cast<size_t>(c.s1)), marker});
    if (c.larger) {
      ASSERT_TRUE(WaitUntil([&] { return t.h.log.Has("Received packet with invalid mac1"); }));
      EXPECT_TRUE(t.Replies().empty());
      EXPECT_EQ(t.h.log
                    .Matching(Sprintf("Not sending cookie response for denied handshake message for 127.0.0.1:%d: "
                                      "the reply (%d bytes) would be larger than the message (%d bytes)",
                                      t.senderPort(), c.s3 + 64, c.s1 + 148))
                    .size(),
                1u);
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return !t.Replies().empty(); }));
    const auto reply = t.Replies().front();
    ASSERT_EQ(reply.data.size(), static_cast<size_t>(c.s3) + MessageCookieReplySize);
    uint32_t type;
    std::memcpy(&type, reply.data.data() + c.s3, 4);
    EXPECT_EQ(type, MessageCookieReplyType);
  }
}

TEST(CookieRepliesTest, ASourcePastItsBudgetGetsNone) {
  // One handshake worker, so messages are handled one after the other in
  // the order sent.
  testing::DeviceHarnessOptions one;
  one.workers = 1;
  // The largest reply that is still sent: as large as the initiation.
  Target t("s3=84\n", one);
  t.h.dev->guard().SetUnderLoadUntilForTest(t.h.clock.Now() + kMinute);
  t.h.net.SetRecording(true);
  // A burst from one address on a clock that stands still, then a message
  // with a bad MAC1 whose log line says that the burst has been handled.
  constexpr int kBurst = 60;
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < kBurst; i++) burst.push_back(t.Initiation(0));
  burst.push_back(t.Initiation(0));
  burst.back()[MessageInitiationSize - 20] ^= 1;
  t.Send(burst);
  ASSERT_TRUE(WaitUntil([&] { return t.h.log.Has("Received packet with invalid mac1"); }));
  EXPECT_EQ(t.Replies().size(), static_cast<size_t>(ratelimiter::packetsBurstable));
  EXPECT_LE(t.h.log.Matching("Sending cookie response for denied handshake message for ").size(),
            static_cast<size_t>(ratelimiter::packetsBurstable));
}

TEST(ReplyLimiterTest, BudgetPerAddressInAFixedTable) {
  ratelimiter::ReplyLimiter l;
  const uint8_t victim[4] = {192, 0, 2, 1};
  MonoTime now = MonoTime(1000 * kSecond);
  int allowed = 0;
  for (int i = 0; i < 100; i++) allowed += l.Allow(victim, {}, now);
  EXPECT_EQ(allowed, ratelimiter::packetsBurstable);
  // Other addresses have budgets of their own (one in kBuckets shares the
  // victim's bucket, and so its spent budget).
  int others = 0;
  for (uint8_t i = 0; i < 100; i++) {
    const uint8_t a[4] = {198, 51, 100, i};
    others += l.Allow(a, {}, now);
  }
  EXPECT_GE(others, 90);

  // One more per 50 ms; idle time earns at most a burst.
  now += ratelimiter::packetCost;
  EXPECT_TRUE(l.Allow(victim, {}, now));
  EXPECT_FALSE(l.Allow(victim, {}, now));
  now += kMinute;
  allowed = 0;
  for (int i = 0; i < 100; i++) allowed += l.Allow(victim, {}, now);
  EXPECT_EQ(allowed, ratelimiter::packetsBurstable);

  // A flood that claims 200 000 other addresses does not push the victim's
  // spent budget out of the table (which a table that evicts old entries to
  // stay bounded would do, handing the victim a fresh burst).
  int victimAllowed = 0;
  for (uint32_t i = 0; i < 200000; i++) {
    uint8_t a[16];
    std::memcpy(a, &i, 4);
    std::memset(a + 4, 0x20, 12);
    (void)l.Allow(a, {}, now);
    victimAllowed += l.Allow(victim, {}, now);
  }
  EXPECT_EQ(victimAllowed, 0);
}

// ---- Every line unauthenticated input can reach ------------------------------------

// A target with two peers: `other`, a device on the same network that knows
// the target, and a peer of random key whose handshake the target has begun
// towards the sender, so that its session index is known (as every
// transport message shows it to anyone on the path).
struct FloodTarget {
  FloodTarget() : other(testing::DeviceHarnessOptions{}, &t.h.net) {
    NoisePrivateKey otherKey;
    EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&otherKey));
    std::string hex;
    AppendHex(hex, otherKey.span());
    EXPECT_FALSE(IpcSet(*other.dev, "private_key=" + hex + "\npublic_key=" + t.sk.PublicKey().ToHex() +
                                        "\nendpoint=127.0.0.1:" + std::to_string(t.port()) + "\n\n"));
    EXPECT_FALSE(other.dev->Up());
    EXPECT_FALSE(IpcSet(*t.h.dev, "public_key=" + otherKey.PublicKey().ToHex() +
                                      "\npublic_key=" + DeviceHarness::KeyFromSeed(7).ToHex() +
                                      "\nendpoint=127.0.0.1:" + std::to_string(t.senderPort()) + "\n\n"));
    t.h.net.SetRecording(true);

    // A genuine initiation from `other`, consumed once: every copy after it
    // is a replay.
    EXPECT_FALSE(other.dev->LookupPeer(t.sk.PublicKey())->SendHandshakeInitiation(false));
    for (auto& d : t.h.net.Recorded())
      if (d.from == other.bind->Port() && d.to == t.port() && d.data.size() == MessageInitiationSize) captured = d.data;
    EXPECT_TRUE(WaitUntil([&] { return t.h.log.Matching(" - Received handshake initiation").size() == 1; }));

    // The target's own initiation tells its index.
    EXPECT_FALSE(t.h.dev->LookupPeer(DeviceHarness::KeyFromSeed(7))->SendHandshakeInitiation(false));
    for (auto& d : t.Replies())
      if (d.data.size() == MessageInitiationSize) index = Uint32LE(d.data.data() + 4);
    t.h.net.SetRecording(false);
  }

  Target t;
  DeviceHarness other;
  std::vector<uint8_t> captured;
  uint32_t index = 0;
};

std::vector<uint8_t> RandomDatagram(size_t n, uint32_t type) {
  std::vector<uint8_t> d(n);
  crypto::RandomBytes(d.data(), d.size());
  std::memcpy(d.data(), &type, 4);
  return d;
}

TEST(UnauthenticatedFloodTest, EveryLineItCanReachIsBounded) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(FloodTarget&)> datagram;
    const char* line;  // the line's format text, as the summary names it; null: none
    const char* part;  // what the written line holds
    bool underLoad = false;
    // Whether lines are held back (and summed up); under load the
    // per-source budget stops the rest before they come to a line.
    bool summary = true;
  };
  const Case cases[] = {
      {"junk", [](FloodTarget&) { return RandomDatagram(60, 0x77777777); }, "Received message with unknown type",
       "Received message with unknown type from"},
      {"initiation with a bad MAC1",
       [](FloodTarget&) { return RandomDatagram(MessageInitiationSize, MessageInitiationType); },
       "Received packet with invalid mac1", "Received packet with invalid mac1"},
      {"initiation with a good MAC1", [](FloodTarget& f) { return f.t.Initiation(0); },
       "Received invalid initiation message from %s", "Received invalid initiation message from 127.0.0.1:"},
      {"response with a good MAC1",
       [](FloodTarget& f) {
         std::vector<uint8_t> d = RandomDatagram(MessageResponseSize, MessageResponseType);
         CookieGenerator gen(f.t.h.clock);
         gen.Init(f.t.sk.PublicKey());
         std::memset(d.data() + MessageResponseSize - 32, 0, 32);
         gen.AddMacs(d);
         return d;
       },
       "Received invalid response message from %s", "Received invalid response message from 127.0.0.1:"},
      {"replayed initiation", [](FloodTarget& f) { return f.captured; },
       "%v - ConsumeMessageInitiation: handshake replay @ %v", " - ConsumeMessageInitiation: handshake replay @ "},
      {"forged cookie reply for a live index",
       [](FloodTarget& f) {
         std::vector<uint8_t> d = RandomDatagram(MessageCookieReplySize, MessageCookieReplyType);
         std::memcpy(d.data() + 4, &f.index, 4);
         return d;
       },
       "Could not decrypt invalid cookie response", "Could not decrypt invalid cookie response"},
      {"transport with an unknown index",
       [](FloodTarget&) { return RandomDatagram(MessageTransportSize + 16, MessageTransportType); }, nullptr, nullptr},
      {"initiation under load", [](FloodTarget& f) { return f.t.Initiation(0); },
       "Sending cookie response for denied handshake message for %v",
       "Sending cookie response for denied handshake message for 127.0.0.1:", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FloodTarget f;
    ASSERT_EQ(f.captured.size(), MessageInitiationSize);
    ASSERT_NE(f.index, 0u);
    if (c.underLoad) f.t.h.dev->guard().SetUnderLoadUntilForTest(f.t.h.clock.Now() + kMinute);
    f.t.h.log.Clear();

    // Bursts the handshake queue takes whole, so that none is dropped unseen
    // and the device goes under load only where the case says so.
    constexpr int kTotal = 3000, kBurst = 100;
    std::vector<std::vector<uint8_t>> burst;
    for (int i = 0; i < kBurst; i++) burst.push_back(c.datagram(f));
    for (int sent = 0; sent < kTotal; sent += kBurst) {
      f.t.Send(burst);
      f.t.WaitTaken();
    }
    // Closing waits for every task: each datagram has been handled. The
    // clock stood still, so the whole flood fell in one window, whose end
    // brings the summary.
    f.t.h.dev->Close();
    f.t.h.clock.Advance(LimitedLog::kWindow);

    const std::vector<std::string> lines = Lines(f.t.h.log);
    size_t bytes = 0;
    for (const std::string& l : lines) bytes += l.size() + 21;  // date, time and line feed
    EXPECT_LT(bytes, 2048u) << ::testing::PrintToString(lines);
    if (c.line == nullptr) continue;
    size_t written = 0;
    for (const std::string& l : lines) written += l.find(c.part) != std::string::npos && l.rfind("Suppressed ", 0) != 0;
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, static_cast<size_t>(LimitedLog::kLinesPerWindow));
    if (c.summary) {
      // (A replay is also an invalid initiation: two kinds, two summaries.)
      EXPECT_EQ(f.t.h.log.Matching(std::string("similar lines: ") + c.line).size(), 1u)
          << ::testing::PrintToString(lines);
    }
  }
}

// ---- The device's total of cookie-reply bytes -------------------------------------

TEST(ReplyByteBudgetTest, BurstThenRateInBytesOnTheGivenClock) {
  // 1000 bytes a second with a burst of 500, on a clock moved in ms.
  ratelimiter::ReplyByteBudget b(1000, 500);
  MonoTime now = MonoTime(1000 * kSecond);
  int sent = 0;
  while (b.Allow(100, now)) sent++;
  EXPECT_EQ(sent, 5);
  // A reply of 100 bytes costs 100 ms: not at 99 ms, at 100 ms.
  now += 99 * kMillisecond;
  EXPECT_FALSE(b.Allow(100, now));
  now += kMillisecond;
  EXPECT_TRUE(b.Allow(100, now));
  EXPECT_FALSE(b.Allow(1, now));
  // Small replies cost what they weigh, rounded up, never less.
  now += 3 * kMillisecond;
  EXPECT_TRUE(b.Allow(3, now));
  EXPECT_FALSE(b.Allow(1, now));
  // Idle time earns a burst at most, and a reply larger than the burst is
  // never sent.
  now += kMinute;
  EXPECT_FALSE(b.Allow(501, now));
  EXPECT_TRUE(b.Allow(500, now));
  EXPECT_FALSE(b.Allow(1, now));
  // A clock that goes back earns nothing.
  now -= kSecond;
  EXPECT_FALSE(b.Allow(1, now));
}

TEST(CookieRepliesTest, SpoofedSourcesDrawNoMoreThanTheDeviceBudget) {
  // Each initiation claims another address, so no per-source budget ever
  // runs out; only the device's total holds the replies in.
  Target t("s3=84\n");
  const size_t reply = MessageCookieReplySize + 84;
  std::vector<uint8_t> init = t.Initiation(0);
  MessageBuffer* buf = t.h.dev->pools().GetMessageBuffer();
  std::memcpy(buf->data(), init.data(), init.size());
  size_t sentBefore = t.h.bind->SentCount();
  auto flood = [&](int n, uint32_t& next) {
    for (int i = 0; i < n; i++, next++) {
      const uint8_t a[4] = {10, uint8_t(next >> 16), uint8_t(next >> 8), uint8_t(next)};
      QueueHandshakeElement e{MessageInitiationType, std::span<uint8_t>(buf->data(), MessageInitiationSize),
                              std::make_shared<conn::StdNetEndpoint>(conn::IPAddr::From4(a), 9), buf};
      EXPECT_FALSE(SendHandshakeCookie(t.h.dev->HandshakeWorkers(), e));
    }
    const size_t now = t.h.bind->SentCount();
    const size_t out = now - sentBefore;
    sentBefore = now;
    return out;
  };
  uint32_t next = 0;
  // At once: the burst and not a byte more.
  EXPECT_EQ(flood(100000, next), size_t(ratelimiter::ReplyByteBudget::kBurstBytes) / reply);
  // Then what the rate earns, ms by ms.
  size_t later = 0;
  for (int ms = 0; ms < 1000; ms++) {
    t.h.clock.Advance(kMillisecond);
    later += flood(50, next);
  }
  const size_t perSecond = size_t(ratelimiter::ReplyByteBudget::kBytesPerSecond) / reply;
  EXPECT_GE(later, perSecond - 1);
  EXPECT_LE(later, perSecond + 1);
  t.h.dev->pools().PutMessageBuffer(buf);
}

// ---- Control clients that stall ----------------------------------------------------

// A point where a client's call stops until the test lets it go on.
class Stall {
 public:
  // Called on the client's side: says it got here, then waits.
  void Hold() {
    std::unique_lock<std::mutex> l(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  void WaitReached() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;
};

// A writer that blocks in Write until released, as a client that does not
// read makes a connection's write block once its buffer is full.
class StalledWriter final : public ByteWriter {
 public:
  StreamResult Write(std::span<const uint8_t> buf) override {
    stall_.Hold();
    return {buf.size(), {}};
  }
  void WaitEntered() { stall_.WaitReached(); }
  void Release() { stall_.Release(); }

 private:
  Stall stall_;
};

// A reader that gives the first part of a set body, then blocks until
// released, then gives the rest. Only the connection's thread reads.
class StalledReader final : public ByteReader {
 public:
  StalledReader(std::string first, std::string rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  StreamResult Read(std::span<uint8_t> buf) override {
    std::string* from = &first_;
    size_t* at = &firstAt_;
    if (firstAt_ == first_.size()) {
      stall_.Hold();
      if (restAt_ == rest_.size()) return {0, ErrEOF};
      from = &rest_;
      at = &restAt_;
    }
    const size_t n = std::min(buf.size(), from->size() - *at);
    std::memcpy(buf.data(), from->data() + *at, n);
    *at += n;
    return {n, {}};
  }
  void WaitStalled() { stall_.WaitReached(); }
  void Release() { stall_.Release(); }

 private:
  Stall stall_;
  std::string first_, rest_;
  size_t firstAt_ = 0, restAt_ = 0;  // what has been given of each
};

// What a stalled client must not hold up, in an order that ends with the
// device closed.
struct Blocked {
  const char* name;
  std::function<bool(Device&)> run;  // true when it did what it should
};
const std::vector<Blocked>& BlockedOperations() {
  static const std::vector<Blocked> ops = {
      {"get",
       [](Device& d) {
         StringByteWriter w;
         return !IpcGetOperation(d, w) && !w.str().empty();
       }},
      {"set", [](Device& d) { return !IpcSet(d, "jmin=9\n\n"); }},
      {"Down", [](Device& d) { return !d.Down(); }},
      {"Up", [](Device& d) { return !d.Up(); }},
      {"Close",
       [](Device& d) {
         d.Close();
         return d.status().IsClosed();
       }},
  };
  return ops;
}

// `release` lets the stalled client go on, so that a test that fails here
// still ends.
void ExpectNotHeldUp(Device& dev, const std::function<void()>& release) {
  for (const Blocked& op : BlockedOperations()) {
    SCOPED_TRACE(op.name);
    auto done = std::async(std::launch::async, [&] { return op.run(dev); });
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << op.name << " waits for the stalled client";
      release();
      return;
    }
    EXPECT_TRUE(done.get());
  }
}

TEST(StalledControlClientTest, AGetReplyNotReadHoldsUpNothing) {
  Target t;
  StalledWriter w;
  auto get = std::async(std::launch::async, [&] { return IpcGetOperation(*t.h.dev, w); });
  w.WaitEntered();
  ExpectNotHeldUp(*t.h.dev, [&] { w.Release(); });
  w.Release();
  EXPECT_FALSE(get.get());
}

TEST(StalledControlClientTest, ASetBodyNotFinishedHoldsUpNothing) {
  Target t;
  StalledReader r("jc=3\njmax=40\n", "jmin=20\n\n");
  auto set = std::async(std::launch::async, [&] { return IpcSetOperation(*t.h.dev, r); });
  r.WaitStalled();
  EXPECT_EQ(t.h.dev->wire().Junk().count.load(), 0);  // nothing applied yet
  ExpectNotHeldUp(*t.h.dev, [&] { r.Release(); });
  r.Release();
  // The transaction is applied whole once its body is in, none of it before.
  EXPECT_FALSE(set.get());
  EXPECT_EQ(t.h.dev->wire().Junk().count.load(), 3);
  EXPECT_EQ(t.h.dev->wire().Junk().min.load(), 20);
}

// A body longer than one read-ahead chunk (16 MiB) that stalls after it:
// the chunk is applied, and the lock is let go while the next is awaited.
TEST(StalledControlClientTest, ASetBodyStalledPastOneChunkHoldsUpNothing) {
  Target t;
  std::string first;
  while (first.size() < (17u << 20)) first += "h1=5\n";
  first += "jc=3\n";
  StalledReader r(std::move(first), "jmin=20\n\n");
  auto set = std::async(std::launch::async, [&] { return IpcSetOperation(*t.h.dev, r); });
  r.WaitStalled();
  ExpectNotHeldUp(*t.h.dev, [&] { r.Release(); });
  r.Release();
  EXPECT_FALSE(set.get());
  EXPECT_EQ(t.h.dev->wire().Junk().count.load(), 3);
  EXPECT_EQ(t.h.dev->wire().Junk().min.load(), 20);
  EXPECT_EQ(t.h.dev->wire().Headers().init.Load().start, 5u);
}

// What a set body costs is its bytes, in chunks: no record per line. Tiny
// lines cost the most per byte when each line is kept apart.
TEST(ControlMemoryTest, ASetBodyCostsItsBytesNotARecordPerLine) {
  struct Case {
    const char* name;
    std::string line;
    size_t lines;
    size_t maxRecords;
  };
  const Case cases[] = {
      {"8,000,000 two-byte lines", "a\n", 8000000, 0},
      {"lines past one chunk", "h1=5\n", 5000000, 0},
      {"long lines, cut", std::string(MaxUAPILineLength + 10, 'x') + "\n", 300, 2 * 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    std::string body;
    body.reserve(c.line.size() * c.lines + 1);
    for (size_t i = 0; i < c.lines; i++) body += c.line;
    body += "\n";
    StringByteReader sr(body);
    BufferedReader r(sr);
    SetBodyFootprint fp;
    (void)IpcSetOperation(*t.h.dev, r, &fp);
    EXPECT_LE(fp.bytes, (16u << 20) + MaxUAPILineLength + 1);
    EXPECT_LE(fp.records, c.maxRecords);
    // The transaction consumed exactly its body.
    uint8_t b;
    EXPECT_TRUE(r.ReadByte(b).Is(ErrEOF));
  }
}

}  // namespace
}  // namespace bt::device
