// The AI enhancement page offscreen: the provider rows and their configured marks, the preset
// combos and what Save writes, the local model with its download row and deletion, and the
// background compatibility check of a custom model against the hub stand-in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <filesystem>

#include "support/fake_keystores.h"
#include "support/hub_stand_in.h"
#include "support/log_files.h"
#include "support/settings_harness.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/settings/pages/enhancement.h"
#include "veltrinvoice/app/settings/pages/profiles.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/model_retirement.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using settings_pages::speech_seams;
using test::spin_until;
using util::Json;

const QString CHECK = QString::fromUtf8("  \u2713");

class EnhancementPageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    h.reset();
    speech_seams() = {};
  }
  SettingsDialog& open(Json config = Json::object()) {
    h.reset();
    h = std::make_unique<test::SettingsHarness>(test::SettingsHarnessOptions{.config = std::move(config)});
    return h->open("AI enhancement");
  }
  settings_pages::EnhancementPage& page() { return *h->dialog()->_enhancement; }
  settings_pages::DlRow& row() { return h->dialog()->_speech->dl_rows.at(QStringLiteral("enhance")); }
  static void choose(QComboBox* c, const QString& value) {
    const int i = c->findData(value);
    ASSERT_GE(i, 0) << value.toStdString();
    c->setCurrentIndex(i);
  }
  static QString text_of(QComboBox* c, const char* value) { return c->itemText(c->findData(QString::fromLatin1(value))); }
  // The custom local model typed and confirmed, as a user finishes the edit.
  void type_custom(const QString& text) {
    choose(page().local_combo, SettingsDialog::LOCAL_CUSTOM);
    page().custom_path->setText(text);
    emit page().custom_path->editingFinished();
  }
  void serve() {
    hub = std::make_unique<test::HubStandIn>();
    endpoint = std::make_unique<test::ScopedEnvVar>("HF_ENDPOINT", hub->endpoint());
  }

  test::TempDir cache;
  test::ScopedEnvVar cache_var{"HF_HUB_CACHE", cache.path().string()};
  test::ScopedEnvVar offline{"HF_HUB_OFFLINE", std::nullopt};
  test::ScopedEnvVar nowhere{"HF_ENDPOINT", std::string("http://127.0.0.1:9")};
  std::unique_ptr<test::HubStandIn> hub;
  std::unique_ptr<test::ScopedEnvVar> endpoint;
  std::unique_ptr<test::SettingsHarness> h;
};

TEST_F(EnhancementPageTest, ConfiguredMarksFollowTheFieldsAsTyped) {
  SettingsDialog& d = open({{"enhance", {{"provider", "local"}, {"ollama", {{"base_url", ""}, {"model", "llama3.2"}}}}}});
  auto& p = page();
  auto ran = std::make_shared<int>(0);
  d._voice_modes_page->route_refreshers.push_back([] { throw std::runtime_error("editor gone"); });
  d._profiles->vm_refreshers.push_back([ran] { ++*ran; });

  EXPECT_EQ(text_of(p.provider, "local"), "Local  (offline)" + CHECK);
  EXPECT_EQ(text_of(p.provider, "off"), "Off");
  EXPECT_EQ(text_of(p.provider, "openai"), "OpenAI  (online)");
  // An empty stored base address shows (and counts as) the local server's.
  EXPECT_EQ(text_of(p.provider, "ollama"), "Ollama  (local server)" + CHECK);
  p.ollama_base->clear();
  EXPECT_EQ(text_of(p.provider, "ollama"), "Ollama  (local server)");
  p.openai_key->setText("sk-mark-test");
  EXPECT_EQ(text_of(p.provider, "openai"), "OpenAI  (online)" + CHECK);
  EXPECT_GE(*ran, 1);
  p.openai_key->setText("  ");
  EXPECT_EQ(text_of(p.provider, "openai"), "OpenAI  (online)");
  p.claude_key->setText("sk-ant");
  EXPECT_EQ(text_of(p.provider, "claude"), "Claude / Anthropic  (online)" + CHECK);
  p.ollama_base->setText("http://127.0.0.1:11434/v1");
  EXPECT_EQ(text_of(p.provider, "ollama"), "Ollama  (local server)" + CHECK);
  choose(p.ollama_model, SettingsDialog::LOCAL_CUSTOM);  // an empty custom model falls back to the stored one
  EXPECT_EQ(text_of(p.provider, "ollama"), "Ollama  (local server)" + CHECK);
  p.ollama_base->clear();
  EXPECT_EQ(text_of(p.provider, "ollama"), "Ollama  (local server)");
  EXPECT_EQ(d._provider_mark(""), "");
  EXPECT_EQ(d._provider_mark("off"), "");

  // A disabled row stays listed.
  d._set_combo_item_enabled(p.provider, 2, false);
  EXPECT_EQ(p.provider->count(), 5);
  d._set_combo_item_enabled(nullptr, 2, false);
  d._set_combo_item_enabled(p.provider, 99, false);
}

