/*
 * Tests the DPAPI provider through a fake of the Windows calls, which records the entropy and
 * flags of each call and can be told to fail with a given error code. Loading turns each failure
 * into a missing key, whereas storing throws a ProviderError that names the code.
 */
#include "veltrinvoice/core/secret_backends/windows.h"

#include <gtest/gtest.h>

#include "support/fake_keystores.h"

namespace sb = vv::secret_backends;

TEST(Dpapi, ProtectsWithFixedEntropyAndNoPrompt) {
  vv::test::FakeDpapi api;
  sb::DpapiProvider p(api);
  EXPECT_EQ(p.tag, "dpapi");
  EXPECT_EQ(p.label, "your Windows account (DPAPI)");
  EXPECT_TRUE(p.available());
  const sb::Dek dek = sb::random_dek();
  const std::string w = p.store_dek(dek);
  EXPECT_TRUE(sb::_b64d(w).has_value());
  EXPECT_EQ(p.load_dek(w), dek);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(api.calls.empty());
  for (auto& c : api.calls) {
    EXPECT_EQ(c.entropy.size(), 29u);
    EXPECT_EQ(c.flags, 1u);
    EXPECT_EQ(c.entropy, api.calls.front().entropy);
  }
}

TEST(Dpapi, FailuresAreAKeyThatIsGoneOrAProviderError) {
  vv::test::FakeDpapi api;
  sb::DpapiProvider p(api);
  const sb::Dek dek = sb::random_dek();
  const std::string w = p.store_dek(dek);
  EXPECT_FALSE(p.load_dek("not base64!").has_value());
  // Valid base64, but 60 bytes that no protect call produced.
  EXPECT_FALSE(p.load_dek(sb::_b64e(sb::Bytes(60, 1))).has_value());
  api.user = "bob";  // another account cannot open the blob
  EXPECT_FALSE(p.load_dek(w).has_value());
  api.user = "alice";
  api.fail_unprotect = 5;
  EXPECT_FALSE(p.load_dek(w).has_value());
  // A failing unprotect alone makes the provider unavailable, and so does a failing protect
  // further down: both directions have to work.
  EXPECT_FALSE(p.available());
  api.fail_unprotect.reset();
  api.fail_protect = 87;
  EXPECT_FALSE(p.available());
  try {
    p.store_dek(dek);
    ADD_FAILURE();
  } catch (const sb::ProviderError& e) {
    EXPECT_NE(std::string(e.what()).find("87"), std::string::npos);
  }
  // Off Windows the system layer refuses, so the provider is never offered.
  EXPECT_FALSE(sb::DpapiProvider().available());
}
