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
    EXPECT_FALSE(NoisePrivateKey::newPrivateKey(&sk));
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
    ASSERT_TRUE(WaitUntil([&] { return h.bind->Queued() == 0 && h.dev->queue.handshake->c.Len() == 0; }));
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
    gen.Init(sk.publicKey());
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

TEST(CookieRepliesTest, KeepTheirSizeAndWarnWhenLargerThanInitiations) {
  struct Case {
    int64_t s1, s3;
    bool larger;  // s3 + 64 > s1 + 148
  };
  const Case cases[] = {
      {0, 0, false}, {0, 84, false}, {0, 85, true}, {0, 1400, true}, {100, 184, false}, {100, 185, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("s1=%d s3=%d", c.s1, c.s3));
    Target t(Sprintf("s1=%d\ns3=%d\n", c.s1, c.s3));
    const size_t warnings = t.h.log.Matching("Warning: cookie replies (s3 + 64 = ").size();
    EXPECT_EQ(warnings, c.larger ? 1u : 0u);
    if (c.larger) {
      EXPECT_TRUE(t.h.log.Has(
          Sprintf("Warning: cookie replies (s3 + 64 = %d bytes) are larger than the handshake initiations that draw "
                  "them (s1 + 148 = %d bytes); they are limited per source address",
                  c.s3 + 64, c.s1 + 148)));
    }
    if (c.larger) {
      // Said once: a later change that keeps it so says nothing more.
      ASSERT_FALSE(IpcSet(*t.h.dev, Sprintf("s3=%d\n\n", c.s3 + 1)));
      ASSERT_FALSE(IpcSet(*t.h.dev, Sprintf("s3=%d\n\n", c.s3)));
      EXPECT_EQ(t.h.log.Matching("Warning: cookie replies").size(), 1u);
    }

    // Under load an initiation without MAC2 draws a reply of the usual
    // layout: s3 random bytes, then the 64-byte message of the cookie type.
    t.h.dev->rate.underLoadUntil.store(t.h.clock.Now() + kMinute);
    t.h.net.SetRecording(true);
    t.Send({t.Initiation(static_cast<size_t>(c.s1))});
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
  Target t("s3=1400\n", one);
  t.h.dev->rate.underLoadUntil.store(t.h.clock.Now() + kMinute);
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
         return d.isClosed();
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
  EXPECT_EQ(t.h.dev->junk.count.load(), 0);  // nothing applied yet
  ExpectNotHeldUp(*t.h.dev, [&] { r.Release(); });
  r.Release();
  // The transaction is applied whole once its body is in, none of it before.
  EXPECT_FALSE(set.get());
  EXPECT_EQ(t.h.dev->junk.count.load(), 3);
  EXPECT_EQ(t.h.dev->junk.min.load(), 20);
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
  EXPECT_EQ(t.h.dev->junk.count.load(), 3);
  EXPECT_EQ(t.h.dev->junk.min.load(), 20);
  EXPECT_EQ(t.h.dev->headers.init.Load().start, 5u);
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