TEST_F(EnhancementPageTest, PresetsCustomModelsAndDefaultsAsSaved) {
  SettingsDialog& d = open({{"enhance", {{"provider", "openai"}, {"openai", {{"model", "gpt-4.1"}}}}}});
  auto& p = page();
  EXPECT_EQ(p.openai_model->currentData().toString(), SettingsDialog::LOCAL_CUSTOM);
  EXPECT_TRUE(d._row_is_visible(p.openai_custom));
  EXPECT_EQ(p.openai_custom->text(), "gpt-4.1");
  EXPECT_FALSE(d._row_is_visible(p.claude_custom));
  EXPECT_EQ(p.openai_base->text(), "https://api.openai.com/v1");
  EXPECT_EQ(p.ollama_base->text(), "http://127.0.0.1:11434/v1");
  EXPECT_TRUE(p.network_hint->text().startsWith(QString::fromUtf8("\u26A0 Online \u2014 sends your dictated")));
  p.openai_base->clear();

  // Local with an empty custom line: the default model, named by the download hint.
  choose(p.provider, "local");
  choose(p.local_combo, SettingsDialog::LOCAL_CUSTOM);
  EXPECT_EQ(p.dl_hint->text(),
            QString::fromUtf8("\u2193 Not downloaded \u2014 microsoft/Phi-4-mini-instruct-onnx. Click Download now."));
  EXPECT_TRUE(p.network_hint->text().startsWith(QString::fromUtf8("On-device \u2014")));
  EXPECT_FALSE(d._row_is_visible(p.lang_note));
  choose(p.local_combo, "onnx-community/Llama-3.2-3B-Instruct-GENAI-ONNX");
  EXPECT_TRUE(d._row_is_visible(p.lang_note));
  EXPECT_TRUE(p.lang_note->text().contains("8 official: EN/DE/FR/IT/PT/HI/ES/TH (handles more)"));
  choose(p.local_combo, SettingsDialog::LOCAL_CUSTOM);
  h->save();
  const Json e = h->config_on_disk()["enhance"];
  EXPECT_EQ(e["provider"], "local");
  EXPECT_EQ(e["local_model"], "microsoft/Phi-4-mini-instruct-onnx");
  EXPECT_EQ(e["openai"]["model"], "gpt-4.1");
  EXPECT_EQ(e["openai"]["base_url"], "");
  EXPECT_EQ(e["claude"]["model"], "claude-haiku-4-5");
  EXPECT_EQ(e["ollama"]["model"], "llama3.2");

  // The emptied base URL shows the default again next time.
  h->open("AI enhancement");
  EXPECT_EQ(page().openai_base->text(), "https://api.openai.com/v1");
  EXPECT_EQ(settings_pages::_local_model_label("onnx-community/Llama-3.2-3B-Instruct-GENAI-ONNX", "~3.7 GB"),
            "Llama-3.2-3B-Instruct  (~3.7 GB)");
  EXPECT_EQ(settings_pages::_local_model_label("x/M-onnx-int4", "1 GB"), "M  (1 GB)");
  EXPECT_EQ(settings_pages::_local_model_family("microsoft/Phi-4-mini-instruct-onnx"), "phi");
  EXPECT_EQ(settings_pages::_local_model_family("someone/tiny"), "other");
}

