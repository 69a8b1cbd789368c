// The Speech model page offscreen: the language and model lists with their filters, the online
// provider rows and their keys, the device row, and model downloads and deletions against the
// hub stand-in in a private hub cache.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <filesystem>
#include <stdexcept>

#include "support/fake_keystores.h"
#include "support/hub_stand_in.h"
#include "support/log_files.h"
#include "support/settings_harness.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/factory.h"
#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using settings_pages::speech_seams;
using test::spin_until;
using util::Json;

const QString SPEECH = QStringLiteral("Speech model");
// A local catalog row the stand-in serves from the generated CTC model.
constexpr const char* LOCAL_ID = "omnilingual-asr-300m-ctc";

// Collects the stored ids rather than the visible labels, in row order, so comparing the result
// with a list checks the order of the rows as well.
QStringList values(QComboBox* c) {
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemData(i).toString();
  return out;
}

// Every test gets its own hub cache and a hub that answers nothing unless a stand-in runs.
class SpeechPageTest : public ::testing::Test {
 protected:
  // The window goes before the seams it uses. Resetting the seams matters because they outlive a
  // test: several lambdas capture locals of a test body by reference, and the next test would
  // otherwise call them after those locals are gone.
  void TearDown() override {
    h.reset();
    speech_seams() = {};
  }
  // The former harness is dropped before the next is built, so two never coexist. Any dialog, row
  // or widget pointer taken from an earlier call dangles afterwards. The hub cache belongs to the
  // fixture and survives, so a model downloaded earlier in the test is still there.
  SettingsDialog& open(Json config = Json::object()) {
    h.reset();
    h = std::make_unique<test::SettingsHarness>(test::SettingsHarnessOptions{.config = std::move(config)});
    return h->open("Speech model");
  }
  // Looked up afresh on each call, so it follows the window through a reopen. It needs a harness
  // with an open dialog.
  settings_pages::SpeechPage& page() { return *h->dialog()->_speech; }
  settings_pages::DlRow& row(const char* key = "speech") { return page().dl_rows.at(QString::fromLatin1(key)); }
  // Picks by stored id. The assertion leaves only this helper, so after a missing id the test runs
  // on with the old choice. Choosing the value that is already current emits no change signal.
  void choose(QComboBox* c, const QString& value) {
    const int i = c->findData(value);
    ASSERT_GE(i, 0) << value.toStdString();
    c->setCurrentIndex(i);
  }
  // Serves the local row's repository from the generated model.
  void serve_local_row() {
    // Call this before the download starts. The inner HF_ENDPOINT override replaces the closed
    // port set by the fixture, and being declared later it is also destroyed earlier, so the two
    // overrides unwind in the right order.
    hub = std::make_unique<test::HubStandIn>();
    hub->add_repo_from_dir(stt::catalog::get(LOCAL_ID)->repo, test::word_ctc_model());
    endpoint = std::make_unique<test::ScopedEnvVar>("HF_ENDPOINT", hub->endpoint());
  }
  // Only computes where the local row's repository belongs in the private cache; the folder need
  // not exist.
  fs::path model_folder() { return hub::repo_cache_dir(stt::catalog::get(LOCAL_ID)->repo, cache.path()); }
  // True means that the download has ended, not that it succeeded: the failure tests wait here
  // too. It also returns true at once when no download was started, so click first.
  bool wait_done() {
    return spin_until([&] { return !page().downloading[QStringLiteral("speech")]; }, 60);
  }

  // Members are initialised in this order: the folder has to exist before the next line reads its
  // path, and the environment has to be in place before a harness is built.
  test::TempDir cache;
  test::ScopedEnvVar cache_var{"HF_HUB_CACHE", cache.path().string()};
  // Keeps an offline setting in the environment of whoever runs the tests from switching the
  // downloads off.
  test::ScopedEnvVar offline{"HF_HUB_OFFLINE", std::nullopt};
  test::ScopedEnvVar nowhere{"HF_ENDPOINT", std::string("http://127.0.0.1:9")};
  std::unique_ptr<test::HubStandIn> hub;
  std::unique_ptr<test::ScopedEnvVar> endpoint;
  std::unique_ptr<test::SettingsHarness> h;
};

