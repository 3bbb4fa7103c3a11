#include <gtest/gtest.h>

#include "base/format.h"

TEST(Format, Smoke) { EXPECT_EQ(bt::Sprintf("%d %s", 5, "x"), "5 x"); }
