#include "device/seal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "device/constants.h"
#include "device/keypair.h"
#include "device/noise_protocol.h"
#include "device/obfuscation.h"

namespace bt::device {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// One sender's sealing state with fixed keys and a seeded random stream.
struct Sealer {
  explicit Sealer(uint64_t seed, bool sizeHiding, int mtuValue = 1420) : random(seed), mtu(mtuValue) {
    std::array<uint8_t, 32> key;
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
    send.SetKey(key.data());
    receive.SetKey(key.data());
    wire.StoreHeader(3, MagicHeader{4050607, 4059999});
    wire.Store(WireSettings::Int::kPaddingTransport, 23);
    wire.SetSizeHiding(sizeHiding);
  }

  // Seals `len` bytes of a recognisable inner packet; the message's bytes.
  std::vector<uint8_t> Seal(size_t len, uint64_t nonce) {
    std::vector<uint8_t> buf(MaxMessageSize);
    for (size_t i = 0; i < len; i++) buf[MessageTransportOffsetContent + i] = static_cast<uint8_t>(i * 31 + nonce);
    const size_t n = SealTransportMessage(SealParts{wire, random, mtu}, send, 0x11223344, nonce, buf.data(), len);
    buf.resize(n);
    return buf;
  }

  WireSettings wire;
  SeededRandom random;
  std::atomic<int32_t> mtu;
  AEADCipher send, receive;
};

// With size hiding off a message is what it has always been: type value,
// index, counter, content padded to the next 16 (not past the MTU), tag.
// The digest pins the bytes of a run of messages of every size, seeded.
TEST(SealTest, OffIsByteIdenticalToTheUsualPadding) {
  Sealer s(42, false);
  std::vector<uint8_t> all;
  for (uint64_t i = 0; i < 1000; i++) {
    const size_t len = (i * 37) % 1421;  // 0 (a keepalive) to the MTU
    std::vector<uint8_t> m = s.Seal(len, i);
    ASSERT_EQ(m.size(), MessageTransportSize + len + CalculatePaddingSize(len, 1420)) << len;
    all.insert(all.end(), m.begin(), m.end());
  }
  uint8_t digest[crypto::kBlake2sSize];
  crypto::Blake2s256({crypto::Bytes(all.data(), all.size())}, digest);
  EXPECT_EQ(Hex(digest, sizeof digest), "47a5c95329204a3ee31ce1fcfbb991593a3dfe7a95a91fac7b925c92235ccfb8");
}

// With size hiding on, 1,000 messages of one inner size take lengths spread
// over all 16 residues and over the range up to the full message, and each
// opens to the inner packet followed by zeros (which a receiver trims by
// the packet's own length). Keepalives stay empty.
TEST(SealTest, SizeHidingSpreadsLengthsUpToTheMTU) {
  for (const size_t len : {size_t{40}, size_t{100}, size_t{1000}}) {
    SCOPED_TRACE(len);
    Sealer s(7, true);
    std::array<int, 16> residues{};
    size_t shortest = MaxMessageSize, longest = 0;
    for (uint64_t i = 0; i < 1000; i++) {
      std::vector<uint8_t> m = s.Seal(len, i);
      ASSERT_GE(m.size(), MessageTransportSize + len);
      ASSERT_LE(m.size(), MessageTransportSize + 1420);
      residues[m.size() % 16]++;
      shortest = std::min(shortest, m.size());
      longest = std::max(longest, m.size());
      std::vector<uint8_t> opened(m.size() - MessageTransportSize);
      ASSERT_TRUE(s.receive.Open(opened.data(), i,
                                 crypto::Bytes(m.data() + MessageTransportOffsetContent,
                                               m.size() - MessageTransportOffsetContent)));
      for (size_t k = 0; k < len; k++) ASSERT_EQ(opened[k], static_cast<uint8_t>(k * 31 + i));
      for (size_t k = len; k < opened.size(); k++) ASSERT_EQ(opened[k], 0);
    }
    // Uniform over at least 421 lengths: each residue expects 62 or more of
    // the 1,000; the seeded run must show every residue well represented.
    for (size_t r = 0; r < residues.size(); r++) EXPECT_GE(residues[r], 25) << "residue " << r;
    const size_t span = 1420 - len;
    EXPECT_LE(shortest - (MessageTransportSize + len), span / 10);
    EXPECT_GE(longest - (MessageTransportSize + len), span - span / 10);
  }

  Sealer keepalive(7, true);
  for (uint64_t i = 0; i < 100; i++) ASSERT_EQ(keepalive.Seal(0, i).size(), MessageTransportSize);
}

// The padding rule at its edges: a full-MTU packet gets none, a packet past
// the MTU (or no MTU) falls back to the usual rule, and nothing passes the
// largest content a peer receives.
TEST(SealTest, PaddingEdges) {
  SeededRandom random(1);
  struct Case {
    bool hiding;
    size_t len;
    int mtu;
    size_t lowest, highest;
  };
  const Case cases[] = {
      {true, 1420, 1420, 0, 0},   {true, 1419, 1420, 0, 1},     {true, 1421, 1420, 15, 15},
      {true, 10, 0, 6, 6},        {true, 1980, 1984, 0, 4},     {true, MaxContentSize, 2000, 0, 0},
      {false, 1, 1420, 15, 15},   {false, 1984, 1984, 0, 0},    {true, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " at MTU " + std::to_string(c.mtu));
    for (int i = 0; i < 200; i++) {
      const size_t pad = TransportPadding(c.hiding, random, c.len, c.mtu);
      ASSERT_GE(pad, c.lowest);
      ASSERT_LE(pad, c.highest);
      ASSERT_LE(c.len + pad, MaxContentSize);
    }
  }
}

}  // namespace
}  // namespace bt::device
