/*
 * Checks that two TempDir objects get different empty folders, that a file written into one reads
 * back unchanged, and that the folder is gone once its object leaves scope.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"

namespace bt {
namespace {

TEST(TestUtilTest, TempDirIsFreshAndRemoved) {
  std::filesystem::path kept;
  {
    testutil::TempDir a, b;
    ASSERT_FALSE(a.path().empty());
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    ASSERT_TRUE(testutil::WriteWholeFile(a.File("f.txt"), "x"));
    EXPECT_EQ(testutil::ReadWholeFile(a.File("f.txt")), "x");
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
#ifndef _WIN32
  EXPECT_FALSE(testutil::RunningUnderWine());
#endif
}

}  // namespace
}  // namespace bt
