#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/clock.h"
#include "device/cookie.h"
#include "device/noise_protocol.h"
#include "device/noise_types.h"

namespace bt::device {
namespace {

std::vector<uint8_t> FromHexVec(std::string_view hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(LoadExactHex(out, hex).ok());
  return out;
}

const std::array<uint8_t, 16> kZero16{};

// Known answers computed with Python's hashlib (keyed BLAKE2s, 16-byte
// digest, key = BLAKE2s-256("mac1----" || public key)).
TEST(CookieMAC1Test, MatchesReference) {
  NoisePublicKey pk;
  for (int i = 0; i < 32; i++) pk[i] = uint8_t(i);
  std::array<uint8_t, 148> msg;
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i * 7);
  CookieGenerator gen;
  gen.Init(pk);
  gen.AddMacs(msg);
  EXPECT_EQ(ToHex(std::span(msg).subspan(116, 16)), "03a55c329de13c8e850faad2618d1d34");
  // No cookie held: MAC2 untouched.
  for (size_t i = 132; i < 148; i++) EXPECT_EQ(msg[i], uint8_t(i * 7));

  // An initiation built by an independent implementation for this key.
  NoisePrivateKey sr;
  ASSERT_TRUE(sr.FromHex("60666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828344").ok());
  CookieChecker checker;
  checker.Init(sr.PublicKey());
  EXPECT_TRUE(checker.CheckMAC1(FromHexVec(
      "01000000443322114c29f4996985e80d247e80b70303824592ff9fbad74904ea7c3d2bda24e51c12197f3df1f1f385eeca7385af"
      "03e3983a5be229054fb3fdc500e176ddd622a02b9e5e64b51975fa696074da3938059ad5d1060d78a6c9458189a0d36692c7641e"
      "93bde62cb3a9521d63e969c15e76c968f5ffee025bd89f9cef25cda900000000000000000000000000000000")));
}

class CookiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(NoisePrivateKey::NewPrivateKey(&responder).ok());
    checker.Init(responder.PublicKey());
    gen.Init(responder.PublicKey());
    for (size_t i = 0; i < init.size(); i++) init[i] = uint8_t(i);
    for (size_t i = 0; i < resp.size(); i++) resp[i] = uint8_t(255 - i);
    ClearMacs(init);
    ClearMacs(resp);
  }

  static void ClearMacs(std::span<uint8_t> m) { std::fill(m.end() - 32, m.end(), 0); }
  static std::span<const uint8_t> MAC2(std::span<const uint8_t> m) { return m.last(16); }

  // The responder refuses `m` and sends a cookie reply over the wire.
  bool CookieRoundTrip(std::span<const uint8_t> m, uint32_t typeValue = 3) {
    MessageCookieReply reply;
    if (!checker.CreateReply(m, Uint32LE(m.data() + 4), src, typeValue, &reply).ok()) return false;
    std::array<uint8_t, MessageCookieReply::Size> wire;
    EXPECT_TRUE(reply.MarshalTo(wire));
    EXPECT_EQ(Uint32LE(wire.data()), typeValue);
    EXPECT_EQ(Uint32LE(wire.data() + 4), Uint32LE(m.data() + 4));
    MessageCookieReply received;
    EXPECT_TRUE(received.Unmarshal(wire));
    return gen.ConsumeReply(received);
  }

  ManualClock clock;
  CookieChecker checker{clock};
  CookieGenerator gen{clock};
  NoisePrivateKey responder;
  std::array<uint8_t, 148> init;
  std::array<uint8_t, 92> resp;
  const std::array<uint8_t, 18> src{127, 0, 0, 1, 0x30, 0x39};
};

TEST_F(CookiesTest, MAC1CoversTheMessageAndTheKey) {
  gen.AddMacs(init);
  gen.AddMacs(resp);
  EXPECT_TRUE(checker.CheckMAC1(init));
  EXPECT_TRUE(checker.CheckMAC1(resp));

  // Any change in the covered bytes, including the type field, or in MAC1.
  for (size_t offset : {0u, 4u, 115u, 116u, 131u}) {
    auto bad = init;
    bad[offset] ^= 1;
    EXPECT_FALSE(checker.CheckMAC1(bad)) << offset;
  }
  // MAC2 is not covered by MAC1.
  auto other = init;
  other[140] ^= 1;
  EXPECT_TRUE(checker.CheckMAC1(other));

  // Stamped for another public key.
  NoisePrivateKey stranger;
  ASSERT_TRUE(NoisePrivateKey::NewPrivateKey(&stranger).ok());
  CookieChecker otherChecker;
  otherChecker.Init(stranger.PublicKey());
  EXPECT_FALSE(otherChecker.CheckMAC1(init));

  EXPECT_FALSE(checker.CheckMAC1(std::span(init).first(31)));
}