TEST_F(SpeechPageTest, TheModelListFollowsLanguageAndStreamingCadence) {
  {
    SettingsDialog& d = open();
    // With an empty config no language or streaming filter applies, so this is the full list. The
    // same count is expected again below once both filters are lifted; a change to the offered
    // models changes both numbers.
    EXPECT_EQ(page().model_combo->count(), 15);
    EXPECT_EQ(page().model_combo->currentData().toString(), "parakeet-tdt-0.6b-v3");
    choose(page().lang_combo, "ja");
    for (const QString& id : values(page().model_combo))
      EXPECT_TRUE(stt::catalog::get(id.toStdString())->supports("ja")) << id.toStdString();
    // The default model is not kept under Japanese, so the refill moves the selection by itself.
    EXPECT_EQ(page().model_combo->currentData().toString(), "sense-voice-zh-ja-ko-yue-en");
    EXPECT_EQ(d.result_config()["language"], "ja");
    // A refill is no pick of the user's: the working copy others read moves only with a pick.
    EXPECT_EQ(d._w.speech_model, "parakeet-tdt-0.6b-v3");
    choose(page().model_combo, "whisper-small");
    EXPECT_EQ(d._w.speech_model, "whisper-small");
    // Streaming chosen on the General page, in the same window: only streaming models are left.
    choose(page().lang_combo, "");
    // The language was cleared first so that the streaming filter is seen on its own. The combo
    // belongs to another page of the same window, which shows that the list reacts without a
    // reopen.
    QComboBox* cadence = d._general->cadence_combo;
    choose(cadence, "streaming");
    // Without this the loop below would pass on an empty list.
    ASSERT_GT(page().model_combo->count(), 0);
    for (const QString& id : values(page().model_combo))
      EXPECT_TRUE(stt::catalog::get(id.toStdString())->streaming) << id.toStdString();
    choose(cadence, "end");
    EXPECT_EQ(page().model_combo->count(), 15);
  }
  {
    // An unknown stored code stays, as the last row, labelled with itself.
    SettingsDialog& d = open({{"language", "xx"}});
    // The block scopes keep the dialog reference of the first window from being used here, where
    // that window no longer exists. The code also has to come back unchanged from the result, or
    // merely opening and saving would lose it.
    QComboBox* lang = page().lang_combo;
    EXPECT_EQ(lang->currentIndex(), lang->count() - 1);
    EXPECT_EQ(lang->currentText(), "xx");
    EXPECT_EQ(d.result_config()["language"], "xx");
  }
  // One row is a machine and a config with no stored model, plus the streaming model expected to
  // be selected. With no language, 8 CPUs give the parakeet model and 4 give the English
  // zipformer; Chinese on 8 CPUs gives the bilingual zipformer. The clipboard row repeats the 4
  // CPU answer, so the insert mode makes no difference there.
  struct Case {
    int cpus;
    const char* language;
    const char* insert_mode;
    const char* snapped;
  };
  for (const Case& c : {Case{8, "", "smart", "parakeet-unified-en-0.6b-streaming"},
                        Case{4, "", "smart", "streaming-zipformer-en"},
                        Case{8, "zh", "smart", "streaming-zipformer-zh-en"},
                        Case{4, "", "clipboard", "streaming-zipformer-en"}}) {
    SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.cpus) + " " + c.insert_mode);
    // Set before the window opens, because the selection is made while it is built. The count is
    // copied into the lambda, which stays installed after this turn of the loop.
    speech_seams().cpu_count = [n = c.cpus] { return n; };
    open({{"live", {{"cadence", "streaming"}}}, {"language", c.language}, {"insert_mode", c.insert_mode}});
    EXPECT_EQ(page().model_combo->currentData().toString(), c.snapped);
    for (const QString& id : values(page().model_combo))
      EXPECT_TRUE(stt::catalog::get(id.toStdString())->streaming) << id.toStdString();
    // The CPU count moves only the selection: 8 and 4 CPUs must offer the same rows in the same
    // order. Two online providers count as streaming and stay in the list.
    if (std::string(c.language).empty())
      EXPECT_EQ(values(page().model_combo),
                QStringList({"parakeet-unified-en-0.6b-streaming", "streaming-zipformer-en", "streaming-zipformer-zh-en",
                             "online-openai", "online-deepgram"}));
  }
}

