#include "tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byteorder.h"
#include "base/format.h"
#include "base/ipheader.h"
#include "tun/tun.h"

namespace bt::tun {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr size_t kTCPHdrLen = 20;
constexpr size_t kUDPHdrLen = 8;

constexpr uint8_t kTCPFlagFIN = 0x01;
constexpr uint8_t kTCPFlagPSH = 0x08;
constexpr uint8_t kTCPFlagACK = 0x10;
constexpr uint8_t kTCPFlagCWR = 0x80;

uint16_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// The IPv4 header checksum over the header at p (its checksum field zeroed
// first).
void SetIPv4HeaderChecksum(uint8_t* p, size_t ihl) {
  p[10] = p[11] = 0;
  PutUint16BE(p + 10, static_cast<uint16_t>(~ChecksumAdd({p, ihl})));
}

// Where the addresses of an IP packet are (both families keep source and
// destination back to back).
std::span<const uint8_t> srcAddr(const uint8_t* p, bool v6) {
  return {p + (v6 ? IPv6offsetSrc : IPv4offsetSrc), v6 ? 16u : 4u};
}
std::span<const uint8_t> dstAddr(const uint8_t* p, bool v6) {
  return {p + (v6 ? IPv6offsetDst : IPv4offsetDst), v6 ? 16u : 4u};
}

// The layout of a segmentation-offload packet: the transport header's offset
// and length and the payload length.
struct GSOLayout {
  bool v6 = false;
  bool tcp = false;
  size_t l4 = 0;     // transport header offset
  size_t l4Len = 0;  // transport header length
  size_t payload = 0;
  size_t segments = 0;
};

bool FindGSOLayout(std::span<const uint8_t> pkt, const VirtioNetHdr& hdr, GSOLayout* out) {
  const uint8_t type = hdr.gsoType & ~kVirtioNetHdrGSOECN;
  if (pkt.empty() || hdr.gsoSize == 0) return false;
  const size_t len = pkt.size();
  const uint8_t* p = pkt.data();
  const unsigned version = IPVersion(p);
  GSOLayout g;
  uint8_t proto = 0;
  if (version == 4) {
    if (len < IPv4HeaderLen) return false;
    g.l4 = size_t{p[0] & 0x0fu} * 4;
    if (g.l4 < IPv4HeaderLen) return false;
    proto = p[IPv4offsetProtocol];
  } else if (version == 6) {
    // Extension headers would need walking to find the transport header and
    // never come with offloaded packets; such a packet is not split.
    if (len < IPv6HeaderLen) return false;
    g.v6 = true;
    g.l4 = IPv6HeaderLen;
    proto = p[IPv6offsetNextHeader];
  } else {
    return false;
  }
  switch (type) {
    case kVirtioNetHdrGSOTCPv4:
    case kVirtioNetHdrGSOTCPv6:
      if ((type == kVirtioNetHdrGSOTCPv6) != g.v6 || proto != kProtoTCP) return false;
      g.tcp = true;
      if (len < g.l4 + kTCPHdrLen) return false;
      g.l4Len = static_cast<size_t>(p[g.l4 + 12] >> 4) * 4;
      if (g.l4Len < kTCPHdrLen) return false;
      break;
    case kVirtioNetHdrGSOUDPL4:
      if (proto != kProtoUDP) return false;
      g.l4Len = kUDPHdrLen;
      break;
    default: return false;
  }
  if (len < g.l4 + g.l4Len) return false;
  g.payload = len - g.l4 - g.l4Len;
  g.segments = g.payload == 0 ? 1 : (g.payload + hdr.gsoSize - 1) / hdr.gsoSize;
  *out = g;
  return true;
}

bool isGSO(const VirtioNetHdr& hdr) { return (hdr.gsoType & ~kVirtioNetHdrGSOECN) != kVirtioNetHdrGSONone; }

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(const uint8_t* b) {
  VirtioNetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = Uint16LE(b + 2);
  h.gsoSize = Uint16LE(b + 4);
  h.csumStart = Uint16LE(b + 6);
  h.csumOffset = Uint16LE(b + 8);
  return h;
}

void VirtioNetHdr::Encode(uint8_t* b) const {
  b[0] = flags;
  b[1] = gsoType;
  PutUint16LE(b + 2, hdrLen);
  PutUint16LE(b + 4, gsoSize);
  PutUint16LE(b + 6, csumStart);
  PutUint16LE(b + 8, csumOffset);
}

uint16_t ChecksumAdd(std::span<const uint8_t> b, uint16_t initial) {
  // Summing in the host's byte order and swapping the folded result gives
  // the sum of big-endian words (the sum is byte-order independent).
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint64_t acc = 0;
#ifdef __SIZEOF_INT128__
  // Whole 64-bit words with their carries kept in the upper half: one add
  // per eight bytes (ones'-complement sums fold the same at any width).
  unsigned __int128 wide = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    wide += w[0];
    wide += w[1];
    wide += w[2];
    wide += w[3];
    p += 32;
    n -= 32;
  }
  {
    const uint64_t lo = static_cast<uint64_t>(wide), hi = static_cast<uint64_t>(wide >> 64);
    const uint64_t sum = lo + hi;
    const uint64_t folded = sum + (sum < lo ? 1 : 0);  // end-around carry
    acc = (folded & 0xffffffffu) + (folded >> 32);
  }
#else
  while (n >= 32) {
    uint32_t w[8];
    std::memcpy(w, p, 32);
    acc += uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 32;
    n -= 32;
  }
#endif
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte is the high half of a big-endian word.
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  uint16_t s = fold(acc);
  if constexpr (std::endian::native == std::endian::little) s = static_cast<uint16_t>(s >> 8 | s << 8);
  return fold(uint64_t{s} + initial);
}

