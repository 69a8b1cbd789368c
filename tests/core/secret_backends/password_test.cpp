/*
 * Checks the provider that seals the data key under a master password: the right password opens
 * the wrapper, and a wrong one yields no key.
 */
#include "veltrinvoice/core/secret_backends/password.h"

#include <gtest/gtest.h>

namespace sb = vv::secret_backends;

TEST(PasswordKey, RoundTripWrongPasswordAndNoPassword) {
  sb::PasswordProvider p(std::string("correct horse"));
  EXPECT_EQ(p.tag, "password");
  EXPECT_EQ(p.label, "your master password");
  EXPECT_TRUE(p.available());
  const sb::Dek dek = sb::random_dek();
  const std::string w = p.store_dek(dek);
  ASSERT_EQ(w.size(), 121u);
  EXPECT_EQ(p.load_dek(w), dek);
  EXPECT_FALSE(sb::PasswordProvider(std::string("wrong horse")).load_dek(w).has_value());

  // An absent password and an empty one must act alike: loading gives nothing, while storing
  // throws, since there is nothing to seal the key under.
  for (auto none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    sb::PasswordProvider empty(none);
    EXPECT_FALSE(empty.available());
    EXPECT_FALSE(empty.load_dek(w).has_value());
    try {
      (void)empty.store_dek(dek);
      ADD_FAILURE() << "store without a password must fail";
    } catch (const sb::ProviderError& e) {
      EXPECT_STREQ(e.what(), "master password not set");
    }
  }
}
