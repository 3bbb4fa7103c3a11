// Segmentation of offloaded TUN reads and coalescing of TUN writes. Every
// checksum is verified with a plain word-by-word reference sum written here,
// independent of the library's; merged packets are also cut apart again and
// compared with what went in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tun/offload.h"
#include "tun/tun.h"

namespace bt::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// Bit values of the TCP flags byte, which Make writes at transport offset 13.
constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, CWR = 0x80;

// ---- Reference checksums -------------------------------------------------------

uint16_t RefSum(const Bytes& b) {
  // Big-endian 16-bit words are summed in 32 bits. An odd trailing byte counts as the high half of
  // a word whose low half is zero.
  uint32_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    uint16_t w = static_cast<uint16_t>(b[i] << 8);
    if (i + 1 < b.size()) w = static_cast<uint16_t>(w | b[i + 1]);
    s += w;
  }
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

bool IsV6(const Bytes& p) { return p[0] >> 4 == 6; }
// The transport header starts at 40 for IPv6, or at IHL times 4 for IPv4: 0x45 gives 5 * 4 = 20.
size_t L4(const Bytes& p) { return IsV6(p) ? 40 : size_t{p[0] & 0x0fu} * 4; }

// The pseudo header followed by the transport bytes.
Bytes WithPseudo(const Bytes& p, uint8_t proto) {
  const bool v6 = IsV6(p);
  const size_t alen = v6 ? 16 : 4;
  const size_t l4 = L4(p);
  const size_t tlen = p.size() - l4;
  // Source and destination addresses are adjacent, at offset 12 in IPv4 and 8 in IPv6, so one copy
  // takes both.
  Bytes b(p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 8 : 12) + 2 * alen);
  b.push_back(0);
  b.push_back(0);
  // A 32-bit length and a zero-padded protocol byte follow. For IPv4 this order differs from the
  // 12-byte layout, but the ones' complement sum of the words is the same.
  b.push_back(static_cast<uint8_t>(tlen >> 8));
  b.push_back(static_cast<uint8_t>(tlen));
  b.push_back(0);
  b.push_back(proto);
  b.insert(b.end(), p.begin() + static_cast<long>(l4), p.end());
  return b;
}

// A stored checksum is the complement of everything else, so a correct packet makes the whole sum
// 0xffff.
bool TransportChecksumOK(const Bytes& p, uint8_t proto) { return RefSum(WithPseudo(p, proto)) == 0xffff; }
bool IPv4HeaderOK(const Bytes& p) { return RefSum(Bytes(p.begin(), p.begin() + static_cast<long>(L4(p)))) == 0xffff; }

// The pseudo-header sum alone (what a partial checksum field holds).
uint16_t RefPseudo(const Bytes& p, uint8_t proto, size_t tlen) {
  const bool v6 = IsV6(p);
  const size_t alen = v6 ? 16 : 4;
  Bytes b(p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 8 : 12) + 2 * alen);
  for (uint8_t x :
       {uint8_t{0}, uint8_t{0}, static_cast<uint8_t>(tlen >> 8), static_cast<uint8_t>(tlen), uint8_t{0}, proto}) {
    b.push_back(x);
  }
  return RefSum(b);
}

// ---- Packet builder ----------------------------------------------------------------

struct Pkt {
  // With these defaults, Make produces one IPv4 TCP ACK segment with a 1000-byte payload and valid
  // checksums.
  bool v6 = false;
  bool udp = false;
  uint32_t seq = 100000;
  uint32_t ack = 777;
  uint8_t flags = ACK;
  uint16_t window = 512;
  Bytes options;
  size_t payload = 1000;
  size_t payloadFrom = 0;  // payload bytes are the pattern from this offset on
  uint16_t id = 4000;
  uint16_t sport = 40000, dport = 5201;
  uint8_t src = 1;
  uint8_t ttl = 64;
  bool df = true;
  // Corrupts the transport checksum after it has been computed.
  bool badChecksum = false;
};

// Each payload byte depends only on its absolute offset in the flow, so segments cut anywhere can
// be checked against their position.
uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 131 + 7); }

