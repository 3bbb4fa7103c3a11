#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.h"

namespace bt {
namespace {

TEST(Base64Test, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3f", 4), "//4APw=="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    std::string back;
    ASSERT_FALSE(Base64Decode(encoded, &back)) << encoded;
    EXPECT_EQ(back, plain);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 70; ++len) {
    std::string plain(len, '\0');
    for (auto& c : plain) c = static_cast<char>(rng());
    std::string back;
    ASSERT_FALSE(Base64Decode(Base64Encode(plain), &back)) << len;
    EXPECT_EQ(back, plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_FALSE(Base64Decode(Base64Encode(all), &back));
  EXPECT_EQ(back, all);
}

TEST(Base64Test, SkipsLineBreaksAnywhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {"Zm\n9v", "foo"}, {"Zg=\n=", "f"}, {"Zg==\n", "f"}, {"\r\nZg==", "f"}, {"\n\n", ""},
      {"Zm8=\r\n\r\n", "fo"},     {"Zh==", "f"},  // leftover bits need not be zero
  };
  for (const auto& [text, plain] : cases) {
    std::string out;
    EXPECT_FALSE(Base64Decode(text, &out)) << text;
    EXPECT_EQ(out, plain) << text;
  }
}

// Offsets are those other Base64 decoders report, so messages can be compared
// with what users see from other tools.
TEST(Base64Test, RejectsMalformedTextNamingTheOffset) {
  const std::pair<std::string, int> cases[] = {
      {"Zm9", 0},                                   // short final quantum: padding is required
      {"Zg", 0},          {"Z", 0},    {"Zg=", 3},  // one '=' where two are needed
      {"Z===", 1},        {"====", 0}, {"=", 0},   {"Zm9v!", 4},
      {"Zm9v YmFy", 4},  // a blank inside
      {"Zg==Zg==", 4},   // data after the padding
      {"Zm9=x", 4},       {"Zg=x", 2}, {"Z\n", 1}, {std::string("Zm\0v", 4), 2},
      {"Zm9v-_", 4},  // URL alphabet is not accepted
      {"\xc3\xa9Zm9", 0},
  };
  for (const auto& [text, offset] : cases) {
    std::string out = "stale";
    Error err = Base64Decode(text, &out);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), "illegal base64 data at input byte " + std::to_string(offset)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
}

TEST(Base64Test, ArbitraryBytesNeverCrash) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 64, '\0');
    // Mostly alphabet characters, so that decoding gets deep into quanta.
    for (auto& c : text) {
      const uint32_t r = rng();
      c = (r % 4 == 0) ? static_cast<char>(r >> 8) : "AZaz09+/=\n\r"[(r >> 8) % 11];
    }
    std::string out;
    Error err = Base64Decode(text, &out);
    if (err) EXPECT_TRUE(out.empty());
    else EXPECT_EQ(Base64Encode(out).size(), (out.size() + 2) / 3 * 4);
  }
  std::string huge(1 << 20, 'A');
  std::string out;
  EXPECT_FALSE(Base64Decode(huge, &out));
  EXPECT_EQ(out.size(), (1u << 20) / 4 * 3);
}

}  // namespace
}  // namespace bt