TEST_F(SpeechPageTest, OnlineRowsPerProviderAndEachProvidersKeyKeptAndSavedToTheVault) {
  SettingsDialog& d = open();
  auto& p = page();
  struct Case {
    const char* id;
    bool base, model_combo, custom, shared;
  };
  // The flags say which optional rows a provider shows. The compatible one takes a base address
  // and a free model name in place of the model list. The shared note appears for OpenAI alone,
  // whose key also serves the enhancement block, as the vault check below shows.
  for (const Case& c : {Case{"online-openai", false, true, false, true}, Case{"online-groq", false, true, false, false},
                        Case{"online-deepgram", false, true, false, false},
                        Case{"online-compatible", true, false, true, false}}) {
    SCOPED_TRACE(c.id);
    choose(p.model_combo, c.id);
    EXPECT_TRUE(d._row_is_visible(p.key_edit));
    EXPECT_TRUE(d._row_is_visible(p.warn_note));
    EXPECT_TRUE(d._row_is_visible(p.secret_note));
    EXPECT_EQ(d._row_is_visible(p.base_edit), c.base);
    EXPECT_EQ(d._row_is_visible(p.online_model_combo), c.model_combo);
    EXPECT_EQ(d._row_is_visible(p.custom_edit), c.custom);
    EXPECT_EQ(d._row_is_visible(p.shared_note), c.shared);
    // An online model has nothing to fetch, so the download status and its row are hidden.
    EXPECT_FALSE(d._row_is_visible(p.dl_status));
    EXPECT_FALSE(d._row_is_visible(row().row));
    EXPECT_EQ(p.key_edit->echoMode(), QLineEdit::Password);
  }
  // One key field serves all providers. Switching must put away the typed key and show the next
  // provider's own, so Groq starts empty and OpenAI gets its text back.
  choose(p.model_combo, "online-openai");
  p.key_edit->setText("sk-openai-typed-here");
  choose(p.model_combo, "online-groq");
  EXPECT_EQ(p.key_edit->text(), "");
  p.key_edit->setText("gsk-groq-typed-here");
  choose(p.online_model_combo, "whisper-large-v3");
  choose(p.model_combo, "online-openai");
  EXPECT_EQ(p.key_edit->text(), "sk-openai-typed-here");
  // Ending on a local model makes Save store keys of providers that are not the chosen one.
  choose(p.model_combo, "parakeet-tdt-0.6b-v3");
  EXPECT_FALSE(d._row_is_visible(p.key_edit));
  h->save();

  EXPECT_EQ(h->vault_secret("stt_online.openai.api_key"), "sk-openai-typed-here");
  EXPECT_EQ(h->vault_secret("stt_online.groq.api_key"), "gsk-groq-typed-here");
  // The key typed only here serves the enhancement block too.
  EXPECT_EQ(h->vault_secret("enhance.openai.api_key"), "sk-openai-typed-here");
  const Json disk = h->config_on_disk();
  EXPECT_EQ(disk["stt_online"]["groq"]["model"], "whisper-large-v3");
  // Searching the whole file as text finds a key under whatever field it might have been written.
  const std::string text = util::dump_json(disk);
  EXPECT_EQ(text.find("sk-openai-typed-here"), std::string::npos);
  EXPECT_EQ(text.find("gsk-groq-typed-here"), std::string::npos);
  for (const std::string& line : test::process_log_lines()) {
    EXPECT_EQ(line.find("sk-openai-typed-here"), std::string::npos) << line;
    EXPECT_EQ(line.find("gsk-groq-typed-here"), std::string::npos) << line;
  }

  // The next window shows it again, masked.
  h->open("Speech model");
  // The saved model is a local one, so the provider has to be chosen again before its key is
  // shown.
  choose(page().model_combo, "online-openai");
  EXPECT_EQ(page().key_edit->text(), "sk-openai-typed-here");
  EXPECT_EQ(page().key_edit->echoMode(), QLineEdit::Password);
  // A tooltip would show in clear what the field masks, so the whole window is searched, not just
  // this page.
  for (QWidget* w : h->dialog()->findChildren<QWidget*>())
    EXPECT_FALSE(w->toolTip().contains("sk-openai")) << w->objectName().toStdString();
}

