// Pages built when first shown: the window opens with its first page alone, a page built later
// shows the working copies as they are then (including what other pages changed meanwhile),
// the pages that read another page's state read the same whether or not it is built, and Save
// from a window whose pages were never shown stores exactly what it stores after every page was
// looked at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <functional>
#include <string>
#include <vector>

#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/pages/history.h"
#include "veltrinvoice/app/settings/pages/output_actions.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/pages/updates.h"
#include "veltrinvoice/app/settings/pages/vocabulary.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

using test::SettingsHarness;
using util::Json;
namespace sp = settings_pages;

struct LazyPagesWindow {
  explicit LazyPagesWindow(const SettingsInputs& inputs = {}) { window = new SettingsDialog(&parent, inputs); }
  bool app_first = test::gui_app() != nullptr;
  QWidget parent;
  SettingsDialog* window;
};

std::vector<int> built_pages(const SettingsDialog& d) {
  std::vector<int> out;
  for (int i = 0; i < sp::PAGE_COUNT; ++i)
    if (d._page_built(i)) out.push_back(i);
  return out;
}

bool shows_label(QWidget* root, const QString& text) {
  for (QLabel* l : root->findChildren<QLabel*>())
    if (l->text() == text) return true;
  return false;
}

// A document that differs from the defaults on every page, each block in the form Save writes.
Json customised() {
  Json online = Json::object();
  online["groq"] = {{"api_key", "gsk-groq"}, {"model", "whisper-large-v3"}};
  return {{"hotkey_mode", "hybrid"},
          {"language", "de"},
          {"speech_model", "whisper-small"},
          {"stt_online", online},
          {"insert_mode", "clipboard"},
          {"restore_clipboard", false},
          {"cleanup",
           {{"strength", "light"},
            {"remove_risky_fillers", false},
            {"custom_enabled", true},
            {"custom_rules", "gonna -> going to"}}},
          {"vocabulary", {{"enabled", true}, {"fuzzy", false}, {"terms", "Veltrin\nZori"}}},
          {"history_enabled", true},
          {"history_retention", 500},
          {"auto_update_check", false},
          {"theme", "dark"},
          {"voice_modes", profiles::_seed_voice_modes()},
          {"profiles", Json::array({{{"id", "p1"},
                                     {"name", "Mail"},
                                     {"enabled", true},
                                     {"match", {{"app_id", "thunderbird"}, {"platform", ""}, {"label", "Thunderbird"}}},
                                     {"override",
                                      {{"voice_mode", ""},
                                       {"cleanup", ""},
                                       {"vocab", ""},
                                       {"after_insert", ""},
                                       {"after_insert_label", ""},
                                       {"after_insert_seq", ""}}}}})},
          {"output_actions",
           output_actions::normalize(
               Json{{"definitions", {{"a_1", {{"type", "append_file"}, {"label", "Journal"}, {"path", "/tmp/j.md"}}}}},
                    {"default", {{"chain", Json::array({"a_1"})}}}})},
          {"mcp", {{"enabled", false}, {"port", 27300}}},
          {"enhance", {{"provider", "claude"}, {"claude", {{"api_key", "sk-ant"}, {"model", "claude-haiku-4-5"}}}}},
          {"veltrin",
           {{"hotkey", {{"display", ""}, {"combo", ""}}},
            {"hotkey_novoice", {{"display", ""}, {"combo", ""}}},
            {"delivery", "path"},
            {"auto_paste_image", true},
            {"save_dir", "/tmp/shots"},
            {"quality", "mid"},
            {"window_snap", true}}}};
}

// ---- Opening --------------------------------------------------------------------------------

TEST(SettingsLazyPages, TheWindowOpensWithItsFirstPageAloneAndBuildsEachPageWhenFirstShown) {
  LazyPagesWindow s;
  SettingsDialog& d = *s.window;
  // The sidebar lists all fifteen; the stack holds the first page and fourteen empty places.
  ASSERT_EQ(d._nav->count(), sp::PAGE_COUNT);
  ASSERT_EQ(d._stack->count(), sp::PAGE_COUNT);
  EXPECT_EQ(built_pages(d), std::vector<int>{sp::GENERAL});
  EXPECT_NE(qobject_cast<QScrollArea*>(d._stack->widget(sp::GENERAL)), nullptr);
  EXPECT_EQ(qobject_cast<QScrollArea*>(d._stack->widget(sp::CLEANUP)), nullptr);
  EXPECT_EQ(d._cleanup.get(), nullptr);

  // Showing a page builds it, in its own place, and leaves the others alone.
  d.go_to_page("Cleanup");
  EXPECT_EQ(built_pages(d), (std::vector<int>{sp::GENERAL, sp::CLEANUP}));
  EXPECT_EQ(d._stack->currentIndex(), sp::CLEANUP);
  auto* page = qobject_cast<QScrollArea*>(d._stack->currentWidget());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->widget()->findChild<QLabel*>("pageTitle")->text(), "Cleanup");
  // Shown again: the same page, not a second one.
  d.go_to_page("General");
  d.go_to_page("Cleanup");
  EXPECT_EQ(d._stack->currentWidget(), page);
  EXPECT_EQ(d._stack->count(), sp::PAGE_COUNT);

  // Editing on the first page reaches no page that is not built.
  QComboBox* cadence = d._general->cadence_combo;
  cadence->setCurrentIndex(cadence->findData("streaming"));
  cadence->setCurrentIndex(cadence->findData("end"));
  QApplication::processEvents();
  EXPECT_EQ(built_pages(d), (std::vector<int>{sp::GENERAL, sp::CLEANUP}));
}

