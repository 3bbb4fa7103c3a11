/*
 * Checks `Sprintf` output verb by verb by comparing each formatted string with its expected text.
 * It covers `%v` on errors, vectors, integers, bools and types with a `String()` member; `%d` on
 * enums and narrow integers; `%x`/`%X` on integers and on string bytes; `%q` quoting and escaping;
 * and width and zero padding. It also covers the markers written for a missing argument or a
 * trailing lone percent sign.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace bt {
namespace {

using namespace std::chrono_literals;

// Its `String()` result is what `%v` and `%s` print, as the "named!" case shows.
struct Named {
  std::string String() const { return "named!"; }
};
// `%d` prints the enum's underlying value, 3.
enum class Color : uint8_t { kRed = 3 };

TEST(SprintfTest, Verbs) {
  const std::vector<std::string> list{"a", "b c"};
  const std::vector<std::string> empty;
  struct Case {
    std::string got, want;
  };
  // Worked examples: `%05d` of -42 gives "-0042" because the sign counts toward width 5. `%x` of
  // "AZ" hex-encodes each byte to "415a". `%q` keeps valid UTF-8 but escapes stray bytes as
  // `\xff`. An extra argument is simply dropped.
  const Case cases[] = {
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%v|%w", Error(), Error()), "<nil>|<nil>"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {Sprintf("%v %v %v", 42, -7, uint64_t{18446744073709551615u}), "42 -7 18446744073709551615"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v %s", Named{}, Named{}), "named! named!"},
      {Sprintf("%d", Color::kRed), "3"},
      {Sprintf("%d %d", int8_t{-128}, uint8_t{200}), "-128 200"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("%5d|%05d|%05d|%2d", 42, 42, -42, 12345), "   42|00042|-0042|12345"},
      {Sprintf("%s|%s|%s", "c", std::string("s"), std::string_view("v")), "c|s|v"},
      {Sprintf("%4s|", "ab"), "  ab|"},
      {Sprintf("%x %X %02x %04x", 255, 255, 5, 0xab), "ff FF 05 00ab"},
      {Sprintf("%x|%5x|%05x", -255, -1, -1), "-ff|   -1|-0001"},
      {Sprintf("%x", uint64_t{0xdeadbeefcafe}), "deadbeefcafe"},
      {Sprintf("%x %X", "AZ", std::string("\x01\xff", 2)), "415a 01FF"},
      {Sprintf("%q", "plain"), "\"plain\""},
      {Sprintf("%q", "a\"b\\c\nd\te\r"), "\"a\\\"b\\\\c\\nd\\te\\r\""},
      {Sprintf("%q", std::string("\x01\x7f\x00", 3)), "\"\\x01\\x7f\\x00\""},
      {Sprintf("%q", "caf\xc3\xa9 \xff\xc3"), "\"caf\xc3\xa9 \\xff\\xc3\""},
      {Sprintf("%q", Error::New("bad \"key\"")), "\"bad \\\"key\\\"\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%d", 1, 2), "1"},
      {Sprintf("tail %"), "tail %!(NOVERB)"},
      {Sprintf("no verbs"), "no verbs"},
  };
  // The index in the failure message identifies which case differed.
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace bt
