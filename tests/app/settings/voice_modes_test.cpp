// The Voice modes page offscreen: cards and their accordion, adding and removing, renames
// coalesced for the pages that list modes, the "Runs on" / "Model" routing with its status
// line, the memory note, colours, and what Save makes of the working list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>
#include <stdexcept>

#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "veltrinvoice/app/settings/pages/enhancement.h"
#include "veltrinvoice/app/settings/pages/profiles.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

using util::Json;

// Reduces rich text to what a reader sees, so warnings that carry markup can be compared as plain
// strings. Text without markup comes through unchanged, which lets one loop check both kinds of
// status.
QString modes_plain(const QString& html) {
  QTextDocument doc;
  doc.setHtml(html);
  return doc.toPlainText();
}

// Owns a settings dialog built from the given inputs, and finds widgets by object name or child
// order. Indices are positions in the cards layout, and the lookups don't check them, so a test
// has to know that the card exists before asking for its parts.
struct ModesWindow {
  explicit ModesWindow(SettingsInputs in = {}) { d = new SettingsDialog(&parent, in); }
  // Members are initialised in declaration order, so this line has to stay above the parent
  // widget: Qt needs the application object before the first QWidget is constructed.
  bool app_first = test::gui_app() != nullptr;
  QWidget parent;
  SettingsDialog* d;
  settings_pages::VoiceModesPage& page() { return *d->_voice_modes_page; }
  // Counts layout items, not modes. With an empty list the note is an item too, so 1 can mean one
  // card or no modes at all.
  int count() { return page().cards->count(); }
  QWidget* card(int i) { return page().cards->itemAt(i)->widget(); }
  QWidget* body(int i) { return card(i)->findChild<QWidget*>(QStringLiteral("vmBody")); }
  // Asks for the explicit hidden flag instead of isVisible(), which would be false for every card
  // while the dialog itself has not been shown.
  bool open(int i) { return !body(i)->isHidden(); }
  QLineEdit* name(int i) { return card(i)->findChild<QLineEdit*>(QStringLiteral("vmTitle")); }
  QLabel* name_label(int i) { return card(i)->findChild<QLabel*>(QStringLiteral("vmTitleLabel")); }
  // Relies on the provider combo being created before the model combo in the card: index 0 is
  // "Runs on" and index 1 is "Model". Another SettingsCombo placed ahead of them would shift both
  // lookups.
  QComboBox* providers(int i) { return card(i)->findChildren<ui_controls::SettingsCombo*>()[0]; }
  QComboBox* models(int i) { return card(i)->findChildren<ui_controls::SettingsCombo*>()[1]; }
  QWidget* model_row(int i) { return card(i)->findChild<QWidget*>(QStringLiteral("vmRouteModelRow")); }
  // Searches inside the route box only, because the card also holds the title's line edit. Returns
  // the first match, or null when the box has none.
  QLineEdit* custom(int i) {
    for (auto* e : card(i)->findChild<QWidget*>(QStringLiteral("vmRoute"))->findChildren<QLineEdit*>()) return e;
    return nullptr;
  }
  QLabel* status(int i) { return card(i)->findChild<QWidget*>(QStringLiteral("vmRoute"))->findChild<QLabel*>(QStringLiteral("hint")); }
  QPushButton* button(int i, const char* name) { return card(i)->findChild<QPushButton*>(QString::fromLatin1(name)); }
  void click_header(int i) {
    auto* h = card(i)->findChild<QWidget*>(QStringLiteral("vmHeader"));
    QTest::mouseClick(h, Qt::LeftButton, {}, QPoint(h->width() - 4, h->height() / 2));
  }
  // Runs the event queue several times, since one queued call may post another. Deferred deletes
  // are then sent explicitly, because processEvents() alone does not carry them out when no event
  // loop is running.
  void settle() {
    for (int k = 0; k < 3; ++k) QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The dialog goes first, while its parent still exists. It unhooks itself from the parent, so
  // the parent's own destruction, which follows, does not delete it twice.
  ~ModesWindow() { delete d; }
};

// Builds a complete, enabled mode and then lays the extra keys over it, so an extra can add a key
// or replace a default: {"enabled", false} turns the mode off. Without extras there is no
// provider_ref or model key at all.
Json mode(const std::string& id, const std::string& title, Json extra = Json::object()) {
  Json m = {{"id", id}, {"title", title}, {"color", "#123456"}, {"instruction", "do " + title}, {"enabled", true}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

SettingsInputs with_modes(Json modes, Json enhance = Json::object()) {
  SettingsInputs in;
  in.voice_modes = std::move(modes);
  in.enhance = std::move(enhance);
  return in;
}

// Adding twice shows that each new card opens and takes the open state from the one before. No
// event processing is needed for the first card to replace the note.
TEST(VoiceModesPage, EmptyListShowsItsNoteAndAddOpensANewModeClosingTheOpenCard) {
  ModesWindow w;
  // The single item is the note itself, which the cast to QLabel confirms.
  ASSERT_EQ(w.count(), 1);
  auto* note = qobject_cast<QLabel*>(w.card(0));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text(), "No modes yet \u2014 add one to show the input-mode button.");
  EXPECT_TRUE(w.page().ram_note->isHidden());

  w.d->_add_voice_mode();
  ASSERT_EQ(w.count(), 1);
  // A copy of the working entry, so the checks below describe the mode as it was created. Reading
  // through a const Json requires that the key exists.
  const Json first = *w.page().modes[0];
  EXPECT_EQ(first["title"], "New mode");
  EXPECT_EQ(first["color"], "#7C5CFC");
  EXPECT_EQ(first["provider_ref"], "");
  // A fresh mode has no hotkey entry in the working list; saving adds one with an empty combo, as
  // the last test shows.
  EXPECT_FALSE(first.contains("hotkey"));
  // rfind with position 0 only matches at the start, so this is a prefix check on the generated
  // id.
  EXPECT_TRUE(first["id"].get<std::string>().rfind("m_", 0) == 0);
  EXPECT_TRUE(w.open(0));
  w.d->_add_voice_mode();
  w.settle();
  ASSERT_EQ(w.count(), 2);
  EXPECT_FALSE(w.open(0));
  EXPECT_TRUE(w.open(1));

  // Accordion: the open card's header closes it; another header opens that one alone.
  w.click_header(1);
  // Closing the open card does not open another, so having no card open is a valid state.
  EXPECT_FALSE(w.open(0));
  EXPECT_FALSE(w.open(1));
  w.click_header(0);
  EXPECT_TRUE(w.open(0));
  w.click_header(1);
  EXPECT_FALSE(w.open(0));
  EXPECT_TRUE(w.open(1));
  // Open shows the name field and swatch, closed the label and dot.
  EXPECT_FALSE(w.name(1)->isHidden());
  EXPECT_TRUE(w.name_label(1)->isHidden());
  // isVisibleTo() answers whether the widget would show if the card did. It also takes hidden
  // parents in between into account, and works without showing the dialog.
  EXPECT_FALSE(w.name(0)->isVisibleTo(w.card(0)));
  EXPECT_TRUE(w.card(0)->findChild<QLabel*>(QStringLiteral("vmColorDot"))->isVisibleTo(w.card(0)));
}

// Typing updates the card's label and the working list synchronously, while the profile picker and
// the output routing wait for the event loop. Counting rebuilds before and after settle()
// separates the two.
TEST(VoiceModesPage, RenameShowsAtOnceAndReachesThePickersOncePerBurst) {
  SettingsInputs in = with_modes(Json::array({mode("m_a", "Email")}));
  // The profile overrides its voice mode with m_a, which gives the test a picker on another page
  // that has to follow the rename.
  in.profiles = Json::array({{{"id", "p_1"}, {"name", "Mail"}, {"override", {{"voice_mode", "m_a"}}}}});
  ModesWindow w(in);
  int routing_rebuilds = 0;
  w.page().rebuild_oa_routing = [&] { ++routing_rebuilds; };
  w.click_header(0);
  // This pointer is used again after the refresh, so the test also depends on the picker being
  // refilled in place and not replaced by a new widget.
  auto* picker = w.d->_profiles->cards->itemAt(0)->widget()->findChildren<ui_controls::SettingsCombo*>()[0];
  ASSERT_EQ(picker->currentData().toString(), "m_a");

  w.name(0)->clear();
  QTest::keyClicks(w.name(0), "Letters");
  EXPECT_EQ(w.name_label(0)->text(), "Letters");
  EXPECT_EQ((*w.page().modes[0])["title"], "Letters");
  // Eight text changes have happened by now, the clear and seven letters, and none has reached the
  // other pages yet.
  EXPECT_EQ(routing_rebuilds, 0);
  EXPECT_EQ(picker->currentText(), "Email");
  w.settle();
  EXPECT_EQ(routing_rebuilds, 1);
  EXPECT_EQ(picker->currentText(), "Letters");
  // The selection is tied to the mode's id, so a new title changes the text shown but not the
  // value held.
  EXPECT_EQ(picker->currentData().toString(), "m_a");

  // Cleared: the label says so; switched off, the picker marks it.
  w.name(0)->clear();
  EXPECT_EQ(w.name_label(0)->text(), "Untitled mode");
  // The toggle falls in the same burst as the clear above, so the two changes together add one
  // rebuild: the count goes from 1 to 2, not 3.
  qobject_cast<QCheckBox*>(w.card(0)->findChild<ui_controls::ToggleSwitch*>())->setChecked(false);
  w.settle();
  EXPECT_EQ(routing_rebuilds, 2);
  EXPECT_EQ(picker->currentText(), "Untitled mode  (disabled)");
}

// The mode pins OpenAI while the global provider is off and the key is empty. The status label is
// fetched once and read after each change, so it has to be updated in place.
TEST(VoiceModesPage, PinnedProviderStatusLineAndItsMarkFollowTheEnteredKey) {
  ModesWindow w(with_modes(Json::array({mode("m_a", "Email", {{"provider_ref", "openai"}})}),
                      {{"provider", "off"}, {"openai", {{"api_key", ""}}}}));
  QLabel* status = w.status(0);
  EXPECT_EQ(modes_plain(status->text()),
            "\u26A0 OpenAI isn\u2019t set up yet \u2014 it needs an API key. Set it up in AI enhancement \u2014 choose "
            "OpenAI in the Provider dropdown there, then configure it.");
  EXPECT_TRUE(status->styleSheet().contains("#E0A33E"));
  EXPECT_EQ(w.providers(0)->itemText(2), "OpenAI  (online)");
  // Local carries its tick from the start, with no key or address entered.
  EXPECT_EQ(w.providers(0)->itemText(1), "Local  (offline)  \u2713");

  // A key typed on the AI enhancement page reaches the mode card as it is typed, one
  // keystroke at a time.
  QTest::keyClicks(w.d->_enhancement->openai_key, "sk-typed");
  EXPECT_EQ(status->text(), "\u2713 Uses the API key from Settings \u2192 AI enhancement.");
  EXPECT_TRUE(status->styleSheet().isEmpty());
  EXPECT_EQ(w.providers(0)->itemText(2), "OpenAI  (online)  \u2713");  // marks never pile up
  // Erased again, the card warns again.
  w.d->_enhancement->openai_key->clear();
  EXPECT_TRUE(modes_plain(status->text()).startsWith("\u26A0 OpenAI isn\u2019t set up yet")) << status->text().toStdString();
  EXPECT_EQ(w.providers(0)->itemText(2), "OpenAI  (online)");
  w.d->_enhancement->openai_key->setText("sk-typed");

  // The AI enhancement page fills in the local Ollama address; a user who clears it has no Ollama.
  w.d->_enhancement->ollama_base->clear();
  // The reference is the provider combo's item data, not its label; the empty one stands for the
  // default provider.
  struct Case {
    const char* ref;
    const char* text;
  };
  for (const Case& c : {Case{"", "Uses your global AI provider (Settings \u2192 AI enhancement)."},
                        Case{"local", "Runs on your device \u2014 the model downloads on first use."},
                        Case{"ollama", "\u26A0 Ollama isn\u2019t set up yet \u2014 it needs a base URL and model. Set it up "
                                       "in AI enhancement \u2014 choose Ollama in the Provider dropdown there, then "
                                       "configure it."}}) {
    SCOPED_TRACE(c.ref);
    // Looking the entry up by data keeps the loop independent of the order and the tick marks in
    // the labels. The index change then rewrites the status before the next line reads it.
    w.providers(0)->setCurrentIndex(w.providers(0)->findData(QString::fromLatin1(c.ref)));
    EXPECT_EQ(modes_plain(status->text()), QString::fromUtf8(c.text));
  }
}

// The three modes cover a model outside its provider's presets, a model that is a preset, and a
// provider that is not known. Later steps reuse the first two cards, so their order matters.
TEST(VoiceModesPage, ModelChoicesFollowTheProviderAndKeepTheStoredModel) {
  ModesWindow w(with_modes(Json::array({mode("m_o", "Ol", {{"provider_ref", "ollama"}, {"model", "my-own:7b"}}),
                                   mode("m_g", "Gp", {{"provider_ref", "openai"}, {"model", "gpt-4o"}}),
                                   mode("m_x", "Junk", {{"provider_ref", "martian"}, {"model", "zzz"}})})));
  // A stored model that is no preset of its provider opens as "Custom…" with the text shown.
  EXPECT_EQ(w.models(0)->currentText(), "Custom\u2026");
  EXPECT_EQ(w.custom(0)->text(), "my-own:7b");
  EXPECT_FALSE(w.custom(0)->isHidden());
  EXPECT_FALSE(w.model_row(0)->isHidden());
  // A preset shows as itself, the custom field hidden.
  EXPECT_EQ(w.models(1)->currentText(), "gpt-4o");
  EXPECT_TRUE(w.custom(1)->isHidden());
  // A reference outside the table shows "Default provider" without a model row.
  EXPECT_EQ(w.providers(2)->currentIndex(), 0);
  EXPECT_TRUE(w.model_row(2)->isHidden());

  // openai gpt-4o -> claude keeps gpt-4o, as a custom model.
  w.providers(1)->setCurrentIndex(w.providers(1)->findData("claude"));
  // The working list changes as soon as the combo does. The model is carried over although it is
  // no claude preset, which is why the card falls back to the custom field.
  EXPECT_EQ((*w.page().modes[1])["provider_ref"], "claude");
  EXPECT_EQ((*w.page().modes[1])["model"], "gpt-4o");
  EXPECT_EQ(w.models(1)->currentText(), "Custom\u2026");
  EXPECT_EQ(w.custom(1)->text(), "gpt-4o");
  // Default provider hides Model and empties the model.
  w.providers(1)->setCurrentIndex(0);
  EXPECT_TRUE(w.model_row(1)->isHidden());
  EXPECT_TRUE(w.custom(1)->isHidden());
  // The earlier "gpt-4o" must not linger here, or it would be kept for a mode that no longer names
  // a provider.
  EXPECT_EQ((*w.page().modes[1])["model"], "");
  // A preset picked, then a custom text committed at the end of editing.
  w.models(0)->setCurrentIndex(w.models(0)->findData("qwen3:4b"));
  EXPECT_EQ((*w.page().modes[0])["model"], "qwen3:4b");
  EXPECT_TRUE(w.custom(0)->isHidden());
  // "Custom…" is the last entry whatever the number of presets, so it is reached by count() - 1.
  w.models(0)->setCurrentIndex(w.models(0)->count() - 1);
  w.custom(0)->setText("  other:1b ");
  // setText() does not emit editingFinished, so the test sends it by hand. That signal commits the
  // text, trimmed: "  other:1b " is stored as "other:1b".
  emit w.custom(0)->editingFinished();
  EXPECT_EQ((*w.page().modes[0])["model"], "other:1b");
  // The first model entry stores an empty model, leaving the choice to the provider's default or
  // global setting.
  w.models(0)->setCurrentIndex(0);
  EXPECT_EQ((*w.page().modes[0])["model"], "");

  // The local presets are labelled as on the AI enhancement page.
  const auto local = SettingsDialog::_mode_model_presets("local");
  // An assertion and not an expectation, because the following lines index the first two entries.
  ASSERT_GE(local.size(), 2u);
  EXPECT_EQ(local[0].first, "Llama-3.2-3B-Instruct  (~3.7 GB)");
  EXPECT_EQ(local[0].second, "onnx-community/Llama-3.2-3B-Instruct-GENAI-ONNX");
  EXPECT_EQ(local[1].first, "Phi-4-mini-instruct  (~4.9 GB)");
  EXPECT_EQ(SettingsDialog::_mode_model_presets("claude").size(), 4u);
  EXPECT_TRUE(SettingsDialog::_mode_model_presets("").empty());
  EXPECT_TRUE(SettingsDialog::_mode_model_presets("off").empty());
}

// The note depends on how many distinct local models the enabled modes resolve to. An empty model,
// or a default provider that is itself local, resolves to the global local_model, and names are
// trimmed before they are compared.
TEST(VoiceModesPage, MemoryNoteShowsOnlyWhenEnabledModesUseMoreThanOneLocalModel) {
  struct Case {
    const char* what;
    Json modes;
    Json enhance;
    bool shown;
  };
  const Json phi = "microsoft/Phi-4-mini-instruct-onnx";
  // Worked through: an empty model becomes phi, which beside x/two makes two, so the note shows.
  // With the global provider openai only x/two counts, so it stays hidden, and " x/one " equals
  // x/one, which also leaves one.
  const std::vector<Case> cases = {
      {"two local models", Json::array({mode("a", "A", {{"provider_ref", "local"}, {"model", "x/one"}}),
                                        mode("b", "B", {{"provider_ref", "local"}, {"model", "x/two"}})}),
       Json::object(), true},
      {"one of them off", Json::array({mode("a", "A", {{"provider_ref", "local"}, {"model", "x/one"}}),
                                       mode("b", "B", {{"provider_ref", "local"}, {"model", "x/two"}, {"enabled", false}})}),
       Json::object(), false},
      {"empty model counts the global one", Json::array({mode("a", "A", {{"provider_ref", "local"}, {"model", ""}}),
                                                         mode("b", "B", {{"provider_ref", "local"}, {"model", "x/two"}})}),
       {{"local_model", phi}}, true},
      {"default provider counts the global model when it is local",
       Json::array({mode("a", "A"), mode("b", "B", {{"provider_ref", "local"}, {"model", "x/two"}})}),
       {{"provider", "local"}, {"local_model", phi}}, true},
      {"... and not otherwise", Json::array({mode("a", "A"), mode("b", "B", {{"provider_ref", "local"}, {"model", "x/two"}})}),
       {{"provider", "openai"}, {"local_model", phi}}, false},
      {"same model twice", Json::array({mode("a", "A", {{"provider_ref", "local"}, {"model", "x/one"}}),
                                        mode("b", "B", {{"provider_ref", "local"}, {"model", " x/one "}})}),
       Json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModesWindow w(with_modes(c.modes, c.enhance));
    EXPECT_EQ(!w.page().ram_note->isHidden(), c.shown);
  }
  // Switching a mode off re-evaluates at once.
  ModesWindow w(with_modes(cases[0].modes));
  EXPECT_FALSE(w.page().ram_note->isHidden());
  // There is no settle() after this, so the note has to be updated within the toggle's own signal.
  w.card(1)->findChild<ui_controls::ToggleSwitch*>()->setChecked(false);
  EXPECT_TRUE(w.page().ram_note->isHidden());
}

// The id decides which button a card gets: "polish" is a built-in preset and has only Reset, while
// the m_ modes have no Reset and can be removed.
TEST(VoiceModesPage, BuiltInPresetsResetTheirInstructionOthersAreRemovedFromTheirOwnButton) {
  ModesWindow w(with_modes(Json::array({mode("polish", "Polish"), mode("m_a", "Mine"), mode("m_b", "Other")})));
  EXPECT_FALSE(w.button(0, "vmRemove"));
  ASSERT_TRUE(w.button(0, "vmReset"));
  EXPECT_EQ(w.button(0, "vmReset")->text(), "Reset to default");
  EXPECT_FALSE(w.button(1, "vmReset"));
  w.button(0, "vmReset")->click();
  // The first task's text is the default for polish. It is trimmed here because the stored
  // instruction is.
  EXPECT_EQ((*w.page().modes[0])["instruction"], QString::fromUtf8(text_enhance::TASKS[0].second.data()).trimmed().toStdString());

  // Remove runs inside the card's own click: the old cards go later, the handler survives.
  w.page().expanded_id = "m_b";
  // Setting expanded_id alone changes nothing on screen; this call applies it to the cards.
  w.d->_apply_vm_expansion();
  // A QPointer turns null when its widget is destroyed, which makes the delayed deletion
  // observable after settle().
  QPointer<QWidget> old = w.card(1);
  QTest::mouseClick(w.button(1, "vmRemove"), Qt::LeftButton);
  ASSERT_EQ(w.page().modes.size(), 2u);
  // With m_a gone, m_b moves from index 2 to 1. The open card is remembered by id, so it is found
  // again at its new position.
  EXPECT_EQ((*w.page().modes[1])["id"], "m_b");
  EXPECT_TRUE(w.open(1));  // the open card stays open across the rebuild
  w.settle();
  EXPECT_TRUE(old.isNull());
  // With two modes left, 7 and -1 lie outside the list on either side, and both calls leave it
  // untouched.
  w.d->_delete_voice_mode(7);
  w.d->_delete_voice_mode(-1);
  EXPECT_EQ(w.page().modes.size(), 2u);
}

TEST(VoiceModesPage, InstructionBoxGrowsWithItsTextBetween170And340Pixels) {
  ModesWindow w(with_modes(Json::array({mode("m_a", "A")})));
  auto* box = w.card(0)->findChild<QPlainTextEdit*>();
  ASSERT_TRUE(box);
  w.click_header(0);
  // The dialog is really shown here, unlike in the other tests, so that the box has a laid-out
  // size to measure.
  w.d->show();
  w.settle();
  EXPECT_EQ(box->height(), 170);
  QString many;
  // Forty lines are far more than 340 pixels can hold, so the upper limit applies. The trailing
  // newline also shows that the stored instruction is trimmed.
  for (int i = 0; i < 40; ++i) many += QStringLiteral("line %1\n").arg(i);
  box->setPlainText(many);
  w.settle();
  EXPECT_EQ(box->height(), 340);
  EXPECT_EQ((*w.page().modes[0])["instruction"], many.trimmed().toStdString());
  box->setPlainText(QStringLiteral("short"));
  w.settle();
  // The height is worked out again from the current text, so a box that has grown comes back to
  // the minimum.
  EXPECT_EQ(box->height(), 170);
}

TEST(VoiceModesPage, ColoursAreChosenInTheDialogAndJunkColoursShowTheDefault) {
  ModesWindow w(with_modes(Json::array({mode("m_a", "A", {{"color", "red; background-image: url(x)"}})})));
  auto* dot = w.card(0)->findChild<QLabel*>(QStringLiteral("vmColorDot"));
  // The colour becomes part of a style sheet, so a value that is not a plain colour is replaced by
  // the default for display. The stored value stays as it was until a colour is picked.
  EXPECT_TRUE(dot->styleSheet().startsWith("background: #4F8FF0;"));
  QColor seen;
  QColor answer;
  // Stands in for the modal colour dialog, which would otherwise block the test. It captures by
  // reference, so changing answer later changes what the next click receives.
  w.page().pick_color = [&](QWidget*, const QColor& start, const QString& title) {
    seen = start;
    EXPECT_EQ(title, "Mode colour");
    return answer;
  };
  auto* swatch = w.card(0)->findChild<QPushButton*>(QStringLiteral("vmSwatch"));
  // answer is still a default-constructed QColor, which is invalid, and an invalid colour means
  // that nothing was chosen.
  swatch->click();  // cancelled
  EXPECT_EQ(seen, QColor("#4F8FF0"));
  EXPECT_EQ((*w.page().modes[0])["color"], "red; background-image: url(x)");
  // 17, 34 and 51 are 0x11, 0x22 and 0x33, hence "#112233" below.
  answer = QColor(17, 34, 51);
  swatch->click();
  EXPECT_EQ((*w.page().modes[0])["color"], "#112233");
  EXPECT_TRUE(dot->styleSheet().startsWith("background: #112233;"));
  EXPECT_TRUE(swatch->styleSheet().contains("max-width: 28px"));
}

TEST(VoiceModesPage, RefreshersThatThrowAreSkippedAndRecordedShortcutsNeedTheirMode) {
  ModesWindow w(with_modes(Json::array({mode("m_a", "A"), mode("m_b", "B")})));
  int ran = 0;
  // Placed at the front so that it throws before the counting refresher gets its turn; the counter
  // only runs if the loop carries on past the exception.
  w.page().oa_line_refreshers.insert(w.page().oa_line_refreshers.begin(), [] { throw std::runtime_error("x"); });
  w.page().oa_line_refreshers.push_back([&] { ++ran; });
  // Throws an int, which a handler for std::exception would not catch.
  w.page().rebuild_oa_routing = [] { throw 5; };
  w.d->_on_output_actions_changed();
  w.d->_on_output_actions_changed();
  // Refreshing is queued, not immediate, and the two notifications above are merged into the
  // single run counted after settle().
  EXPECT_EQ(ran, 0);
  w.settle();
  EXPECT_EQ(ran, 1);
  w.d->_apply_voice_modes_changed();  // a throwing routing rebuild is ignored

  // Keycaps are registered per mode; a mode removed mid-recording takes no binding.
  EXPECT_EQ(w.page().hotkey_btns.size(), 2);
  EXPECT_EQ(w.page().hotkey_btns.value("m_a")->text(), "Not set");
  QString asked;
  w.page().toggle_capture = [&](const QString& field) { asked = field; };
  w.page().hotkey_btns.value("m_b")->click();
  // The click only hands over a field name, "mode:" followed by the mode's id, so the recorded
  // shortcut can later be matched to its mode.
  EXPECT_EQ(asked, "mode:m_b");
  w.d->_delete_voice_mode(1);
  // Looks the mode up by id at the moment of storing and reports false when it is gone; m_a, still
  // in the list, accepts the same binding.
  EXPECT_FALSE(w.d->_vm_store_hotkey("m_b", HotkeyBinding{"F7", "<f7>"}));
  EXPECT_TRUE(w.d->_vm_store_hotkey("m_a", HotkeyBinding{"F7", "<f7>"}));
  EXPECT_EQ((*w.page().modes[0])["hotkey"]["combo"], "<f7>");
  // The button map is rebuilt with the cards, so it keeps no entry for a deleted mode.
  EXPECT_FALSE(w.page().hotkey_btns.contains("m_b"));
}

// Covers values of the wrong type, missing keys and an entry that is no object. The last is
// dropped, which leaves three cards from four entries.
TEST(VoiceModesPage, JunkModesAreShownAndSaveCoercesKeepingOrderAndClearedNames) {
  Json modes = Json::array({
      {{"id", 42}, {"title", 7}, {"enabled", "yes"}},
      {{"title", "No id"}, {"instruction", "keep me"}},
      mode("m_c", "Named", {{"provider_ref", "OpenAI"}, {"model", "gpt-4o"}}),
      "not a map",
  });
  ModesWindow w(with_modes(modes));
  ASSERT_EQ(w.count(), 3);
  EXPECT_EQ(w.name_label(0)->text(), "7");
  w.click_header(2);
  w.name(2)->clear();  // cleared: saved under the name it shows
  Json r = w.d->result_config();
  ASSERT_EQ(r["voice_modes"].size(), 3u);
  // Scalars of the wrong type are turned into text and kept: the number 42 becomes "42", and the
  // title 7 becomes "7".
  EXPECT_EQ(r["voice_modes"][0]["id"], "42");
  EXPECT_EQ(r["voice_modes"][0]["title"], "7");
  EXPECT_EQ(r["voice_modes"][0]["color"], "#4F8FF0");
  // A mode without an id gets a generated one, and its other content is kept.
  EXPECT_TRUE(r["voice_modes"][1]["id"].get<std::string>().rfind("m_", 0) == 0);
  EXPECT_EQ(r["voice_modes"][1]["instruction"], "keep me");
  EXPECT_EQ(r["voice_modes"][2]["title"], "Untitled mode");
  EXPECT_EQ(r["voice_modes"][2]["instruction"], "do Named");
  // The stored "OpenAI" is lowercased on save, which makes it match the provider table.
  EXPECT_EQ(r["voice_modes"][2]["provider_ref"], "openai");

  // Deleting index 0 each time works because the remaining modes move down by one.
  for (int i = 0; i < 3; ++i) w.d->_delete_voice_mode(0);
  EXPECT_EQ(w.d->result_config()["voice_modes"], Json::array());
}

// Goes the whole way through the harness to the written file, where the other tests stop at the
// working list or at result_config().
TEST(VoiceModesPage, SavedThroughTheButtonIntoConfigJson) {
  test::SettingsHarness h({.config = {{"voice_modes", Json::array({mode("m_b", "Second"), mode("m_a", "First")})},
                                      {"profiles", Json::array({{{"id", "p_1"}, {"name", ""}, {"match", {{"app_id", "Slack.EXE"}}}}})}}});
  SettingsDialog& d = h.open("Voice modes");
  d._add_voice_mode();
  h.save();
  const Json doc = h.config_on_disk();
  ASSERT_EQ(doc["voice_modes"].size(), 3u);
  // m_b stays ahead of m_a, so the list keeps its own order and is not sorted by id or title; the
  // added mode comes last.
  EXPECT_EQ(doc["voice_modes"][0]["id"], "m_b");
  EXPECT_EQ(doc["voice_modes"][1]["id"], "m_a");
  EXPECT_EQ(doc["voice_modes"][2]["title"], "New mode");
  EXPECT_EQ(doc["voice_modes"][2]["hotkey"]["combo"], "");
  ASSERT_EQ(doc["profiles"].size(), 1u);
  // Profiles are written by the same save although their page was not opened: an empty name gets a
  // placeholder, and the app id is lowercased.
  EXPECT_EQ(doc["profiles"][0]["name"], "Untitled profile");
  EXPECT_EQ(doc["profiles"][0]["match"]["app_id"], "slack.exe");

  // Every mode deleted stays an empty list.
  SettingsDialog& again = h.open("Voice modes");
  while (!again._voice_modes_page->modes.empty()) again._delete_voice_mode(0);
  h.save();
  // An empty array is written, not a missing key or null, so deleting everything is recorded as
  // such.
  EXPECT_EQ(h.config_on_disk()["voice_modes"], Json::array());
}

}  // namespace
}  // namespace vv::app