uint16_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, uint32_t length) {
  uint16_t s = ChecksumAdd(src, ChecksumAdd(dst));
  return fold(uint64_t{s} + proto + (length >> 16) + (length & 0xffff));
}

int GSOSegmentCount(std::span<const uint8_t> pkt, const VirtioNetHdr& hdr) {
  if (!isGSO(hdr)) {
    if (pkt.empty()) return 0;
    if ((hdr.flags & kVirtioNetHdrFNeedsCsum) && size_t{hdr.csumStart} + hdr.csumOffset + 2 > pkt.size()) {
      return 0;
    }
    return 1;
  }
  GSOLayout g;
  if (!FindGSOLayout(pkt, hdr, &g)) return 0;
  return static_cast<int>(std::min<size_t>(g.segments, 1u << 30));
}

Result<int> GSOSplit(std::span<const uint8_t> pkt, const VirtioNetHdr& hdr, std::span<const std::span<uint8_t>> bufs,
                     std::span<int> sizes, size_t offset) {
  static const Error errInvalid = Error::New("packet does not match its offload header");
  static const Error errTooLong = Error::New("segment does not fit the buffer");
  const size_t room = std::min(bufs.size(), sizes.size());

  if (!isGSO(hdr)) {
    if (GSOSegmentCount(pkt, hdr) != 1) return errInvalid;
    if (room < 1) return ErrTooManySegments();
    if (bufs[0].size() < offset) return errTooLong;
    // A single packet longer than the room is cut to fit, as without
    // offloads.
    const size_t copy = std::min(pkt.size(), bufs[0].size() - offset);
    uint8_t* out = bufs[0].data() + offset;
    std::memcpy(out, pkt.data(), copy);
    if (hdr.flags & kVirtioNetHdrFNeedsCsum) {
      // The field holds the pseudo-header sum; the sum from csumStart on,
      // field included, completes it. A result of zero is sent as all ones,
      // which means the same and keeps UDP's "no checksum" value free.
      const size_t start = hdr.csumStart;
      uint16_t c = static_cast<uint16_t>(~ChecksumAdd(pkt.subspan(start)));
      if (c == 0) c = 0xffff;
      if (start + hdr.csumOffset + 2 <= copy) PutUint16BE(out + start + hdr.csumOffset, c);
    }
    sizes[0] = static_cast<int>(copy);
    return 1;
  }

  GSOLayout g;
  if (!FindGSOLayout(pkt, hdr, &g)) return errInvalid;
  if (g.segments > room) return ErrTooManySegments();
  const uint8_t* in = pkt.data();
  const size_t hdrs = g.l4 + g.l4Len;
  const size_t mss = hdr.gsoSize;
  const uint16_t id = Uint16BE(in + IPv4offsetID);
  const uint32_t seq = g.tcp ? Uint32BE(in + g.l4 + 4) : 0;
  const uint8_t proto = g.tcp ? kProtoTCP : kProtoUDP;

  for (size_t i = 0; i < g.segments; i++) {
    const size_t at = i * mss;
    const size_t chunk = std::min(mss, g.payload - std::min(at, g.payload));
    const size_t total = hdrs + chunk;
    if (bufs[i].size() < offset || bufs[i].size() - offset < total) return errTooLong;
    uint8_t* out = bufs[i].data() + offset;
    std::memcpy(out, in, hdrs);
    std::memcpy(out + hdrs, in + hdrs + at, chunk);

    if (g.v6) {
      PutUint16BE(out + IPv6offsetPayloadLength, static_cast<uint16_t>(total - IPv6HeaderLen));
    } else {
      PutUint16BE(out + IPv4offsetTotalLength, static_cast<uint16_t>(total));
      PutUint16BE(out + IPv4offsetID, static_cast<uint16_t>(id + i));
      SetIPv4HeaderChecksum(out, g.l4);
    }

    uint8_t* l4 = out + g.l4;
    const size_t l4Total = g.l4Len + chunk;
    size_t csumAt = 0;
    if (g.tcp) {
      PutUint32BE(l4 + 4, seq + static_cast<uint32_t>(at));
      if (i + 1 < g.segments) l4[13] &= static_cast<uint8_t>(~(kTCPFlagFIN | kTCPFlagPSH));
      if (i > 0) l4[13] &= static_cast<uint8_t>(~kTCPFlagCWR);
      csumAt = 16;
    } else {
      PutUint16BE(l4 + 4, static_cast<uint16_t>(l4Total));
      csumAt = 6;
    }
    l4[csumAt] = l4[csumAt + 1] = 0;
    const uint16_t pseudo =
        PseudoHeaderSum(srcAddr(out, g.v6), dstAddr(out, g.v6), proto, static_cast<uint32_t>(l4Total));
    uint16_t c = static_cast<uint16_t>(~ChecksumAdd({l4, l4Total}, pseudo));
    if (c == 0 && !g.tcp) c = 0xffff;
    PutUint16BE(l4 + csumAt, c);
    sizes[i] = static_cast<int>(total);
  }
  return static_cast<int>(g.segments);
}

