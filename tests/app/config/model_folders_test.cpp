/*
 * Checks how model repository names map to cache folders, which folders count as the app's local
 * models, and how that list is kept as registry values for an uninstaller. Expected paths are
 * rebuilt by a helper here rather than taken from the code under test. The registry tests use an
 * in-memory registry that logs its calls, so the order of writes and deletes is checked as well as
 * the stored values.
 */
#include "veltrinvoice/app/config/model_folders.h"

#include <gtest/gtest.h>

#include "veltrinvoice/stt/catalog.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;

const fs::path ROOT = "/cache/hub";
const std::string LLM = "microsoft/Phi-4-mini-instruct-onnx";

// Searches from the front again after each replacement, which ends because "--" holds no slash.
// "owner/name" gives /cache/hub/models--owner--name.
std::string folder(const std::string& repo) {
  std::string name = repo;
  for (size_t p = name.find('/'); p != std::string::npos; p = name.find('/')) name.replace(p, 1, "--");
  return (ROOT / ("models--" + name)).string();
}

TEST(ModelFolders, RepoCacheDir) {
  EXPECT_EQ(_hf_repo_cache_dir("owner/name", ROOT), folder("owner/name"));
  // Covers a missing slash, an empty owner, a second slash and a parent step. Each must give no
  // path at all, so a name can't lead outside the cache root.
  for (const char* bad : {"", "name-only", "../evil", "a/b/c", "owner/../x", "/abs"})
    EXPECT_EQ(_hf_repo_cache_dir(bad, ROOT), std::nullopt) << bad;
  EXPECT_EQ(_hf_repo_cache_dir("owner/name", ""), std::nullopt);
}

TEST(ModelFolders, ListsCatalogThenLanguageModels) {
  std::vector<std::string> catalog;
  for (const auto& row : stt::catalog::local_models()) catalog.push_back(folder(row.repo));
  // Pins the catalog size: adding or removing a local model means changing this number too.
  ASSERT_EQ(catalog.size(), 11u);

  struct Case {
    const char* name;
    util::Json enhance;
    std::vector<std::string> extra;
  };
  // The extra folders follow the catalog in order: the default language model, then the configured
  // one if it is usable text, not yet listed. Surrounding spaces are trimmed first, so the padded
  // default adds no second entry.
  const Case cases[] = {
      {"configured model differs from the default", {{"provider", "local"}, {"local_model", "acme/tiny-llm"}},
       {folder(LLM), folder("acme/tiny-llm")}},
      {"configured model is the default", {{"local_model", " " + LLM + " "}}, {folder(LLM)}},
      {"configured model is a catalog row", {{"local_model", stt::catalog::default_().repo}}, {folder(LLM)}},
      {"enhancement block is not a map", util::Json::array({1, 2}), {folder(LLM)}},
      {"no configured model", util::Json::object(), {folder(LLM)}},
      {"configured model is not text", {{"local_model", 42}}, {folder(LLM)}},
      {"configured model is unusable", {{"local_model", "../../etc"}}, {folder(LLM)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = catalog;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(_local_model_cache_dirs(c.enhance, LLM, ROOT), want);
  }
  EXPECT_EQ(_local_model_cache_dirs(util::Json::object(), "", ROOT), catalog);
}

// ---- the uninstaller record ----------------------------------------------------------------------

std::vector<std::string> dirs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("C:\\Users\\u\\.cache\\huggingface\\hub\\models--m--" + std::to_string(i));
  return out;
}

TEST(UninstallRecord, OnlyOnWindowsInAPackagedBuild) {
  // Each pair fails just one of the two conditions, and the empty call log shows that not even the
  // key is created.
  for (auto [os, packaged] : {std::pair{OsKind::Other, true}, std::pair{OsKind::MacOS, true},
                              std::pair{OsKind::Windows, false}}) {
    winsys::MemoryRegistry reg;
    _record_local_models_for_uninstall(dirs(3), reg, os, packaged);
    EXPECT_TRUE(reg.calls().empty());
  }
}

TEST(UninstallRecord, WritesNumberedValuesAndRemovesStaleOnes) {
  winsys::MemoryRegistry reg;
  // An earlier build recorded 13 folders.
  for (int i = 0; i < 13; ++i) reg.set_string(UNINSTALL_MODELS_KEY, std::to_string(i), "old");
  // The new list overwrites values 0 to 11. Value 12 is left over and deleted, and the try at 13
  // finds nothing.
  _record_local_models_for_uninstall(dirs(12), reg, OsKind::Windows, true);
  auto values = reg.values(UNINSTALL_MODELS_KEY);
  ASSERT_EQ(values.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(values[std::to_string(i)], dirs(12)[i]);
  auto calls = reg.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "delete 12");
  EXPECT_EQ(calls.back(), "delete 13") << "the deleting stops at the first missing value";

  // A first run creates the key.
  winsys::MemoryRegistry fresh;
  _record_local_models_for_uninstall(dirs(2), fresh, OsKind::Windows, true);
  // Values are set before any delete, and "delete 2" is the probe that finds no stale value.
  EXPECT_EQ(fresh.calls(), (std::vector<std::string>{"create", "set 0", "set 1", "delete 2"}));
}

TEST(UninstallRecord, AnyErrorEndsItSilently) {
  struct Case {
    const char* name;
    std::string op, value;
    std::vector<std::string> want_calls;
  };
  const Case cases[] = {
      {"key can't be opened", "create", "", {"create"}},
      {"a value can't be set", "set", "1", {"create", "set 0", "set 1"}},
      {"a stale value can't be deleted", "delete", "3", {"create", "set 0", "set 1", "delete 2", "delete 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winsys::MemoryRegistry reg;
    reg.set_string(UNINSTALL_MODELS_KEY, "2", "old");
    reg.set_string(UNINSTALL_MODELS_KEY, "3", "old");
    reg.set_string(UNINSTALL_MODELS_KEY, "4", "old");
    std::vector<std::string> setup = reg.calls();
    // Fails one chosen operation on one value name. A failing call is still logged, so each
    // expected list ends with it: when deleting 3 fails, 4 is never tried.
    reg.fail = [&](const std::string& op, const std::string& key, const std::string& name) {
      return key == UNINSTALL_MODELS_KEY && op == c.op && name == c.value;
    };
    EXPECT_NO_THROW(_record_local_models_for_uninstall(dirs(2), reg, OsKind::Windows, true));
    std::vector<std::string> calls = reg.calls();
    // Drops what was logged while seeding, leaving only the calls of the function under test.
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(setup.size()));
    EXPECT_EQ(calls, c.want_calls);
  }
  // A registry that never reports a missing value still lets start-up go on.
  struct Endless : winsys::MemoryRegistry {
    // Every delete reports success, so waiting for a missing value can't end the loop. The test
    // passes by the call returning.
    winsys::RegStatus delete_value(const std::string&, const std::string&) override { return winsys::RegStatus::Ok; }
  } always_there;
  _record_local_models_for_uninstall(dirs(1), always_there, OsKind::Windows, true);
  SUCCEED();
}

}  // namespace
}  // namespace vv::app