TEST_F(EnhancementPageTest, SwitchingAwayFromALocalCustomModelHidesItsRows) {
  SettingsDialog& d = open({{"enhance", {{"provider", "local"}, {"local_model", "someone/custom-genai"}}}});
  auto& p = page();
  EXPECT_EQ(p.local_combo->currentData().toString(), SettingsDialog::LOCAL_CUSTOM);
  EXPECT_EQ(p.custom_path->text(), "someone/custom-genai");
  EXPECT_TRUE(d._row_is_visible(p.custom_path_row));
  EXPECT_TRUE(d._row_is_visible(p.compat_hint));
  EXPECT_TRUE(d._row_is_visible(p.dl_hint));
  EXPECT_TRUE(d._row_is_visible(row().row));
  choose(p.provider, "openai");
  for (QWidget* w : {p.custom_path_row.data(), static_cast<QWidget*>(p.compat_hint.data()),
                     static_cast<QWidget*>(p.dl_hint.data()), static_cast<QWidget*>(p.lang_note.data()),
                     row().row.data()})
    EXPECT_FALSE(d._row_is_visible(w));
  choose(p.provider, "off");
  EXPECT_FALSE(d._row_is_visible(p.network_hint));
  EXPECT_FALSE(d._row_is_visible(p.local_combo));
}

TEST_F(EnhancementPageTest, TheCompatibilityCheckAnswersOncePerTextAndDropsStaleAnswers) {
  serve();
  hub->add_repo("owner/has-genai", {{"cpu/genai_config.json", "{}"}, {"cpu/model.onnx", "x"}});
  hub->add_repo("owner/no-genai", {{"model.safetensors", "x"}, {"config.json", "{}"}});
  hub->add_repo("owner/empty", {});
  hub->add_repo("owner/hostile", {{"genai_config.json", "{}"}});
  hub->add_listed_path("owner/hostile", "../../outside/genai_config.json");
  test::TempDir folder;
  test::write_text(folder / "deep" / "cpu" / "genai_config.json", "{}");
  test::TempDir plain;
  test::write_text(plain / "model.bin", "x");

  SettingsDialog& d = open({{"enhance", {{"provider", "local"}}}});
  QSignalSpy answers(&d, &SettingsDialog::_compat_done);
  auto check = [&](const QString& repo) {
    const int before = answers.count();
    type_custom(repo);
    EXPECT_TRUE(spin_until([&] { return answers.count() > before; }, 20)) << repo.toStdString();
    QApplication::processEvents();
    return page().compat_hint->text();
  };
  const QString ok = QString::fromUtf8("\u2713 Looks compatible \u2014 it's an onnxruntime-genai model");
  auto wont = [](const char* why) {
    return QString::fromUtf8("\u26A0 Likely won't load \u2014 %1. Use an onnxruntime-genai model (e.g. a Hugging Face "
                             "\u201C\u2026-GENAI-ONNX\u201D repo), not a Transformers.js / CTranslate2 one.")
        .arg(QLatin1String(why));
  };
  EXPECT_EQ(check("owner/has-genai"), ok);
  EXPECT_EQ(check("owner/no-genai"), wont("no genai_config.json in that repo"));
  const QString missing = check("owner/not-there");
  EXPECT_TRUE(missing.startsWith("Couldn't verify (") && missing.endsWith(")")) << missing.toStdString();
  EXPECT_LE(missing.size(), QString("Couldn't verify ()").size() + 120);
  EXPECT_EQ(check("owner/empty"), wont("no genai_config.json in that repo"));
  // A listing with a path that leaves the repository is refused as a whole, never believed.
  EXPECT_TRUE(check("owner/hostile").startsWith("Couldn't verify ("));
  EXPECT_EQ(check(QString::fromStdString(folder.path().string())), ok);
  EXPECT_EQ(check(QString::fromStdString(plain.path().string())), wont("no genai_config.json in that folder"));
  const QString bad = check("../../etc");
  EXPECT_TRUE(bad.startsWith("Couldn't verify (")) << bad.toStdString();

  // The same text again starts no second check.
  const int count = answers.count();
  emit page().custom_path->editingFinished();
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(answers.count(), count);
  // An answer for an older text is ignored.
  const QString shown = page().compat_hint->text();
  emit d._compat_done("owner/has-genai", true, "");
  QApplication::processEvents();
  EXPECT_EQ(page().compat_hint->text(), shown);
}

