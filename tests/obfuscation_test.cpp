#include "device/obfuscation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>

#include "crypto/crypto.h"
#include "device/obf_number.h"

namespace bt::device {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// ---------------------------------------------------------------------------
// Header ranges.

TEST(MagicHeaderTest, ParseTable) {
  struct Case {
    const char* text;
    uint32_t start, end;
    const char* err;   // exact message; nullptr: success
    const char* spec;  // GenSpec of the parsed range
  };
  // A single value prints as itself, and "5-5" collapses to "5". An empty side of the dash, as in
  // "-5" or "5-", fails as an empty number. More than one dash is a format error before any number
  // is parsed.
  const Case cases[] = {
      {"7", 7, 7, nullptr, "7"},
      {"100-200", 100, 200, nullptr, "100-200"},
      {"0-4294967295", 0, 4294967295u, nullptr, "0-4294967295"},
      {"5-5", 5, 5, nullptr, "5"},
      {"5-3", 0, 0, "wrong range specified", nullptr},
      {"1-2-3", 0, 0, "bad format", nullptr},
      {"--", 0, 0, "bad format", nullptr},
      {"", 0, 0, "failed to parse : parsing \"\": invalid syntax", nullptr},
      {"-5", 0, 0, "failed to parse : parsing \"\": invalid syntax", nullptr},
      {"5-", 0, 0, "failed to parse : parsing \"\": invalid syntax", nullptr},
      {"4294967296", 0, 0, "failed to parse 4294967296: parsing \"4294967296\": value out of range", nullptr},
      {"1-4294967296", 0, 0, "failed to parse 4294967296: parsing \"4294967296\": value out of range", nullptr},
      {"+7", 0, 0, "failed to parse +7: parsing \"+7\": invalid syntax", nullptr},
      {"7 ", 0, 0, "failed to parse 7 : parsing \"7 \": invalid syntax", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text=\"") + c.text + "\"");
    auto h = NewMagicHeader(c.text);
    if (c.err == nullptr) {
      ASSERT_TRUE(h.ok()) << h.error().message();
      EXPECT_EQ(h->start, c.start);
      EXPECT_EQ(h->end, c.end);
      EXPECT_EQ(h->GenSpec(), c.spec);
      // The printed spec must parse back to an equal header, so GenSpec and NewMagicHeader agree
      // on every successful case.
      auto again = NewMagicHeader(h->GenSpec());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *h);
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().message(), c.err);
    }
  }
  // The number parser's error stays reachable as the cause.
  EXPECT_TRUE(NewMagicHeader("4294967296").error().Is(ErrNumberRange()));
  EXPECT_TRUE(NewMagicHeader("x").error().Is(ErrNumberSyntax()));
}

TEST(MagicHeaderTest, GenerateCoversRangeWithoutWrap) {
  // A single value always yields it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ((MagicHeader{5, 5}).Generate(crypto::SecureRandom()), 5u);

  // Tiny ranges hit both ends, including at the top of the 32-bit space where
  // end - start + 1 computed in 32 bits would wrap.
  for (const MagicHeader h : {MagicHeader{10, 11}, MagicHeader{4294967294u, 4294967295u}, MagicHeader{0, 1}}) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
      const uint32_t v = h.Generate(crypto::SecureRandom());
      ASSERT_TRUE(h.Contains(v)) << v;
      seen.insert(v);
    }
    // With 200 draws from two values, the chance of seeing only one of them is 2^-199, so
    // expecting both values is reliable.
    EXPECT_EQ(seen.size(), 2u) << h.GenSpec();
  }

  // The full range reaches both halves and the top byte varies.
  const MagicHeader full{0, 4294967295u};
  std::set<uint32_t> topBytes;
  // Shifting right by 24 keeps the top byte. 512 uniform draws over 256 possible bytes should give
  // about 221 distinct values, and spanning both sides of 0x80 shows the high bit is drawn too.
  for (int i = 0; i < 512; ++i) topBytes.insert(full.Generate(crypto::SecureRandom()) >> 24);
  EXPECT_GT(topBytes.size(), 100u);
  EXPECT_TRUE(*topBytes.begin() < 0x80 && *topBytes.rbegin() >= 0x80);

  // A mid-size range stays inside.
  const MagicHeader mid{100, 200};
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(mid.Contains(mid.Generate(crypto::SecureRandom())));
}

