// The Cleanup, Vocabulary, History, Appearance, Updates, Privacy and About pages offscreen: rows
// that follow their switches, editors checked as the user types, live previews on the button
// and what Cancel and Save make of them, the manual update check against a loopback update
// host, and the info pages' texts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QFontInfo>
#include <QGlyphRun>
#include <QTest>
#include <QTextLayout>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/fake_keystores.h"
#include "support/gui_app.h"
#include "support/log_files.h"
#include "support/settings_harness.h"
#include "support/update_fixtures.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/settings/pages/about.h"
#include "veltrinvoice/app/settings/pages/appearance.h"
#include "veltrinvoice/app/settings/pages/cleanup.h"
#include "veltrinvoice/app/settings/pages/history.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/privacy.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/pages/updates.h"
#include "veltrinvoice/app/settings/pages/vocabulary.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/app/update/update_offer.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/update/updater.h"

namespace vv::app {
namespace {

using test::SettingsHarness;
using test::spin_until;
using util::Json;

// The version is written out here and again in the offer test further down, so both texts have to
// change when the version the build reports changes.
const QString UP_TO_DATE = QStringLiteral("You're up to date (VeltrinVoice 1.4.0).");
const QString CHECK_FAILED = QStringLiteral("Couldn't check for updates \u2014 check your connection and try again.");

// A window over a plain parent with an owner that records what the pages ask of it.
struct OwnPageStandalone {
  // The dialog is created with parent as its Qt parent, so it is deleted when this struct goes
  // away. A test must not delete it itself or use the pointer after that.
  explicit OwnPageStandalone(SettingsInputs inputs = {}, SettingsOwner owner = {}) {
    window = new SettingsDialog(&parent, inputs, std::move(owner));
  }
  // Declared before parent because members are initialised in declaration order: Qt needs the
  // application object before the first QWidget is constructed. Moving this line below parent
  // would break every test that uses the struct.
  bool app_first = test::gui_app() != nullptr;
  QWidget parent;
  SettingsDialog* window;
};

// Builds an offer by hand, without a feed or a check. The version is the part these tests look at;
// the asset address points at loopback.
updater::UpdateInfo update(const std::string& version) {
  updater::UpdateInfo info;
  info.version = version;
  info.asset_url = "https://127.0.0.1/dl/x.tar.gz";
  return info;
}

// ---- Cleanup --------------------------------------------------------------------------------

TEST(SettingsCleanup, RowsFollowTheirSwitchesAndTheRulesAreCheckedAsTyped) {
  SettingsHarness h({.config = {{"cleanup", {{"strength", "light"}, {"remove_risky_fillers", true}}}}});
  SettingsDialog& d = h.open("Cleanup");
  auto& p = *d._cleanup;
  // Off disables the risky switch and keeps its state.
  ASSERT_TRUE(p._cleanup_risky_chk->isEnabled());
  // Index 0 is the "off" strength, as the value saved at the end of this test shows.
  p._cleanup_strength_combo->setCurrentIndex(0);
  EXPECT_FALSE(p._cleanup_risky_chk->isEnabled());
  EXPECT_TRUE(p._cleanup_risky_chk->isChecked());
  // The rules rows show only with "Use my own rules" on.
  for (QWidget* w : {static_cast<QWidget*>(p._cleanup_custom_edit), p._cleanup_custom_examples.data(),
                     static_cast<QWidget*>(p._cleanup_custom_note), static_cast<QWidget*>(p._cleanup_custom_reset)})
    EXPECT_FALSE(d._row_is_visible(w));
  p._cleanup_custom_chk->setChecked(true);
  EXPECT_TRUE(d._row_is_visible(p._cleanup_custom_edit));
  EXPECT_TRUE(d._row_is_visible(p._cleanup_custom_reset));

  // Four bad lines: three shown after the mark, two blanks, a middle dot, two blanks apart.
  p._cleanup_custom_edit->setPlainText("(\nteh => the\n[\n(?\n*oops\n");
  const QString note = p._cleanup_custom_note->text();
  EXPECT_TRUE(note.startsWith(QStringLiteral("\u26A0 Line 1"))) << note.toStdString();
  EXPECT_EQ(note.count(QStringLiteral("  \u00B7  ")), 2) << note.toStdString();
  EXPECT_TRUE(note.contains(QStringLiteral("Line 3"))) << note.toStdString();
  EXPECT_FALSE(note.contains(QStringLiteral("Line 2"))) << note.toStdString();
  EXPECT_FALSE(note.contains(QStringLiteral("Line 5"))) << note.toStdString();
  // Under Qt's default AutoText a message with tag-like characters could be drawn as markup.
  // PlainText shows every character as it stands.
  EXPECT_EQ(p._cleanup_custom_note->textFormat(), Qt::PlainText);
  // A rule, a comment, a blank line and a rule with escaped word boundaries are all accepted, so
  // none of them may produce a note.
  p._cleanup_custom_edit->setPlainText("teh => the\n# a comment\n\n\\bkinda\\b => kind of");
  EXPECT_EQ(p._cleanup_custom_note->text(), "");

  // Typed keys reach the check too.
  p._cleanup_custom_edit->clear();
  p._cleanup_custom_edit->setFocus();
  // setPlainText replaces the document directly, while keyClicks sends key events through the
  // widget, which is the way a user's text gets in.
  QTest::keyClicks(p._cleanup_custom_edit, "(");
  EXPECT_TRUE(p._cleanup_custom_note->text().startsWith(QStringLiteral("\u26A0 Line 1")));

  // Hidden rules are still saved.
  p._cleanup_custom_edit->setPlainText("teh => the");
  p._cleanup_custom_chk->setChecked(false);
  EXPECT_FALSE(d._row_is_visible(p._cleanup_custom_edit));
  h.save();
  // Save stores the state of each control, not its effect: the risky switch stays true although
  // strength is off, and the rules stay although their switch is off. Someone who turns them on
  // again finds the earlier choices.
  const Json saved = h.config_on_disk()["cleanup"];
  EXPECT_EQ(saved["strength"], "off");
  EXPECT_EQ(saved["remove_risky_fillers"], true);
  EXPECT_EQ(saved["custom_enabled"], false);
  EXPECT_EQ(saved["custom_rules"], "teh => the");
}

TEST(SettingsCleanup, ResetEmptiesSwitchesOffAndHides) {
  SettingsHarness h({.config = {{"cleanup", {{"custom_enabled", true}, {"custom_rules", "(\nteh => the"}}}}});
  SettingsDialog& d = h.open("Cleanup");
  auto& p = *d._cleanup;
  ASSERT_TRUE(d._row_is_visible(p._cleanup_custom_edit));
  // The stored text begins with a bad rule, so the note must already be filled when the window
  // opens, before any edit takes place.
  ASSERT_FALSE(p._cleanup_custom_note->text().isEmpty());
  EXPECT_EQ(p._cleanup_custom_reset->text(), "Reset to default");
  // One click has to clear the text, turn the switch off and hide the rows, the reset button's own
  // row included. The note goes empty too, since no bad line is left.
  p._cleanup_custom_reset->click();
  EXPECT_EQ(p._cleanup_custom_edit->toPlainText(), "");
  EXPECT_FALSE(p._cleanup_custom_chk->isChecked());
  EXPECT_FALSE(d._row_is_visible(p._cleanup_custom_edit));
  EXPECT_FALSE(d._row_is_visible(p._cleanup_custom_reset));
  EXPECT_EQ(p._cleanup_custom_note->text(), "");
}

// The editors have no limit; Save keeps 4,000 characters, and the note says so beforehand.
TEST(SettingsCleanup, OverLongTextsAreNamedBeforeSaveCutsThem) {
  SettingsHarness h({.config = {{"cleanup", {{"custom_enabled", true}}}}});
  SettingsDialog& d = h.open("Cleanup");
  auto& c = *d._cleanup;
  auto& v = *d._vocabulary;
  const QString kept_note = QStringLiteral("\u26A0 Only the first 4,000 characters are kept when you save.");
  // Exactly 4,000 characters (some outside the basic plane) is whole; one more is cut.
  QString exact = QStringLiteral("# ") + QString(3996, QLatin1Char('a')) + QStringLiteral("\U0001F600\U0001F600");
  // The text is 2 + 3996 + 2 = 4,000 characters, but 4,002 UTF-16 units, because each emoji is a
  // surrogate pair. A limit based on QString::size() would report a cut here. The leading "# "
  // makes the line a comment, so no rule problem gets into the note.
  c._cleanup_custom_edit->setPlainText(exact);
  EXPECT_EQ(c._cleanup_custom_note->text(), "");
  // Now 4,001 characters, one past the limit, which is enough for the notice.
  c._cleanup_custom_edit->setPlainText(exact + "b");
  EXPECT_EQ(c._cleanup_custom_note->text(), kept_note);
  // A hostile pattern in a huge paste: only the kept part is parsed, and the problem and the
  // cut are both said.
  QString paste = QStringLiteral("(a+)+$\n(\n");
  while (paste.size() < 10 * 1024 * 1024) paste += QStringLiteral("x{1000}{1000}{1000} => y and more text\n");
  // The paste is at least 10,485,760 UTF-16 units long, against 4,000 characters kept. The check
  // runs on each change of the text, so its cost has to depend on the kept part and not on what
  // was pasted.
  c._cleanup_custom_edit->setPlainText(paste);
  const QString note = c._cleanup_custom_note->text();
  EXPECT_TRUE(note.startsWith(QStringLiteral("\u26A0 Line 1: pattern rejected"))) << note.left(300).toStdString();
  EXPECT_TRUE(note.contains(QStringLiteral("  \u00B7  Line 2"))) << note.left(300).toStdString();
  // The cut notice comes last, after the line problems, so the limit on shown problems does not
  // push it out.
  EXPECT_TRUE(c._cleanup_custom_note->text().endsWith(kept_note));
  // A single long word is a valid dictionary entry, so the note consists of the cut notice and
  // nothing else. The vocabulary editor follows the same limit as the rules editor.
  v._vocab_edit->setPlainText(QString(5000, QLatin1Char('k')));
  EXPECT_EQ(v._vocab_note->text(), kept_note);
  h.save();
  const Json doc = h.config_on_disk();
  // size() counts bytes of UTF-8. The paste is plain ASCII, so bytes and characters agree and 4000
  // can be compared directly.
  EXPECT_EQ(doc["cleanup"]["custom_rules"].get<std::string>().size(), 4000u);
  EXPECT_EQ(doc["vocabulary"]["terms"].get<std::string>(), std::string(4000, 'k'));
}

// ---- Vocabulary -----------------------------------------------------------------------------

TEST(SettingsVocabulary, TheDictionaryIsCheckedAsTypedAndOffHidesAllButTheAlwaysShownNote) {
  SettingsHarness h;
  SettingsDialog& d = h.open("Vocabulary");
  auto& p = *d._vocabulary;
  ASSERT_TRUE(p._vocab_enabled_chk->isChecked());
  p._vocab_edit->setPlainText("Kubernetes\ncube cuddle = kubectl, kube-ctl\n# fine");
  const QString note = p._vocab_note->text();
  EXPECT_TRUE(note.startsWith(QStringLiteral("\u26A0 Line 2"))) << note.toStdString();
  p._vocab_edit->setPlainText("Kubernetes\ncube cuddle, cube cuttle = kubectl");
  EXPECT_EQ(p._vocab_note->text(), "");

  p._vocab_enabled_chk->setChecked(false);
  for (QWidget* w : {static_cast<QWidget*>(p._vocab_edit), p._vocab_examples.data(),
                     static_cast<QWidget*>(p._vocab_fuzzy_chk), static_cast<QWidget*>(p._vocab_capability),
                     static_cast<QWidget*>(p._vocab_note)})
    EXPECT_FALSE(d._row_is_visible(w));
  // This row is the exception: it stays while the editor, examples, fuzzy switch, capability note
  // and problem note are hidden.
  EXPECT_TRUE(d._row_is_visible(p._vocab_always_note));
  EXPECT_TRUE(p._vocab_always_note->text().startsWith("Runs on your device for every model"));
  p._vocab_enabled_chk->setChecked(true);
  EXPECT_TRUE(d._row_is_visible(p._vocab_edit));
}

// What an example box shows is what the user types: "=>" stays two glyphs, "=" and ">", even in
// a monospace face whose contextual alternates would draw it as one arrow.
TEST(SettingsEditors, ExampleBoxesDrawArrowsAsTheTwoCharactersTyped) {
  SettingsHarness h({.config = {{"cleanup", {{"custom_enabled", true}}}}});
  SettingsDialog& d = h.open("Cleanup");
  auto* code = d._cleanup->_cleanup_custom_examples->findChild<QLabel*>(QStringLiteral("codeExample"));
  ASSERT_TRUE(code);
  // Fonts from a style sheet are applied when the widget is polished, which normally happens on
  // first show. Without this call font() could still return the font from before styling.
  code->ensurePolished();
  // Shapes the text as one line and collects the glyph indexes of its runs in order. If a font
  // feature swaps or joins characters, the list for "=>" differs from the lists for "=" and ">"
  // put together, so joining is found without comparing pixels.
  auto glyphs = [](const QFont& font, const QString& text) {
    QTextLayout layout(text, font);
    // QTextLayout has no glyph runs until at least one line has been created between beginLayout
    // and endLayout.
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QList<quint32> ids;
    for (const QGlyphRun& run : layout.glyphRuns()) ids += run.glyphIndexes();
    return ids;
  };
  const QFont font = code->font();
  EXPECT_EQ(glyphs(font, QStringLiteral("=>")), glyphs(font, QStringLiteral("=")) + glyphs(font, QStringLiteral(">")))
      << QFontInfo(font).family().toStdString();
  EXPECT_EQ(glyphs(font, QStringLiteral("->")), glyphs(font, QStringLiteral("-")) + glyphs(font, QStringLiteral(">")));
  // The face itself does join them: that is what the box has to turn off.
  QFont shaped = font;
  // PreferDefault replaces the style strategy copied from the label, so this copy is shaped in the
  // ordinary way. The check guards the ones above: with a face that never joins the characters,
  // they would pass even if the box turned nothing off.
  shaped.setStyleStrategy(QFont::PreferDefault);
  EXPECT_NE(glyphs(shaped, QStringLiteral("=>")), glyphs(shaped, QStringLiteral("=")) + glyphs(shaped, QStringLiteral(">")))
      << QFontInfo(shaped).family().toStdString();
}

// A rule the editor will not use is said right under the editor, in red; a clean text leaves
// the note empty and uncoloured.
TEST(SettingsEditors, AProblemNoteSitsRightUnderItsEditorInRed) {
  SettingsHarness h({.config = {{"cleanup", {{"custom_enabled", true}}}}});
  SettingsDialog& d = h.open("Cleanup");
  struct Case {
    QPlainTextEdit* edit;
    QLabel* note;
    QString bad, good;
  };
  const std::vector<Case> cases = {
      {d._cleanup->_cleanup_custom_edit, d._cleanup->_cleanup_custom_note, QStringLiteral("teh => the\n("),
       QStringLiteral("teh => the")},
      {d._vocabulary->_vocab_edit, d._vocabulary->_vocab_note, QStringLiteral("Kubernetes\ncube cuddle = kubectl, kube-ctl"),
       QStringLiteral("Kubernetes")}};
  for (const Case& c : cases) {
    c.edit->setPlainText(c.bad);
    // Positions mean something only after layout, so the editor's page is made current and pending
    // events are run before anything is measured.
    d.go_to_page(c.edit == d._cleanup->_cleanup_custom_edit.data() ? QStringLiteral("Cleanup") : QStringLiteral("Vocabulary"));
    QApplication::processEvents();
    // Right under the editor: nothing else fits between them.
    const int edit_bottom = c.edit->mapTo(&d, QPoint(0, c.edit->height())).y();
    const int note_top = c.note->mapTo(&d, QPoint(0, 0)).y();
    EXPECT_GE(note_top, edit_bottom) << c.bad.toStdString();
    EXPECT_LE(note_top - edit_bottom, 40) << c.bad.toStdString();
    EXPECT_TRUE(c.note->text().startsWith(QStringLiteral("\u26A0 Line 2"))) << c.note->text().toStdString();
    EXPECT_TRUE(c.note->styleSheet().contains(SettingsDialog::_error_red())) << c.note->styleSheet().toStdString();
    // The style sheet has to go along with the text. A check of the text alone would miss a red
    // style left behind on an empty label.
    c.edit->setPlainText(c.good);
    EXPECT_EQ(c.note->text(), "");
    EXPECT_EQ(c.note->styleSheet(), "");
  }
}

// The note follows the model the user picks on the Speech model page: only that page's model
// control is touched, and the note is read as shown.
TEST(SettingsVocabulary, TheCapabilityNoteFollowsTheModelPickedOnTheSpeechPage) {
  OwnPageStandalone s;
  SettingsDialog& d = *s.window;
  auto* note = d._vocabulary->_vocab_capability.data();
  QComboBox* models = d._speech->model_combo;
  const auto* local = stt::catalog::get(stt::catalog::DEFAULT_MODEL_ID);
  ASSERT_NE(local, nullptr);
  const QString text_fix = " applies your dictionary as text correction after transcription.";
  const QString biased = " also biases recognition toward your terms directly.";
  // The window was built with default inputs, so the note must name the default model before any
  // choice is made.
  EXPECT_EQ(note->text(), QString::fromStdString(local->short_name()) + text_fix);
  // A model the catalog no longer knows (a discontinued row) is named generically.
  models->addItem("Old  (discontinued)", "no-such-model");
  struct Case {
    std::string id;
    QString text;
  };
  // Online models get the "biases recognition" wording; the unknown and the local model get the
  // text correction wording. The local model comes last, so the note also has to switch back after
  // the others.
  std::vector<Case> cases;
  for (const auto& m : stt::catalog::online_models())
    cases.push_back({m.id, QString::fromStdString(m.short_name()) + biased});
  cases.push_back({"no-such-model", "This model" + text_fix});
  cases.push_back({local->id, QString::fromStdString(local->short_name()) + text_fix});
  // Two cases are added by hand, so more than two means that the catalog supplied at least one
  // online model. With none, the second wording would go untested.
  ASSERT_GT(cases.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Rows are looked up by the model id stored as item data, not by their label. findData returns
    // -1 for an id that is not listed, and selecting -1 would clear the combo instead of picking a
    // model.
    const int row = models->findData(QString::fromStdString(c.id));
    ASSERT_GE(row, 0);
    models->setCurrentIndex(row);
    EXPECT_EQ(note->text(), c.text);
    EXPECT_TRUE(d._row_is_visible(note));
  }
}

// A stored model that cannot transcribe the stored language is not listed; the note speaks of
// the model the list shows instead.
TEST(SettingsVocabulary, TheCapabilityNoteNamesTheModelTheListShows) {
  SettingsInputs in;
  in.language = "ja";
  in.speech_model = std::string(stt::catalog::DEFAULT_MODEL_ID);
  OwnPageStandalone s(in);
  SettingsDialog& d = *s.window;
  const std::string shown = d._speech->model_combo->currentData().toString().toStdString();
  // The test depends on the list having replaced the stored model. If the default model were still
  // shown for "ja", the comparison below could not tell the stored model from the shown one.
  ASSERT_NE(shown, stt::catalog::DEFAULT_MODEL_ID);
  const auto* spec = stt::catalog::get(shown);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(d._vocabulary->_vocab_capability->text(),
            QString::fromStdString(spec->short_name()) +
                " applies your dictionary as text correction after transcription.");
}

// ---- History --------------------------------------------------------------------------------

TEST(SettingsHistory, RetentionChoicesOpenOnTheStoredOneOrTheDefaultAndSaveEvenWhenHidden) {
  // stored is a Json value, not a number, so that a value of the wrong type can be put into the
  // config as well.
  struct Case {
    Json stored;
    QString shown;
    std::int64_t saved;
  };
  // 0 and 1000 are among the choices and open as they are. 100 is not offered and "junk" is not a
  // number, so both open on 200. -5 opens on "Keep everything" and not on the default, and is
  // saved as 0.
  for (const Case& c : std::vector<Case>{{100, "200 entries", 200},
                                         {0, "Keep everything", 0},
                                         {-5, "Keep everything", 0},
                                         {1000, "1,000 entries", 1000},
                                         {"junk", "200 entries", 200}}) {
    SCOPED_TRACE(util::dump_json(c.stored));
    SettingsHarness h({.config = {{"history_enabled", true}, {"history_retention", c.stored}}});
    SettingsDialog& d = h.open("History");
    auto* combo = h.control_as<ui_controls::SettingsCombo>("Keep the last \u2026", "History");
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->count(), 5);
    EXPECT_EQ(combo->currentText(), c.shown);
    EXPECT_TRUE(d._row_is_visible(combo));
    h.control_as<ui_controls::ToggleSwitch>("Keep history on disk")->setChecked(false);
    EXPECT_FALSE(d._row_is_visible(combo));
    h.save();
    EXPECT_EQ(h.config_on_disk()["history_enabled"], false);
    // What is saved is the choice shown, even with its row hidden: a stored 100 becomes 200 on
    // disk, and "junk" becomes the number 200.
    EXPECT_EQ(h.config_on_disk()["history_retention"], c.saved);
  }
}

// ---- Appearance -----------------------------------------------------------------------------

TEST(SettingsAppearance, SizePreviewsLiveCancelRestoresSaveKeeps) {
  SettingsHarness h({.config = {{"theme", "light"}}});
  FloatingButton& b = h.button();
  const QSize small = b.size();
  SettingsDialog& d = h.open("Appearance");
  auto& p = *d._appearance;
  EXPECT_EQ(p._size_value->text(), "100%");
  // Sliders count in whole percent while the button and the config use a factor, so 150 here is
  // 1.5 there. The single step of 5 applies to arrow keys and the page step of 10 to page keys.
  EXPECT_EQ(p._size_slider->minimum(), 50);
  EXPECT_EQ(p._size_slider->maximum(), 150);
  EXPECT_EQ(p._opacity_slider->minimum(), 20);
  EXPECT_EQ(p._size_slider->singleStep(), 5);
  EXPECT_EQ(p._size_slider->pageStep(), 10);
  p._size_slider->setValue(150);
  EXPECT_EQ(p._size_value->text(), "150%");
  // The button has already changed at this point, with nothing saved. That is why Cancel must
  // actively restore both the scale and the resulting size.
  EXPECT_DOUBLE_EQ(b._scale, 1.5);
  EXPECT_GT(b.width(), small.width());
  h.cancel();
  EXPECT_DOUBLE_EQ(b._scale, 1.0);
  EXPECT_EQ(b.size(), small);

  SettingsDialog& d2 = h.open("Appearance");
  d2._appearance->_size_slider->setValue(150);
  // Size goes to its upper end and opacity to its lower end, so the file must hold 1.5 and 0.2.
  d2._appearance->_opacity_slider->setValue(20);
  h.save();
  EXPECT_DOUBLE_EQ(b._scale, 1.5);
  EXPECT_DOUBLE_EQ(h.config_on_disk()["button_scale"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(h.config_on_disk()["button_opacity"].get<double>(), 0.2);
  // The extremes a stored value may take open the sliders at their ends.
  EXPECT_EQ(h.open("Appearance")._appearance->_size_slider->value(), 150);
  h.cancel();
}

TEST(SettingsAppearance, DarkReskinsTheWindowAndTheButtonAndCancelReturns) {
  SettingsHarness h({.config = {{"theme", "light"}}});
  SettingsDialog& d = h.open("Appearance");
  auto& p = *d._appearance;
  ASSERT_EQ(p._theme_combo->currentText(), "Light");
  // These four are taken in the light theme: window style, logo image, wordmark text and link
  // colour. Each is updated in its own way, so each is compared after the switch.
  const QString sheet = d.styleSheet();
  const QImage logo = d._about->_logo_mark->pixmap().toImage();
  const QString word = d._about->_logo_wordmark->text();
  const QColor link = QApplication::palette().color(QPalette::Link);
  // Chosen by item data, so neither the label nor the position of the entry matters here.
  p._theme_combo->setCurrentIndex(p._theme_combo->findData("dark"));
  EXPECT_EQ(theme::manager().mode(), "dark");
  EXPECT_NE(d.styleSheet(), sheet);
  EXPECT_NE(d._about->_logo_mark->pixmap().toImage(), logo);
  EXPECT_NE(d._about->_logo_wordmark->text(), word);
  // The wordmark carries its accent colour inside its text, so that text has to be rebuilt on a
  // theme change; a new style sheet for the window would not recolour it.
  EXPECT_TRUE(d._about->_logo_wordmark->text().contains(QString::fromStdString(theme::manager().hex("accent"))));
  EXPECT_NE(QApplication::palette().color(QPalette::Link), link);
  h.cancel();
  // The mode is held by theme::manager(), outside the window, so closing the window does not bring
  // it back by itself. Cancel has to set it again.
  EXPECT_EQ(theme::manager().mode(), "light");
}

TEST(SettingsAppearance, PositionResetSurvivesCancelAndBuildingPreviewsNothing) {
  // All five callbacks write to this one list, which shows both which previews ran and in what
  // order.
  std::vector<std::string> calls;
  SettingsOwner owner;
  owner.set_button_scale = [&](double) { calls.push_back("scale"); };
  owner.set_button_opacity = [&](double) { calls.push_back("opacity"); };
  owner.set_button_layout = [&](const std::string& l) { calls.push_back("layout " + l); };
  owner.apply_theme_mode = [&](const std::string& m) { calls.push_back("theme " + m); };
  owner.reset_button_position = [&] { calls.push_back("reset"); };
  SettingsInputs in;
  // None of these four values is usable as stored. The unknown theme opens as "Follow system" and
  // the unknown layout as "Horizontal"; the scale of 9.0 is limited to 150% and the opacity of -1
  // to 20%.
  in.theme_mode = "neon";
  in.button_layout = "diagonal";
  in.button_scale = 9.0;
  in.button_opacity = -1;
  OwnPageStandalone s(in, owner);
  auto& p = *s.window->_appearance;
  // Correcting the stored values while the pages are built must not call the owner. Otherwise just
  // opening the window would change the button before the user touched anything.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(p._theme_combo->currentText(), "Follow system");
  EXPECT_EQ(p._layout_combo->currentText(), "Horizontal");
  EXPECT_EQ(p._size_value->text(), "150%");
  EXPECT_EQ(p._opacity_value->text(), "20%");
  p._layout_combo->setCurrentIndex(1);
  p._reset_pos_btn->click();
  // The whole list is compared, so an extra preview call fails the test just as a missing one
  // does.
  EXPECT_EQ(calls, (std::vector<std::string>{"layout vertical", "reset"}));

  // An owner without the previews: the controls still change their own values.
  OwnPageStandalone bare;
  // This owner has no callbacks set. Each one has to be tested before use, because calling an
  // empty std::function throws std::bad_function_call.
  bare.window->_appearance->_size_slider->setValue(70);
  bare.window->_appearance->_reset_pos_btn->click();
  EXPECT_EQ(bare.window->_appearance->_size_value->text(), "70%");
  // This comparison is exact. 70 / 100.0 gives the same double as the literal 0.7, while 70 * 0.01
  // may be off in the last digit, so the way the percentage is converted matters.
  EXPECT_EQ(bare.window->result_config()["button_scale"], 0.7);

  // With the real button: the reset moves it at once and Cancel leaves it there.
  SettingsHarness h;
  FloatingButton& b = h.button();
  b.move(5, 5);
  SettingsDialog& d = h.open("Appearance");
  d._appearance->_reset_pos_btn->click();
  // Where the reset puts the button is left open; the test needs just a position other than (5, 5)
  // to compare after Cancel.
  const QPoint moved = b.pos();
  EXPECT_NE(moved, QPoint(5, 5));
  h.cancel();
  EXPECT_EQ(b.pos(), moved);
}

// ---- Updates --------------------------------------------------------------------------------

// The maker's update host on loopback HTTPS, with the build's feed aimed at it.
class UpdatesPageTest : public ::testing::Test {
 protected:
  // The replaced update calls outlast a test, and the fakes below capture local variables by
  // reference. Clearing them before and after each test keeps a fake from being called once those
  // locals are gone.
  void SetUp() override { set_update_calls({}); }
  void TearDown() override { set_update_calls({}); }

  // Puts a signed manifest at the path the feed address names, with the asset listed under the
  // running platform's key. Calling it again replaces the version on offer, so one test can go
  // from "nothing newer" to "newer".
  void publish(const std::string& version) {
    const Json manifest = {
        {"version", version},
        {"notes", "Faster."},
        {"pub_date", "2099-01-01T00:00:00Z"},
        {"assets", {{updater::platform_key(), {{"portable", {{"url", host_.url("/dl/VeltrinVoice.tar.gz")}}}}}}}};
    host_.put_signed("/feed/latest.json", util::dump_json(manifest), key_);
  }
  QLabel* status(SettingsDialog& d) { return d._updates->_update_status; }
  QPushButton* check(SettingsDialog& d) { return d._updates->_check_now_btn; }
  QPushButton* now(SettingsDialog& d) { return d._updates->_update_now_btn; }
  bool badge(SettingsDialog& d) { return d._nav->row(settings_pages::UPDATES)->badge_visible(); }
  // Clicks and then runs events until the checking flag drops. A false result means that the check
  // was still running at the time limit, so callers assert on it before reading the page.
  bool run_check(SettingsDialog& d) {
    check(d)->click();
    return spin_until([&] { return !d._updates->_update_checking; }, 20);
  }

  // The order of these members matters: host_ needs the directory, and the variables need the
  // host's address, its CA file and the public key. Destruction runs in reverse, so the variables
  // go before the host they point at.
  test::TempDir dir_;
  test::SigningKey key_;
  test::UpdateHost host_{dir_.path()};
  test::ScopedEnvVar url_{"VELTRINVOICE_TEST_UPDATE_URL", host_.url("/feed/latest.json")};
  test::ScopedEnvVar pub_{"VELTRINVOICE_TEST_UPDATE_KEY", key_.public_b64()};
  test::ScopedEnvVar assets_{"VELTRINVOICE_TEST_UPDATE_ASSET_HOST", std::string("127.0.0.1")};
  test::ScopedEnvVar ca_{"VELTRINVOICE_TEST_UPDATE_CA_FILE", host_.ca_file().string()};
};

TEST_F(UpdatesPageTest, ManualChecksUpToDateNewerSkippedAndBroken) {
  test::process_log_lines();  // the process's log starts here
  SettingsHarness h({.config = {{"update_skip_version", "1.5.0"}}});
  SettingsDialog& d = h.open("Updates");
  const QString host = QString::fromStdString(settings_pages::update_host_of(host_.url("/feed/latest.json")));
  EXPECT_TRUE(host.startsWith("127.0.0.1:"));
  // The sentence is searched for among all labels of the page and matched by its beginning, so
  // this depends on the host and the wording but not on which label holds it.
  bool names_host = false;
  for (QLabel* l : h.page("Updates")->findChildren<QLabel*>())
    names_host = names_host || l->text().startsWith("Fetches a small version file from " + host + " over HTTPS");
  EXPECT_TRUE(names_host);

  // Nothing newer.
  publish("1.4.0");
  check(d)->click();
  // The busy state can be read right after the click because the result is taken in through the
  // event loop, which does not run again until spin_until below.
  EXPECT_EQ(check(d)->text(), "Checking\u2026");
  EXPECT_FALSE(check(d)->isEnabled());
  EXPECT_EQ(status(d)->text(), "Checking for updates\u2026");
  check(d)->click();  // one check at a time
  ASSERT_TRUE(spin_until([&] { return !d._updates->_update_checking; }, 20));
  // The feed offers 1.4.0, the version already running. An equal version is not an update, so
  // there is no badge and no "Update now".
  EXPECT_EQ(status(d)->text(), UP_TO_DATE);
  EXPECT_EQ(check(d)->text(), "Check now");
  EXPECT_TRUE(check(d)->isEnabled());
  EXPECT_FALSE(badge(d));
  EXPECT_TRUE(now(d)->isHidden());

  // A newer build, skipped earlier: a manual check still shows it, and the button hears of it.
  publish("1.5.0");
  ASSERT_TRUE(run_check(d));
  EXPECT_EQ(status(d)->text(), "<b>VeltrinVoice 1.5.0</b> is available.");
  EXPECT_EQ(status(d)->textFormat(), Qt::RichText);
  EXPECT_TRUE(badge(d));
  EXPECT_FALSE(now(d)->isHidden());
  ASSERT_TRUE(h.button()._available_update.has_value());
  EXPECT_EQ(h.button()._available_update->version, "1.5.0");

  // A broken server: the warning line and the plain status; the check can be repeated.
  host_.put("/feed/latest.json", test::Reply::text(500, "down"));
  ASSERT_TRUE(run_check(d));
  // The 1.5.0 line from the previous check must give way to the failure text, or the page would
  // present an old answer as the result of this check.
  EXPECT_EQ(status(d)->text(), CHECK_FAILED);
  bool logged = false;
  // Only the beginning of the message is matched; the reason after it depends on how the request
  // failed.
  for (const std::string& line : test::process_log_lines())
    logged = logged || line.find("Update check failed: ") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(check(d)->isEnabled());
  h.cancel();
}

TEST_F(UpdatesPageTest, TheBlockSwitchHidesAndBringsBackWhatIsKnown) {
  struct Case {
    bool known;
    QString after_unblock;
  };
  // The first case has an update from the start, so unblocking must bring its line back. The
  // second knows of none, so the status must end up empty.
  for (const Case& c : {Case{true, "<b>VeltrinVoice 1.5.0</b> is available."}, Case{false, ""}}) {
    SCOPED_TRACE(c.known);
    SettingsInputs in;
    if (c.known) in.available_update = update("1.5.0");
    OwnPageStandalone s(in);
    SettingsDialog& d = *s.window;
    EXPECT_EQ(badge(d), c.known);
    auto* block = d._updates->_updates_blocked_chk.data();
    // Blocking takes priority over a known update: status, badge and both buttons change at once,
    // and the automatic check switch is disabled too.
    block->setChecked(true);
    EXPECT_EQ(status(d)->text(), "Updates are turned off.");
    EXPECT_FALSE(badge(d));
    EXPECT_TRUE(now(d)->isHidden());
    EXPECT_FALSE(check(d)->isEnabled());
    EXPECT_FALSE(d._updates->_auto_update_chk->isEnabled());
    // Shown while blocked: remembered, not shown.
    d.show_update_available(update("1.5.0"));
    EXPECT_FALSE(badge(d));
    // The call above stored an update although nothing was shown. Here it is removed by hand, so
    // that unblocking in the second case has nothing to bring back.
    if (!c.known) d._updates->_available_update_info.reset();
    block->setChecked(false);
    EXPECT_EQ(status(d)->text(), c.after_unblock);
    EXPECT_EQ(badge(d), c.known);
    EXPECT_EQ(now(d)->isHidden(), !c.known);
    EXPECT_TRUE(check(d)->isEnabled());
  }
  // Markup in a version is shown as its characters.
  OwnPageStandalone s;
  s.window->show_update_available(update("<i>1.6</i>&amp;"));
  QLabel* st = status(*s.window);
  // The version is escaped exactly once before it goes into the rich text: "<i>" becomes
  // "&lt;i&gt;", and "&amp;" becomes "&amp;amp;", which the label draws as the original
  // characters.
  EXPECT_EQ(st->text(), "<b>VeltrinVoice &lt;i&gt;1.6&lt;/i&gt;&amp;amp;</b> is available.");
}

// A check held open at the server's side while the window changes around it.
TEST_F(UpdatesPageTest, BlockingDuringACheckAndClosingTheWindowMidCheck) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  UpdateCalls calls;
  // The fake check waits until release is set, which holds the page in its checking state for as
  // long as a step needs. It has to run off the GUI thread: otherwise click() would wait here and
  // the test could never reach the line that releases it.
  calls.check = [&]() -> std::optional<updater::UpdateInfo> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return update("1.5.0");
  };
  set_update_calls(calls);
  {
    OwnPageStandalone s;
    SettingsDialog& d = *s.window;
    check(d)->click();
    ASSERT_TRUE(d._updates->_update_checking);
    d._updates->_updates_blocked_chk->setChecked(true);
    {
      // Set under the same mutex the waiting thread uses, so the change cannot slip in between its
      // test of release and its going to sleep, which would lose the wake-up.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(spin_until([&] { return !d._updates->_update_checking; }, 10));
    // The end of a check normally enables the button again. Here the block was set meanwhile, so
    // the label returns to "Check now" but the button stays disabled.
    EXPECT_FALSE(check(d)->isEnabled());
    EXPECT_EQ(check(d)->text(), "Check now");
    EXPECT_FALSE(badge(d));
    EXPECT_EQ(status(d)->text(), "Updates are turned off.");
    // The result that arrived while blocked is kept without being shown. Turning the block off
    // then shows the badge without another check.
    ASSERT_TRUE(d._updates->_available_update_info.has_value());
    d._updates->_updates_blocked_chk->setChecked(false);
    EXPECT_TRUE(badge(d));
  }
  // Closed mid-check: the late result goes nowhere.
  release = false;
  std::shared_ptr<SettingsReports> reports;
  {
    OwnPageStandalone s;
    check(*s.window)->click();
    // This shared pointer keeps the reports object alive after the dialog is deleted at the
    // closing brace, so it can still be asked whether the window exists.
    reports = s.window->reports();
  }
  EXPECT_FALSE(reports->window_alive());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The predicate is never true, so this runs events for the full 0.3. It gives the late result
  // time to arrive, and the fake time to return before the locals it refers to go out of scope.
  spin_until([] { return false; }, 0.3);
  QApplication::processEvents();
}

TEST_F(UpdatesPageTest, ABuildWithoutAFeedStartsNothing) {
  test::ScopedEnvVar none{"VELTRINVOICE_TEST_UPDATE_URL", std::string()};
  bool asked = false;
  UpdateCalls calls;
  calls.check = [&]() -> std::optional<updater::UpdateInfo> {
    asked = true;
    return std::nullopt;
  };
  set_update_calls(calls);
  SettingsInputs in;
  // Supplied on purpose: even with a known update the page must show that updates are disabled,
  // not the offer.
  in.available_update = update("1.5.0");
  OwnPageStandalone s(in);
  SettingsDialog& d = *s.window;
  EXPECT_EQ(status(d)->text(), "Updates are disabled in this build.");
  EXPECT_FALSE(check(d)->isEnabled());
  EXPECT_FALSE(d._updates->_auto_update_chk->isEnabled());
  EXPECT_FALSE(d._updates->_updates_blocked_chk->isEnabled());
  // Called directly because a disabled button ignores clicks. The method itself must refuse to
  // start, whoever calls it.
  d._start_update_check();
  EXPECT_FALSE(d._updates->_update_checking);
  // A check started by mistake would reach the fake on another thread, so some time passes before
  // asked is read.
  spin_until([] { return false; }, 0.1);
  EXPECT_FALSE(asked);
}

// "Update now" opens the offer over the window for the update known; without one it does nothing.
TEST(SettingsUpdates, UpdateNowOpensTheOfferForTheKnownUpdate) {
  SettingsInputs in;
  in.available_update = update("1.5.0");
  OwnPageStandalone s(in);
  SettingsDialog& d = *s.window;
  QString offered;
  // The click below does not return until the offer is closed, so the code that reads and rejects
  // the box is queued first. The zero timer fires as soon as the box's own event loop runs.
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      offered = box->text();
      box->reject();
    }
  });
  d._updates->_update_now_btn->click();
  EXPECT_EQ(offered, "VeltrinVoice 1.5.0 is available \u2014 you have 1.4.0.");
  // Turning the offer down must not leave an update marked as running.
  EXPECT_FALSE(_update_active);

  OwnPageStandalone none;
  bool opened = false;
  // If a dialog did open, this timer would fire inside its event loop, record it and close it, so
  // the test fails instead of hanging. If none opens, it fires in processEvents below and finds
  // nothing.
  QTimer::singleShot(0, [&] {
    if (auto* box = QApplication::activeModalWidget()) {
      opened = true;
      box->close();
    }
  });
  none.window->_on_update_now_clicked();
  QApplication::processEvents();
  EXPECT_FALSE(opened);
}