TEST_F(EnhancementPageTest, AGenaiRepoDownloadsIntoTheCacheAndIsSavedAsTheLocalModel) {
  serve();
  hub->add_repo("owner/tiny-genai", {{"cpu-int4/genai_config.json", "{}"},
                                     {"cpu-int4/model.onnx", std::string(5000, 'm')},
                                     {"cpu-int4/tokenizer.json", "{}"},
                                     {"cuda/model.onnx", std::string(5000, 'c')}});
  SettingsDialog& d = open({{"enhance", {{"provider", "local"}}}});
  type_custom("owner/tiny-genai");
  EXPECT_EQ(page().dl_hint->text(), QString::fromUtf8("\u2193 Not downloaded \u2014 owner/tiny-genai. Click Download now."));
  QSignalSpy done(&d, &SettingsDialog::_dl_done);
  row().download->click();
  EXPECT_EQ(row().download->text(), QString::fromUtf8("Downloading\u2026"));
  ASSERT_TRUE(spin_until([&] { return !h->dialog()->_speech->downloading[QStringLiteral("enhance")]; }, 60));
  ASSERT_EQ(done.count(), 1);
  EXPECT_TRUE(done.at(0).at(1).toBool()) << done.at(0).at(2).toString().toStdString();
  EXPECT_EQ(page().dl_hint->text(), QString::fromUtf8("\u2713 Already downloaded \u2014 owner/tiny-genai"));
  EXPECT_FALSE(row().remove->isHidden());
  EXPECT_EQ(d.result_config()["enhance"]["local_model"], "owner/tiny-genai");

  // Deleting it removes exactly its cache folder and asks the checks again.
  speech_seams().exec_box = [](QMessageBox&) { return int(QMessageBox::Yes); };
  row().remove->click();
  EXPECT_FALSE(fs::exists(hub::repo_cache_dir("owner/tiny-genai", cache.path())));
  EXPECT_FALSE(page().last_checked.has_value());
  EXPECT_EQ(page().dl_hint->text(), QString::fromUtf8("\u2193 Not downloaded \u2014 owner/tiny-genai. Click Download now."));
  EXPECT_FALSE(row().download->isHidden());
}

TEST_F(EnhancementPageTest, ARetiredLocalModelIsListedWhileDownloadedAndGoesWithItsFiles) {
  stt::model_retirement::Registries tables;
  tables.local_llms["old-owner/Old-LLM-onnx"] = {"Old LLM", "~1 GB", std::nullopt};
  stt::model_retirement::ScopedRegistries scoped(tables);
  test::write_text(cache / "models--old-owner--Old-LLM-onnx" / "snapshots" / "abc" / "genai_config.json", "{}");
  SettingsDialog& d = open({{"enhance", {{"provider", "local"}, {"local_model", "old-owner/Old-LLM-onnx"}}}});
  auto& p = page();
  EXPECT_EQ(p.local_combo->currentText(), "Old LLM  (discontinued)");
  EXPECT_EQ(p.local_combo->itemText(0), "Llama-3.2-3B-Instruct  (~3.7 GB)");
  EXPECT_EQ(p.local_combo->itemText(1), "Phi-4-mini-instruct  (~4.9 GB)");
  EXPECT_FALSE(d._row_is_visible(p.lang_note));
  QString informative;
  speech_seams().exec_box = [&](QMessageBox& box) {
    informative = box.informativeText();
    return int(QMessageBox::Yes);
  };
  d._delete_model("enhance");
  EXPECT_TRUE(informative.contains("This model was discontinued"));
  EXPECT_FALSE(fs::exists(cache / "models--old-owner--Old-LLM-onnx"));
  EXPECT_EQ(p.local_combo->findData("old-owner/Old-LLM-onnx"), -1);
  EXPECT_EQ(p.local_combo->currentData().toString(), "microsoft/Phi-4-mini-instruct-onnx");
}

