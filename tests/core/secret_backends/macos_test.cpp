#include "veltrinvoice/core/secret_backends/macos.h"

#include <gtest/gtest.h>

#include "support/fake_keystores.h"
#include "support/test_env.h"

namespace sb = vv::secret_backends;
using vv::test::FakeKeyStores;
using vv::test::ScopedEnvVar;
using vv::test::ScopedPath;

namespace {
class KeychainTest : public ::testing::Test {
 protected:
  vv::test::TempDir tmp;
  FakeKeyStores stores{tmp.path()};
  ScopedPath path{stores.bin()};
};
}  // namespace

TEST_F(KeychainTest, StoreGoesThroughInteractiveModeAndLoadsBack) {
  sb::KeychainProvider p("VeltrinVoice.dev", 0.5, 0.5);
  EXPECT_EQ(p.tag, "keychain");
  EXPECT_EQ(p.label, "your macOS Keychain");
  EXPECT_TRUE(p.available());
  const sb::Dek dek = sb::random_dek();
  EXPECT_EQ(p.store_dek(dek), "");
  EXPECT_EQ(p.load_dek(""), dek);
  p.clear();
  EXPECT_FALSE(p.load_dek("").has_value());  // exit 44: no such item

  const std::string b64 = sb::_b64e(dek.data(), dek.size());
  auto calls = stores.calls();
  // One call from available(), then store, find, delete and the find that fails.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"help"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"-i"}));
  // The trailing -U lets the command update an existing item, so a second store does not fail on a
  // duplicate.
  EXPECT_EQ(calls[1].stdin_text,
            "add-generic-password -a \"vault-dek\" -s \"VeltrinVoice.dev\" -w \"" + b64 + "\" -U\n");
  EXPECT_EQ(calls[2].argv,
            (std::vector<std::string>{"find-generic-password", "-a", "vault-dek", "-s", "VeltrinVoice.dev", "-w"}));
  EXPECT_EQ(calls[3].argv,
            (std::vector<std::string>{"delete-generic-password", "-a", "vault-dek", "-s", "VeltrinVoice.dev"}));
  for (auto& c : calls)
    for (auto& a : c.argv) EXPECT_EQ(a.find(b64), std::string::npos) << "key on a command line";
}

TEST_F(KeychainTest, FailureOutcomes) {
  sb::KeychainProvider p("VeltrinVoice", 0.5, 0.5);
  p.store_dek(sb::random_dek());
  stores.set_mode("locked");  // exit 51
  EXPECT_THROW(p.load_dek(""), sb::StoreUnavailable);
  try {
    p.store_dek(sb::random_dek());
    ADD_FAILURE();
  } catch (const sb::ProviderError& e) {
    EXPECT_EQ(e.exit_code(), 51);
  }
  stores.set_mode("garbage");
  EXPECT_FALSE(p.load_dek("").has_value());
  stores.set_mode("hang");
  EXPECT_THROW(p.load_dek(""), sb::StoreUnavailable);
  // available() runs the tool's help command, so a hanging tool counts as absent once the time
  // limit passes.
  EXPECT_FALSE(p.available());
  stores.set_mode("ok");
  // Stays in force to the end of the test, so both checks below run without the tool.
  ScopedEnvVar no_tool("PATH", (tmp / "empty").string());
  EXPECT_FALSE(p.available());
  EXPECT_THROW(p.load_dek(""), sb::StoreUnavailable);
}