// ---- Coalescer ---------------------------------------------------------------

// A TCP flow seen in the batch and its open chain, if any.
struct Coalescer::Flow {
  std::array<uint8_t, 36> key{};  // addresses and ports
  uint8_t keyLen = 0;
  bool open = false;  // the chain in outs_[out] takes more segments
  uint16_t out = 0;
  uint16_t last = 0;  // last input packet of the chain
  uint32_t nextSeq = 0;
  uint32_t payload = 0;  // payload bytes in the chain
  uint16_t mss = 0;      // payload length of the chain's first segment
};

namespace {

// What a packet is to the planner.
struct TCPInfo {
  bool keyed = false;      // a TCP packet whose flow is known
  bool candidate = false;  // may start or extend a chain
  bool v6 = false;
  size_t l4 = 0;
  size_t hdrLen = 0;  // IP plus TCP header
  size_t payload = 0;
  uint8_t flags = 0;
  uint32_t seq = 0;
  std::array<uint8_t, 36> key{};
  uint8_t keyLen = 0;
};

TCPInfo InspectTCP(std::span<const uint8_t> pkt) {
  TCPInfo t;
  const uint8_t* p = pkt.data();
  const size_t len = pkt.size();
  if (len < IPv4HeaderLen) return t;
  bool plain = false;  // no IP options or extension headers, length exact
  if (IPVersion(p) == 4) {
    const size_t ihl = size_t{p[0] & 0x0fu} * 4;
    // Only first fragments (offset 0) carry ports.
    if (ihl < IPv4HeaderLen || p[IPv4offsetProtocol] != kProtoTCP ||
        (Uint16BE(p + IPv4offsetFlagsFragment) & 0x1fff) != 0)
      return t;
    if (len < ihl + kTCPHdrLen) return t;
    t.l4 = ihl;
    plain = ihl == IPv4HeaderLen && Uint16BE(p + IPv4offsetTotalLength) == len &&
            (Uint16BE(p + IPv4offsetFlagsFragment) & 0x2000) == 0 && ChecksumAdd({p, ihl}) == 0xffff;
  } else if (IPVersion(p) == 6) {
    if (len < IPv6HeaderLen + kTCPHdrLen || p[IPv6offsetNextHeader] != kProtoTCP) return t;
    t.v6 = true;
    t.l4 = IPv6HeaderLen;
    plain = size_t{Uint16BE(p + IPv6offsetPayloadLength)} + IPv6HeaderLen == len;
  } else {
    return t;
  }
  const size_t addrLen = t.v6 ? 16 : 4;
  std::memcpy(t.key.data(), srcAddr(p, t.v6).data(), addrLen);
  std::memcpy(t.key.data() + addrLen, dstAddr(p, t.v6).data(), addrLen);
  std::memcpy(t.key.data() + 2 * addrLen, p + t.l4, 4);
  t.keyLen = static_cast<uint8_t>(2 * addrLen + 4);
  t.keyed = true;

  const uint8_t* th = p + t.l4;
  const size_t thl = static_cast<size_t>(th[12] >> 4) * 4;
  t.flags = th[13];
  t.seq = Uint32BE(th + 4);
  if (!plain || thl < kTCPHdrLen || t.l4 + thl > len) return t;
  t.hdrLen = t.l4 + thl;
  t.payload = len - t.hdrLen;
  if (t.payload == 0) return t;
  if ((t.flags & ~kTCPFlagPSH) != kTCPFlagACK) return t;
  // A segment is only merged with a valid checksum: once merged the kernel
  // takes the whole as checked, so a damaged one would slip through.
  const uint16_t pseudo =
      PseudoHeaderSum(srcAddr(p, t.v6), dstAddr(p, t.v6), kProtoTCP, static_cast<uint32_t>(len - t.l4));
  if (ChecksumAdd({th, len - t.l4}, pseudo) != 0xffff) return t;
  t.candidate = true;
  return t;
}

}  // namespace

