// The configuration document and the secret vault together: secrets never stay on disk in the
// clear, and come back from the vault on the next load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/util/fs.h"

using namespace vv;
using util::Json;

namespace {

namespace fs = std::filesystem;

Json vault_j(const char* text) { return *util::parse_json(text); }

class ConfigVault : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directories(dir());
  }
  fs::path dir() const { return _get_config_path().parent_path(); }
  test::PrivateHome tmp_{test::PrivateHome::ConfigHome::Inside};
};

const char* kPlain = R"({"theme": "dark",
  "stt_online": {"openai": {"base_url": "https://api.example/v1", "model": "m", "api_key": "sk-plain-123"}},
  "mcp": {"enabled": true, "token": "tok-abc"}, "custom": "\u00e9"})";

}  // namespace

TEST_F(ConfigVault, PlainKeyMovesIntoTheVaultAndTheFileIsRewritten) {
  test::write_text(_get_config_path(), kPlain);
  const Json doc = load_config();
  EXPECT_EQ(doc, vault_j(kPlain));  // the document in memory still holds the secrets

  const std::string on_disk = test::read_text(_get_config_path());
  EXPECT_EQ(on_disk.find("sk-plain-123"), std::string::npos);
  EXPECT_EQ(on_disk.find("tok-abc"), std::string::npos);
  const Json disk = vault_j(on_disk.c_str());
  EXPECT_EQ(disk["stt_online"]["openai"]["api_key"], "");
  EXPECT_EQ(disk["mcp"]["token"], "");
  EXPECT_EQ(disk["custom"], "\u00e9");
  EXPECT_EQ(on_disk.back(), '}');  // the rewrite has the document's own form
  EXPECT_EQ(secret_store::get("stt_online.openai.api_key"), "sk-plain-123");
  EXPECT_EQ(secret_store::get("mcp.token"), "tok-abc");
  EXPECT_EQ(test::read_text(secret_store::vault_path()).find("sk-plain-123"), std::string::npos);

  // The next start fills the empty fields from the vault and leaves the clean file alone.
  const double mtime = util::mtime_seconds(_get_config_path());
  EXPECT_EQ(load_config(), doc);
  EXPECT_EQ(test::read_text(_get_config_path()), on_disk);
  EXPECT_EQ(util::mtime_seconds(_get_config_path()), mtime);
}

TEST_F(ConfigVault, SaveStoresSecretsAndNeverChangesTheCallersMap) {
  Json doc = vault_j(kPlain);
  doc["stt_online"]["openai"]["api_key"] = "sk-new-456";
  const Json before = doc;
  ASSERT_TRUE(save_config(doc));
  EXPECT_EQ(doc, before);
  EXPECT_EQ(test::read_text(_get_config_path()).find("sk-new-456"), std::string::npos);
  EXPECT_EQ(secret_store::get("stt_online.openai.api_key"), "sk-new-456");
  EXPECT_EQ(load_config(), doc);
}

TEST_F(ConfigVault, VaultFailureAtLoadKeepsTheDocumentAsRead) {
  test::write_text(_get_config_path(), kPlain);
  // The vault cannot replace its file: its temporary name is taken by a folder.
  fs::create_directories(dir() / "secrets.vault.tmp" / "blocker");
  testing::internal::CaptureStderr();
  const Json doc = load_config();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("secret_store reconcile failed ("), std::string::npos) << err;
  EXPECT_EQ(doc, vault_j(kPlain));
  EXPECT_EQ(test::read_text(_get_config_path()), kPlain);  // the plain key stays until a good save

  // A save that cannot store the secret fails as a whole and keeps the earlier file.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_config(doc));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to save config: "), std::string::npos);
  EXPECT_EQ(test::read_text(_get_config_path()), kPlain);
}
