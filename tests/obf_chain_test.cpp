#include "device/obf_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/clock.h"
#include "crypto/crypto.h"
#include "device/obf_number.h"

namespace bt::device {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Write(const ObfChain& c, const Bytes& data = {}, const Clock* clock = nullptr) {
  Bytes out(c.ObfuscatedLen(data.size()));
  c.Obfuscate(out, data, crypto::SecureRandom(), clock);
  return out;
}

// Records a parse failure with the template and its message and returns nullptr. Only the
// DeterministicTemplates loop skips the null; the other tests dereference it directly.
std::shared_ptr<const ObfChain> MustParse(const std::string& text) {
  auto c = NewObfChain(text);
  EXPECT_TRUE(c.ok()) << text << ": " << c.error().message();
  return c.value_or(nullptr);
}

// Templates whose output is fully determined: the bytes for empty data and
// for the 5-byte data "hello".
TEST(ObfChainTest, DeterministicTemplates) {
  struct Case {
    const char* text;
    Bytes empty;
    Bytes hello;
  };
  const Bytes h = {'h', 'e', 'l', 'l', 'o'};
  // Only a tag's first word counts: "<b 01 02>" writes just 0x01. Text outside tags adds nothing.
  // A "0x" prefix is optional and hex digits may be either case. For "hello", "<dz 2>" writes the
  // length 5 big-endian in two bytes as 00 05, and "<ds>" writes "aGVsbG8" with no '=' padding.
  const Case cases[] = {
      {"<b 0xc0ffee>", {0xc0, 0xff, 0xee}, {0xc0, 0xff, 0xee}},
      {"<b c0ffee>", {0xc0, 0xff, 0xee}, {0xc0, 0xff, 0xee}},
      {"<b AbCd>", {0xab, 0xcd}, {0xab, 0xcd}},
      {"header<b 01>tail", {0x01}, {0x01}},
      {"<b 01 02>", {0x01}, {0x01}},
      {"<b\t01   02 03>", {0x01}, {0x01}},
      {"> lone <b 0a> >", {0x0a}, {0x0a}},
      {"", {}, {}},
      {"plain text only", {}, {}},
      {"<d>", {}, h},
      {"<ds>", {}, {'a', 'G', 'V', 's', 'b', 'G', '8'}},
      {"<dz 2>", {0x00, 0x00}, {0x00, 0x05}},
      {"<dz 1>", {0x00}, {0x05}},
      {"<dz 10>", Bytes(10, 0), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}},
      {"<dz 0>", {}, {}},
      {"<dz +2>", {0x00, 0x00}, {0x00, 0x05}},
      {"<b 01><d><b 02>", {0x01, 0x02}, {0x01, 'h', 'e', 'l', 'l', 'o', 0x02}},
      // Negative counts are accepted and write nothing.
      {"<r -4><rc -1><rd -9><dz -2><b 7f>", {0x7f}, {0x7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = MustParse(c.text);
    if (!chain) continue;
    // Spec keeps the template text exactly as given.
    EXPECT_EQ(chain->Spec, c.text);
    EXPECT_EQ(chain->ObfuscatedLen(0), c.empty.size());
    EXPECT_EQ(Write(*chain), c.empty);
    EXPECT_EQ(chain->ObfuscatedLen(h.size()), c.hello.size());
    EXPECT_EQ(Write(*chain, h), c.hello);
  }
}

TEST(ObfChainTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* err;
  };
  // The odd-length check runs before each digit is checked, so "zzz" reports the length and "zz"
  // reports 'z'. Only a lowercase "0x" counts as a prefix, so "0X01" fails on 'X'. Errors from
  // several tags are joined by newlines in template order.
  const Case cases[] = {
      {"<b 0x>", "failed to build <b>: empty argument"},
      {"<b>", "failed to build <b>: empty argument"},
      {"<b abc>", "failed to build <b>: odd amount of symbols"},
      {"<b zzz>", "failed to build <b>: odd amount of symbols"},
      {"<b zz>", "failed to build <b>: invalid byte: U+007A 'z'"},
      {"<b 0X01>", "failed to build <b>: invalid byte: U+0058 'X'"},
      {"<b 0g>", "failed to build <b>: invalid byte: U+0067 'g'"},
      {"<x 1>", "unknown tag <x>"},
      {"<B 01>", "unknown tag <B>"},
      {"<>", "empty tag"},
      {"< \t >", "empty tag"},
      {"<r 4", "missing enclosing >"},
      {"<b 01><r 4", "missing enclosing >"},
      {"<q><r 4", "missing enclosing >"},  // discards the errors before it
      {"<r>", "failed to build <r>: parsing \"\": invalid syntax"},
      {"<rc x>", "failed to build <rc>: parsing \"x\": invalid syntax"},
      {"<rd 1.5>", "failed to build <rd>: parsing \"1.5\": invalid syntax"},
      {"<dz 99999999999999999999>", "failed to build <dz>: parsing \"99999999999999999999\": value out of range"},
      {"<q><>", "unknown tag <q>\nempty tag"},
      {"<b zz>x<>y<r 3><nope 1 2>", "failed to build <b>: invalid byte: U+007A 'z'\nempty tag\nunknown tag <nope>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = NewObfChain(c.text);
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error().message(), c.err);
  }
  // The number parser's error stays reachable through the wrapping.
  EXPECT_TRUE(NewObfChain("<r x>").error().Is(ErrNumberSyntax()));
  // The range error is still found when it is joined with an earlier unknown-tag error.
  EXPECT_TRUE(NewObfChain("<q><dz 99999999999999999999>").error().Is(ErrNumberRange()));
}

TEST(ObfChainTest, RandomElements) {
  auto chain = MustParse("<b 0xc0ffee><r 4>");
  // Three fixed bytes plus four random bytes make seven.
  ASSERT_EQ(chain->ObfuscatedLen(0), 7u);
  Bytes a = Write(*chain), b = Write(*chain);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 3), (Bytes{0xc0, 0xff, 0xee}));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0xc0, 0xff, 0xee}));

  auto r = MustParse("<r 16>");
  // Two independent 16-byte draws match with chance 2^-128, so this check fails only by chance.
  EXPECT_NE(Write(*r), Write(*r));  // fresh bytes every write

  auto letters = MustParse("<rc 8>");
  // 2000 letters make it all but certain that both cases appear, and the 500 digits follow them in
  // order.
  auto many = MustParse("<rc 2000><rd 500>");
  Bytes l = Write(*letters);
  ASSERT_EQ(l.size(), 8u);
  for (uint8_t ch : l) EXPECT_TRUE(std::isalpha(ch)) << int(ch);
  Bytes m = Write(*many);
  ASSERT_EQ(m.size(), 2500u);
  bool lower = false, upper = false;
  for (size_t i = 0; i < 2000; ++i) {
    ASSERT_TRUE(std::isalpha(m[i]));
    lower |= std::islower(m[i]) != 0;
    upper |= std::isupper(m[i]) != 0;
  }
  EXPECT_TRUE(lower && upper);
  for (size_t i = 2000; i < 2500; ++i) ASSERT_TRUE(std::isdigit(m[i]));
  Bytes d = Write(*MustParse("<rd 3>"));
  ASSERT_EQ(d.size(), 3u);
  for (uint8_t ch : d) EXPECT_TRUE(std::isdigit(ch));
}

