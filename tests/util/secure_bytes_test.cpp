// The cryptographic basics behind the bridge's token, against known answers. The Windows half
// answers the same cases under Wine (tests/wine/win_bridge_test.cpp).
#include "veltrinvoice/util/secure_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace vv::util {
namespace {

std::string b64(std::string_view s, Base64 v) {
  return to_base64(reinterpret_cast<const unsigned char*>(s.data()), s.size(), v);
}

TEST(SecureBytes, KnownAnswers) {
  EXPECT_EQ(b64("", Base64::standard), "");
  EXPECT_EQ(b64("f", Base64::standard), "Zg==");
  EXPECT_EQ(b64("foobar", Base64::standard), "Zm9vYmFy");
  // These three bytes split into the six-bit values 62, 63, 62, 63, the two digits on which the
  // alphabets differ.
  EXPECT_EQ(b64("\xfb\xff\xbf", Base64::standard), "+/+/");
  EXPECT_EQ(b64("\xfb\xff\xbf", Base64::url_no_padding), "-_-_");
  EXPECT_EQ(b64("fo", Base64::url_no_padding), "Zm8");
  // Every started group of 3 bytes gives 4 characters: 100 bytes make 34 groups, so 136.
  EXPECT_EQ(b64(std::string(100, 'x'), Base64::standard).size(), 136u);

  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  EXPECT_TRUE(secrets_equal("Bearer tok", "Bearer tok"));
  // A matching prefix is not enough; the trailing space makes the lengths differ.
  EXPECT_FALSE(secrets_equal("Bearer tok", "Bearer tok "));
  EXPECT_FALSE(secrets_equal("Bearer tok", "Bearer tol"));
  EXPECT_FALSE(secrets_equal("", "x"));

  unsigned char a[32] = {}, b[32] = {};
  random_bytes(a, sizeof a);
  random_bytes(b, sizeof b);
  // Both buffers start zeroed, so a random_bytes that wrote nothing would leave them equal and
  // fail here. A chance match of 32 random bytes is negligible.
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  wipe(a, sizeof a);
  EXPECT_EQ(std::string(a, a + 32), std::string(32, '\0'));
}

}  // namespace
}  // namespace vv::util