// The Updates row's dot belongs to the Updates page: an update made known while the window is
// open marks the row though the page was never shown.
TEST(SettingsLazyPages, AnUpdateMadeKnownMarksTheUpdatesRowOfAPageNeverShown) {
  updater::UpdateInfo info;
  info.version = "9.9.9";
  info.asset_url = "https://127.0.0.1/dl/x.tar.gz";
  LazyPagesWindow s;
  SettingsDialog& d = *s.window;
  EXPECT_FALSE(d._nav->row(sp::UPDATES)->badge_visible());
  d.show_update_available(info);
  EXPECT_TRUE(d._nav->row(sp::UPDATES)->badge_visible());
  EXPECT_TRUE(d._updates->_update_status->text().contains("9.9.9"));
  EXPECT_EQ(d._stack->currentIndex(), sp::GENERAL);
}

// ---- A page built late ----------------------------------------------------------------------

TEST(SettingsLazyPages, APageBuiltLateShowsTheStoredValues) {
  SettingsHarness h({.config = customised()});
  SettingsDialog& d = h.open();
  struct Case {
    QString page;
    QString label;
    std::function<QString(QWidget*)> shown;
    QString want;
  };
  auto combo_data = [](QWidget* w) { return qobject_cast<QComboBox*>(w)->currentData().toString(); };
  auto checked = [](QWidget* w) {
    return qobject_cast<QAbstractButton*>(w)->isChecked() ? QStringLiteral("on") : QStringLiteral("off");
  };
  auto text = [](QWidget* w) { return qobject_cast<QPlainTextEdit*>(w)->toPlainText(); };
  const std::vector<Case> cases = {
      {"Speech model", "Recognition language", combo_data, "de"},
      {"Cleanup", "Custom rules", text, "gonna -> going to"},
      {"Vocabulary", "Your dictionary", text, "Veltrin\nZori"},
      {"Vocabulary", "Auto-match near misses", checked, "off"},
      {"History", "Keep history on disk", checked, "on"},
      {"History", "Keep the last \u2026", combo_data, "500"},
      {"Updates", "Check for updates automatically", checked, "off"},
      {"Zori & Vodaz", "Image quality",
       [](QWidget* w) { return qobject_cast<ui_controls::SegmentedControl*>(w)->currentData().toString(); }, "mid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.page + " / " + c.label).toStdString());
    const int index = [&] {
      for (int i = 0; i < sp::PAGE_COUNT; ++i)
        if (d._nav->item_text(i) == c.page) return i;
      return -1;
    }();
    ASSERT_GE(index, 0);
    d.go_to_page(c.page);
    EXPECT_TRUE(d._page_built(index));
    QWidget* control = h.control(c.label, c.page);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(c.shown(control), c.want);
  }
}

// The Vocabulary page's note names the model the Speech model page shows; with a stored model
// that cannot transcribe the stored language that is another model, and the note names it
// whether the Speech model page was built first, later or never.
TEST(SettingsLazyPages, TheVocabularyNoteNamesTheShownModelWhetherOrNotTheSpeechPageIsBuilt) {
  SettingsInputs in;
  in.language = "ja";
  in.speech_model = std::string(stt::catalog::DEFAULT_MODEL_ID);
  LazyPagesWindow speech_first(in);
  speech_first.window->go_to_page("Speech model");
  speech_first.window->go_to_page("Vocabulary");
  const QString want = speech_first.window->_vocabulary->_vocab_capability->text();
  const std::string shown = speech_first.window->_speech->model_combo->currentData().toString().toStdString();
  ASSERT_NE(shown, stt::catalog::DEFAULT_MODEL_ID);
  ASSERT_TRUE(want.startsWith(QString::fromStdString(stt::catalog::get(shown)->short_name())));

  LazyPagesWindow vocabulary_only(in);
  SettingsDialog& d = *vocabulary_only.window;
  d.go_to_page("Vocabulary");
  EXPECT_EQ(d._speech.get(), nullptr);
  EXPECT_EQ(d._vocabulary->_vocab_capability->text(), want);
  // A pick on the Speech model page, built after the note, still reaches it.
  d.go_to_page("Speech model");
  QComboBox* models = d._speech->model_combo;
  const auto online = stt::catalog::online_models().front();
  models->setCurrentIndex(models->findData(QString::fromStdString(online.id)));
  EXPECT_TRUE(d._vocabulary->_vocab_capability->text().startsWith(QString::fromStdString(online.short_name())));
}

// The Output actions page lists the voice modes for routing: the stored ones while the Voice
// modes page was never built, the edited ones once it was; and the voice mode cards show the
// actions a mode runs though the Output actions page was never built.
TEST(SettingsLazyPages, VoiceModesAndOutputActionsReadEachOtherBuiltOrNot) {
  SettingsInputs in;
  in.voice_modes = Json::array({{{"id", "m1"}, {"title", "Mail"}, {"task", "polish"}}});
  in.output_actions = output_actions::normalize(
      Json{{"definitions", {{"a_1", {{"type", "append_file"}, {"label", "Journal"}, {"path", "/tmp/j.md"}}}}},
           {"by_mode", {{"m1", {{"chain", Json::array({"a_1"})}}}}}});

  LazyPagesWindow actions_first(in);
  SettingsDialog& a = *actions_first.window;
  a.go_to_page("Output actions");
  EXPECT_EQ(a._voice_modes_page.get(), nullptr);
  QWidget* oa_page = a._stack->widget(sp::OUTPUT_ACTIONS);
  EXPECT_TRUE(shows_label(oa_page, "Mail"));
  // Modes edited on the Voice modes page, built after, reach the routing cards.
  a.go_to_page("Voice modes");
  a._add_voice_mode();
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  const Json modes = a._voice_modes_json();
  ASSERT_EQ(modes.size(), 2u);
  int routed = 0;
  for (const auto& t : a._oa_routing_targets())
    if (t.mode_id == "m1" || t.mode_id == modes.back()["id"].get<std::string>()) ++routed;
  EXPECT_EQ(routed, 2);

  LazyPagesWindow modes_only(in);
  SettingsDialog& m = *modes_only.window;
  m.go_to_page("Voice modes");
  EXPECT_EQ(m._output_actions.get(), nullptr);
  bool line = false;
  for (QLabel* l : m._stack->widget(sp::VOICE_MODES)->findChildren<QLabel*>())
    line = line || l->text().startsWith("Output actions: Journal");
  EXPECT_TRUE(line);
}

// ---- Save -----------------------------------------------------------------------------------

// Save with pages never shown stores what Save stores after every page was looked at, and that
// is every stored value; a change on a shown page is saved beside them.
TEST(SettingsLazyPages, SaveWithPagesNeverShownKeepsEveryStoredValue) {
  Json looked_at;
  {
    SettingsHarness h({.config = customised()});
    SettingsDialog& d = h.open();
    for (const auto& e : sp::PAGES) d.go_to_page(QString::fromUtf8(e.title.data(), static_cast<int>(e.title.size())));
    EXPECT_EQ(built_pages(d).size(), static_cast<size_t>(sp::PAGE_COUNT));
    h.save();
    looked_at = h.config_on_disk();
  }
  SettingsHarness h({.config = customised()});
  const Json before = h.config_on_disk();
  SettingsDialog& d = h.open();
  EXPECT_EQ(built_pages(d), std::vector<int>{sp::GENERAL});
  h.save();
  const Json after = h.config_on_disk();
  EXPECT_EQ(after, looked_at);
  for (const char* key : {"language", "speech_model", "cleanup", "vocabulary", "history_retention", "voice_modes",
                          "profiles", "output_actions", "veltrin", "auto_update_check", "theme"})
    EXPECT_EQ(after[key], before[key]) << key;
  EXPECT_EQ(after["mcp"]["port"], 27300);
  EXPECT_EQ(after["enhance"]["provider"], "claude");
  EXPECT_EQ(h.vault_secret("enhance.claude.api_key"), "sk-ant");
  EXPECT_EQ(h.vault_secret("stt_online.groq.api_key"), "gsk-groq");

  // One change on the first page; every other page still unbuilt.
  SettingsDialog& again = h.open();
  again._general->restore_switch->setChecked(true);
  h.save();
  Json want = after;
  want["restore_clipboard"] = true;
  EXPECT_EQ(h.config_on_disk(), want);
}

}  // namespace
}  // namespace vv::app
