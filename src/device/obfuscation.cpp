#include "device/obfuscation.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/format.h"
#include "device/obf_number.h"

namespace bt::device {

// ---------------------------------------------------------------------------
// MagicHeader

std::string MagicHeader::GenSpec() const {
  if (start == end) return Sprintf("%d", start);
  return Sprintf("%d-%d", start, end);
}

uint32_t MagicHeader::Generate(Random& random) const {
  // A single-value range such as 7-7 returns 7 without drawing from `random`.
  if (start >= end) return start;
  // Width in 64 bits: 0-4294967295 is 2^32 values, one more than fits 32.
  const uint64_t width = uint64_t{end} - uint64_t{start} + 1;
  return start + static_cast<uint32_t>(random.Below(width));
}

Result<MagicHeader> NewMagicHeader(std::string_view text) {
  std::string_view pieces[2];
  size_t n = 0;
  size_t from = 0;
  // Splits at every dash. A third piece (as in "1-2-3") fails with bad format before it is stored.
  // A leading or trailing dash leaves an empty piece, which ParseDecimalUint rejects as invalid
  // syntax.
  while (true) {
    const size_t dash = text.find('-', from);
    const std::string_view piece =
        text.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
    if (n == 2) return Error::New("bad format");
    pieces[n++] = piece;
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }

  uint32_t values[2] = {0, 0};
  for (size_t i = 0; i < n; ++i) {
    // With 32 bits, "4294967296" fails with the range cause, so the cast below never drops bits.
    Result<uint64_t> v = ParseDecimalUint(pieces[i], 32);
    if (!v.ok()) return Errorf("failed to parse %s: %w", pieces[i], v.error());
    values[i] = static_cast<uint32_t>(*v);
  }
  // "7" becomes the range 7-7.
  if (n == 1) values[1] = values[0];
  if (values[1] < values[0]) return Error::New("wrong range specified");
  return MagicHeader{values[0], values[1]};
}

// ---------------------------------------------------------------------------
// Decoy slots

IPacketSlots::ChainRef IPacketSlots::Load(size_t index) const {
  // An index past the last slot reads as an empty slot and takes no lock.
  if (index >= kCount) return nullptr;
  MutexLock g(mu_);
  return slots_[index];
}

void IPacketSlots::Store(size_t index, ChainRef chain) {
  // An index past the last slot is ignored.
  if (index >= kCount) return;
  {
    MutexLock g(mu_);
    slots_[index].swap(chain);
  }
  // `chain` now holds the old value and is released here, outside the lock.
}

std::array<IPacketSlots::ChainRef, IPacketSlots::kCount> IPacketSlots::Snapshot() const {
  MutexLock g(mu_);
  // Copies all five pointers under the lock. Callers then walk the chains unlocked, and each chain
  // stays alive while the returned array holds it.
  return slots_;
}

// ---------------------------------------------------------------------------
// Classification

namespace {

// Handshake kinds: exactly padding + size bytes. Written without forming
// padding + size, so no setting can overflow the arithmetic or the read.
inline bool MatchesExact(std::span<const uint8_t> packet, int64_t padding, size_t size,
                         const AtomicMagicHeader& header) {
  // A negative padding never matches any datagram.
  if (padding < 0) return false;
  const uint64_t pad = static_cast<uint64_t>(padding);
  const uint64_t len = packet.size();
  // pad > len is tested before the subtraction, so it cannot wrap: padding 10 on an 8-byte
  // datagram fails here. Only then is the 4-byte type read at offset pad.
  if (pad > len || len - pad != size) return false;
  return header.Load().Contains(Uint32LE(packet.data() + pad));
}

// Transport: at least padding + header bytes.
inline bool MatchesAtLeast(std::span<const uint8_t> packet, int64_t padding, size_t size,
                           const AtomicMagicHeader& header) {
  if (padding < 0) return false;
  const uint64_t pad = static_cast<uint64_t>(padding);
  const uint64_t len = packet.size();
  if (pad > len || len - pad < size) return false;
  return header.Load().Contains(Uint32LE(packet.data() + pad));
}

}  // namespace

// kPaddingTransport falls out of the switch to the final return, so every path returns a
// reference.
std::atomic<int64_t>& WireSettings::IntSlot(Int which) {
  switch (which) {
    case Int::kJunkCount: return settings_.junk.count;
    case Int::kJunkMin: return settings_.junk.min;
    case Int::kJunkMax: return settings_.junk.max;
    case Int::kPaddingInit: return settings_.paddings.init;
    case Int::kPaddingResponse: return settings_.paddings.response;
    case Int::kPaddingCookie: return settings_.paddings.cookie;
    case Int::kPaddingTransport: break;
  }
  return settings_.paddings.transport;
}

std::array<MagicHeader, 4> WireSettings::LoadHeaders() const {
  const HeaderSettings& h = settings_.headers;
  return {h.init.Load(), h.response.Load(), h.cookie.Load(), h.transport.Load()};
}

void WireSettings::StoreHeaders(const std::array<MagicHeader, 4>& h) {
  for (size_t i = 0; i < h.size(); i++) StoreHeader(i, h[i]);
}

void WireSettings::StoreHeader(size_t index, MagicHeader h) {
  HeaderSettings& s = settings_.headers;
  // Index 0..3 maps to h1..h4. This order differs from HeaderSettings' member order, where cookie
  // comes before response.
  AtomicMagicHeader* const slots[] = {&s.init, &s.response, &s.cookie, &s.transport};
  slots[index]->Store(h);
}

PacketTypeAndPadding DeterminePacketTypeAndPadding(const HeaderSettings& headers, const PaddingSettings& paddings,
                                                   std::span<const uint8_t> packet, uint32_t expectedType) {
  // The first kind that matches wins. If h1 and h4 overlap, a datagram of exactly s1 +
  // MessageInitiationSize bytes with a type in both ranges is classified as an initiation.
  const bool all = expectedType == 0;
  if (all || expectedType == MessageInitiationType) {
    const int64_t s1 = paddings.init.load(std::memory_order_relaxed);
    if (MatchesExact(packet, s1, MessageInitiationSize, headers.init)) {
      return {MessageInitiationType, s1};
    }
  }
  if (all || expectedType == MessageResponseType) {
    const int64_t s2 = paddings.response.load(std::memory_order_relaxed);
    if (MatchesExact(packet, s2, MessageResponseSize, headers.response)) {
      return {MessageResponseType, s2};
    }
  }
  if (all || expectedType == MessageCookieReplyType) {
    const int64_t s3 = paddings.cookie.load(std::memory_order_relaxed);
    if (MatchesExact(packet, s3, MessageCookieReplySize, headers.cookie)) {
      return {MessageCookieReplyType, s3};
    }
  }
  if (all || expectedType == MessageTransportType) {
    const int64_t s4 = paddings.transport.load(std::memory_order_relaxed);
    if (MatchesAtLeast(packet, s4, MessageTransportHeaderSize, headers.transport)) {
      return {MessageTransportType, s4};
    }
  }
  // Kind 0 tells the caller that no test matched.
  return {0, 0};
}

// ---------------------------------------------------------------------------
// Sending

size_t SendPadding(const PaddingSettings& paddings, uint32_t kind, size_t messageLen) {
  int64_t s = 0;
  switch (kind) {
    case MessageInitiationType: s = paddings.init.load(std::memory_order_relaxed); break;
    case MessageResponseType: s = paddings.response.load(std::memory_order_relaxed); break;
    case MessageCookieReplyType: s = paddings.cookie.load(std::memory_order_relaxed); break;
    case MessageTransportType: s = paddings.transport.load(std::memory_order_relaxed); break;
    default: return 0;
  }
  // A zero or negative setting, or a message that already fills MaxMessageSize, gets no padding.
  if (s <= 0 || messageLen >= MaxMessageSize) return 0;
  // Clamps so that padding plus message never exceeds MaxMessageSize: s = 100 with a message of
  // MaxMessageSize - 40 bytes yields 40.
  return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(s), MaxMessageSize - messageLen));
}

