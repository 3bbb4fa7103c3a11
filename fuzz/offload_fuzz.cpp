// The offload code on arbitrary input: what the kernel hands the adapter
// reader (a virtio-net header and one packet, split into segments) and what
// the peer sends (a batch of IP packets, planned into coalesced writes).
// Byte 0 chooses: even splits bytes 1..10 as the header and the rest as the
// packet; odd reads the rest as packets, each after a one-byte length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tun/offload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Split(std::span<const uint8_t> in) {
  using namespace bt::tun;
  if (in.size() < kVirtioNetHdrLen) return;
  const VirtioNetHdr hdr = VirtioNetHdr::Decode(in.data());
  const std::span<const uint8_t> pkt = in.subspan(kVirtioNetHdrLen);
  // Fewer buffers than a full packet can need, so that running out is
  // exercised too; the offset is the room a reader leaves in front.
  constexpr size_t kBufs = 16, kOffset = 16, kBufLen = 1500 + kOffset;
  std::vector<std::vector<uint8_t>> storage(kBufs, std::vector<uint8_t>(kBufLen));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<int> sizes(kBufs, -1);
  const int expected = GSOSegmentCount(pkt, hdr);
  auto n = GSOSplit(pkt, hdr, bufs, sizes, kOffset);
  if (!n.ok()) return;
  Check(*n >= 0 && static_cast<size_t>(*n) <= kBufs);
  if (expected > 0) Check(*n == expected);
  for (int i = 0; i < *n; i++) {
    Check(sizes[static_cast<size_t>(i)] >= 0);
    Check(static_cast<size_t>(sizes[static_cast<size_t>(i)]) <= kBufLen - kOffset);
  }
}

void Coalesce(std::span<const uint8_t> in) {
  using namespace bt::tun;
  std::vector<std::span<const uint8_t>> pkts;
  while (!in.empty()) {
    const size_t len = in[0];
    in = in.subspan(1);
    const size_t n = len < in.size() ? len : in.size();
    pkts.push_back(in.subspan(0, n));
    in = in.subspan(n);
  }
  static Coalescer planner;
  const auto outs = planner.Plan(pkts);
  const size_t planned = pkts.size() < Coalescer::kMaxPackets ? pkts.size() : Coalescer::kMaxPackets;
  // Every packet travels exactly once, in one chain.
  std::vector<int> seen(planned, 0);
  for (const Coalescer::Out& o : outs) {
    Check(o.headLen >= kVirtioNetHdrLen && o.headLen <= o.head.size());
    Check(o.segments >= 1 && o.segments <= Coalescer::kMaxSegments);
    int i = o.first;
    for (uint16_t s = 0; s < o.segments; s++) {
      Check(i >= 0 && static_cast<size_t>(i) < planned);
      seen[static_cast<size_t>(i)]++;
      if (o.segments > 1) Check(pkts[static_cast<size_t>(i)].size() >= o.hdrLen);
      i = planner.Next(i);
    }
    Check(i == -1);
  }
  for (int s : seen) Check(s == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Split(in);
  } else {
    Coalesce(in);
  }
  return 0;
}
