/*
 * Tests for Result, which holds either a value or an Error. The value_or calls fall back only on
 * failure, Error identity survives Wrap, and move-only values can be moved out. Reading the value
 * of a failure aborts, as does building a Result from an empty Error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace bt {
namespace {

Result<int> Half(int n) {
  // This is static, so every odd input returns the same Error. That is what lets Is match
  // Half(9)'s error inside the wrap of Half(7)'s.
  static const Error odd = Error::New("odd");
  if (n % 2 != 0) return odd;
  return n / 2;
}

TEST(ResultTest, CarriesTheValueOrTheErrorWithItsIdentity) {
  Result<int> good = Half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.error().ok());
  EXPECT_EQ(*good, 4);
  EXPECT_EQ(good.value_or(-1), 4);

  Result<int> bad = Half(7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  // The identity survives wrapping by a caller.
  Error wrapped = Error::Wrap("halving: odd", bad.error());
  EXPECT_TRUE(wrapped.Is(Half(9).error()));
}

TEST(ResultTest, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<std::string>> r = std::make_unique<std::string>("kept");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->get(), "kept");
  std::unique_ptr<std::string> taken = std::move(r).value();
  EXPECT_EQ(*taken, "kept");
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
TEST(ResultDeathTest, ReadingTheValueOfAFailureAborts) {
  EXPECT_DEATH((void)Half(3).value(), "value\\(\\) of a failed Result");
  EXPECT_DEATH((void)Result<int>(Error()), "empty Error");
}
#endif

}  // namespace
}  // namespace bt