Bytes Make(const Pkt& s) {
  const size_t ipl = s.v6 ? 40 : 20;
  // Options must be a multiple of 4 bytes for the data offset written at t[12] to cover them
  // exactly.
  const size_t l4l = s.udp ? 8 : 20 + s.options.size();
  Bytes p(ipl + l4l + s.payload);
  const size_t total = p.size();
  if (s.v6) {
    // Version 6 with zero traffic class and flow label. The source and destination addresses start
    // with 0xfd and end in src and 2.
    p[0] = 0x60;
    put16(&p[4], static_cast<uint32_t>(total - 40));
    p[6] = s.udp ? 17 : 6;
    p[7] = s.ttl;
    p[8] = 0xfd;
    p[23] = s.src;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    put16(&p[2], static_cast<uint32_t>(total));
    put16(&p[4], s.id);
    p[6] = s.df ? 0x40 : 0;
    p[8] = s.ttl;
    p[9] = s.udp ? 17 : 6;
    // The source is 10.0.0.src and the destination is 10.0.0.2.
    p[12] = 10;
    p[15] = s.src;
    p[16] = 10;
    p[19] = 2;
    // The checksum field is still zero while the header is summed, so the complement of that sum
    // is the correct field value.
    put16(&p[10], static_cast<uint16_t>(~RefSum(Bytes(p.begin(), p.begin() + 20))));
  }
  uint8_t* t = &p[ipl];
  put16(t, s.sport);
  put16(t + 2, s.dport);
  if (s.udp) {
    put16(t + 4, static_cast<uint32_t>(8 + s.payload));
  } else {
    put32(t + 4, s.seq);
    put32(t + 8, s.ack);
    // The data offset counts 32-bit words in the high nibble: 20 bytes give 5 << 4 = 0x50.
    t[12] = static_cast<uint8_t>((l4l / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, s.window);
    if (!s.options.empty()) std::memcpy(t + 20, s.options.data(), s.options.size());
  }
  for (size_t i = 0; i < s.payload; i++) p[ipl + l4l + i] = PatternByte(s.payloadFrom + i);
  const size_t at = s.udp ? 6 : 16;
  uint16_t c = static_cast<uint16_t>(~RefSum(WithPseudo(p, s.udp ? 17 : 6)));
  // In UDP a zero checksum means none was computed, so a computed zero is sent as 0xffff.
  if (s.udp && c == 0) c = 0xffff;
  put16(t + at, c);
  // XOR with 0x5a alters the checksum's high byte, so it no longer verifies.
  if (s.badChecksum) t[at] ^= 0x5a;
  return p;
}

// A timestamp option (NOP, NOP, kind 8) with the given value.
Bytes Timestamps(uint32_t val) {
  // Two NOPs pad the 10-byte timestamp option to 12 bytes. The echo field is fixed at 99 so that
  // only the value differs between calls.
  Bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  put32(&o[4], val);
  put32(&o[8], 99);
  return o;
}

// Buffers for GSOSplit, each with `offset` bytes of room in front filled
// with a marker that must survive.
struct Outputs {
  std::vector<Bytes> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  // Buffers start filled with 0xee and sizes start at -1, so untouched front room and unused
  // outputs are recognisable.
  Outputs(size_t n, size_t size = 2016) : store(n, Bytes(size, 0xee)), sizes(n, -1) {
    for (auto& b : store) bufs.emplace_back(b);
  }
  Bytes Packet(size_t i, size_t offset) const {
    // The packet written to output i starts offset bytes into its buffer and is sizes[i] bytes
    // long.
    return Bytes(store[i].begin() + static_cast<long>(offset), store[i].begin() + static_cast<long>(offset) + sizes[i]);
  }
};

// ---- Checksum -------------------------------------------------------------------------

TEST(OffloadChecksumTest, MatchesReferenceOnEveryLengthAndAlignment) {
  // A fixed seed keeps the data reproducible. Starts 1 and 3 give unaligned reads, and the lengths
  // run from 0 through odd and even values.
  std::mt19937 rng(5);
  Bytes big(300);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  for (size_t start : {0, 1, 3}) {
    for (size_t len = 0; len + start <= big.size(); len++) {
      Bytes part(big.begin() + static_cast<long>(start), big.begin() + static_cast<long>(start + len));
      ASSERT_EQ(ChecksumAdd({big.data() + start, len}), RefSum(part)) << "start " << start << " len " << len;
      // An initial value is added with end-around carry.
      uint32_t want = uint32_t{RefSum(part)} + 0xfff0;
      // For example, a sum of 0x0020 plus 0xfff0 is 0x10010, which folds to 0x0011.
      want = (want & 0xffff) + (want >> 16);
      ASSERT_EQ(ChecksumAdd({big.data() + start, len}, 0xfff0), want);
    }
  }
}

TEST(OffloadChecksumTest, PseudoHeader) {
  for (bool v6 : {false, true}) {
    Pkt s;
    s.v6 = v6;
    Bytes p = Make(s);
    const size_t alen = v6 ? 16 : 4;
    const uint8_t* src = p.data() + (v6 ? 8 : 12);
    EXPECT_EQ(PseudoHeaderSum({src, alen}, {src + alen, alen}, 6, 1234), RefPseudo(p, 6, 1234)) << v6;
    EXPECT_EQ(PseudoHeaderSum({src, alen}, {src + alen, alen}, 17, 70000), [&] {
      // A length beyond 16 bits adds both halves (IPv6 jumbo form).
      uint32_t s2 = uint32_t{RefPseudo(p, 17, 70000 & 0xffff)} + 1;
      return static_cast<uint16_t>((s2 & 0xffff) + (s2 >> 16));
    }());
  }
}

// ---- Reading: segmentation ---------------------------------------------------------

VirtioNetHdr TSOHeader(const Bytes& p, uint16_t mss) {
  VirtioNetHdr h;
  h.flags = kVirtioNetHdrFNeedsCsum;
  h.gsoType = IsV6(p) ? kVirtioNetHdrGSOTCPv6 : kVirtioNetHdrGSOTCPv4;
  h.gsoSize = mss;
  // The checksum covers everything from the TCP header on, with its field 16 bytes in. hdrLen is
  // the IP header plus the TCP header, whose length is the data-offset nibble times 4.
  h.csumStart = static_cast<uint16_t>(L4(p));
  h.csumOffset = 16;
  h.hdrLen = static_cast<uint16_t>(L4(p) + (p[L4(p) + 12] >> 4) * 4);
  return h;
}

// As the kernel hands it over: the checksum field holds the pseudo-header
// sum only.
Bytes AsOffloaded(Bytes p, uint8_t proto) {
  const size_t l4 = L4(p);
  // The TCP checksum sits at offset 16 and the UDP checksum at 6. Storing only the pseudo-header
  // sum there imitates a packet whose checksum was left to be finished.
  const size_t at = l4 + (proto == 6 ? 16 : 6);
  put16(&p[at], RefPseudo(p, proto, p.size() - l4));
  return p;
}

TEST(OffloadSplitTest, TCPSegmentsTable) {
  struct Case {
    const char* name;
    bool v6;
    size_t payload;
    uint16_t mss;
    uint8_t flags;
    Bytes options;
    size_t want;
  };
  // want is payload / mss rounded up: 2500 / 1200 gives 3 with a 100-byte tail, and 5000 / 1388
  // gives 4. A header-only packet still yields one segment.
  const Case cases[] = {
      {"v4 even", false, 4000, 1000, ACK | PSH | FIN, {}, 4},
      {"v4 short tail", false, 2500, 1200, ACK | PSH, {}, 3},
      {"v4 one segment", false, 500, 1000, ACK | PSH, {}, 1},
      {"v4 timestamps", false, 2896, 1448, ACK, Timestamps(0xabcdef01), 2},
      {"v4 congestion window reduced", false, 3000, 1000, ACK | CWR | PSH, {}, 3},
      {"v6 even", true, 3600, 1200, ACK | PSH, {}, 3},
      {"v6 timestamps and FIN", true, 5000, 1388, ACK | FIN, Timestamps(7), 4},
      {"v4 header only", false, 0, 1000, ACK | FIN, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt s;
    s.v6 = c.v6;
    s.payload = c.payload;
    s.flags = c.flags;
    s.options = c.options;
    s.seq = 0xfffff000;  // the sequence number wraps within the packet
    const Bytes in = AsOffloaded(Make(s), 6);
    const VirtioNetHdr h = TSOHeader(in, c.mss);
    ASSERT_EQ(GSOSegmentCount(in, h), static_cast<int>(c.want));

    constexpr size_t kOffset = 16;
    // Two spare outputs let the test confirm that nothing is written after the last segment.
    Outputs out(c.want + 2);
    Result<int> r = GSOSplit(in, h, out.bufs, out.sizes, kOffset);
    ASSERT_FALSE(r.error()) << r.error().message();
    ASSERT_EQ((*r), static_cast<int>(c.want));
    // IP header, 20-byte TCP header and options, repeated in every segment.
    const size_t hdrs = L4(in) + 20 + c.options.size();
    size_t at = 0;
    for (size_t i = 0; i < c.want; i++) {
      SCOPED_TRACE(i);
      const Bytes p = out.Packet(i, kOffset);
      // The last segment carries the remainder; for example, 2500 - 2 * 1200 = 100.
      const size_t chunk = std::min<size_t>(c.mss, c.payload - at);
      ASSERT_EQ(p.size(), hdrs + chunk);
      EXPECT_EQ(out.store[i][kOffset - 1], 0xee);  // room in front untouched
      const size_t l4 = L4(p);
      if (c.v6) {
        EXPECT_EQ(be16(&p[4]), p.size() - 40);
      } else {
        EXPECT_EQ(be16(&p[2]), p.size());
        // IPv4 ids rise by one per segment from the original id, wrapping in 16 bits.
        EXPECT_EQ(be16(&p[4]), static_cast<uint16_t>(s.id + i));
        EXPECT_TRUE(IPv4HeaderOK(p));
      }
      EXPECT_TRUE(TransportChecksumOK(p, 6));
      // Sequence numbers advance by the payload already sent and wrap in 32 bits past 0xffffffff.
      EXPECT_EQ(be32(&p[l4 + 4]), static_cast<uint32_t>(s.seq + at));
      EXPECT_EQ(be32(&p[l4 + 8]), s.ack);
      const uint8_t f = p[l4 + 13];
      const bool last = i + 1 == c.want;
      // FIN and PSH stay only on the last segment and CWR only on the first, while every segment
      // keeps ACK.
      EXPECT_EQ(f & (FIN | PSH), last ? c.flags & (FIN | PSH) : 0);
      EXPECT_EQ(f & CWR, i == 0 ? c.flags & CWR : 0);
      EXPECT_EQ(f & ACK, ACK);
      EXPECT_TRUE(std::equal(c.options.begin(), c.options.end(), p.begin() + static_cast<long>(l4 + 20)));
      for (size_t k = 0; k < chunk; k++) ASSERT_EQ(p[hdrs + k], PatternByte(at + k)) << k;
      at += chunk;
    }
    EXPECT_EQ(out.sizes[c.want], -1);  // nothing beyond
  }
}

TEST(OffloadSplitTest, UDPSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    Pkt s;
    s.v6 = v6;
    s.udp = true;
    s.payload = 3000;
    const Bytes in = AsOffloaded(Make(s), 17);
    VirtioNetHdr h;
    h.flags = kVirtioNetHdrFNeedsCsum;
    // UDP segmentation: 3000 bytes at 1200 per datagram give 1200, 1200 and 600.
    h.gsoType = kVirtioNetHdrGSOUDPL4;
    h.gsoSize = 1200;
    h.csumStart = static_cast<uint16_t>(L4(in));
    h.csumOffset = 6;
    Outputs out(3);
    Result<int> r = GSOSplit(in, h, out.bufs, out.sizes, 0);
    ASSERT_FALSE(r.error()) << r.error().message();
    ASSERT_EQ((*r), 3);
    for (size_t i = 0; i < 3; i++) {
      const Bytes p = out.Packet(i, 0);
      const size_t chunk = i < 2 ? 1200 : 600;
      ASSERT_EQ(p.size(), L4(p) + 8 + chunk);
      // Each datagram's UDP length is rewritten to 8 plus its own chunk.
      EXPECT_EQ(be16(&p[L4(p) + 4]), 8 + chunk);
      EXPECT_TRUE(TransportChecksumOK(p, 17));
      if (!v6) {
        EXPECT_TRUE(IPv4HeaderOK(p));
        EXPECT_EQ(be16(&p[4]), static_cast<uint16_t>(s.id + i));
      }
      EXPECT_EQ(p[L4(p) + 8], PatternByte(i * 1200));
    }
  }
}

TEST(OffloadSplitTest, SinglePacketsAndPartialChecksums) {
  for (bool v6 : {false, true}) {
    for (bool udp : {false, true}) {
      SCOPED_TRACE(std::string(v6 ? "v6" : "v4") + (udp ? " udp" : " tcp"));
      Pkt s;
      s.v6 = v6;
      s.udp = udp;
      s.payload = 301;  // odd length
      const Bytes whole = Make(s);
      // Untouched without flags.
      Outputs out(1);
      // A zeroed header means no offload, so the packet is copied unchanged behind the 16-byte
      // offset.
      Result<int> r = GSOSplit(whole, VirtioNetHdr{}, out.bufs, out.sizes, 16);
      ASSERT_FALSE(r.error());
      ASSERT_EQ((*r), 1);
      EXPECT_EQ(out.Packet(0, 16), whole);
      // Completed when the kernel left the checksum to us.
      VirtioNetHdr h;
      h.flags = kVirtioNetHdrFNeedsCsum;
      h.csumStart = static_cast<uint16_t>(L4(whole));
      h.csumOffset = udp ? 6 : 16;
      Outputs out2(1);
      // Given only the pseudo-header sum, the split finishes the checksum and reproduces the
      // original packet exactly.
      r = GSOSplit(AsOffloaded(whole, udp ? 17 : 6), h, out2.bufs, out2.sizes, 16);
      ASSERT_FALSE(r.error());
      EXPECT_EQ(out2.Packet(0, 16), whole);
      // Longer than the room after the offset: cut to fit.
      Outputs small(1, 116);
      // 116 bytes minus the 16-byte offset leaves 100, so only the first 100 bytes arrive and no
      // error is returned.
      r = GSOSplit(AsOffloaded(whole, udp ? 17 : 6), h, small.bufs, small.sizes, 16);
      ASSERT_FALSE(r.error());
      EXPECT_EQ(small.Packet(0, 16), Bytes(whole.begin(), whole.begin() + 100));
    }
  }
}

TEST(OffloadSplitTest, RefusesWhatDoesNotFit) {
  Pkt s;
  s.payload = 4000;
  const Bytes in = AsOffloaded(Make(s), 6);
  const VirtioNetHdr h = TSOHeader(in, 1000);

  // Too many segments for the buffers: nothing is delivered.
  Outputs three(3);
  // 4000 / 1000 needs four outputs. With three, the whole call fails with ErrTooManySegments.
  Result<int> r = GSOSplit(in, h, three.bufs, three.sizes, 0);
  EXPECT_TRUE(r.error().Is(ErrTooManySegments()));
  EXPECT_FALSE(r.ok());

  // A segment larger than its buffer.
  Outputs small(4, 1000);
  // A segment is 20 + 20 + 1000 = 1040 bytes, but each buffer has 1000 - 16 = 984 after the
  // offset, so this fails with a different error.
  r = GSOSplit(in, h, small.bufs, small.sizes, 16);
  EXPECT_TRUE(r.error());
  EXPECT_FALSE(r.error().Is(ErrTooManySegments()));

  // Headers that do not match the packet.
  struct Bad {
    const char* name;
    Bytes pkt;
    VirtioNetHdr h;
  };
  Pkt v6s = s;
  v6s.v6 = true;
  Pkt udp = s;
  udp.udp = true;
  VirtioNetHdr zeroMSS = h;
  zeroMSS.gsoSize = 0;
  VirtioNetHdr ufo = h;
  ufo.gsoType = kVirtioNetHdrGSOUDP;
  VirtioNetHdr csumBeyond;
  csumBeyond.flags = kVirtioNetHdrFNeedsCsum;
  // csumStart at the last byte puts the checksum field 16 bytes past the end of the packet.
  csumBeyond.csumStart = static_cast<uint16_t>(in.size() - 1);
  csumBeyond.csumOffset = 16;
  // Each mismatch must report zero segments and an error. The 30-byte case ends 10 bytes into the
  // TCP header.
  const Bad bad[] = {
      {"v4 type on v6", Make(v6s), h},
      {"tcp type on udp", Make(udp), h},
      {"zero segment size", in, zeroMSS},
      {"fragmentation offload", in, ufo},
      {"truncated tcp header", Bytes(in.begin(), in.begin() + 30), h},
      {"checksum field beyond the packet", in, csumBeyond},
      {"empty", Bytes(), VirtioNetHdr{}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(GSOSegmentCount(b.pkt, b.h), 0);
    Outputs out(8);
    r = GSOSplit(b.pkt, b.h, out.bufs, out.sizes, 0);
    EXPECT_TRUE(r.error());
    EXPECT_FALSE(r.ok());
  }
}

// ---- Writing: coalescing ----------------------------------------------------------

// Contiguous segments of one flow from `first` on: `count` of `size` bytes.
std::vector<Pkt> Segments(Pkt first, size_t count) {
  std::vector<Pkt> v;
  for (size_t i = 0; i < count; i++) {
    Pkt p = first;
    // Each following Pkt continues the sequence number, payload pattern and IP id of the one
    // before it.
    p.seq = first.seq + static_cast<uint32_t>(i * first.payload);
    p.payloadFrom = first.payloadFrom + i * first.payload;
    p.id = static_cast<uint16_t>(first.id + i);
    v.push_back(p);
  }
  return v;
}

// Plans the packets and returns the chains as lists of input indices.
std::vector<std::vector<int>> Chains(Coalescer& c, const std::vector<Bytes>& pkts,
                                     std::span<const Coalescer::Out>* outs = nullptr) {
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  std::span<const Coalescer::Out> o = c.Plan(views);
  if (outs) *outs = o;
  std::vector<std::vector<int>> chains;
  for (const Coalescer::Out& out : o) {
    std::vector<int> ch;
    // A chain is walked from the output's first index through Next until a negative index, and its
    // length must equal the output's segment count.
    for (int i = out.first; i >= 0; i = c.Next(i)) ch.push_back(i);
    EXPECT_EQ(ch.size(), out.segments);
    chains.push_back(ch);
  }
  return chains;
}

// The packet an output stands for, without its virtio-net header.
Bytes Assemble(const Coalescer& c, const Coalescer::Out& o, const std::vector<Bytes>& pkts) {
  // A single segment stands for itself. A merged output is its head after the virtio-net header,
  // followed by each segment's bytes past hdrLen.
  if (o.segments == 1) return pkts[o.first];
  Bytes b(o.head.begin() + kVirtioNetHdrLen, o.head.begin() + o.headLen);
  for (int i = o.first; i >= 0; i = c.Next(i)) {
    b.insert(b.end(), pkts[static_cast<size_t>(i)].begin() + o.hdrLen, pkts[static_cast<size_t>(i)].end());
  }
  return b;
}

TEST(OffloadCoalesceTest, ChainsTable) {
  Pkt base;
  Pkt v6 = base;
  v6.v6 = true;
  // with returns a copy of a list with one packet changed, and cat joins two lists.
  auto with = [](std::vector<Pkt> v, size_t i, auto change) {
    change(v[i]);
    return v;
  };
  auto cat = [](std::vector<Pkt> a, const std::vector<Pkt>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Pkt other = base;
  other.sport = 40001;
  other.seq = 9;
  Pkt udp = base;
  udp.udp = true;
  Pkt mss1460 = base;
  mss1460.payload = 1460;
  Pkt tiny = base;
  tiny.payload = 100;
  Pkt ts = base;
  ts.options = Timestamps(5);

  struct Case {
    const char* name;
    std::vector<Pkt> pkts;
    std::vector<std::vector<int>> want;
  };
  const std::vector<Pkt> three = Segments(base, 3);
  const std::vector<Pkt> ab = Segments(base, 2);
  const std::vector<Pkt> cd = Segments(other, 2);
  // want lists the input indices of each output in plan order. Chains break on sequence gaps, on
  // differing ack, timestamps, TTL, DF or a bad checksum, and after PSH or a shorter segment. A
  // changed window starts a new chain, and SYN, FIN and CWR packets stand alone. Segments of other
  // flows interleave without breaking a chain.
  const Case cases[] = {
      {"contiguous v4", three, {{0, 1, 2}}},
      {"contiguous v6", Segments(v6, 3), {{0, 1, 2}}},
      {"same timestamps merge", Segments(ts, 3), {{0, 1, 2}}},
      {"gap in sequence numbers",
       with(three, 1, [](Pkt& p) { p.seq += 1000, p.payloadFrom += 1000; }),
       {{0}, {1}, {2}}},
      {"gap then contiguous",
       with(with(three, 1, [](Pkt& p) { p.seq += 1000; }), 2, [](Pkt& p) { p.seq += 1000; }),
       {{0}, {1, 2}}},
      {"push ends a chain", with(three, 1, [](Pkt& p) { p.flags = ACK | PSH; }), {{0, 1}, {2}}},
      {"push on the last", with(three, 2, [](Pkt& p) { p.flags = ACK | PSH; }), {{0, 1, 2}}},
      {"push on the first", with(three, 0, [](Pkt& p) { p.flags = ACK | PSH; }), {{0}, {1, 2}}},
      {"FIN goes alone", with(three, 2, [](Pkt& p) { p.flags = ACK | FIN; }), {{0, 1}, {2}}},
      {"SYN goes alone", with(three, 0, [](Pkt& p) { p.flags = SYN; }), {{0}, {1, 2}}},
      {"CWR goes alone", with(three, 1, [](Pkt& p) { p.flags = ACK | CWR; }), {{0}, {1}, {2}}},
      {"different timestamps", with(Segments(ts, 3), 1, [](Pkt& p) { p.options = Timestamps(6); }), {{0}, {1}, {2}}},
      {"different acknowledgement", with(three, 1, [](Pkt& p) { p.ack++; }), {{0}, {1}, {2}}},
      {"different window", with(three, 2, [](Pkt& p) { p.window++; }), {{0, 1}, {2}}},
      {"different TTL", with(three, 1, [](Pkt& p) { p.ttl = 9; }), {{0}, {1}, {2}}},
      {"different DF", with(three, 1, [](Pkt& p) { p.df = false; }), {{0}, {1}, {2}}},
      {"bad checksum goes alone", with(three, 1, [](Pkt& p) { p.badChecksum = true; }), {{0}, {1}, {2}}},
      {"shorter segment ends a chain", with(three, 1, [](Pkt& p) { p.payload = 500; }), {{0, 1}, {2}}},
      {"longer than the first", with(three, 0, [](Pkt& p) { p.payload = 500, p.seq += 500; }), {{0}, {1, 2}}},
      {"pure ACK of the flow in between", with(three, 1, [](Pkt& p) { p.payload = 0; }), {{0}, {1}, {2}}},
      {"two flows interleaved", {ab[0], cd[0], ab[1], cd[1]}, {{0, 2}, {1, 3}}},
      {"UDP in between", {ab[0], udp, ab[1]}, {{0, 2}, {1}}},
      {"IPv4 and IPv6 flows", cat(Segments(base, 2), Segments(v6, 2)), {{0, 1}, {2, 3}}},
      {"at most 64 segments", Segments(tiny, 70),
       [] {
         // 70 segments split into 64 and 6, so the test expects at most 64 per chain.
         std::vector<int> a, b;
         for (int i = 0; i < 64; i++) a.push_back(i);
         for (int i = 64; i < 70; i++) b.push_back(i);
         return std::vector<std::vector<int>>{a, b};
       }()},
      {"IPv4 length limit", Segments(mss1460, 45),
       [] {
         std::vector<int> a;
         for (int i = 0; i < 44; i++) a.push_back(i);  // 40 + 44 * 1460 = 64280; one more is too long
         return std::vector<std::vector<int>>{a, {44}};
       }()},
  };

  // One Coalescer serves every case, which also checks that each Plan ignores the previous one.
  Coalescer c;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Bytes> pkts;
    for (const Pkt& p : tc.pkts) pkts.push_back(Make(p));
    std::span<const Coalescer::Out> outs;
    ASSERT_EQ(Chains(c, pkts, &outs), tc.want);

    for (const Coalescer::Out& o : outs) {
      const VirtioNetHdr h = VirtioNetHdr::Decode(o.head.data());
      if (o.segments == 1) {
        // A lone packet gets only a virtio-net header, with no flags and no GSO type.
        EXPECT_EQ(o.headLen, kVirtioNetHdrLen);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.gsoType, kVirtioNetHdrGSONone);
        continue;
      }
      const Bytes& first = pkts[o.first];
      const Bytes merged = Assemble(c, o, pkts);
      const size_t l4 = L4(first);
      EXPECT_EQ(h.flags, kVirtioNetHdrFNeedsCsum);
      EXPECT_EQ(h.gsoType, IsV6(first) ? kVirtioNetHdrGSOTCPv6 : kVirtioNetHdrGSOTCPv4);
      // gsoSize is the first segment's payload, so a later split cuts at the original boundaries.
      EXPECT_EQ(h.gsoSize, first.size() - o.hdrLen);
      EXPECT_EQ(h.hdrLen, o.hdrLen);
      EXPECT_EQ(h.csumStart, l4);
      EXPECT_EQ(h.csumOffset, 16);
      if (IsV6(merged)) {
        EXPECT_EQ(be16(&merged[4]), merged.size() - 40);
      } else {
        EXPECT_EQ(be16(&merged[2]), merged.size());
        EXPECT_TRUE(IPv4HeaderOK(merged));
      }
      // The merged checksum field holds the pseudo-header sum over the merged transport length,
      // the partial form GSOSplit completes under NeedsCsum.
      EXPECT_EQ(be16(&merged[l4 + 16]), RefPseudo(merged, 6, merged.size() - l4));

      // Cut apart again, the merged packet gives back what went in.
      Outputs out(o.segments);
      // Splitting the merged packet must give back every input byte for byte, in chain order.
      Result<int> r = GSOSplit(merged, h, out.bufs, out.sizes, 0);
      ASSERT_FALSE(r.error()) << r.error().message();
      ASSERT_EQ((*r), o.segments);
      int k = 0;
      for (int i = o.first; i >= 0; i = c.Next(i), k++) {
        EXPECT_EQ(out.Packet(static_cast<size_t>(k), 0), pkts[static_cast<size_t>(i)]) << "segment " << k;
      }
    }
  }
}

TEST(OffloadCoalesceTest, PlansAtMostItsCapacityAndStartsAfresh) {
  Pkt tiny;
  tiny.payload = 10;
  std::vector<Bytes> pkts;
  for (const Pkt& p : Segments(tiny, 200)) pkts.push_back(Make(p));
  Coalescer c;
  size_t planned = 0;
  // 200 one-flow segments exceed kMaxPackets, so only kMaxPackets of them are planned, across as
  // many chains as the 64-segment limit needs.
  for (const auto& ch : Chains(c, pkts)) planned += ch.size();
  EXPECT_EQ(planned, Coalescer::kMaxPackets);
  // A later plan knows nothing of the earlier one.
  std::vector<Bytes> two(pkts.begin() + 1, pkts.begin() + 3);
  // Indices in a later plan count from its own input, so inputs 1 and 2 of the earlier list come
  // back as {0, 1}.
  EXPECT_EQ(Chains(c, two), (std::vector<std::vector<int>>{{0, 1}}));
  EXPECT_TRUE(Chains(c, {}).empty());
}

}  // namespace
}  // namespace bt::tun