TEST(SettingsUpdates, TheHostNamedIsTheThirdPartOfTheAddress) {
  using settings_pages::update_host_of;
  EXPECT_EQ(update_host_of("https://downloads.example/latest.json"), "downloads.example");
  EXPECT_EQ(update_host_of("https://127.0.0.1:4431/feed/latest.json"), "127.0.0.1:4431");
  EXPECT_EQ(update_host_of("https://host.only"), "host.only");
  EXPECT_EQ(update_host_of("downloads.example/latest.json"), "the update server");
  EXPECT_EQ(update_host_of(""), "the update server");
}

// ---- Privacy and About ----------------------------------------------------------------------

TEST(SettingsInfo, PrivacyAndAboutSayWhatTheyMust) {
  OwnPageStandalone s;
  SettingsDialog& d = *s.window;
  const QString privacy = settings_pages::privacy_statement_html("downloads.example");
  // Phrases are matched, not the whole text, so the sentences around them can be reworded while
  // these statements must stay.
  for (const char* must : {"<b>local-first</b>", "in memory for the session only", "127.0.0.1", "downloads.example",
                           "No telemetry or analytics.", "encrypted at rest", "\u201c(online)\u201d"})
    EXPECT_TRUE(privacy.contains(QString::fromUtf8(must))) << must;
  // The host is inserted into HTML, so it has to be escaped like other outside text.
  EXPECT_TRUE(settings_pages::privacy_statement_html("<x>").contains("&lt;x&gt;"));

  const QString credits = settings_pages::about_credits_html();
  // The loop follows the catalog, so a local model added there without a credit fails here. Names
  // are compared in escaped form because the credits are HTML.
  for (const auto& m : stt::catalog::local_models())
    EXPECT_TRUE(credits.contains(QString::fromStdString(m.short_name()).toHtmlEscaped())) << m.id;
  for (const char* lib : {"Qt", "sherpa-onnx", "ONNX Runtime GenAI", "PortAudio", "libsodium", "JetBrains Mono",
                          "libcurl", "OpenSSL", "ICU", "PCRE2", "libarchive", "nlohmann/json", "X11 libraries",
                          "Llama 3.2 Community License", "Phi-4-mini"})
    EXPECT_TRUE(credits.contains(QString::fromUtf8(lib))) << lib;
  EXPECT_TRUE(credits.contains("Runtimes &amp; libraries:"));
  EXPECT_TRUE(d._about->_credits->text() == credits);
  EXPECT_EQ(d._about->_user_dir_label->text().toStdString(), _user_app_dir().string());

  // A folder that cannot be determined.
  auto& source = settings_pages::about_user_dir_source();
  // source refers to the page's own lookup function, so assigning to it changes what the page uses
  // from then on. The copy is put back at the end, or later tests would get the last broken one.
  const auto real = source;
  // The lookup can fail in two ways, by throwing and by returning an empty path. Both must give
  // the same general text, and the exception must not leave the page's code.
  for (std::function<std::filesystem::path()> broken :
       {std::function<std::filesystem::path()>([]() -> std::filesystem::path { throw std::runtime_error("no home"); }),
        std::function<std::filesystem::path()>([] { return std::filesystem::path(); })}) {
    source = broken;
    EXPECT_EQ(settings_pages::about_user_dir_text(), "(per-user application folder)");
  }
  source = real;
}

