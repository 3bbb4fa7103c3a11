// Segmentation offload for a TUN device that speaks virtio-net headers.
//
// With offloads on, the kernel hands the TUN reader one large TCP (or UDP)
// packet with a virtio-net header saying how to cut it: GSOSplit turns it into
// packets of the segment size with their own IP and transport headers and
// checksums, straight into the caller's buffers. The other way, a writer
// plans with Coalescer which consecutive segments of one TCP flow travel to
// the kernel as one large packet (and its header) and which go alone.
//
// Pure byte work, no I/O: the platform file does the reads and writes.
// Header fields are little-endian, as the kernel lays them out on the
// little-endian hosts this system runs on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace bt::tun {

inline constexpr size_t kVirtioNetHdrLen = 10;

// virtio_net_hdr flags and GSO types.
inline constexpr uint8_t kVirtioNetHdrFNeedsCsum = 1;
inline constexpr uint8_t kVirtioNetHdrFDataValid = 2;
inline constexpr uint8_t kVirtioNetHdrGSONone = 0;
inline constexpr uint8_t kVirtioNetHdrGSOTCPv4 = 1;
inline constexpr uint8_t kVirtioNetHdrGSOUDP = 3;  // UDP fragmentation offload: not offered
inline constexpr uint8_t kVirtioNetHdrGSOTCPv6 = 4;
inline constexpr uint8_t kVirtioNetHdrGSOUDPL4 = 5;
inline constexpr uint8_t kVirtioNetHdrGSOECN = 0x80;

struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(const uint8_t* b);
  void Encode(uint8_t* b) const;
};

// ---- Internet checksum -----------------------------------------------------

// The one's-complement sum of `b` (16-bit big-endian words, an odd last byte
// padded with zero) added to `initial`, folded to 16 bits; not complemented.
uint16_t ChecksumAdd(std::span<const uint8_t> b, uint16_t initial = 0);
// The sum of the TCP/UDP pseudo header: addresses (4 or 16 bytes each), the
// protocol number and the transport length.
uint16_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, uint32_t length);

// ---- Reading: one offloaded packet into many --------------------------------

// The number of packets GSOSplit makes of `pkt` (the bytes after the
// virtio-net header), or 0 when the packet cannot be split as its header says.
int GSOSegmentCount(std::span<const uint8_t> pkt, const VirtioNetHdr& hdr);

// Writes the packets `pkt` stands for into bufs[i] from byte `offset`, sizes
// in sizes[i]: the packet itself (its checksum completed when the header asks
// for it), or, for a TCP or UDP segmentation-offload packet, one packet per
// segment with its own length, IPv4 identification, TCP sequence number,
// flags (FIN and PSH on the last segment only, CWR on the first only) and
// checksums. A single packet longer than its buffer is cut to fit. Fails
// with ErrTooManySegments when there are fewer buffers than packets, with
// another error when the packet does not match its header or a segment does
// not fit its buffer. Returns the number of packets written.
Result<int> GSOSplit(std::span<const uint8_t> pkt, const VirtioNetHdr& hdr, std::span<const std::span<uint8_t>> bufs,
                     std::span<int> sizes, size_t offset);

// ---- Writing: many packets into fewer ---------------------------------------

// Plans how one batch of IP packets goes to the kernel: consecutive segments
// of one TCP flow (same addresses, ports, IP and TCP header fields, options,
// acknowledgement and window, contiguous sequence numbers, valid checksums,
// only ACK and a final PSH among the flags, none shorter than the first
// except the last) become one packet with a TCP segmentation-offload header;
// every other packet goes alone with an empty header. Packets of one flow keep
// their order; packets of different flows may be reordered.
//
// A planner holds fixed storage for kMaxPackets packets and allocates nothing
// after construction; Plan looks at no more than that many.
class Coalescer {
 public:
  static constexpr size_t kMaxPackets = 128;
  // The most segments one planned packet carries.
  static constexpr size_t kMaxSegments = 64;
  // IPv4 without options (20) or IPv6 without extension headers (40), plus
  // the longest TCP header (60).
  static constexpr size_t kMaxHeaderLen = 100;

  // One packet to hand to the kernel: `head` (the virtio-net header and, for
  // a coalesced packet, its rewritten IP and TCP headers), then the bytes of
  // the input packets in its chain: the whole packet when it goes alone, the
  // payload behind the headers (HeaderLen bytes) of each one otherwise.
  struct Out {
    std::array<uint8_t, kVirtioNetHdrLen + kMaxHeaderLen> head;
    uint16_t headLen = 0;
    uint16_t first = 0;     // index of the first input packet
    uint16_t segments = 0;  // input packets in the chain
    uint16_t hdrLen = 0;    // IP plus TCP header length of the inputs (coalesced only)
  };

  Coalescer();
  ~Coalescer();

  // Plans `pkts` (only the first kMaxPackets); the result stays valid until
  // the next Plan.
  std::span<const Out> Plan(std::span<const std::span<const uint8_t>> pkts);
  // The input packet after `i` in its chain, or -1.
  int Next(int i) const { return next_[static_cast<size_t>(i)]; }

 private:
  struct Flow;
  void Finish(Out& out);

  std::vector<Out> outs_;
  std::vector<int16_t> next_;
  std::vector<Flow> flows_;
  size_t nOut_ = 0;
  size_t nFlows_ = 0;
  std::span<const std::span<const uint8_t>> pkts_;
};

}  // namespace bt::tun