TEST_F(SpeechPageTest, TheDeviceRowShowsOnlyWithMoreThanOneProviderAndOnlyForLocalModels) {
  speech_seams().providers = [] { return std::vector<std::string>{"cpu"}; };
  // A pointer, since each later open destroys this window and the variable is aimed at the new
  // one.
  SettingsDialog* d = &open({{"speech_model", "whisper-small"}});
  EXPECT_FALSE(d->_row_is_visible(page().device_combo));
  EXPECT_FALSE(d->_row_is_visible(page().device_note));
  // The hidden row still yields a valid value for the config.
  EXPECT_EQ(d->result_config()["device"], "auto");

  speech_seams().providers = [] { return std::vector<std::string>{"cuda", "cpu"}; };
  d = &open();
  EXPECT_TRUE(d->_row_is_visible(page().device_combo));
  EXPECT_TRUE(d->_row_is_visible(page().device_note));
  // The stored choice is the general "gpu", although the runtime names its provider "cuda".
  choose(page().device_combo, "gpu");
  EXPECT_EQ(d->result_config()["device"], "gpu");
  choose(page().model_combo, "online-deepgram");
  EXPECT_FALSE(d->_row_is_visible(page().device_combo));

  // A runtime that cannot list its providers must not keep the window from opening; it counts as
  // having no choice to offer.
  speech_seams().providers = []() -> std::vector<std::string> { throw std::runtime_error("no runtime"); };
  d = &open();
  EXPECT_FALSE(d->_row_is_visible(page().device_combo));
}

TEST_F(SpeechPageTest, SpecTableAndRatingColours) {
  SettingsDialog& d = open();
  const QString html = d._spec_table_html("parakeet-tdt-0.6b-v3");
  for (const char* label : {"SPEED", "ACCURACY", "LANGUAGES", "SIZE"}) EXPECT_TRUE(html.contains(label)) << label;
  EXPECT_TRUE(html.contains("~0.6 GB"));
  // The angle brackets make this match a cell whose whole text is the word, not a mention inside a
  // sentence.
  EXPECT_TRUE(d._spec_table_html("online-groq").contains(">Cloud<"));
  EXPECT_EQ(d._spec_table_html("no-such-model"), "");
  EXPECT_EQ(d._lang_line("", ""), QString::fromUtf8("\u2014"));
  EXPECT_EQ(d._lang_line("English", "https://x"), QString::fromUtf8("English  \u00B7  <a href=\"https://x\">details</a>"));
  EXPECT_EQ(settings_pages::_rating_color("Very fast"), "#22C55E");
  EXPECT_EQ(settings_pages::_rating_color("Excellent"), "#22C55E");
  EXPECT_EQ(settings_pages::_rating_color("Cloud"), settings_pages::_rating_color("Varies"));
  EXPECT_NE(settings_pages::_rating_color("Very good"), settings_pages::_rating_color("Good"));
  // Speed and accuracy words share one scale: "Fast" has the colour of "Very good", which differs
  // from that of "Good".
  EXPECT_EQ(settings_pages::_rating_color("Fast"), settings_pages::_rating_color("Very good"));
}

