/*
 * Tests the Noise handshake core and its wire records: key loading and clamping, X25519 public
 * keys and shared secrets, the KDF chain, state names, the byte layout of each message, the
 * transport padding rule, an exchange against fixed reference bytes, and full exchanges between
 * two in-process sides. Each Side holds a static key pair, one Handshake with the other side and
 * an IndexTable. NoiseExchangeTest introduces the two sides to each other with one preshared key
 * and drives the steps in order: BuildInitiation at the initiator, OpenInitiation then
 * AcceptInitiation at the responder, BuildResponse at the responder, ProcessResponse at the
 * initiator, then DeriveSessionKeys on both. Later tests tamper with bytes, replay, flood, reorder
 * or race these steps and check that a refused step leaves the handshake state as it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "device/indextable.h"
#include "device/keypair.h"
#include "device/noise_protocol.h"
#include "device/noise_types.h"
#include "tai64n/tai64n.h"

namespace bt::device {
namespace {

// The size is half the hex length. A load failure is recorded with EXPECT rather than stopping the
// test, and the result is then left zero-filled.
std::vector<uint8_t> FromHexVec(std::string_view hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(LoadExactHex(out, hex).ok()) << hex;
  return out;
}

template <typename K>
K KeyFromHex(std::string_view hex) {
  K k;
  EXPECT_TRUE(LoadExactHex(k.bytes, hex).ok()) << hex;
  return k;
}

std::string Hex(std::span<const uint8_t> b) { return ToHex(b); }

// All-zero references for wiped 32-byte fields and for the 16-byte MAC that the core leaves unset.
const std::array<uint8_t, 32> kZero32{};
const std::array<uint8_t, 16> kZero16{};

// ---------------------------------------------------------------------------

TEST(NoiseConstantsTest, MatchTheWireGuardProtocol) {
  // The starting chain key and hash are compared with fixed hex. The zero nonce is 12 bytes, so 24
  // hex digits.
  EXPECT_EQ(Hex(InitialChainKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(InitialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  EXPECT_EQ(Hex(ZeroNonce), "000000000000000000000000");
}

TEST(NoiseKeysTest, HexLoading) {
  struct Case {
    std::string text;
    // An empty error means the load must succeed; anything else is the exact message expected.
    std::string error;  // empty: success
  };
  // 64 hex digits make the 32 bytes of a key.
  const std::string zeros(64, '0');
  // 62 digits are one byte short and 66 one byte long; 63 is odd. 62 zeros plus "x" is also odd in
  // length, yet the bad character is what gets reported.
  const Case cases[] = {
      {zeros, ""},
      {std::string(62, 'a'), "hex string does not fit the slice"},
      {std::string(66, 'a'), "hex string does not fit the slice"},
      {std::string(63, 'a'), "encoding/hex: odd length hex string"},
      {std::string(63, 'a') + "z", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g" + std::string(62, '0'), "encoding/hex: invalid byte: U+0067 'g'"},
      // A bad character is reported before a bad length.
      {std::string(62, '0') + "x", "encoding/hex: invalid byte: U+0078 'x'"},
      {std::string(62, '0') + "\x01" + "0", "encoding/hex: invalid byte: U+0001"},
      {"", "hex string does not fit the slice"},
  };
  for (const auto& c : cases) {
    NoisePublicKey pk;
    // 0xee marks every byte, so a failed load that wrote any part of the key shows up.
    pk.bytes.fill(0xee);
    Error err = pk.FromHex(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.text << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error) << c.text;
      for (uint8_t b : pk.bytes) ASSERT_EQ(b, 0xee) << "key changed by a failed load";
    }
  }
}

TEST(NoiseKeysTest, PrivateKeyClampingFollowsTheZeroRule) {
  NoisePrivateKey k;
  // FromMaybeZeroHex lets the all-zero key stay zero and unclamped, so IsZero still holds.
  ASSERT_TRUE(k.FromMaybeZeroHex(std::string(64, '0')).ok());
  EXPECT_TRUE(k.IsZero());

  const std::string ff(64, 'f');
  ASSERT_TRUE(k.FromMaybeZeroHex(ff).ok());
  // Clamping clears the low three bits of byte 0 (0xff becomes 0xf8) and the top bit of byte 31
  // (0xff becomes 0x7f). FromHex clamps in the same way.
  EXPECT_EQ(k[0], 0xf8);
  EXPECT_EQ(k[31], 0x7f);
  ASSERT_TRUE(k.FromHex(ff).ok());
  EXPECT_EQ(k[0], 0xf8);
  EXPECT_EQ(k[31], 0x7f);

  // Public and preshared keys are taken as written.
  NoisePublicKey pk;
  ASSERT_TRUE(pk.FromHex(ff).ok());
  EXPECT_EQ(pk[0], 0xff);
  NoisePresharedKey psk;
  ASSERT_TRUE(psk.FromHex(ff).ok());
  EXPECT_EQ(psk[31], 0xff);
  EXPECT_EQ(psk.ToHex(), ff);

  NoisePrivateKey fresh;
  ASSERT_TRUE(NoisePrivateKey::NewPrivateKey(&fresh).ok());
  EXPECT_FALSE(fresh.IsZero());
  // A fresh key is clamped too: the low three bits of byte 0 are zero and the top two bits of byte
  // 31 are 01.
  EXPECT_EQ(fresh[0] & 7, 0);
  EXPECT_EQ(fresh[31] & 0xc0, 0x40);
}

TEST(NoiseKeysTest, EqualsAndIsZero) {
  NoisePublicKey a, b;
  // A default-constructed key is all zero, and Equals compares every byte: one differing last byte
  // is enough to break equality.
  EXPECT_TRUE(a.IsZero());
  EXPECT_TRUE(a.Equals(b));
  b[31] = 1;
  EXPECT_FALSE(b.IsZero());
  EXPECT_FALSE(a.Equals(b));
  a[31] = 1;
  EXPECT_TRUE(a.Equals(b));
  EXPECT_EQ(a, b);
}

// RFC 7748, section 6.1.
TEST(NoiseKeysTest, PublicKeyAndSharedSecret) {
  auto alice = KeyFromHex<NoisePrivateKey>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  auto bob = KeyFromHex<NoisePrivateKey>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  // Each side's public key is derived from its private key, and both sides reach the same secret
  // from their own private key and the other's public key.
  EXPECT_EQ(alice.PublicKey().ToHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(bob.PublicKey().ToHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::array<uint8_t, 32> ss1{}, ss2{};
  ASSERT_TRUE(alice.SharedSecret(bob.PublicKey(), ss1).ok());
  ASSERT_TRUE(bob.SharedSecret(alice.PublicKey(), ss2).ok());
  EXPECT_EQ(Hex(ss1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ss1, ss2);

  // Low-order points give the all-zero secret.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    std::array<uint8_t, 32> ss;
    // The 0x55 fill shows that a refused point overwrites the output with zeros rather than
    // leaving it as it was, while the call reports ErrInvalidPublicKey.
    ss.fill(0x55);
    Error err = alice.SharedSecret(KeyFromHex<NoisePublicKey>(point), ss);
    EXPECT_TRUE(err.Is(ErrInvalidPublicKey())) << point;
    EXPECT_EQ(err.message(), "invalid public key");
    EXPECT_EQ(ss, kZero32) << point;
  }
}

TEST(NoiseKdfTest, MatchesHkdfOverHmacBlake2s) {
  // Computed with Python's hmac/hashlib: HKDF-Expand of HMAC-BLAKE2s(key, input).
  const std::vector<uint8_t> key(32, 0x0b), input = {'a', 'b', 'c'};
  uint8_t t0[32], t1[32], t2[32], k1[32];
  // KDF3 gives three chained outputs. KDF1 and KDF2 must return the first one and the first two of
  // that same chain, as the comparisons below check.
  KDF3(t0, t1, t2, key, input);
  EXPECT_EQ(Hex(t0), "155cc1497a078783c167f20f5d8486e336df0866dde551d1db4900b7aaf99b29");
  EXPECT_EQ(Hex(t1), "043ad24e68ddee076732e92e5694926a4c91ede9d418d10a967abc50f80c51a2");
  EXPECT_EQ(Hex(t2), "f580b599c1e5ee4c60b1808877bdb17403fff612af868b152c9be6be673ed166");
  KDF1(k1, key, input);
  EXPECT_EQ(Hex(k1), Hex(t0));
  uint8_t a[32], b[32];
  KDF2(a, b, key, input);
  EXPECT_EQ(Hex(a), Hex(t0));
  EXPECT_EQ(Hex(b), Hex(t1));
}

TEST(NoiseStateTest, Names) {
  EXPECT_EQ(HandshakeStateString(kHandshakeZeroed), "handshakeZeroed");
  EXPECT_EQ(HandshakeStateString(kHandshakeInitiationCreated), "handshakeInitiationCreated");
  EXPECT_EQ(HandshakeStateString(kHandshakeInitiationConsumed), "handshakeInitiationConsumed");
  EXPECT_EQ(HandshakeStateString(kHandshakeResponseCreated), "handshakeResponseCreated");
  EXPECT_EQ(HandshakeStateString(kHandshakeResponseConsumed), "handshakeResponseConsumed");
  // A value outside the five named states is printed with its number, here 7.
  EXPECT_EQ(HandshakeStateString(static_cast<HandshakeState>(7)), "Handshake(UNKNOWN:7)");
}

// ---------------------------------------------------------------------------
// Wire records.

TEST(NoiseMessagesTest, LayoutsAreLittleEndianAtTheirOffsets) {
  // The buffer is larger than the largest record (148 bytes), so the byte just past each record
  // can be checked as untouched.
  std::array<uint8_t, 160> buf;

  MessageInitiation mi;
  mi.Type = 0x01020304;
  mi.Sender = 0xaabbccdd;
  mi.Ephemeral.bytes.fill(0x11);
  mi.Static.fill(0x22);
  mi.Timestamp.fill(0x33);
  mi.MAC1.fill(0x44);
  mi.MAC2.fill(0x55);
  buf.fill(0xee);
  ASSERT_TRUE(mi.MarshalTo(buf));
  // Type and Sender are 32-bit little-endian: 0x01020304 is written as 04 03 02 01.
  EXPECT_EQ(Hex(std::span(buf).first(8)), "04030201ddccbbaa");
  EXPECT_EQ(buf[8], 0x11);
  EXPECT_EQ(buf[39], 0x11);
  // Static runs from 40 to 87: 48 bytes, a sealed 32-byte key with its 16-byte tag. Timestamp runs
  // from 88 to 115: 28 bytes, 12 sealed with a tag of 16.
  EXPECT_EQ(buf[40], 0x22);
  EXPECT_EQ(buf[87], 0x22);
  EXPECT_EQ(buf[88], 0x33);
  EXPECT_EQ(buf[115], 0x33);
  EXPECT_EQ(buf[116], 0x44);
  EXPECT_EQ(buf[131], 0x44);
  EXPECT_EQ(buf[132], 0x55);
  EXPECT_EQ(buf[147], 0x55);
  // Byte 148 keeps its 0xee, so MarshalTo wrote exactly the 148 bytes of the record.
  EXPECT_EQ(buf[148], 0xee);
  MessageInitiation mi2;
  ASSERT_TRUE(mi2.Unmarshal(std::span(buf).first(148)));
  EXPECT_EQ(mi2.Type, mi.Type);
  EXPECT_EQ(mi2.Sender, mi.Sender);
  EXPECT_EQ(mi2.Ephemeral, mi.Ephemeral);
  EXPECT_EQ(mi2.Static, mi.Static);
  EXPECT_EQ(mi2.Timestamp, mi.Timestamp);
  EXPECT_EQ(mi2.MAC1, mi.MAC1);
  EXPECT_EQ(mi2.MAC2, mi.MAC2);

  MessageResponse mr;
  mr.Type = 2;
  mr.Sender = 0x01020304;
  mr.Receiver = 0x05060708;
  mr.Ephemeral.bytes.fill(0x11);
  mr.Empty.fill(0x22);
  mr.MAC1.fill(0x33);
  mr.MAC2.fill(0x44);
  ASSERT_TRUE(mr.MarshalTo(buf));
  // The response starts with three little-endian words (type, sender, receiver). The ephemeral key
  // runs from 12 to 43, Empty is a 16-byte tag at 44 to 59, then come MAC1 and MAC2: 92 bytes in
  // all.
  EXPECT_EQ(Hex(std::span(buf).first(12)), "020000000403020108070605");
  EXPECT_EQ(buf[12], 0x11);
  EXPECT_EQ(buf[43], 0x11);
  EXPECT_EQ(buf[44], 0x22);
  EXPECT_EQ(buf[59], 0x22);
  EXPECT_EQ(buf[60], 0x33);
  EXPECT_EQ(buf[75], 0x33);
  EXPECT_EQ(buf[76], 0x44);
  EXPECT_EQ(buf[91], 0x44);
  MessageResponse mr2;
  ASSERT_TRUE(mr2.Unmarshal(std::span(buf).first(92)));
  EXPECT_EQ(mr2.Sender, mr.Sender);
  EXPECT_EQ(mr2.Receiver, mr.Receiver);
  EXPECT_EQ(mr2.MAC2, mr.MAC2);

  MessageCookieReply mc;
  mc.Type = 3;
  mc.Receiver = 0x0a0b0c0d;
  mc.Nonce.fill(0x11);
  mc.Cookie.fill(0x22);
  ASSERT_TRUE(mc.MarshalTo(buf));
  // The cookie reply has an 8-byte header, a 24-byte nonce (8 to 31) and a 32-byte sealed cookie
  // (32 to 63).
  EXPECT_EQ(Hex(std::span(buf).first(8)), "030000000d0c0b0a");
  EXPECT_EQ(buf[8], 0x11);
  EXPECT_EQ(buf[31], 0x11);
  EXPECT_EQ(buf[32], 0x22);
  EXPECT_EQ(buf[63], 0x22);
  MessageCookieReply mc2;
  ASSERT_TRUE(mc2.Unmarshal(std::span(buf).first(64)));
  EXPECT_EQ(mc2.Receiver, mc.Receiver);
  EXPECT_EQ(mc2.Nonce, mc.Nonce);
  EXPECT_EQ(mc2.Cookie, mc.Cookie);

  MessageTransport mt{4, 0x01020304, 0x1122334455667788ull};
  ASSERT_TRUE(mt.MarshalTo(buf));
  // The transport header is type, receiver and a 64-bit little-endian counter: 16 bytes.
  EXPECT_EQ(Hex(std::span(buf).first(16)), "04000000040302018877665544332211");
  MessageTransport mt2;
  ASSERT_TRUE(mt2.Unmarshal(std::span(buf).first(16)));
  EXPECT_EQ(mt2.Counter, mt.Counter);
  EXPECT_EQ(mt2.Receiver, mt.Receiver);
}

TEST(NoiseMessagesTest, ShortBuffersAreRefused) {
  // Every record is offered one byte less than its size (147, 91, 63, 15), and both MarshalTo and
  // Unmarshal refuse it.
  std::array<uint8_t, 147> buf{};
  MessageInitiation mi;
  MessageResponse mr;
  MessageCookieReply mc;
  MessageTransport mt;
  EXPECT_FALSE(mi.MarshalTo(buf));
  EXPECT_FALSE(mi.Unmarshal(buf));
  EXPECT_FALSE(mr.MarshalTo(std::span(buf).first(91)));
  EXPECT_FALSE(mr.Unmarshal(std::span(buf).first(91)));
  EXPECT_FALSE(mc.MarshalTo(std::span(buf).first(63)));
  EXPECT_FALSE(mc.Unmarshal(std::span(buf).first(63)));
  EXPECT_FALSE(mt.MarshalTo(std::span(buf).first(15)));
  EXPECT_FALSE(mt.Unmarshal(std::span(buf).first(15)));
}

TEST(NoisePaddingTest, TransportPaddingRule) {
  struct Case {
    size_t len;
    int mtu;
    size_t padding;
  };
  // The cases fix the rule: take the length modulo the MTU (a zero MTU skips that step), round up
  // to a multiple of 16 but not past the MTU, and pad the difference. {1419,1420}: rounding gives
  // 1424, capped at 1420, so 1. {1500,0}: 1500 mod 16 is 12, so 4.
  const Case cases[] = {
      {0, 1420, 0},    {1, 1420, 15},    {16, 1420, 0},   {17, 1420, 15},
      {1420, 1420, 0},  // full-MTU packet: never padded beyond the MTU
      {1415, 1420, 5}, {1410, 1420, 10}, {1419, 1420, 1}, {1421, 1420, 15},  // 1421 mod 1420 = 1
      {2840, 1420, 0}, {1, 0, 15},       {17, 0, 15},     {1500, 0, 4},
      {7, 5, 3},  // 7 mod 5 = 2, 16 capped at 5
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculatePaddingSize(c.len, c.mtu), c.padding) << c.len << " / " << c.mtu;
  }
  // One byte of packet with MTU 1420 travels as 16 + 16 + 16 = 48 bytes.
  EXPECT_EQ(MessageTransportHeaderSize + 1 + CalculatePaddingSize(1, 1420) + 16, 48u);
  // A full-MTU packet is not padded: 16 + 1420 + 0 + 16 = 1452.
  EXPECT_EQ(MessageTransportHeaderSize + 1420 + CalculatePaddingSize(1420, 1420) + 16, 1452u);
}

// ---------------------------------------------------------------------------
// The handshake core against a vector computed with an independent
// implementation (Python: cryptography's X25519 and ChaCha20-Poly1305,
// hashlib's BLAKE2s, hmac).

struct Vector {
  // Hex inputs for both static keys, the initiator's ephemeral and the preshared key, the
  // timestamp sealed in the initiation, the wire bytes of both messages, the hash and chain key
  // the responder must hold after the initiation, and the initiator's two session keys.
  const char* si = "0002030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f60";
  const char* sr = "60666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828344";
  const char* ei = "c8cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e768";
  const char* psk = "01060b10151a1f24292e33383d42474c51565b60656a6f74797e83888d92979c";
  const char* timestamp = "400000006553f1000a000000";
  const char* initiation =
      "01000000443322114c29f4996985e80d247e80b70303824592ff9fbad74904ea7c3d2bda24e51c12197f3df1f1f385eeca7385af"
      "03e3983a5be229054fb3fdc500e176ddd622a02b9e5e64b51975fa696074da3938059ad5d1060d78a6c9458189a0d36692c7641e"
      "93bde62cb3a9521d63e969c15e76c968f5ffee025bd89f9cef25cda900000000000000000000000000000000";
  const char* hashI = "db8b84201d207606884fe59653b7f94fad690ae2653176c72bbf65f7eec18f5a";
  const char* chainKeyI = "2d230431948b63738342ec4187f229bb327844bd699475269fd02bddb4b4980a";
  const char* response =
      "02000000d4c3b2a1443322115dcf0d8a6a6141364cb5fd97e47c753e6f3fc72acc1550ed38a51cd9274a8d37677b21f2bee9152"
      "14b0c8fe20d21a6317d04308582013b30880680971a331f4100000000000000000000000000000000";
  const char* initiatorSend = "79ca5131db921e5687cb882ad9c0fa3d4ab7e39536ca721dde26f2ccb89ec5ee";
  const char* initiatorReceive = "e0a27c1997f49904e3e8def7dccf7dc4a846019749724bfae766a7d0fb37855e";
};

TEST(NoiseHandshakeTest, ResponderAcceptsReferenceInitiation) {
  Vector v;
  auto sr = KeyFromHex<NoisePrivateKey>(v.sr);
  auto si = KeyFromHex<NoisePrivateKey>(v.si);
  MessageInitiation msg;
  // The initiation is parsed from the reference bytes, not built here, so the responder path is
  // checked against outside output.
  ASSERT_TRUE(msg.Unmarshal(FromHexVec(v.initiation)));
  EXPECT_EQ(msg.Sender, 0x11223344u);

  noise::InitiationOpening opening;
  // Opening needs only the responder's own keys and recovers the initiator's static key from the
  // message.
  ASSERT_TRUE(noise::OpenInitiation(msg, sr, sr.PublicKey(), &opening));
  EXPECT_EQ(opening.peerStatic, si.PublicKey());

  Handshake hs;
  hs.remoteStatic = si.PublicKey();
  // AcceptInitiation expects the handshake to already know the peer's static key and the
  // precomputed static-static secret, as a configured peer would.
  ASSERT_TRUE(sr.SharedSecret(hs.remoteStatic, hs.precomputedStaticStatic).ok());
  tai64n::Timestamp ts;
  // At 5 s the message is accepted. The handshake records the timestamp, hash, chain key, the
  // sender as remote index, the remote ephemeral and the consumption time, as the checks below
  // show.
  ASSERT_EQ(noise::AcceptInitiation(hs, msg, opening, MonoTime(5 * kSecond), &ts), noise::InitiationVerdict::kAccepted);
  EXPECT_EQ(Hex(ts.bytes), v.timestamp);
  EXPECT_EQ(hs.state, kHandshakeInitiationConsumed);
  EXPECT_EQ(Hex(hs.hash), v.hashI);
  EXPECT_EQ(Hex(hs.chainKey), v.chainKeyI);
  EXPECT_EQ(hs.remoteIndex, 0x11223344u);
  EXPECT_EQ(hs.remoteEphemeral, KeyFromHex<NoisePrivateKey>(v.ei).PublicKey());
  EXPECT_EQ(Hex(hs.lastTimestamp.bytes), v.timestamp);
  EXPECT_EQ(hs.lastInitiationConsumption, MonoTime(5 * kSecond));
  // The caller's copies are wiped once they are in the record.
  EXPECT_EQ(opening.hash, kZero32);
  EXPECT_EQ(opening.chainKey, kZero32);
}

TEST(NoiseHandshakeTest, InitiatorDerivesReferenceKeys) {
  Vector v;
  auto si = KeyFromHex<NoisePrivateKey>(v.si);
  auto sr = KeyFromHex<NoisePrivateKey>(v.sr);
  Handshake hs;
  hs.remoteStatic = sr.PublicKey();
  hs.presharedKey = KeyFromHex<NoisePresharedKey>(v.psk);
  // The initiator is started in the middle of the exchange by hand, with the fixed ephemeral and
  // the post-initiation hash and chain key, so ProcessResponse is tested without BuildInitiation's
  // fresh ephemeral.
  hs.localEphemeral = KeyFromHex<NoisePrivateKey>(v.ei);
  ASSERT_TRUE(LoadExactHex(hs.hash, v.hashI).ok());
  ASSERT_TRUE(LoadExactHex(hs.chainKey, v.chainKeyI).ok());
  hs.localIndex = 0x11223344;
  hs.state = kHandshakeInitiationCreated;

  MessageResponse msg;
  ASSERT_TRUE(msg.Unmarshal(FromHexVec(v.response)));
  ASSERT_TRUE(noise::ProcessResponse(hs, msg, si));
  EXPECT_EQ(hs.state, kHandshakeResponseConsumed);
  // The remote index is taken from the response's Sender field.
  EXPECT_EQ(hs.remoteIndex, 0xa1b2c3d4u);

  noise::SessionKeys keys;
  ASSERT_TRUE(noise::DeriveSessionKeys(hs, &keys).ok());
  EXPECT_EQ(Hex(keys.send), v.initiatorSend);
  EXPECT_EQ(Hex(keys.receive), v.initiatorReceive);
  EXPECT_TRUE(keys.isInitiator);
  EXPECT_EQ(keys.localIndex, 0x11223344u);
  EXPECT_EQ(keys.remoteIndex, 0xa1b2c3d4u);
  // Deriving the keys resets the handshake to zeroed and wipes the chain key, the hash and the
  // local ephemeral, so the same keys cannot be derived twice.
  EXPECT_EQ(hs.state, kHandshakeZeroed);
  EXPECT_EQ(hs.chainKey, kZero32);
  EXPECT_EQ(hs.hash, kZero32);
  EXPECT_TRUE(hs.localEphemeral.IsZero());
}

// ---------------------------------------------------------------------------
// Both sides in one process.

struct Side {
  NoisePrivateKey priv;
  NoisePublicKey pub;
  // IndexTable keeps this side's local indices pointing at hs.
  Handshake hs;  // the handshake with the other side
  IndexTable table;

  Side() {
    EXPECT_TRUE(NoisePrivateKey::NewPrivateKey(&priv).ok());
    pub = priv.PublicKey();
  }
  // Must run before a side builds or accepts anything: it sets the peer's static key and the
  // preshared key, and computes the static-static secret once.
  void Know(const Side& other, const NoisePresharedKey& psk) {
    hs.remoteStatic = other.pub;
    hs.presharedKey = psk;
    EXPECT_TRUE(priv.SharedSecret(other.pub, hs.precomputedStaticStatic).ok());
  }
  // The handshake's previous index is deleted before a new one is issued, so initiating again
  // replaces the entry instead of adding a second one.
  noise::IndexAllocator Allocator() {
    return [this](uint32_t* index) {
      table.Delete(hs.localIndex);
      return table.NewIndexForHandshake(nullptr, &hs, index);
    };
  }
};

class NoiseExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    psk.bytes.fill(0x42);
    // Both sides use one preshared key, filled with 0x42.
    a.Know(b, psk);
    b.Know(a, psk);
  }

  // Each call is one second later, so successive initiations carry strictly newer stamps and are
  // not taken as replays.
  tai64n::Timestamp Stamp() {
    ts_seconds += 1;
    return tai64n::Stamp(ts_seconds, 0);
  }

  MessageInitiation Initiate() {
    MessageInitiation msg;
    // BuildInitiation, like every BuildResponse and DeriveSessionKeys call in this file, runs with
    // the handshake's mutex held.
    std::unique_lock lock(a.hs.mutex);
    EXPECT_TRUE(noise::BuildInitiation(a.hs, a.pub, Stamp(), a.Allocator(), &msg).ok());
    return msg;
  }

  noise::InitiationVerdict Consume(const MessageInitiation& msg) {
    noise::InitiationOpening opening;
    // A message that cannot be opened is reported as kInvalid, the same verdict AcceptInitiation
    // gives, so tests see one outcome; acceptance uses the fixture's now.
    if (!noise::OpenInitiation(msg, b.priv, b.pub, &opening)) return noise::InitiationVerdict::kInvalid;
    EXPECT_EQ(opening.peerStatic, a.pub);
    return noise::AcceptInitiation(b.hs, msg, opening, now, nullptr);
  }

  MessageResponse Respond() {
    MessageResponse msg;
    std::unique_lock lock(b.hs.mutex);
    EXPECT_TRUE(noise::BuildResponse(b.hs, b.Allocator(), &msg).ok());
    return msg;
  }

  template <typename M>
  static M OverTheWire(const M& m) {
    std::array<uint8_t, M::Size> buf;
    EXPECT_TRUE(m.MarshalTo(buf));
    M out;
    EXPECT_TRUE(out.Unmarshal(buf));
    return out;
  }

  NoisePresharedKey psk;
  Side a, b;  // a initiates
  int64_t ts_seconds = 1'700'000'000;
  // 1000 s: far from zero, so steps of 20 ms and 10 s stay positive.
  MonoTime now = MonoTime(1000 * kSecond);
};

TEST_F(NoiseExchangeTest, FullHandshakeGivesMatchingKeys) {
  MessageInitiation init = OverTheWire(Initiate());
  EXPECT_EQ(a.hs.state, kHandshakeInitiationCreated);
  EXPECT_EQ(init.Sender, a.hs.localIndex);
  EXPECT_EQ(a.table.Lookup(init.Sender).handshake, &a.hs);
  // BuildInitiation leaves MAC1 zero; the core does not add the MACs.
  EXPECT_EQ(init.MAC1, kZero16);

  ASSERT_EQ(Consume(init), noise::InitiationVerdict::kAccepted);
  EXPECT_EQ(b.hs.state, kHandshakeInitiationConsumed);

  MessageResponse resp = OverTheWire(Respond());
  EXPECT_EQ(b.hs.state, kHandshakeResponseCreated);
  EXPECT_EQ(resp.Receiver, init.Sender);
  EXPECT_EQ(resp.Sender, b.hs.localIndex);
  ASSERT_TRUE(noise::ProcessResponse(a.hs, resp, a.priv));
  EXPECT_EQ(a.hs.state, kHandshakeResponseConsumed);
  // After the response both sides hold the same transcript hash.
  EXPECT_EQ(a.hs.hash, b.hs.hash);

  noise::SessionKeys ka, kb;
  {
    // Both mutexes are held while each side derives its keys.
    std::unique_lock la(a.hs.mutex), lb(b.hs.mutex);
    ASSERT_TRUE(noise::DeriveSessionKeys(a.hs, &ka).ok());
    ASSERT_TRUE(noise::DeriveSessionKeys(b.hs, &kb).ok());
  }
  // One side's send key is the other's receive key, and the two directions use different keys.
  EXPECT_EQ(ka.send, kb.receive);
  EXPECT_EQ(ka.receive, kb.send);
  EXPECT_NE(ka.send, ka.receive);
  EXPECT_TRUE(ka.isInitiator);
  EXPECT_FALSE(kb.isInitiator);
  EXPECT_EQ(ka.localIndex, kb.remoteIndex);
  EXPECT_EQ(ka.remoteIndex, kb.localIndex);
  EXPECT_EQ(a.hs.state, kHandshakeZeroed);
  EXPECT_EQ(b.hs.state, kHandshakeZeroed);

  // The keys carry transport data both ways.
  auto pa = Keypair::New(ka.send.data(), ka.receive.data(), true, now, ka.localIndex, ka.remoteIndex);
  auto pb = Keypair::New(kb.send.data(), kb.receive.data(), false, now, kb.localIndex, kb.remoteIndex);
  const std::string text = "ping over the tunnel";
  std::vector<uint8_t> buf(text.begin(), text.end());
  // 16 bytes of room for the tag that Seal appends in place.
  buf.resize(text.size() + 16);
  pa->send.Seal(buf.data(), 7, crypto::Bytes(buf.data(), text.size()));
  std::vector<uint8_t> scratch(buf.size());
  // The counter is the nonce, so opening with 8 what was sealed under 7 fails. The output goes to
  // scratch so the failed attempt cannot change buf.
  EXPECT_FALSE(pb->receive.Open(scratch.data(), 8, buf));  // wrong counter
  ASSERT_TRUE(pb->receive.Open(buf.data(), 7, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + text.size()), text);
  // The reply direction uses its own key and may start again at counter 0.
  pb->send.Seal(buf.data(), 0, crypto::Bytes(buf.data(), text.size()));
  EXPECT_TRUE(pa->receive.Open(buf.data(), 0, buf));
}

TEST_F(NoiseExchangeTest, TamperedInitiationIsRejectedWithoutChangingState) {
  const MessageInitiation good = Initiate();
  // Ephemeral, sealed static, sealed timestamp (key, tag and ciphertext).
  for (size_t offset : {8u, 39u, 40u, 71u, 87u, 88u, 99u, 115u}) {
    std::array<uint8_t, 148> buf;
    ASSERT_TRUE(good.MarshalTo(buf));
    buf[offset] ^= 0x01;
    MessageInitiation bad;
    ASSERT_TRUE(bad.Unmarshal(buf));
    EXPECT_EQ(Consume(bad), noise::InitiationVerdict::kInvalid) << offset;
    // A rejected message must not move the state or record a timestamp or time; otherwise the good
    // copy below would count as a replay or a flood.
    EXPECT_EQ(b.hs.state, kHandshakeZeroed);
    EXPECT_EQ(b.hs.lastTimestamp, tai64n::Timestamp{});
    EXPECT_EQ(b.hs.lastInitiationConsumption, MonoTime{});
  }
  MessageInitiation wrongType = good;
  wrongType.Type = 5;
  EXPECT_EQ(Consume(wrongType), noise::InitiationVerdict::kInvalid);
  EXPECT_EQ(Consume(good), noise::InitiationVerdict::kAccepted);
}

TEST_F(NoiseExchangeTest, InitiationForAnotherResponderIsNotOpened) {
  Side c;
  c.Know(a, psk);
  MessageInitiation msg = Initiate();  // sealed for b
  noise::InitiationOpening opening;
  // The initiation was sealed to b's static key, so c, though it knows a, cannot open it.
  EXPECT_FALSE(noise::OpenInitiation(msg, c.priv, c.pub, &opening));
}

TEST_F(NoiseExchangeTest, TamperedOrMisdirectedResponseIsRejected) {
  ASSERT_EQ(Consume(Initiate()), noise::InitiationVerdict::kAccepted);
  const MessageResponse good = Respond();
  // The first and last bytes of the ephemeral key (12, 43) and of the Empty tag (44, 59).
  for (size_t offset : {12u, 43u, 44u, 59u}) {
    std::array<uint8_t, 92> buf;
    ASSERT_TRUE(good.MarshalTo(buf));
    buf[offset] ^= 0x80;
    MessageResponse bad;
    ASSERT_TRUE(bad.Unmarshal(buf));
    EXPECT_FALSE(noise::ProcessResponse(a.hs, bad, a.priv)) << offset;
    // The state stays at InitiationCreated after each refusal, which is what lets the good
    // response succeed at the end.
    EXPECT_EQ(a.hs.state, kHandshakeInitiationCreated);
  }
  MessageResponse wrongType = good;
  wrongType.Type = 1;
  EXPECT_FALSE(noise::ProcessResponse(a.hs, wrongType, a.priv));
  // The right response with the wrong static key on our side.
  Side c;
  // c's private key cannot open a response made for a.
  EXPECT_FALSE(noise::ProcessResponse(a.hs, good, c.priv));

  ASSERT_TRUE(noise::ProcessResponse(a.hs, good, a.priv));
  // A second copy of the response finds the handshake moved on.
  EXPECT_FALSE(noise::ProcessResponse(a.hs, good, a.priv));
  // The refused duplicate leaves the consumed state as it was.
  EXPECT_EQ(a.hs.state, kHandshakeResponseConsumed);
}

TEST_F(NoiseExchangeTest, ResponseFromAnEarlierInitiationIsRejected) {
  ASSERT_EQ(Consume(Initiate()), noise::InitiationVerdict::kAccepted);
  const MessageResponse stale = Respond();
  // The second initiation rebuilds a's handshake, so the response made for the first one no longer
  // matches it and is refused.
  Initiate();  // a starts over (e.g. retransmission) before the response arrives
  EXPECT_FALSE(noise::ProcessResponse(a.hs, stale, a.priv));
  EXPECT_EQ(a.hs.state, kHandshakeInitiationCreated);
}

TEST_F(NoiseExchangeTest, ReplayedAndFloodingInitiationsAreRejected) {
  const MessageInitiation first = Initiate();
  ASSERT_EQ(Consume(first), noise::InitiationVerdict::kAccepted);
  Respond();
  ASSERT_EQ(b.hs.state, kHandshakeResponseCreated);
  const auto hash = b.hs.hash;

  // The same initiation again, long after: a replay, reported with its stamp.
  now += 10 * kSecond;
  {
    noise::InitiationOpening opening;
    ASSERT_TRUE(noise::OpenInitiation(first, b.priv, b.pub, &opening));
    tai64n::Timestamp ts;
    EXPECT_EQ(noise::AcceptInitiation(b.hs, first, opening, now, &ts), noise::InitiationVerdict::kReplay);
    // The stamp returned is the one on record, which for this replayed message equals its own.
    EXPECT_EQ(ts, b.hs.lastTimestamp);
  }
  // A newer initiation within 20 ms of the last accepted one: a flood.
  now = MonoTime(1000 * kSecond + 20 * kMillisecond);
  EXPECT_EQ(Consume(Initiate()), noise::InitiationVerdict::kFlood);
  // Neither disturbed the handshake in progress.
  EXPECT_EQ(b.hs.state, kHandshakeResponseCreated);
  EXPECT_EQ(b.hs.hash, hash);
  EXPECT_EQ(b.hs.lastInitiationConsumption, MonoTime(1000 * kSecond));

  // 20 ms plus 1 ns: the first instant past the window, and the initiation is accepted.
  now += kNanosecond;  // just over 20 ms
  EXPECT_EQ(Consume(Initiate()), noise::InitiationVerdict::kAccepted);
  EXPECT_EQ(b.hs.state, kHandshakeInitiationConsumed);
}

TEST_F(NoiseExchangeTest, EqualTimestampsCountAsReplay) {
  MessageInitiation m1, m2;
  // Two initiations share one stamp of 5 nanoseconds past ts_seconds; the second is consumed a
  // second later, outside the flood window.
  const tai64n::Timestamp ts = tai64n::Stamp(ts_seconds, 5);
  {
    std::unique_lock lock(a.hs.mutex);
    ASSERT_TRUE(noise::BuildInitiation(a.hs, a.pub, ts, a.Allocator(), &m1).ok());
    ASSERT_TRUE(noise::BuildInitiation(a.hs, a.pub, ts, a.Allocator(), &m2).ok());
  }
  EXPECT_EQ(Consume(m1), noise::InitiationVerdict::kAccepted);
  now += kSecond;
  // A stamp equal to the one on record is not newer, so it is a replay.
  EXPECT_EQ(Consume(m2), noise::InitiationVerdict::kReplay);
}

TEST_F(NoiseExchangeTest, AllZeroSharedSecretsAreRefused) {
  MessageInitiation msg;
  // No static-static secret (device key and peer key gave a low-order result).
  a.hs.precomputedStaticStatic.fill(0);
  {
    std::unique_lock lock(a.hs.mutex);
    Error err = noise::BuildInitiation(a.hs, a.pub, Stamp(), a.Allocator(), &msg);
    EXPECT_TRUE(err.Is(ErrInvalidPublicKey()));
    EXPECT_EQ(err.message(), "invalid public key");
    // The failed build does not reach InitiationCreated, and the table stays empty, so no index
    // was left allocated.
    EXPECT_NE(a.hs.state, kHandshakeInitiationCreated);
  }
  EXPECT_EQ(a.table.Size(), 0u);

  // A low-order remote static key fails already at the ephemeral-static step.
  a.hs.remoteStatic = NoisePublicKey{};
  {
    std::unique_lock lock(a.hs.mutex);
    EXPECT_TRUE(noise::BuildInitiation(a.hs, a.pub, Stamp(), a.Allocator(), &msg).Is(ErrInvalidPublicKey()));
  }

  // A responder without the static-static secret for the peer rejects.
  a.Know(b, psk);
  msg = Initiate();
  b.hs.precomputedStaticStatic.fill(0);
  // The message opens, but acceptance needs b's static-static secret, which is zeroed here.
  EXPECT_EQ(Consume(msg), noise::InitiationVerdict::kInvalid);

  // A low-order ephemeral key in an initiation is rejected.
  MessageInitiation lowOrder = msg;
  lowOrder.Ephemeral = NoisePublicKey{};
  noise::InitiationOpening opening;
  // The opening step already refuses an initiation with a low-order ephemeral key.
  EXPECT_FALSE(noise::OpenInitiation(lowOrder, b.priv, b.pub, &opening));
}

TEST_F(NoiseExchangeTest, StepsOutOfOrderFail) {
  MessageResponse resp;
  {
    std::unique_lock lock(b.hs.mutex);
    // BuildResponse is tried in every state except InitiationConsumed and the final one; each try
    // fails with ErrHandshakeNotConsumed and leaves the state alone.
    for (HandshakeState s : {kHandshakeZeroed, kHandshakeInitiationCreated, kHandshakeResponseCreated}) {
      b.hs.state = s;
      Error err = noise::BuildResponse(b.hs, b.Allocator(), &resp);
      EXPECT_EQ(err.message(), "handshake initiation must be consumed first");
      EXPECT_TRUE(err.Is(noise::ErrHandshakeNotConsumed()));
      EXPECT_EQ(b.hs.state, s);
    }
    b.hs.state = kHandshakeZeroed;
  }
  // No index was allocated by the refused builds.
  EXPECT_EQ(b.table.Size(), 0u);

  // A response while no initiation is outstanding.
  ASSERT_EQ(Consume(Initiate()), noise::InitiationVerdict::kAccepted);
  resp = Respond();
  // Setting a back to zeroed by hand means no initiation is outstanding.
  a.hs.state = kHandshakeZeroed;
  EXPECT_FALSE(noise::ProcessResponse(a.hs, resp, a.priv));

  noise::SessionKeys keys;
  for (HandshakeState s : {kHandshakeZeroed, kHandshakeInitiationCreated, kHandshakeInitiationConsumed}) {
    a.hs.state = s;
    Error err = noise::DeriveSessionKeys(a.hs, &keys);
    // The error names the state through HandshakeStateString, e.g. "invalid state for keypair
    // derivation: handshakeZeroed".
    EXPECT_EQ(err.message(), "invalid state for keypair derivation: " + HandshakeStateString(s));
    EXPECT_EQ(a.hs.state, s);
  }
}

TEST_F(NoiseExchangeTest, ClearWipesTheHandshake) {
  ASSERT_EQ(Consume(Initiate()), noise::InitiationVerdict::kAccepted);
  Respond();
  std::unique_lock lock(b.hs.mutex);
  const auto last = b.hs.lastTimestamp;
  // Clear is called with the mutex held, after a response was built, so every field it must wipe
  // is set.
  b.hs.Clear();
  EXPECT_EQ(b.hs.state, kHandshakeZeroed);
  EXPECT_EQ(b.hs.localIndex, 0u);
  EXPECT_TRUE(b.hs.localEphemeral.IsZero());
  EXPECT_TRUE(b.hs.remoteEphemeral.IsZero());
  EXPECT_EQ(b.hs.hash, kZero32);
  EXPECT_EQ(b.hs.chainKey, kZero32);
  // Replay protection outlives the handshake.
  EXPECT_EQ(b.hs.lastTimestamp, last);
  // The static-static secret belongs to the peer pair rather than one attempt, so Clear keeps it.
  EXPECT_FALSE(b.hs.precomputedStaticStatic == kZero32);
}

// Copies of one message handled by several workers at once: exactly one of
// them may win.
TEST_F(NoiseExchangeTest, ConcurrentCopiesAreAcceptedOnce) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 20; round++) {
    // Each round is one second later, beyond the flood window, and Initiate carries a newer stamp.
    now += kSecond;
    const MessageInitiation init = Initiate();
    std::atomic<int> ready{0}, accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&] {
        noise::InitiationOpening opening;
        // Each thread opens its own copy before the barrier, so the race is only over
        // AcceptInitiation.
        ASSERT_TRUE(noise::OpenInitiation(init, b.priv, b.pub, &opening));
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (noise::AcceptInitiation(b.hs, init, opening, now, nullptr) == noise::InitiationVerdict::kAccepted) {
          accepted++;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Of six copies exactly one is accepted; the others find it already consumed.
    ASSERT_EQ(accepted.load(), 1) << "round " << round;

    // The response is built only after the accepting round, from the handshake that won.
    const MessageResponse resp = Respond();
    // The counters are reset and the joined threads dropped before the second race reuses them.
    ready = 0;
    accepted = 0;
    threads.clear();
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (noise::ProcessResponse(a.hs, resp, a.priv)) accepted++;
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one ProcessResponse succeeds; the rest find the state already moved on, as in the
    // duplicate case above.
    ASSERT_EQ(accepted.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace bt::device
