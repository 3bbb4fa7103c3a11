// The obfuscation layer's settings and the rules that use them: message-type
// ranges in place of the fixed types 1-4, random padding in front of each
// message kind, junk datagrams and decoy templates ahead of each initiation,
// and the classification of a received datagram.
//
// Every setting is read without a lock on the packet paths and may be changed
// by the configuration protocol at any moment; a reader sees either the old
// or the new value of each word, and a message built during a change may mix
// old and new settings.
//
// - Integers (junk, paddings) are std::atomic<int64_t>.
// - A header range is two 32-bit values packed into one std::atomic<uint64_t>,
//   so it is replaced as a whole with no reference to manage.
// - A decoy chain is an immutable ObfChain held by shared_ptr. Its slots are
//   guarded by a mutex that is held only to copy or swap the pointers: chains
//   are read only when an initiation is sent (at most one per peer every 5 s)
//   and by the configuration get, never per packet. std::atomic<shared_ptr>
//   would hide a lock on most toolchains anyway, and a hand-rolled deferred
//   reclamation scheme is not worth its risk for a path this cold. A chain
//   replaced while a sender holds it stays alive until that sender is done.
//
// Settings the configuration protocol accepts but a datagram cannot carry are
// tamed where they are used, never refused, and the engine never fails on
// them (see the helpers at the end of this file).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/sync.h"
#include "device/constants.h"
#include "device/obf_chain.h"

namespace bt::device {

// ---------------------------------------------------------------------------
// Message-type ranges.

// An inclusive range of type values, start <= end.
struct MagicHeader {
  uint32_t start = 0;
  uint32_t end = 0;

  // "7" for 7-7, "100-200" otherwise.
  std::string GenSpec() const;
  // A uniform value in [start, end]; the full 0-4294967295 range is handled
  // without wrap-around.
  uint32_t Generate(Random& random) const;
  bool Contains(uint32_t v) const { return v >= start && v <= end; }
  // Two ranges overlap when each starts at or before the other's end.
  bool Overlaps(const MagicHeader& o) const { return o.end >= start && end >= o.start; }