TEST(MagicHeaderTest, AtomicWordRoundTrips) {
  // The extreme values make any truncation or mixing of start and end show up after a load.
  AtomicMagicHeader a(MagicHeader{1, 1});
  a.Store(MagicHeader{0, 4294967295u});
  EXPECT_EQ(a.Load(), (MagicHeader{0, 4294967295u}));
  a.Store(MagicHeader{4294967295u, 4294967295u});
  EXPECT_EQ(a.Load(), (MagicHeader{4294967295u, 4294967295u}));
}

TEST(ObfuscationSettingsTest, DefaultsArePlainWireGuard) {
  ObfuscationSettings s;
  EXPECT_EQ(s.headers.init.Load(), (MagicHeader{1, 1}));
  EXPECT_EQ(s.headers.response.Load(), (MagicHeader{2, 2}));
  EXPECT_EQ(s.headers.cookie.Load(), (MagicHeader{3, 3}));
  EXPECT_EQ(s.headers.transport.Load(), (MagicHeader{4, 4}));
  EXPECT_EQ(
      s.paddings.init.load() + s.paddings.response.load() + s.paddings.cookie.load() + s.paddings.transport.load(), 0);
  std::vector<std::vector<uint8_t>> batch;
  AppendDecoysAndJunk(s, batch, crypto::SecureRandom(), RealClock());
  EXPECT_TRUE(batch.empty());
}

// ---------------------------------------------------------------------------
// Classification.

struct Settings {
  int64_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  MagicHeader h1{1, 1}, h2{2, 2}, h3{3, 3}, h4{4, 4};
};