TEST_F(SpeechPageTest, ADownloadShowsItsProgressHoldsAt99AndAFailureSaysWhyInItsRow) {
  serve_local_row();
  // The stall holds the download open, so the running state can be examined without a race against
  // its end.
  hub->stall_downloads_after(size_t{100});
  SettingsDialog& d = open({{"speech_model", LOCAL_ID}});
  int boxes = 0;
  // Counts the boxes that would have opened and declines them. The count must still be zero at the
  // end, because a failed download reports in its row.
  speech_seams().exec_box = [&](QMessageBox&) { return ++boxes, int(QMessageBox::No); };
  EXPECT_EQ(page().dl_status->text(), QString::fromUtf8("\u2193 Not downloaded \u2014 click Download now"));
  QSignalSpy ticks(&d, &SettingsDialog::_dl_tick);
  row().download->click();
  EXPECT_EQ(row().download->text(), QString::fromUtf8("Downloading\u2026"));
  EXPECT_FALSE(row().download->isEnabled());
  EXPECT_FALSE(row().bar->isHidden());
  ASSERT_TRUE(spin_until([&] { return row().bar->format() != QString::fromUtf8("starting\u2026"); }, 10));
  // The percent placeholder is read back literally: Qt fills it in when the bar is painted.
  EXPECT_EQ(row().bar->format(), QString::fromUtf8("0 / ~300 MB  \u00B7  %p%"));

  // At or past the estimate the bar waits at 99 % for the job.
  emit d._dl_tick("speech", 450.4, 300);
  QApplication::processEvents();
  // 450.4 of 300 MB would be 150 %, so the value is held at 99 while the text still gives the true
  // size. Only the completion report takes the bar to 100.
  EXPECT_EQ(row().bar->value(), 99);
  EXPECT_EQ(row().bar->format(), QString::fromUtf8("450 / ~300 MB  \u00B7  %p%"));
  // No estimate: a busy bar with the size alone.
  emit d._dl_tick("speech", 12.0, 0);
  QApplication::processEvents();
  // A maximum equal to the minimum, both 0, is how Qt shows a busy bar without a percentage.
  EXPECT_EQ(row().bar->maximum(), 0);
  EXPECT_EQ(row().bar->format(), "12 MB");

  // Another model chosen: the download goes on and its ticks still reach the bar.
  choose(page().model_combo, "whisper-small");
  const int before = ticks.count();
  // Waits for two further ticks, so at least one was sent after the model changed even if another
  // was already on its way. They carry the real estimate of 300 and bring the bar back from its
  // busy state.
  ASSERT_TRUE(spin_until([&] { return ticks.count() > before + 1; }, 5));
  QApplication::processEvents();
  EXPECT_EQ(row().bar->maximum(), 100);
  EXPECT_EQ(row().bar->format(), QString::fromUtf8("0 / ~300 MB  \u00B7  %p%"));
  EXPECT_FALSE(row().bar->isHidden());
  EXPECT_FALSE(row().download->isEnabled());
  row().download->click();  // one download per key at a time
  EXPECT_TRUE(page().downloading[QStringLiteral("speech")]);

  // The hub goes away mid-download.
  const size_t lines = test::process_log_lines().size();
  hub.reset();
  ASSERT_TRUE(wait_done());
  EXPECT_TRUE(row().bar->isHidden());
  EXPECT_TRUE(row().download->isEnabled());
  EXPECT_EQ(row().download->text(), "Download now");
  EXPECT_EQ(boxes, 0);
  EXPECT_FALSE(row().error->isHidden());
  EXPECT_TRUE(row().error->text().startsWith(QString::fromUtf8("Download failed \u2014 "))) << row().error->text().toStdString();
  const auto after = test::process_log_lines();
  EXPECT_NE(test::find_line(after, ".*\\[ERROR +\\].*Download now failed \\(speech\\): .+", lines), -1);
  // Nothing half fetched counts as a model.
  EXPECT_FALSE(stt::make_engine(LOCAL_ID)->is_cached());
}