TEST_F(EnhancementPageTest, ACustomLocalFolderCountsAsDownloadedAndItsDeleteDeletesNothing) {
  test::TempDir folder;
  test::write_text(folder / "genai_config.json", "{}");
  open({{"enhance", {{"provider", "local"}, {"local_model", folder.path().string()}}}});
  EXPECT_EQ(page().dl_hint->text(), QString::fromUtf8("\u2713 Already downloaded \u2014 ") +
                                        QString::fromStdString(folder.path().string()));
  ASSERT_FALSE(row().remove->isHidden());
  int boxes = 0;
  speech_seams().exec_box = [&](QMessageBox&) { return ++boxes, int(QMessageBox::Yes); };
  row().remove->click();
  EXPECT_EQ(boxes, 0);
  EXPECT_TRUE(fs::exists(folder / "genai_config.json"));
}

TEST_F(EnhancementPageTest, KeysTypedOnEitherPageEndInTheVaultNeverInConfigOrTheLog) {
  open();
  // OpenAI typed only on the Speech model page.
  auto& speech = *h->dialog()->_speech;
  speech.model_combo->setCurrentIndex(speech.model_combo->findData("online-openai"));
  speech.key_edit->setText("sk-only-on-speech");
  page().claude_key->setText("sk-ant-claude-key");
  h->save();
  EXPECT_EQ(h->vault_secret("stt_online.openai.api_key"), "sk-only-on-speech");
  EXPECT_EQ(h->vault_secret("enhance.openai.api_key"), "sk-only-on-speech");
  EXPECT_EQ(h->vault_secret("enhance.claude.api_key"), "sk-ant-claude-key");
  const std::string disk = util::dump_json(h->config_on_disk());
  for (const char* key : {"sk-only-on-speech", "sk-ant-claude-key"}) {
    EXPECT_EQ(disk.find(key), std::string::npos) << key;
    for (const std::string& line : test::process_log_lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
  h->open("AI enhancement");
  EXPECT_EQ(page().openai_key->text(), "sk-only-on-speech");
  EXPECT_EQ(page().openai_key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(page().claude_key->text(), "sk-ant-claude-key");
  EXPECT_EQ(page().claude_key->echoMode(), QLineEdit::Password);
}

TEST_F(EnhancementPageTest, TheFolderWalkIsBoundedAndFollowsNoLink) {
  test::TempDir root;
  fs::path deep = root.path();
  for (int i = 0; i < 10; ++i) deep /= "d";
  test::write_text(deep / "genai_config.json", "{}");
  EXPECT_FALSE(settings_pages::folder_has_genai_config(root.path()));
  test::TempDir target;
  test::write_text(target / "genai_config.json", "{}");
  test::TempDir linked;
  fs::create_directory_symlink(target.path(), linked / "elsewhere");
  EXPECT_FALSE(settings_pages::folder_has_genai_config(linked.path()));
  test::write_text(linked / "a" / "genai_config.json", "{}");
  EXPECT_TRUE(settings_pages::folder_has_genai_config(linked.path()));
}

}  // namespace
}  // namespace vv::app