TEST_F(CookiesTest, MAC2NeedsACookieFromThisAddress) {
  gen.AddMacs(init);
  // No secret drawn yet: nothing passes, not even an all-zero MAC2.
  EXPECT_FALSE(checker.CheckMAC2(init, src));
  EXPECT_EQ(std::vector<uint8_t>(MAC2(init).begin(), MAC2(init).end()), std::vector<uint8_t>(16, 0));

  ASSERT_TRUE(CookieRoundTrip(init));
  EXPECT_FALSE(checker.CheckMAC2(init, src));  // sent before the cookie

  ClearMacs(init);
  gen.AddMacs(init);
  EXPECT_TRUE(checker.CheckMAC1(init));
  EXPECT_TRUE(checker.CheckMAC2(init, src));
  auto otherSrc = src;
  otherSrc[3] = 2;
  EXPECT_FALSE(checker.CheckMAC2(init, otherSrc));
  auto bad = init;
  bad[147] ^= 1;
  EXPECT_FALSE(checker.CheckMAC2(bad, src));

  // The cookie serves every handshake message to that responder.
  gen.AddMacs(resp);
  EXPECT_TRUE(checker.CheckMAC2(resp, src));

  // A new device key forgets the secret.
  checker.Init(responder.PublicKey());
  EXPECT_FALSE(checker.CheckMAC2(init, src));
}

TEST_F(CookiesTest, GeneratorStopsUsingACookieAfter120s) {
  gen.AddMacs(init);
  ASSERT_TRUE(CookieRoundTrip(init));
  clock.Advance(119 * kSecond);
  ClearMacs(init);
  gen.AddMacs(init);
  EXPECT_NE(std::vector<uint8_t>(MAC2(init).begin(), MAC2(init).end()), std::vector<uint8_t>(16, 0));
  clock.Advance(1 * kSecond);  // exactly 120 s: still "no more than"
  ClearMacs(init);
  gen.AddMacs(init);
  EXPECT_NE(std::vector<uint8_t>(MAC2(init).begin(), MAC2(init).end()), std::vector<uint8_t>(16, 0));

  clock.Advance(1 * kSecond);  // 121 s
  ClearMacs(init);
  gen.AddMacs(init);
  EXPECT_EQ(std::vector<uint8_t>(MAC2(init).begin(), MAC2(init).end()), std::vector<uint8_t>(16, 0));
}

TEST_F(CookiesTest, CheckerSecretLivesFor120s) {
  gen.AddMacs(init);
  ASSERT_TRUE(CookieRoundTrip(init));
  ClearMacs(init);
  gen.AddMacs(init);
  clock.Advance(119 * kSecond);
  EXPECT_TRUE(checker.CheckMAC2(init, src));
  clock.Advance(2 * kSecond);  // 121 s
  EXPECT_FALSE(checker.CheckMAC2(init, src));

  // The next reply draws a new secret; cookies made from the old one fail.
  const auto oldStamp = init;
  ASSERT_TRUE(CookieRoundTrip(init));
  EXPECT_FALSE(checker.CheckMAC2(oldStamp, src));
  ClearMacs(init);
  gen.AddMacs(init);
  EXPECT_TRUE(checker.CheckMAC2(init, src));
}

TEST_F(CookiesTest, ReplyMustAnswerTheLastStampedMessage) {
  // Nothing sent yet.
  MessageCookieReply reply;
  ASSERT_TRUE(checker.CreateReply(init, 1, src, 3, &reply).ok());
  EXPECT_FALSE(gen.ConsumeReply(reply));

  gen.AddMacs(init);
  ASSERT_TRUE(checker.CreateReply(init, 1, src, 3, &reply).ok());
  gen.AddMacs(resp);  // another message went out meanwhile
  EXPECT_FALSE(gen.ConsumeReply(reply));

  ASSERT_TRUE(checker.CreateReply(resp, 1, src, 3, &reply).ok());
  for (size_t field : {0u, 1u}) {
    MessageCookieReply bad = reply;
    (field == 0 ? bad.Nonce[5] : bad.Cookie[20]) ^= 1;
    EXPECT_FALSE(gen.ConsumeReply(bad)) << field;
  }
  // A failed reply leaves no cookie behind.
  ClearMacs(resp);
  gen.AddMacs(resp);
  EXPECT_EQ(std::vector<uint8_t>(MAC2(resp).begin(), MAC2(resp).end()), std::vector<uint8_t>(16, 0));

  ASSERT_TRUE(checker.CreateReply(resp, 1, src, 3, &reply).ok());
  EXPECT_TRUE(gen.ConsumeReply(reply));

  // A reply sealed for another peer's key does not open.
  CookieGenerator other{clock};
  NoisePrivateKey stranger;
  ASSERT_TRUE(NoisePrivateKey::NewPrivateKey(&stranger).ok());
  other.Init(stranger.PublicKey());
  other.AddMacs(resp);
  EXPECT_FALSE(other.ConsumeReply(reply));
}

TEST_F(CookiesTest, ReplyCarriesTheGivenTypeValueAndFreshNonces) {
  gen.AddMacs(init);
  MessageCookieReply r1, r2;
  ASSERT_TRUE(checker.CreateReply(init, 0xdeadbeef, src, 123456, &r1).ok());
  ASSERT_TRUE(checker.CreateReply(init, 0xdeadbeef, src, 123456, &r2).ok());
  EXPECT_EQ(r1.Type, 123456u);
  EXPECT_EQ(r1.Receiver, 0xdeadbeefu);
  EXPECT_NE(r1.Nonce, r2.Nonce);
  EXPECT_TRUE(gen.ConsumeReply(r1));
  EXPECT_TRUE(CookieRoundTrip(init, 0x7fffffff));
}

}  // namespace
}  // namespace bt::device