TEST_F(SpeechPageTest, OfflineDownloadNowSaysTheHubCannotBeReachedUntilTheNextAttemptOrModel) {
  // No hub at all: the class's endpoint is a closed loopback port.
  open({{"speech_model", LOCAL_ID}});
  row().download->click();
  ASSERT_TRUE(wait_done());
  QLabel* error = row().error;
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->isHidden());
  EXPECT_TRUE(row().bar->isHidden());
  const QString text = error->text();
  // Only the fixed start and end are compared; the part between them carries the cause reported by
  // the network layer.
  EXPECT_TRUE(text.startsWith(QString::fromUtf8("Download failed \u2014 Couldn't reach Hugging Face: ")))
      << text.toStdString();
  EXPECT_TRUE(text.endsWith(QStringLiteral(". Check your internet connection."))) << text.toStdString();
  EXPECT_TRUE(error->styleSheet().contains(SettingsDialog::_error_red())) << error->styleSheet().toStdString();
  // The line sits in the row the user clicked, in place of the bar.
  EXPECT_EQ(error->parentWidget(), row().row.data());

  // Photographed with the row in view.
  h->dialog()->go_to_page(SPEECH);
  // Walks up from the label to the nearest enclosing scroll area; if there is none, the scrolling
  // is skipped.
  if (auto* area = [&]() -> QScrollArea* {
        for (QWidget* w = error; w; w = w->parentWidget())
          if (auto* a = qobject_cast<QScrollArea*>(w)) return a;
        return nullptr;
      }())
    area->ensureWidgetVisible(error, 0, 120);
  EXPECT_EQ(h->screenshot_page(SPEECH, "speech_download_offline").size(), 2u);

  // Another model chosen: the old failure no longer applies.
  choose(page().model_combo, "whisper-small");
  // The label is the same object as before, merely hidden, so the pointer taken above is still
  // good.
  EXPECT_TRUE(error->isHidden());
}

TEST_F(SpeechPageTest, ACompletedDownloadTurnsTheRowIntoDeleteAndDeleteRemovesExactlyThatFolder) {
  serve_local_row();
  SettingsDialog& d = open({{"speech_model", LOCAL_ID}});
  QSignalSpy done(&d, &SettingsDialog::_dl_done);
  row().download->click();
  ASSERT_TRUE(wait_done());
  // Exactly one report per download. Its arguments are the row's key, whether it succeeded, and
  // the error text, which is printed if it did not.
  ASSERT_EQ(done.count(), 1);
  EXPECT_TRUE(done.at(0).at(1).toBool()) << done.at(0).at(2).toString().toStdString();
  EXPECT_EQ(row().bar->value(), 100);
  EXPECT_EQ(page().dl_status->text(), QString::fromUtf8("\u2713 Already downloaded on this machine"));
  EXPECT_TRUE(row().download->isHidden());
  EXPECT_FALSE(row().remove->isHidden());
  EXPECT_TRUE(row().bar->isHidden());

  // Neighbours of the folder and the target of a link inside it must survive.
  const fs::path folder = model_folder();
  ASSERT_TRUE(fs::is_directory(folder));
  test::write_text(cache / "models--other--model" / "keep.bin", "x");
  test::TempDir outside;
  // The link target has 2,000,000 bytes, which is 2 MB here. Following the link would push the
  // folder's size past the limit of 1.0 checked below.
  test::write_text(outside / "precious.txt", std::string(2'000'000, 'p'));
  fs::create_symlink(outside / "precious.txt", folder / "planted-link");
  const double with_link = settings_pages::_dir_size_mb(folder);
  EXPECT_LT(with_link, 1.0) << "the link's target was counted";

  QString asked, informative;
  speech_seams().exec_box = [&](QMessageBox& box) {
    asked = box.text();
    informative = box.informativeText();
    EXPECT_EQ(box.windowTitle(), "Delete downloaded model");
    // With No as the default, a stray Enter keeps the model.
    EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));
    return int(QMessageBox::No);
  };
  row().remove->click();
  EXPECT_EQ(asked, QString::fromUtf8("Delete \u201COmnilingual  (1600+ languages)\u201D from this machine?"));
  EXPECT_TRUE(informative.startsWith("Frees about ")) << informative.toStdString();
  EXPECT_TRUE(informative.endsWith(
      QString::fromUtf8(" MB. This removes the local copy only \u2014 you can download it again anytime.")));
  EXPECT_TRUE(fs::exists(folder));

  speech_seams().exec_box = [&](QMessageBox&) { return int(QMessageBox::Yes); };
  row().remove->click();
  // Removing the folder takes the link itself with it but not the file it points to, and leaves
  // the neighbouring repository alone.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(cache / "models--other--model" / "keep.bin"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_FALSE(row().download->isHidden());
  EXPECT_EQ(row().download->text(), "Download now");
  EXPECT_TRUE(row().remove->isHidden());
}