  uint64_t Pack() const { return (uint64_t{start} << 32) | end; }
  static MagicHeader Unpack(uint64_t w) {
    return MagicHeader{static_cast<uint32_t>(w >> 32), static_cast<uint32_t>(w)};
  }
  friend bool operator==(const MagicHeader&, const MagicHeader&) = default;
};

// Parses "7" or "100-200". Errors: "bad format" (not one or two pieces
// around "-"), "failed to parse %s: %w" (a piece that is not an unsigned
// 32-bit decimal; the cause is ParseDecimalUint's), "wrong range specified"
// (end below start).
Result<MagicHeader> NewMagicHeader(std::string_view text);

// One header setting: a range readable and replaceable as one atomic word.
class AtomicMagicHeader {
 public:
  explicit AtomicMagicHeader(MagicHeader h) : word_(h.Pack()) {}
  MagicHeader Load() const { return MagicHeader::Unpack(word_.load(std::memory_order_relaxed)); }
  void Store(MagicHeader h) { word_.store(h.Pack(), std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
  std::atomic<uint64_t> word_;
};

// ---------------------------------------------------------------------------
// The device's settings records, members in declaration order as the device
// record lists them.

struct JunkSettings {
  std::atomic<int64_t> min{0};    // jmin
  std::atomic<int64_t> max{0};    // jmax
  std::atomic<int64_t> count{0};  // jc
};

struct HeaderSettings {
  AtomicMagicHeader init{MagicHeader{MessageInitiationType, MessageInitiationType}};      // h1
  AtomicMagicHeader cookie{MagicHeader{MessageCookieReplyType, MessageCookieReplyType}};  // h3
  AtomicMagicHeader response{MagicHeader{MessageResponseType, MessageResponseType}};      // h2
  AtomicMagicHeader transport{MagicHeader{MessageTransportType, MessageTransportType}};   // h4
};

struct PaddingSettings {
  std::atomic<int64_t> init{0};       // s1
  std::atomic<int64_t> response{0};   // s2
  std::atomic<int64_t> cookie{0};     // s3
  std::atomic<int64_t> transport{0};  // s4
};

// The five decoy template slots; index 0 holds i1 ... index 4 holds i5.
class IPacketSlots {
 public:
  static constexpr size_t kCount = 5;
  using ChainRef = std::shared_ptr<const ObfChain>;

  ChainRef Load(size_t index) const;
  // Null clears the slot. The old chain is released outside the lock.
  void Store(size_t index, ChainRef chain);
  std::array<ChainRef, kCount> Snapshot() const;

 private:
  mutable Mutex mu_;
  std::array<ChainRef, kCount> slots_ GUARDED_BY(mu_);
};

// All obfuscation settings of a device: defaults are plain WireGuard (types
// 1-4, no padding, no junk, no decoys).
struct ObfuscationSettings {
  JunkSettings junk;
  HeaderSettings headers;
  PaddingSettings paddings;
  IPacketSlots ipackets;
  std::atomic<bool> sizeHiding{false};  // size_hiding (seal.h)
};

// The device's wire settings as one part. Readers (the packet paths, the
// configuration get) take no lock, as above. Writers are the configuration
// protocol's set transactions, which hold the device's configuration lock
// (ipcMutex) exclusively: that lock, not this part, orders them, and it
// matters for the header ranges, checked against each other and then stored
// as a group. The analysis cannot name a lock of the device from here, so
// the rule is this comment.
class WireSettings {
 public:
  // The integer settings by their configuration keys.
  enum class Int { kJunkCount, kJunkMin, kJunkMax, kPaddingInit, kPaddingResponse, kPaddingCookie, kPaddingTransport };

  const JunkSettings& Junk() const { return settings_.junk; }
  const HeaderSettings& Headers() const { return settings_.headers; }
  const PaddingSettings& Paddings() const { return settings_.paddings; }
  const IPacketSlots& IPackets() const { return settings_.ipackets; }
  // Transport content padded by a random length up to the MTU (seal.h).
  bool SizeHiding() const { return settings_.sizeHiding.load(std::memory_order_relaxed); }
  void SetSizeHiding(bool on) { settings_.sizeHiding.store(on, std::memory_order_relaxed); }

  int64_t Load(Int which) const { return IntSlot(which).load(); }
  void Store(Int which, int64_t value) { IntSlot(which).store(value); }
  // h1..h4 in that order.
  std::array<MagicHeader, 4> LoadHeaders() const;
  void StoreHeaders(const std::array<MagicHeader, 4>& h);
  // One of h1..h4 (0..3).
  void StoreHeader(size_t index, MagicHeader h);
  // i1..i5 as 0..4; null clears the slot.
  void StoreDecoy(size_t index, IPacketSlots::ChainRef chain) { settings_.ipackets.Store(index, std::move(chain)); }

 private:
  std::atomic<int64_t>& IntSlot(Int which);
  const std::atomic<int64_t>& IntSlot(Int which) const { return const_cast<WireSettings*>(this)->IntSlot(which); }

  ObfuscationSettings settings_;
};

// ---------------------------------------------------------------------------
// Receiving.

struct PacketTypeAndPadding {
  uint32_t kind = 0;    // 1-4, or 0 when nothing matched
  int64_t padding = 0;  // bytes in front of the message
};

// Classifies a received datagram. expectedType 0 runs the four tests in
// order (initiation, response, cookie reply, transport); 1-4 runs only that
// kind's test. No allocation, no lock, the datagram is not changed. Settings
// outside their documented bounds (negative or huge paddings) simply fail to
// match.
PacketTypeAndPadding DeterminePacketTypeAndPadding(const HeaderSettings& headers, const PaddingSettings& paddings,
                                                   std::span<const uint8_t> packet, uint32_t expectedType);
inline PacketTypeAndPadding DeterminePacketTypeAndPadding(const ObfuscationSettings& s, std::span<const uint8_t> packet,
                                                          uint32_t expectedType) {
  return DeterminePacketTypeAndPadding(s.headers, s.paddings, packet, expectedType);
}

// ---------------------------------------------------------------------------
// Sending. The largest datagram either transport carries is MaxMessageSize
// (the ring transport refuses a longer one with "short buffer", which would
// also drop the rest of the batch, the initiation included), so every
// generated datagram is capped at that size.

// Padding to put in front of a message of `messageLen` bytes of the given
// kind (1-4): the kind's s-value, clamped so that padding + message fits
// MaxMessageSize (and 0 for a negative setting or an unknown kind). With a
// sane configuration this is the setting itself; a padding that cannot fit
// is shortened rather than failing the send, so the receiver, which looks
// for the type behind the full padding, drops that message as unknown -
// exactly what it would do with a datagram too long to receive.
//
// Keepalives are transport messages like any other and carry the transport
// padding too: the receiver looks for the type value behind s4 bytes in
// every datagram, so an unpadded keepalive would be dropped as unknown.
size_t SendPadding(const PaddingSettings& paddings, uint32_t kind, size_t messageLen);

// Writes `padding` random bytes and then `message` to dst, which must hold
// padding + message.size() bytes (the handshake send path lays a padded
// handshake message out in a new buffer of that size).
void WritePadded(std::span<uint8_t> dst, size_t padding, std::span<const uint8_t> message, Random& random);

// Pads a transport message in place: moves the message (at the start of a
// MaxMessageSize buffer, `messageLen` bytes) up by the transport padding for
// its length, fills the gap with random bytes, and returns the new datagram
// length. Never writes past MaxMessageSize.
size_t PadTransportInPlace(const PaddingSettings& paddings, uint8_t* buffer, size_t messageLen, Random& random);

// The junk burst of one initiation, with the three settings read once.
// count is clamped to [0, MaxJunkCount]; min and max are clamped to
// [0, MaxMessageSize] and swapped when min is above max (a user who writes
// jmin=100 jmax=50 means lengths between 50 and 100).
constexpr int64_t MaxJunkCount = 1024;
struct JunkPlan {
  size_t count = 0;
  size_t min = 0;
  size_t max = 0;
  // A uniform length in [min, max].
  size_t DrawLength(Random& random) const;
};
JunkPlan LoadJunkPlan(const JunkSettings& junk);

// Length of the decoy datagram a chain makes (empty data), capped at
// MaxMessageSize; Obfuscate into a buffer of this size truncates the rest.
size_t DecoyLen(const ObfChain& chain);

// Whether `len` is the length of a junk datagram or of a decoy that this
// side's own settings make. Peers run matching settings, so a datagram no
// kind claims with such a length is most likely the junk or a decoy a peer
// sent ahead of its initiation, not a sign that the settings differ.
bool JunkOrDecoyLength(const IPacketSlots& ipackets, const JunkSettings& junk, size_t len);

// Steps 'decoys, then junk' of an initiation: appends one datagram per set
// template slot (i1 first), then the junk datagrams with fresh lengths and
// random contents. The caller appends the padded initiation last. Decoy
// timestamps (<t>) read `clock`, the device's.
void AppendDecoysAndJunk(const IPacketSlots& ipackets, const JunkSettings& junk,
                         std::vector<std::vector<uint8_t>>& batch, Random& random, const Clock& clock);
inline void AppendDecoysAndJunk(const ObfuscationSettings& s, std::vector<std::vector<uint8_t>>& batch, Random& random,
                                const Clock& clock) {
  AppendDecoysAndJunk(s.ipackets, s.junk, batch, random, clock);
}

}  // namespace bt::device