// ---- Save round trip ------------------------------------------------------------------------

TEST(SettingsOwnPages, EveryKeyOfThesePagesSurvivesSaveAndTheNextOpening) {
  SettingsHarness h({.config = {{"theme", "light"}}});
  SettingsDialog& d = h.open();
  // Several controls here are set by index, so the order of their entries matters: strength 1 is
  // light, retention 3 is 1,000 entries, theme 2 is dark and layout 1 is vertical.
  d._cleanup->_cleanup_strength_combo->setCurrentIndex(1);
  d._cleanup->_cleanup_risky_chk->setChecked(true);
  d._cleanup->_cleanup_custom_chk->setChecked(true);
  d._cleanup->_cleanup_custom_edit->setPlainText("teh => the\n\\bkinda\\b => kind of");
  d._vocabulary->_vocab_enabled_chk->setChecked(false);
  d._vocabulary->_vocab_fuzzy_chk->setChecked(true);
  d._vocabulary->_vocab_edit->setPlainText("hello = Hullo");
  h.control_as<ui_controls::ToggleSwitch>("Keep history on disk")->setChecked(true);
  h.control_as<ui_controls::SettingsCombo>("Keep the last \u2026")->setCurrentIndex(3);
  d._appearance->_theme_combo->setCurrentIndex(2);
  d._appearance->_layout_combo->setCurrentIndex(1);
  d._appearance->_size_slider->setValue(80);
  d._appearance->_opacity_slider->setValue(55);
  d._appearance->_idle_fade_chk->setChecked(false);
  d._updates->_auto_update_chk->setChecked(false);
  d._updates->_updates_blocked_chk->setChecked(true);
  h.save();
  const Json doc = h.config_on_disk();
  // The whole object is compared, so an extra or missing key in this section fails as well as a
  // wrong value.
  EXPECT_EQ(doc["cleanup"], (Json{{"strength", "light"},
                                  {"remove_risky_fillers", true},
                                  {"custom_enabled", true},
                                  {"custom_rules", "teh => the\n\\bkinda\\b => kind of"}}));
  EXPECT_EQ(doc["vocabulary"], (Json{{"enabled", false}, {"fuzzy", true}, {"terms", "hello = Hullo"}}));
  EXPECT_EQ(doc["history_enabled"], true);
  EXPECT_EQ(doc["history_retention"], 1000);
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["button_layout"], "vertical");
  EXPECT_DOUBLE_EQ(doc["button_scale"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(doc["button_opacity"].get<double>(), 0.55);
  EXPECT_EQ(doc["button_idle_fade"], false);
  // The automatic check and the block are stored as separate keys; setting one does not rewrite
  // the other.
  EXPECT_EQ(doc["auto_update_check"], false);
  EXPECT_EQ(doc["updates_blocked"], true);

  // The new window is filled from what was saved. This catches a key that is written one way and
  // read back another, which the look at the file alone would miss.
  SettingsDialog& again = h.open();
  EXPECT_EQ(again._cleanup->_cleanup_custom_edit->toPlainText(), "teh => the\n\\bkinda\\b => kind of");
  EXPECT_EQ(again._vocabulary->_vocab_edit->toPlainText(), "hello = Hullo");
  EXPECT_FALSE(again._vocabulary->_vocab_enabled_chk->isChecked());
  EXPECT_EQ(again._appearance->_theme_combo->currentText(), "Dark");
  EXPECT_EQ(again._appearance->_size_value->text(), "80%");
  EXPECT_EQ(again._appearance->_opacity_value->text(), "55%");
  EXPECT_TRUE(again._updates->_updates_blocked_chk->isChecked());
  // The blocked text has to be set while the window is built, since nobody toggles the switch in
  // this window.
  EXPECT_EQ(again._updates->_update_status->text(), "Updates are turned off.");
  h.cancel();
}

}  // namespace
}  // namespace vv::app
