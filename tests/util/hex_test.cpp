/*
 * Checks that to_hex keeps leading zeros, so 0x0f gives "0f", and that length 0 gives nothing.
 */
#include "veltrinvoice/util/hex.h"

#include <gtest/gtest.h>

namespace vv::util {
namespace {

TEST(Hex, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xf0, 0xff};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa5f0ff");
  EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace
}  // namespace vv::util
