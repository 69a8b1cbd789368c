/*
 * Checks that wrap_dek and unwrap_dek seal one key under another and refuse altered input, and
 * that the base64 helpers accept one strict form.
 */
#include "veltrinvoice/core/secret_backends/base.h"

#include <gtest/gtest.h>

namespace sb = vv::secret_backends;

TEST(SealedKey, RoundTripsWithFreshNonceAndRejectsWrongKeyOrAlteredText) {
  const sb::Dek kek = sb::random_dek();
  const sb::Dek dek = sb::random_dek();
  const std::string a = sb::wrap_dek(kek, dek);
  const std::string b = sb::wrap_dek(kek, dek);
  EXPECT_EQ(a.size(), 96u);  // base64 of 24 + 16 + 32 bytes
  EXPECT_NE(a, b);
  EXPECT_EQ(sb::unwrap_dek(kek, a), dek);
  EXPECT_EQ(sb::unwrap_dek(kek, b), dek);

  EXPECT_THROW(sb::unwrap_dek(sb::random_dek(), a), std::runtime_error);
  std::string altered = a;
  // Swapping one letter of the alphabet for another keeps the text valid base64, so the throw
  // comes from authentication and not from decoding.
  altered[40] = altered[40] == 'A' ? 'B' : 'A';
  EXPECT_THROW(sb::unwrap_dek(kek, altered), std::runtime_error);
  EXPECT_THROW(sb::unwrap_dek(kek, "not base64!"), std::runtime_error);
  // 60 characters decode to 45 bytes, short of the 72 that a sealed key needs.
  EXPECT_THROW(sb::unwrap_dek(kek, a.substr(0, 60)), std::runtime_error);
}

TEST(Base64, StandardAlphabetWithPaddingStrictlyDecoded) {
  const sb::Bytes data{0xfb, 0xff, 0x00, 'a'};
  EXPECT_EQ(sb::_b64e(data), "+/8AYQ==");
  EXPECT_EQ(sb::_b64d("+/8AYQ=="), data);
  for (const char* bad : {"+/8AYQ", "-_8AYQ==", "+/8AYQ==junk", "@@@@", "+/8A YQ=="})
    EXPECT_FALSE(sb::_b64d(bad).has_value()) << bad;
  EXPECT_EQ(sb::_b64d(""), sb::Bytes{});
}