TEST(ObfChainTest, TimestampIsBigEndianSeconds) {
  auto chain = MustParse("<t ignored words>");
  ASSERT_EQ(chain->ObfuscatedLen(0), 4u);
  // The clock is set to 0x12345678 seconds plus 999999999 ns. The fraction is dropped, not rounded
  // up.
  ManualClock clock(UnixTime(int64_t{0x12345678} * kSecond + Duration(999'999'999)));
  EXPECT_EQ(Write(*chain, {}, &clock), (Bytes{0x12, 0x34, 0x56, 0x78}));
  // Truncated to 32 bits.
  ManualClock later(UnixTime((int64_t{1} << 32 | 0x01020304) * kSecond));
  EXPECT_EQ(Write(*chain, {}, &later), (Bytes{0x01, 0x02, 0x03, 0x04}));

  // Reading real time before and after the write allows for crossing a second boundary.
  const int64_t before = RealClock().UnixNow().time_since_epoch() / kSecond;
  const Bytes now = Write(*chain);
  const int64_t after = RealClock().UnixNow().time_since_epoch() / kSecond;
  // Rebuilds the big-endian 32-bit value from the four written bytes.
  const uint32_t got = uint32_t{now[0]} << 24 | uint32_t{now[1]} << 16 | uint32_t{now[2]} << 8 | now[3];
  EXPECT_GE(got, static_cast<uint32_t>(before));
  EXPECT_LE(got, static_cast<uint32_t>(after));
}

TEST(ObfChainTest, Base64MatchesStandardAlphabetWithoutPadding) {
  auto chain = MustParse("<ds>");
  // Unpadded lengths are ceil(4n/3), so "foob" gives 6 characters. The last vector checks the '+'
  // and '/' characters.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [in, want] : vectors) {
    const Bytes data(in.begin(), in.end());
    EXPECT_EQ(chain->ObfuscatedLen(data.size()), want.size()) << in;
    const Bytes out = Write(*chain, data);
    EXPECT_EQ(std::string(out.begin(), out.end()), want);
  }
}

TEST(ObfChainTest, DataSizeDropsHighBytes) {
  auto chain = MustParse("<dz 1><dz 3>");
  // "<dz 1>" keeps only the low byte 0x2c, and "<dz 3>" writes 00 01 2c.
  const Bytes data(300, 0x41);  // 300 = 0x012c
  EXPECT_EQ(Write(*chain, data), (Bytes{0x2c, 0x00, 0x01, 0x2c}));
}

TEST(ObfChainTest, ShortDestinationTruncatesAndHugeCountsSaturate) {
  auto chain = MustParse("<b 0102030405><r 9223372036854775807><rd 9223372036854775807>");
  // 5 + 2 * (2^63 - 1) is more than a 64-bit size_t can hold, so the length is clamped to SIZE_MAX
  // rather than wrapping.
  EXPECT_EQ(chain->ObfuscatedLen(0), SIZE_MAX);  // saturates instead of wrapping

  auto fixed = MustParse("<b 0102030405><d>");
  Bytes buf(10, 0xEE);
  const Bytes data = {9, 9, 9};
  // The 6-byte view holds the five fixed bytes and the first data byte. Bytes past it keep their
  // 0xEE fill.
  fixed->Obfuscate(std::span<uint8_t>(buf.data(), 6), data, crypto::SecureRandom());
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4, 5, 9, 0xEE, 0xEE, 0xEE, 0xEE}));
  fixed->Obfuscate(std::span<uint8_t>(buf.data(), 0), data, crypto::SecureRandom());  // nothing, no crash
}

}  // namespace
}  // namespace bt::device