TEST_F(SpeechPageTest, AFailedDeleteShowsWhyAndKeepsTheFiles) {
  serve_local_row();
  // Fetched through the engine before the window opens, so the page finds the model cached and
  // offers Delete from the start.
  stt::make_engine(LOCAL_ID)->download();
  open({{"speech_model", LOCAL_ID}});
  // Stands in for the removal itself and fails the way a file in use does, so the real folder is
  // never touched.
  speech_seams().remove_folder = [](const fs::path&) {
    throw fs::filesystem_error("cannot remove", std::make_error_code(std::errc::device_or_resource_busy));
  };
  std::vector<std::pair<QString, QString>> boxes;
  speech_seams().exec_box = [&](QMessageBox& box) {
    boxes.emplace_back(box.windowTitle(), box.text());
    return int(QMessageBox::Yes);
  };
  const size_t lines = test::process_log_lines().size();
  row().remove->click();
  // The first box is the question, answered Yes; the second is the error. The same seam answers
  // both.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].first, "Couldn't delete");
  EXPECT_TRUE(boxes[1].second.startsWith(QString::fromUtf8(
      "Couldn't remove the files \u2014 the model may be in use. Switch models (or restart the app), then try "
      "again.\n\n")));
  EXPECT_TRUE(boxes[1].second.contains("cannot remove")) << boxes[1].second.toStdString();
  EXPECT_TRUE(fs::exists(model_folder()));
  // The log names the model by its label, capitalised, not by its id.
  EXPECT_NE(test::find_line(test::process_log_lines(), ".*\\[ERROR +\\].*Delete model failed \\(Omnilingual.*\\): .*", lines),
            -1);
}

TEST_F(SpeechPageTest, ADiscontinuedModelIsOfferedWhileDownloadedAndLeavesTheListOnceDeleted) {
  // A copy of a live row, so the engine can handle the generated model; only its identity is
  // changed.
  stt::catalog::ModelSpec old = *stt::catalog::get(LOCAL_ID);
  old.id = "old-ctc";
  old.repo = "retired-owner/old-ctc";
  old.label = "Old CTC  (retired)";
  stt::model_retirement::Registries tables;
  tables.stt_models["old-ctc"] = {old, std::nullopt};
  stt::model_retirement::ScopedRegistries scoped(tables);
  // The shared helper serves the live row's repository, so the retired one is set up by hand. The
  // registries must already be installed, as the engine is looked up by the old id.
  hub = std::make_unique<test::HubStandIn>();
  hub->add_repo_from_dir(old.repo, test::word_ctc_model());
  endpoint = std::make_unique<test::ScopedEnvVar>("HF_ENDPOINT", hub->endpoint());
  // A discontinued model is listed only while its files are on disk, so it is downloaded before
  // the window opens.
  stt::make_engine("old-ctc")->download();

  open({{"speech_model", "old-ctc"}});
  EXPECT_EQ(page().model_combo->currentText(), "Old CTC  (discontinued)");
  EXPECT_EQ(page().model_combo->currentData().toString(), "old-ctc");
  EXPECT_TRUE(page().hint->text().startsWith("<b>Discontinued.</b> This model keeps working on this device"));
  QString informative;
  speech_seams().exec_box = [&](QMessageBox& box) {
    informative = box.informativeText();
    return int(QMessageBox::Yes);
  };
  row().remove->click();
  EXPECT_TRUE(informative.contains(QString::fromUtf8(
      "This model was discontinued \u2014 once its files are deleted it can't be downloaded again, and it will "
      "disappear from the model list.")));
  EXPECT_FALSE(fs::exists(hub::repo_cache_dir(old.repo, cache.path())));
  // The row disappears from the window that is still open, without a reopen.
  EXPECT_EQ(page().model_combo->findData("old-ctc"), -1);
}