// A datagram of `len` zero bytes with little-endian values at given offsets.
std::vector<uint8_t> Datagram(size_t len, std::initializer_list<std::pair<size_t, uint32_t>> values) {
  std::vector<uint8_t> p(len, 0);
  for (auto [off, v] : values) {
    // at() throws when a value would not fit, so a wrong offset fails the test instead of writing
    // past the vector.
    for (int i = 0; i < 4; ++i) p.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  return p;
}

class ClassifierTest : public ::testing::Test {
 protected:
  // Every padding and header field is overwritten, so each table row starts from its own settings
  // whatever the row before it set.
  void Apply(const Settings& c) {
    s_.paddings.init = c.s1;
    s_.paddings.response = c.s2;
    s_.paddings.cookie = c.s3;
    s_.paddings.transport = c.s4;
    s_.headers.init.Store(c.h1);
    s_.headers.response.Store(c.h2);
    s_.headers.cookie.Store(c.h3);
    s_.headers.transport.Store(c.h4);
  }
  ObfuscationSettings s_;
};

TEST_F(ClassifierTest, Table) {
  struct Case {
    const char* name;
    Settings settings;
    std::vector<uint8_t> packet;
    uint32_t expected;  // expectedType argument
    // kind is the matched message type, with 0 meaning no match. padding is the number of leading
    // bytes before that header.
    uint32_t kind;
    int64_t padding;
  };
  const Settings plain;
  // Initiations are padded by 10 and accept header values 100 to 200. A padded initiation is
  // therefore 148 + 10 = 158 bytes, with its header read at offset 10.
  Settings s1h1;
  s1h1.s1 = 10;
  s1h1.h1 = {100, 200};
  // With s4=30, 46 bytes leave 16 after the padding and classify as transport, while 40 bytes
  // leave only 10 and match nothing.
  Settings s4_30;
  s4_30.s4 = 30;
  Settings s4_20;
  s4_20.s4 = 20;
  // 56 + 92 = 148, so a padded response is exactly as long as an unpadded initiation. This shows
  // that initiation is tried first.
  Settings s2_56;
  s2_56.s2 = 56;
  Settings weird;  // settings outside their bounds never match or read out of range
  // Bounds are out of the allowed range on purpose: for example, -5 would make 143 bytes look like
  // a padded initiation. The table expects every such row to match nothing.
  weird.s1 = -5;
  weird.s2 = kInt64Max;
  weird.s3 = kInt64Max - 10;
  weird.s4 = -1;

  // An expected value of 0 accepts any type, a nonzero one allows only that type, and 7 names no
  // type. A datagram whose padded header is out of range can still match an unpadded transport, as
  // the "falls to transport" row shows.
  const Case cases[] = {
      {"plain initiation", plain, Datagram(148, {{0, 1}}), 0, 1, 0},
      {"plain response", plain, Datagram(92, {{0, 2}}), 0, 2, 0},
      {"plain cookie", plain, Datagram(64, {{0, 3}}), 0, 3, 0},
      {"plain keepalive", plain, Datagram(32, {{0, 4}}), 0, 4, 0},
      {"transport of initiation size", plain, Datagram(148, {{0, 4}}), 0, 4, 0},
      {"initiation type at wrong size", plain, Datagram(149, {{0, 1}}), 0, 0, 0},
      {"unknown type", plain, Datagram(148, {{0, 9}}), 0, 0, 0},
      {"too short to read", plain, Datagram(3, {}), 0, 0, 0},
      {"empty", plain, {}, 0, 0, 0},

      {"s1=10 value 150", s1h1, Datagram(158, {{10, 150}}), 0, 1, 10},
      {"s1=10 value 100", s1h1, Datagram(158, {{10, 100}}), 0, 1, 10},
      {"s1=10 value 200", s1h1, Datagram(158, {{10, 200}}), 0, 1, 10},
      {"s1=10 value 99", s1h1, Datagram(158, {{10, 99}}), 0, 0, 0},
      {"s1=10 value 201", s1h1, Datagram(158, {{10, 201}}), 0, 0, 0},
      {"s1=10 falls to transport", s1h1, Datagram(158, {{10, 201}, {0, 4}}), 0, 4, 0},
      {"s1=10 unpadded initiation", s1h1, Datagram(148, {{0, 150}}), 0, 0, 0},

      {"s4=0 40 bytes", plain, Datagram(40, {{0, 4}}), 0, 4, 0},
      {"s4=30 40 bytes", s4_30, Datagram(40, {{0, 4}, {30, 4}}), 0, 0, 0},
      {"s4=30 46 bytes", s4_30, Datagram(46, {{30, 4}}), 0, 4, 30},
      {"s4=20 36 bytes", s4_20, Datagram(36, {{20, 4}}), 0, 4, 20},

      {"s2=56 initiation wins", s2_56, Datagram(148, {{0, 1}, {56, 2}}), 0, 1, 0},
      {"s2=56 response", s2_56, Datagram(148, {{0, 0xdeadbeef}, {56, 2}}), 0, 2, 56},

      {"expected 1 only", plain, Datagram(148, {{0, 1}}), 1, 1, 0},
      {"expected 4 skips initiation", plain, Datagram(148, {{0, 1}}), 4, 0, 0},
      {"expected 2 skips transport", plain, Datagram(92, {{0, 4}}), 2, 0, 0},
      {"expected 3 cookie", plain, Datagram(64, {{0, 3}}), 3, 3, 0},
      {"expected 7 matches nothing", plain, Datagram(148, {{0, 1}}), 7, 0, 0},

      {"negative s1", weird, Datagram(143, {{0, 1}}), 0, 0, 0},
      {"huge s2", weird, Datagram(92, {{0, 2}}), 0, 0, 0},
      {"huge s3", weird, Datagram(64, {{0, 3}}), 0, 0, 0},
      {"negative s4", weird, Datagram(64, {{0, 4}}), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apply(c.settings);
    // The copy taken before classification proves the classifier only reads the packet.
    const auto before = c.packet;
    const auto got = DeterminePacketTypeAndPadding(s_, c.packet, c.expected);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.padding, c.padding);
    EXPECT_EQ(c.packet, before);
  }
}

// ---------------------------------------------------------------------------
// Padding on the send side.

TEST(SendPaddingTest, ClampsToMessageBuffer) {
  PaddingSettings p;
  p.init = 10;
  p.response = 56;
  p.cookie = kInt64Max;
  p.transport = 600;
  EXPECT_EQ(SendPadding(p, 1, 148), 10u);
  EXPECT_EQ(SendPadding(p, 2, 92), 56u);
  // kInt64Max is clamped to the room left in a message: MaxMessageSize - 64 for a 64-byte cookie.
  // A 1452-byte transport likewise gets only MaxMessageSize - 1452.
  EXPECT_EQ(SendPadding(p, 3, 64), MaxMessageSize - 64);
  EXPECT_EQ(SendPadding(p, 4, 32), 600u);
  EXPECT_EQ(SendPadding(p, 4, 1452), MaxMessageSize - 1452);  // MTU 1420 + overhead
  EXPECT_EQ(SendPadding(p, 4, MaxMessageSize), 0u);
  EXPECT_EQ(SendPadding(p, 0, 32), 0u);
  // A negative setting yields no padding rather than a huge unsigned length.
  p.transport = -3;
  EXPECT_EQ(SendPadding(p, 4, 32), 0u);
}

TEST(SendPaddingTest, PaddedHandshakeIsClassifiedBack) {
  ObfuscationSettings s;
  s.paddings.init = 10;
  s.headers.init.Store({100, 200});
  auto msg = Datagram(148, {});
  std::set<uint32_t> types;
  std::vector<uint8_t> first;
  for (int i = 0; i < 8; ++i) {
    // Each round draws a fresh header from 100 to 200 and writes it little-endian into the first
    // four bytes, which is where the classifier reads it.
    const uint32_t t = s.headers.init.Load().Generate(crypto::SecureRandom());
    types.insert(t);
    for (int b = 0; b < 4; ++b) msg[b] = static_cast<uint8_t>(t >> (8 * b));
    std::vector<uint8_t> out(SendPadding(s.paddings, 1, msg.size()) + msg.size());
    // The first out.size() - msg.size() = 10 bytes get filler, and msg is copied after them, as
    // the checks below confirm.
    WritePadded(out, out.size() - msg.size(), msg, crypto::SecureRandom());
    ASSERT_EQ(out.size(), 158u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 10, out.end()), msg);
    if (first.empty()) {
      first = out;
    } else {
      // Two equal 10-byte random prefixes would occur only by a 2^-80 chance.
      EXPECT_NE(std::vector<uint8_t>(out.begin(), out.begin() + 10),
                std::vector<uint8_t>(first.begin(), first.begin() + 10));
    }
    const auto got = DeterminePacketTypeAndPadding(s, out, 0);
    EXPECT_EQ(got.kind, 1u);
    EXPECT_EQ(got.padding, 10);
  }
  // Eight draws from 101 values are all equal only with negligible chance, so this shows the
  // header changes per message.
  EXPECT_GT(types.size(), 1u);
}