Coalescer::Coalescer() : outs_(kMaxPackets), next_(kMaxPackets, -1), flows_(kMaxPackets) {}

Coalescer::~Coalescer() = default;

std::span<const Coalescer::Out> Coalescer::Plan(std::span<const std::span<const uint8_t>> pkts) {
  const size_t n = std::min(pkts.size(), kMaxPackets);
  pkts_ = pkts.first(n);
  nOut_ = 0;
  nFlows_ = 0;

  for (size_t i = 0; i < n; i++) {
    next_[i] = -1;
    const TCPInfo t = InspectTCP(pkts[i]);
    Flow* f = nullptr;
    if (t.keyed) {
      for (size_t k = 0; k < nFlows_; k++) {
        if (flows_[k].keyLen == t.keyLen && std::memcmp(flows_[k].key.data(), t.key.data(), t.keyLen) == 0) {
          f = &flows_[k];
          break;
        }
      }
    }

    if (f != nullptr && f->open && t.candidate) {
      Out& o = outs_[f->out];
      const uint8_t* first = pkts[o.first].data();
      const uint8_t* p = pkts[i].data();
      const size_t l4 = t.l4;
      const bool sameIP = t.v6 ? std::memcmp(first, p, 4) == 0 && std::memcmp(first + 6, p + 6, 2) == 0
                               : std::memcmp(first, p, 2) == 0 && std::memcmp(first + 6, p + 6, 4) == 0;
      // Everything of the TCP header but ports, sequence number, flags and
      // checksum must match: acknowledgement, header length, window, urgent
      // pointer and options.
      const bool sameTCP = t.hdrLen == o.hdrLen && std::memcmp(first + l4 + 8, p + l4 + 8, 5) == 0 &&
                           std::memcmp(first + l4 + 14, p + l4 + 14, 2) == 0 &&
                           std::memcmp(first + l4 + 18, p + l4 + 18, t.hdrLen - l4 - 18) == 0;
      const size_t limit = t.v6 ? 0xffff + IPv6HeaderLen : 0xffff;
      if (sameIP && sameTCP && t.seq == f->nextSeq && t.payload <= f->mss && o.segments < kMaxSegments &&
          o.hdrLen + f->payload + t.payload <= limit) {
        next_[f->last] = static_cast<int16_t>(i);
        f->last = static_cast<uint16_t>(i);
        f->nextSeq += static_cast<uint32_t>(t.payload);
        f->payload += static_cast<uint32_t>(t.payload);
        o.segments++;
        // A short segment or a push ends what the sender sent as one.
        if (t.payload < f->mss || (t.flags & kTCPFlagPSH)) f->open = false;
        continue;
      }
    }
    // Whatever follows in this flow must not overtake this packet.
    if (f != nullptr) f->open = false;

    Out& o = outs_[nOut_];
    o.first = static_cast<uint16_t>(i);
    o.segments = 1;
    o.hdrLen = static_cast<uint16_t>(t.candidate ? t.hdrLen : 0);
    if (t.candidate) {
      if (f == nullptr) {
        f = &flows_[nFlows_++];
        f->key = t.key;
        f->keyLen = t.keyLen;
      }
      f->open = (t.flags & kTCPFlagPSH) == 0;
      f->out = static_cast<uint16_t>(nOut_);
      f->last = static_cast<uint16_t>(i);
      f->nextSeq = t.seq + static_cast<uint32_t>(t.payload);
      f->payload = static_cast<uint32_t>(t.payload);
      f->mss = static_cast<uint16_t>(std::min<size_t>(t.payload, 0xffff));
    }
    nOut_++;
  }

  for (size_t k = 0; k < nOut_; k++) Finish(outs_[k]);
  return {outs_.data(), nOut_};
}