TEST_F(SpeechPageTest, AWindowClosedMidDownloadLeavesNoCrashAndTheNextFindsTheModel) {
  serve_local_row();
  hub->delay_downloads(0.3);
  open({{"speech_model", LOCAL_ID}});
  row().download->click();
  // The delay keeps the transfer running at this point. Closing the window does not stop it, so
  // the cache is polled from outside.
  h->cancel();
  ASSERT_TRUE(spin_until([] { return stt::make_engine(LOCAL_ID)->is_cached(); }, 60));
  spin_until([] { return false; }, 0.5);  // the last reports arrive with no window to take them
  // Opened through the same harness, not the fixture's helper, so this is a second window of the
  // same running button.
  SettingsDialog& d = h->open("Speech model");
  EXPECT_EQ(page().dl_status->text(), QString::fromUtf8("\u2713 Already downloaded on this machine"));
  EXPECT_FALSE(page().downloading[QStringLiteral("speech")]);
  EXPECT_FALSE(row().remove->isHidden());
  (void)d;
}

TEST_F(SpeechPageTest, CacheHelpersRefuseWhatIsNotAHubRepositoryFolder) {
  // Only a plain owner/name pair becomes a folder; anything else gives an empty path, so no input
  // can lead out of the cache.
  for (const char* bad : {"a/../b", "..", "a\\b", "a//b", " a/b", "a/b ", "~/models", "", "a/b/c", "noslash"})
    EXPECT_EQ(settings_pages::_hf_cache_dir(bad), "") << bad;
  EXPECT_EQ(settings_pages::_hf_cache_dir("owner/name"), (cache.path() / "models--owner--name").string());

  fs::create_directories(cache / "models--owner--name");
  EXPECT_TRUE(settings_pages::_deletable_model_folder(cache / "models--owner--name"));
  test::TempDir elsewhere;
  fs::create_directories(elsewhere / "models--owner--name");
  // The right name is not enough: this folder exists but does not lie in the hub cache.
  EXPECT_FALSE(settings_pages::_deletable_model_folder(elsewhere / "models--owner--name"));
  EXPECT_FALSE(settings_pages::_deletable_model_folder(cache / "models--a" / "models--b"));
  EXPECT_FALSE(settings_pages::_deletable_model_folder(cache / "datasets--owner--name"));
  EXPECT_FALSE(settings_pages::_deletable_model_folder(cache.path()));
  fs::create_directory_symlink(elsewhere.path(), cache / "models--linked--away");
  // Named and placed like a repository, but it is a link to a folder elsewhere, so it is refused.
  EXPECT_FALSE(settings_pages::_deletable_model_folder(cache / "models--linked--away"));

  EXPECT_EQ(settings_pages::_dir_size_mb(cache / "missing"), 0.0);
  test::write_text(elsewhere / "a" / "b.bin", std::string(1'500'000, 'b'));
  // The file lies one level down, so the sum is recursive, and a megabyte is 1,000,000 bytes:
  // 1,500,000 gives 1.5.
  EXPECT_NEAR(settings_pages::_dir_size_mb(elsewhere.path()), 1.5, 1e-9);
  EXPECT_EQ(settings_pages::_enh_total_mb("microsoft/Phi-4-mini-instruct-onnx"), 4900.0);
  // Zero means that no estimate is known, the same value that makes the download bar a busy one.
  EXPECT_EQ(settings_pages::_enh_total_mb("someone/else"), 0.0);
}

}  // namespace
}  // namespace vv::app