TEST(SendPaddingTest, TransportInPlaceKeepsKeepaliveClassifiable) {
  ObfuscationSettings s;
  s.paddings.transport = 20;
  std::vector<uint8_t> buf(MaxMessageSize, 0xAA);
  auto keepalive = Datagram(MessageKeepaliveSize, {{0, 4}});
  // A distinct last byte makes any off-by-one shift show in the comparison.
  keepalive[31] = 0x5c;
  std::memcpy(buf.data(), keepalive.data(), keepalive.size());
  // Padding 20 shifts the 32-byte keepalive right and fills the gap, returning 20 + 32 = 52. Byte
  // 52 must keep its 0xAA fill, so nothing past the new end is written.
  const size_t n = PadTransportInPlace(s.paddings, buf.data(), keepalive.size(), crypto::SecureRandom());
  ASSERT_EQ(n, 52u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 20, buf.begin() + 52), keepalive);
  EXPECT_EQ(buf[52], 0xAA);
  const auto got = DeterminePacketTypeAndPadding(s, std::span<const uint8_t>(buf.data(), n), 0);
  EXPECT_EQ(got.kind, 4u);
  EXPECT_EQ(got.padding, 20);

  // A message that leaves too little room gets a shortened padding and still
  // ends exactly at the buffer's end.
  s.paddings.transport = 500;
  // 1800 + 500 exceeds MaxMessageSize, so the padding shrinks to whatever room is left. The check
  // at offset 216 shows that room is 216, ending exactly at the buffer's end.
  auto big = Datagram(1800, {{0, 4}});
  big[1799] = 0x77;
  std::memcpy(buf.data(), big.data(), big.size());
  EXPECT_EQ(PadTransportInPlace(s.paddings, buf.data(), big.size(), crypto::SecureRandom()), MaxMessageSize);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 216, buf.end()), big);

  // Zero padding returns the length unchanged.
  s.paddings.transport = 0;
  EXPECT_EQ(PadTransportInPlace(s.paddings, buf.data(), 40, crypto::SecureRandom()), 40u);
}

// ---------------------------------------------------------------------------
// Junk and decoys.

TEST(JunkTest, PlanNormalisesSettings) {
  struct Case {
    int64_t count, min, max;
    size_t wantCount, wantMin, wantMax;
  };
  // LoadJunkPlan swaps a reversed min and max, clamps lengths to 0 through MaxMessageSize, and
  // clamps the count to 0 through MaxJunkCount. A negative count becomes 0.
  const Case cases[] = {
      {2, 10, 20, 2, 10, 20},
      {1, 50, 50, 1, 50, 50},
      {3, 0, 0, 3, 0, 0},                      // jmin/jmax never set: empty datagrams
      {2, 100, 50, 2, 50, 100},                // swapped
      {1, 10, 100000, 1, 10, MaxMessageSize},  // capped at the largest datagram
      {1, 5000, 9000, 1, MaxMessageSize, MaxMessageSize},
      {1, -7, 5, 1, 0, 5},
      {0, 10, 20, 0, 10, 20},
      {-4, 10, 20, 0, 10, 20},
      {kInt64Max, 1, 1, MaxJunkCount, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.min << " " << c.max);
    JunkSettings j;
    j.count = c.count;
    j.min = c.min;
    j.max = c.max;
    const JunkPlan plan = LoadJunkPlan(j);
    EXPECT_EQ(plan.count, c.wantCount);
    EXPECT_EQ(plan.min, c.wantMin);
    EXPECT_EQ(plan.max, c.wantMax);
  }
}