void WritePadded(std::span<uint8_t> dst, size_t padding, std::span<const uint8_t> message, Random& random) {
  // The padding is cut to dst's size, and the message then gets only the space left, so a short
  // dst truncates instead of overflowing.
  padding = std::min(padding, dst.size());
  random.Fill(dst.first(padding));
  const size_t n = std::min(message.size(), dst.size() - padding);
  if (n > 0) std::memmove(dst.data() + padding, message.data(), n);
}

size_t PadTransportInPlace(const PaddingSettings& paddings, uint8_t* buffer, size_t messageLen, Random& random) {
  if (messageLen > MaxMessageSize) messageLen = MaxMessageSize;  // never larger in practice
  const size_t pad = SendPadding(paddings, MessageTransportType, messageLen);
  if (pad == 0) return messageLen;
  // The source and destination overlap, so memmove is required. The random fill must come after
  // the move, or it would overwrite the message's leading bytes.
  std::memmove(buffer + pad, buffer, messageLen);
  random.Fill(std::span<uint8_t>(buffer, pad));
  return pad + messageLen;
}

size_t JunkPlan::DrawLength(Random& random) const {
  // Also covers equal bounds, such as a fixed length of 60.
  if (max <= min) return min;
  return min + static_cast<size_t>(random.Below(uint64_t{max - min} + 1));
}

