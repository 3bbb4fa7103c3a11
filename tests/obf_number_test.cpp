/*
 * Checks the decimal parsers against a table. Each case gives the text, the bit width, whether the
 * value is signed, and either the expected value or the exact error message. Any error must also
 * carry the matching sentinel cause, ErrNumberRange or ErrNumberSyntax.
 */
#include "device/obf_number.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace bt::device {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The causes the configuration protocol passes on.
TEST(ObfNumberTest, ParsesAndReportsSyntaxAndRange) {
  struct Case {
    const char* text;
    int bits;
    bool isSigned;
    int64_t want;
    const char* err;  // nullptr: success
  };
  // A leading plus fails an unsigned parse but passes a signed one. Leading spaces and empty text
  // are syntax errors. Overlong digits followed by a bad character report syntax, not range.
  const Case cases[] = {
      {"0", 32, false, 0, nullptr},
      {"4294967295", 32, false, 4294967295, nullptr},
      {"4294967296", 32, false, 0, "parsing \"4294967296\": value out of range"},
      {"65536", 16, false, 0, "parsing \"65536\": value out of range"},
      {"+5", 32, false, 0, "parsing \"+5\": invalid syntax"},
      {" 5", 32, false, 0, "parsing \" 5\": invalid syntax"},
      {"", 32, false, 0, "parsing \"\": invalid syntax"},
      {"+5", 64, true, 5, nullptr},
      {"-5", 64, true, -5, nullptr},
      {"9223372036854775807", 64, true, kInt64Max, nullptr},
      {"-9223372036854775808", 64, true, std::numeric_limits<int64_t>::min(), nullptr},
      {"9223372036854775808", 64, true, 0, "parsing \"9223372036854775808\": value out of range"},
      {"-", 64, true, 0, "parsing \"-\": invalid syntax"},
      {"1a", 64, true, 0, "parsing \"1a\": invalid syntax"},
      {"99999999999999999999x", 64, true, 0, "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err;
    int64_t got = 0;
    if (c.isSigned) {
      Result<int64_t> r = ParseDecimalInt(c.text, c.bits);
      err = r.error();
      got = r.value_or(0);
    } else {
      Result<uint64_t> r = ParseDecimalUint(c.text, c.bits);
      err = r.error();
      // The unsigned result is cast only so it can be compared. The largest unsigned want here is
      // 4294967295, which fits in int64_t, so the cast loses nothing.
      got = static_cast<int64_t>(r.value_or(0));
    }
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.err);
      // The expected cause comes from the message text: a message containing "range" must carry
      // ErrNumberRange, and every other message must carry ErrNumberSyntax.
      const bool range = std::string(c.err).find("range") != std::string::npos;
      EXPECT_TRUE(err.Is(range ? ErrNumberRange() : ErrNumberSyntax()));
    }
  }
}

}  // namespace
}  // namespace bt::device
