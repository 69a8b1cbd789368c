/*
 * Checks that join puts separators only between parts: three parts, one empty, get two.
 */
#include "veltrinvoice/util/join.h"

#include <gtest/gtest.h>

namespace vv::util {
namespace {

TEST(Join, PutsTheSeparatorBetweenPartsOnlyAndKeepsEmptyOnes) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"one"}, ", "), "one");
  EXPECT_EQ(join({"a", "", "c"}, "; "), "a; ; c");
}

}  // namespace
}  // namespace vv::util