JunkPlan LoadJunkPlan(const JunkSettings& junk) {
  const int64_t count = junk.count.load(std::memory_order_relaxed);
  int64_t lo = junk.min.load(std::memory_order_relaxed);
  int64_t hi = junk.max.load(std::memory_order_relaxed);
  // jmin=100 jmax=50 becomes lengths 50 through 100.
  if (lo > hi) std::swap(lo, hi);
  const auto clampLen = [](int64_t v) {
    return static_cast<size_t>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(MaxMessageSize)));
  };
  JunkPlan plan;
  // count is clamped while still signed, so a negative jc becomes 0 instead of a huge size_t.
  plan.count = static_cast<size_t>(std::clamp<int64_t>(count, 0, MaxJunkCount));
  plan.min = clampLen(lo);
  plan.max = clampLen(hi);
  return plan;
}

// Decoys carry no caller data, so the chain's length for empty data is the whole datagram length.
size_t DecoyLen(const ObfChain& chain) { return std::min(chain.ObfuscatedLen(0), MaxMessageSize); }

bool JunkOrDecoyLength(const IPacketSlots& ipackets, const JunkSettings& junk, size_t len) {
  const JunkPlan plan = LoadJunkPlan(junk);
  // Junk lengths count only when junk is actually sent (count above 0).
  if (plan.count > 0 && len >= plan.min && len <= plan.max) return true;
  for (const auto& chain : ipackets.Snapshot()) {
    if (chain && DecoyLen(*chain) == len) return true;
  }
  return false;
}

void AppendDecoysAndJunk(const IPacketSlots& ipackets, const JunkSettings& junk,
                         std::vector<std::vector<uint8_t>>& batch, Random& random, const Clock& clock) {
  const auto chains = ipackets.Snapshot();
  for (const auto& chain : chains) {
    if (!chain) continue;
    std::vector<uint8_t> buf(DecoyLen(*chain));
    chain->Obfuscate(buf, {}, random, &clock);
    batch.push_back(std::move(buf));
  }
  const JunkPlan plan = LoadJunkPlan(junk);
  // Each junk datagram draws its own length, so one burst can mix lengths across [min, max].
  for (size_t i = 0; i < plan.count; ++i) {
    std::vector<uint8_t> buf(plan.DrawLength(random));
    random.Fill(buf);
    batch.push_back(std::move(buf));
  }
}

}  // namespace bt::device