TEST(JunkTest, DrawLengthCoversInclusiveRange) {
  // Both ends of the inclusive range are drawable. After 300 draws, any one value goes unseen with
  // probability about (2/3)^300.
  const JunkPlan plan{1, 10, 12};
  std::set<size_t> seen;
  for (int i = 0; i < 300; ++i) {
    const size_t n = plan.DrawLength(crypto::SecureRandom());
    ASSERT_GE(n, 10u);
    ASSERT_LE(n, 12u);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ((JunkPlan{1, 50, 50}).DrawLength(crypto::SecureRandom()), 50u);
}

std::shared_ptr<const ObfChain> Chain(const char* text) {
  // A parse failure is recorded as a test failure and yields nullptr, which leaves the slot empty.
  auto c = NewObfChain(text);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.value_or(nullptr);
}

TEST(JunkTest, DecoysThenJunkInSlotOrder) {
  ObfuscationSettings s;
  // Decoys come from filled slots in slot order, skipping empty slots, and count junk datagrams
  // follow them.
  s.ipackets.Store(0, Chain("<b 0x1111>"));
  s.ipackets.Store(2, Chain("<b 33><r 2>"));
  s.junk.count = 2;
  s.junk.min = 10;
  s.junk.max = 20;
  std::vector<std::vector<uint8_t>> batch;
  AppendDecoysAndJunk(s, batch, crypto::SecureRandom(), RealClock());
  ASSERT_EQ(batch.size(), 4u);
  // <b 0x1111> emits its two literal bytes. <b 33><r 2> gives 0x33 followed by two more bytes,
  // three in all.
  EXPECT_EQ(batch[0], (std::vector<uint8_t>{0x11, 0x11}));
  ASSERT_EQ(batch[1].size(), 3u);
  EXPECT_EQ(batch[1][0], 0x33);
  for (int i = 2; i < 4; ++i) {
    EXPECT_GE(batch[i].size(), 10u);
    EXPECT_LE(batch[i].size(), 20u);
  }
  EXPECT_NE(batch[2], batch[3]);  // fresh random contents (equal only by 2^-80 chance)

  // Never-set lengths give empty junk datagrams; a template without tags an
  // empty decoy; an oversized template is cut at the largest datagram.
  ObfuscationSettings t;
  t.junk.count = 3;
  t.ipackets.Store(1, Chain("no tags here"));
  t.ipackets.Store(4, Chain("<b 00><r 5000>"));
  batch.clear();
  AppendDecoysAndJunk(t, batch, crypto::SecureRandom(), RealClock());
  ASSERT_EQ(batch.size(), 5u);
  EXPECT_TRUE(batch[0].empty());
  // <b 00><r 5000> would be 5001 bytes, so it is cut to MaxMessageSize and keeps its leading 0x00.
  EXPECT_EQ(batch[1].size(), MaxMessageSize);
  EXPECT_EQ(batch[1][0], 0x00);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(batch[i].empty());
}

TEST(IPacketSlotsTest, ReplacedChainOutlivesItsHolder) {
  IPacketSlots slots;
  slots.Store(1, Chain("<b 01>"));
  // Load hands out a shared_ptr, so the chain replaced by the next Store stays alive while it is
  // held here.
  auto held = slots.Load(1);
  slots.Store(1, Chain("<b 02>"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Spec, "<b 01>");
  EXPECT_EQ(slots.Load(1)->Spec, "<b 02>");
  slots.Store(1, nullptr);
  EXPECT_EQ(slots.Load(1), nullptr);
  EXPECT_EQ(slots.Load(5), nullptr);  // out of range: nothing, not a crash
  // Slot 1 was just cleared, so the all-empty Snapshot shows that Store at index 7 fills no slot.
  slots.Store(7, Chain("<b 03>"));
  for (const auto& c : slots.Snapshot()) EXPECT_EQ(c, nullptr);
}

}  // namespace
}  // namespace bt::device