void Coalescer::Finish(Out& o) {
  VirtioNetHdr vh;
  if (o.segments < 2) {
    vh.Encode(o.head.data());
    o.headLen = kVirtioNetHdrLen;
    return;
  }
  const uint8_t* first = pkts_[o.first].data();
  const bool v6 = IPVersion(first) == 6;
  const size_t l4 = v6 ? IPv6HeaderLen : IPv4HeaderLen;
  size_t payload = 0;
  uint8_t lastFlags = 0;
  for (int i = o.first; i >= 0; i = next_[static_cast<size_t>(i)]) {
    payload += pkts_[static_cast<size_t>(i)].size() - o.hdrLen;
    lastFlags = pkts_[static_cast<size_t>(i)][l4 + 13];
  }

  vh.flags = kVirtioNetHdrFNeedsCsum;
  vh.gsoType = v6 ? kVirtioNetHdrGSOTCPv6 : kVirtioNetHdrGSOTCPv4;
  vh.hdrLen = o.hdrLen;
  vh.gsoSize = static_cast<uint16_t>(pkts_[o.first].size() - o.hdrLen);
  vh.csumStart = static_cast<uint16_t>(l4);
  vh.csumOffset = 16;
  vh.Encode(o.head.data());

  uint8_t* h = o.head.data() + kVirtioNetHdrLen;
  std::memcpy(h, first, o.hdrLen);
  const size_t total = o.hdrLen + payload;
  if (v6) {
    PutUint16BE(h + IPv6offsetPayloadLength, static_cast<uint16_t>(total - IPv6HeaderLen));
  } else {
    PutUint16BE(h + IPv4offsetTotalLength, static_cast<uint16_t>(total));
    SetIPv4HeaderChecksum(h, l4);
  }
  uint8_t* th = h + l4;
  th[13] = static_cast<uint8_t>(th[13] | (lastFlags & kTCPFlagPSH));
  // Partial checksum: the field holds the pseudo-header sum and the kernel
  // adds the rest (or takes the packet as verified).
  PutUint16BE(th + 16, PseudoHeaderSum(srcAddr(h, v6), dstAddr(h, v6), kProtoTCP, static_cast<uint32_t>(total - l4)));
  o.headLen = static_cast<uint16_t>(kVirtioNetHdrLen + o.hdrLen);
}

}  // namespace bt::tun
