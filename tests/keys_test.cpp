// Keys as genkey, pubkey and genpsk make them: known public keys, clamping,
// randomness, and bad input refused without a trace of it in the message.
#include "main/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/base64.h"

namespace bt::mainpkg {
namespace {

// Turns each pair of hex digits into one byte and Base64-encodes the bytes. The loop bound drops
// an odd trailing digit.
std::string HexToBase64(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return Base64Encode(raw);
}

// Base64Decode returns an error that is false on success. Bad Base64 therefore fails the test, and
// the raw bytes are returned either way.
std::string Decode(const std::string& b64) {
  std::string raw;
  EXPECT_FALSE(Base64Decode(b64, &raw)) << b64;
  return raw;
}

// RFC 7748, section 6.1: Alice's and Bob's keys. Neither private key is
// clamped as given, so the clamping pubkey does is part of what is checked.
struct KnownPair {
  const char* privateHex;
  const char* publicHex;
};
constexpr KnownPair kRfc7748[] = {
    {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
    {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
};

TEST(KeysTest, PublicKeyOfKnownPrivateKeysWithWhiteSpaceAround) {
  for (const KnownPair& k : kRfc7748) {
    const std::string priv = HexToBase64(k.privateHex), want = HexToBase64(k.publicHex);
    // The key is tried bare and with newlines, spaces, tabs and carriage returns around it. All
    // four inputs must give the same public key.
    for (const std::string& input : {priv, priv + "\n", "  " + priv + " \t\r\n", "\n\n" + priv}) {
      std::string pub;
      ASSERT_FALSE(PublicKeyFromPrivate(input, &pub)) << input;
      EXPECT_EQ(pub, want) << input;
    }
  }
}

TEST(KeysTest, GeneratedPrivateKeysAreClampedDistinctAndHaveAPublicKey) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string key;
    GeneratePrivateKey(&key);
    // 32 bytes take ceil(32 / 3) = 11 Base64 groups of 4 characters, which is 44 characters with
    // padding.
    ASSERT_EQ(key.size(), 44u);
    const std::string raw = Decode(key);
    ASSERT_EQ(raw.size(), 32u);
    // Clamping clears the low three bits of byte 0, and in byte 31 clears the top bit and sets the
    // one below it. So byte 31 masked with 0xc0 is 0x40.
    EXPECT_EQ(raw[0] & 7, 0) << key;
    EXPECT_EQ(raw[31] & 0xc0, 0x40) << key;
    EXPECT_TRUE(seen.insert(key).second) << "repeated " << key;
    std::string pub;
    ASSERT_FALSE(PublicKeyFromPrivate(key, &pub));
    EXPECT_EQ(Decode(pub).size(), 32u);
    EXPECT_NE(pub, key);
  }
}

TEST(KeysTest, PresharedKeysAreDistinctAndNotClamped) {
  std::set<std::string> seen;
  bool anyUnclamped = false;
  for (int i = 0; i < 200; i++) {
    std::string key;
    GeneratePresharedKey(&key);
    const std::string raw = Decode(key);
    ASSERT_EQ(raw.size(), 32u) << key;
    EXPECT_TRUE(seen.insert(key).second) << "repeated " << key;
    // 32 random bytes: a clamped pattern in every one of 200 keys would
    // mean they come from the private-key path (chance 8^-200).
    anyUnclamped |= (raw[0] & 7) != 0;
  }
  EXPECT_TRUE(anyUnclamped);
}

TEST(KeysTest, BadPrivateKeysAreRefusedWithoutEcho) {
  const std::string key = HexToBase64(kRfc7748[0].privateHex);
  // Both of these are valid Base64, so only the length check can refuse them.
  const std::string bytes31 = Base64Encode(std::string(31, 'k')), bytes33 = Base64Encode(std::string(33, 'k'));
  const std::string badChar = key.substr(0, 10) + "*" + key.substr(11);
  const std::string innerBlank = key.substr(0, 20) + " " + key.substr(20);
  // The hex text is 64 valid Base64 characters, which decode to 64 / 4 * 3 = 48 bytes. Cutting the
  // key to 43 characters leaves a length that is not a multiple of four. Two keys joined put
  // padding in the middle of the string.
  const struct {
    std::string input, message;
  } cases[] = {
      {"", "no private key on standard input"},
      {" \r\n\t", "no private key on standard input"},
      {badChar, "the private key is not valid Base64"},
      {innerBlank, "the private key is not valid Base64"},
      {key.substr(0, 43), "the private key is not valid Base64"},  // padding missing
      {kRfc7748[0].privateHex, "not a private key: it decodes to 48 bytes, a key is 32 (44 characters of Base64)"},
      {bytes31, "not a private key: it decodes to 31 bytes, a key is 32 (44 characters of Base64)"},
      {bytes33, "not a private key: it decodes to 33 bytes, a key is 32 (44 characters of Base64)"},
      {key + key, "the private key is not valid Base64"},
  };
  // Each case must return an error with exactly the expected message and leave pub untouched. The
  // message must not contain the key's first eight characters, so it never echoes key material.
  for (const auto& c : cases) {
    std::string pub = "untouched";
    const Error err = PublicKeyFromPrivate(c.input, &pub);
    ASSERT_TRUE(err) << c.input;
    EXPECT_EQ(err.message(), c.message) << c.input;
    EXPECT_EQ(pub, "untouched");
    EXPECT_EQ(err.message().find(key.substr(0, 8)), std::string::npos);
  }
}

}  // namespace
}  // namespace bt::mainpkg
