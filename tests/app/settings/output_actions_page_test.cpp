// The Output actions page offscreen: recipes and the add menu, the action cards and their
// field editor by type, arming a command behind its confirmation, Test against real loopback
// HTTP(S) sinks and a real script, the per-mode routing cards, and what Save hands on (the
// webhook token into the vault, never into config.json).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/gui_app.h"
#include "support/loopback_http.h"
#include "support/settings_harness.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/settings/pages/output_actions.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/env.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
namespace oax = vv::output_actions;
using test::spin_until;
using util::Json;

// These tests drive the Output actions page through the dialog's own widgets and compare three
// things: the cards on screen, the working copy of the settings held by the dialog, and the result
// Save would give. Small helpers find cards, fields and switches by dynamic properties, since the
// widgets are created from data. A typical test builds a block of definitions and chains, edits a
// card, and checks that the routing cards, summaries and stored JSON follow. Commands are armed
// through a replaceable confirmation hook, and Test runs go to loopback servers or small shell
// scripts. Cards can be rebuilt after a change, so a widget has to be looked up again after such a
// step.
const QString ACTIONS_PAGE = QStringLiteral("Output actions");
const QString NOT_RUNNING = QStringLiteral("\u26A0 Not running yet \u2014 no mode uses this (see Per-mode routing)");

// A window over a plain parent, given this output-actions block and these voice modes.
struct Window {
  // Fills the inputs before the dialog exists, because the pages are built from them. With the
  // default arguments there are no actions and no voice modes.
  explicit Window(Json block = Json(), Json modes = Json::array()) {
    SettingsInputs in;
    in.output_actions = std::move(block);
    in.voice_modes = std::move(modes);
    d = new SettingsDialog(&parent, in);
  }
  // The guarded pointer is null if the dialog has already gone, and deleting null does nothing.
  // Events are processed afterwards so that work still queued does not spill into the next test.
  ~Window() {
    delete d.data();
    QApplication::processEvents();
  }
  // Declared ahead of the parent because members are initialized in declaration order, and the
  // application has to exist before the first QWidget.
  bool app_first = test::gui_app() != nullptr;
  QWidget parent;
  QPointer<SettingsDialog> d;
};

// Runs several passes because handling one queued event can queue another, as when an edit
// schedules a refresh that in turn changes a layout.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Spacers and nested layouts have no widget and are skipped, so indexes count widgets and not
// layout items. A null layout gives an empty list.
std::vector<QWidget*> column(QVBoxLayout* lay) {
  std::vector<QWidget*> out;
  for (int i = 0; lay && i < lay->count(); ++i)
    if (QWidget* w = lay->itemAt(i)->widget()) out.push_back(w);
  return out;
}

// Only widgets that carry an action id count as cards, which leaves out whatever else shares the
// column, such as the recipe rows.
std::vector<QWidget*> cards(SettingsDialog& d) {
  std::vector<QWidget*> out;
  for (QWidget* w : column(d._output_actions->cards))
    if (w->property("vvActionId").isValid()) out.push_back(w);
  return out;
}
// Gives null when no card has this id; several tests rely on that to show that an action is
// absent.
QWidget* card(SettingsDialog& d, const std::string& aid) {
  for (QWidget* w : cards(d))
    if (w->property("vvActionId").toString().toStdString() == aid) return w;
  return nullptr;
}
// The Default card has the empty string as its id. A widget without the property would also read
// as empty, so the property's presence is tested first.
QWidget* route_card(SettingsDialog& d, const std::string& mode_id) {
  for (QWidget* w : column(d._output_actions->routing))
    if (w->property("vvModeId").isValid() && w->property("vvModeId").toString().toStdString() == mode_id) return w;
  return nullptr;
}
// Finds the first descendant of the wanted type tagged with this field name. A null scope gives
// null, so a missing card turns into a missing field and not a crash in the search.
template <class T = QWidget>
T* field(QWidget* scope, const char* name) {
  if (!scope) return nullptr;
  for (T* w : scope->findChildren<T*>())
    if (w->property("vvOaField").toString() == QLatin1String(name)) return w;
  return nullptr;
}
QWidget* row_of(QWidget* scope, const char* label) {
  for (QWidget* w : scope->findChildren<QWidget*>())
    if (w->property("vvOaRow").toString() == QLatin1String(label)) return w;
  return nullptr;
}
// The route must not be null. The same action has a switch on each routing card, so the search is
// kept inside one card.
ui_controls::ToggleSwitch* route_switch(QWidget* route, const std::string& aid) {
  for (auto* sw : route->findChildren<ui_controls::ToggleSwitch*>())
    if (sw->property("vvActionId").toString().toStdString() == aid) return sw;
  return nullptr;
}
// A null widget or one that is not a label gives an empty string, so a missing label shows up as a
// text mismatch.
QString text_of(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  return {};
}
// Asks whether the body itself was hidden, not whether it is visible, because a widget inside a
// window that was not shown is never visible.
bool body_open(QWidget* card) {
  auto* body = card->findChild<QWidget*>(QStringLiteral("vmBody"));
  return body && !body->isHidden();
}
// Sends the row's clicked signal directly, with no mouse position needed. The cast is unchecked,
// so the caller has to pass a clickable row.
void click(QWidget* row) { emit static_cast<ui_controls::detail::ClickableRow*>(row)->clicked(); }
QWidget* header(QWidget* card) { return card->findChild<QWidget*>(QStringLiteral("vmHeader")); }

// The extra keys are copied last, so they can add to the type and label or replace them.
Json defn(const std::string& type, const std::string& label, Json extra = Json::object()) {
  Json d{{"type", type}, {"label", label}};
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  return d;
}
// Default delivery is always "normal" here; a test that needs another value sets it in the
// per-mode part.
Json block_of(Json defs, Json def_chain = Json::array(), Json by_mode = Json::object()) {
  return {{"definitions", std::move(defs)},
          {"default", {{"chain", std::move(def_chain)}, {"deliver", "normal"}}},
          {"by_mode", std::move(by_mode)}};
}
// A reference into the dialog's working copy, so it shows an edit at once, before Save and before
// the save rules trim anything.
const Json& defs_of(SettingsDialog& d) { return d._w.output_actions["definitions"]; }
// What Save would hand on, after the rules have run. It can be smaller than the working copy, for
// example 8 chain entries where the copy holds 32.
Json saved(SettingsDialog& d) { return d.result_config()["output_actions"]; }

// ---- The page and its routing ---------------------------------------------------------------

TEST(OutputActionsPage, AnEmptyBlockShowsTheRecipesAndARecipeOrPresetOpensItsCardOnInDefault) {
  // No actions block is given at all, so the page has to start from nothing and still offer its
  // recipes.
  Window w;
  SettingsDialog& d = *w.d;
  d.go_to_page(ACTIONS_PAGE);
  auto rows = d.findChildren<QWidget*>(QStringLiteral("oaRecipeRow"));
  ASSERT_EQ(rows.size(), 5);
  QStringList titles;
  for (QWidget* r : rows) titles << r->findChild<QLabel*>(QStringLiteral("oaRecipeTitle"))->text();
  EXPECT_EQ(titles, (QStringList{"Journal to a daily note", "Push to your phone (ntfy)", "Post to Slack",
                                 "Post to Discord", "Run a script"}));
  auto routing = column(d._output_actions->routing);
  ASSERT_EQ(routing.size(), 1u);
  EXPECT_EQ(text_of(routing[0]), "Add an action above, then choose which modes run it.");

  // The second recipe creates the action, opens its card and puts it in the Default chain in one
  // step.
  click(rows[1]);  // ntfy
  ASSERT_EQ(cards(d).size(), 1u);
  const std::string ntfy = d._output_actions->expanded_id.value();
  EXPECT_TRUE(body_open(card(d, ntfy)));
  EXPECT_EQ(defs_of(d)[ntfy]["url"], std::string(oax::NTFY_BASE_URL));
  EXPECT_EQ(defs_of(d)[ntfy]["headers"], Json({{"Title", "Dictation"}}));
  EXPECT_EQ(d._w.output_actions["default"]["chain"], Json::array({ntfy}));
  QWidget* def_route = route_card(d, "");
  ASSERT_NE(def_route, nullptr);
  EXPECT_TRUE(route_switch(def_route, ntfy)->isChecked());
  // A new action joins Default only. The voice route's own switch stays off, although that route
  // inherits Default while its own chain is empty.
  EXPECT_FALSE(route_switch(route_card(d, "voice"), ntfy)->isChecked());
  EXPECT_EQ(text_of(field(card(d, ntfy), "summary")), "POST ntfy.sh");

  // The add menu's presets, in order; picking one opens its card and closes the other.
  d._oa_show_add_menu();
  auto* menu = d.findChild<QMenu*>(QStringLiteral("oaAddMenu"));
  ASSERT_NE(menu, nullptr);
  QStringList labels;
  for (QAction* a : menu->actions()) labels << a->text();
  EXPECT_EQ(labels.size(), 7);
  EXPECT_EQ(labels.first(), "Append to a file \u2014 journal / daily note");
  EXPECT_EQ(labels.last(), "Run a command / script (pipe the text)");
  // Entry 6 is the last of the seven, the command preset.
  menu->actions()[6]->trigger();
  menu->close();
  ASSERT_EQ(cards(d).size(), 2u);
  const std::string cmd = d._output_actions->expanded_id.value();
  EXPECT_TRUE(body_open(card(d, cmd)));
  EXPECT_FALSE(body_open(card(d, ntfy)));
  // A command is routed like any other new action but starts disabled, since it has to be
  // confirmed before it may run.
  EXPECT_EQ(defs_of(d)[cmd]["enabled"], false);
  EXPECT_EQ(text_of(field(card(d, cmd), "tag")), "\u26A0 runs code");
  EXPECT_EQ(d._w.output_actions["default"]["chain"], Json::array({ntfy, cmd}));
  EXPECT_TRUE(route_switch(route_card(d, ""), cmd)->isChecked());
}

// The recipes' icons are emoji: with the set-up's emoji font each one has a real glyph in some
// font the label falls back to, never the empty box of a missing one.
TEST(OutputActionsPage, TheRecipeIconsHaveRealGlyphs) {
  // Lays the icon text out as Qt would and inspects the glyphs that result, so font fallback is
  // part of what is tested.
  Window w;
  SettingsDialog& d = *w.d;
  d.go_to_page(ACTIONS_PAGE);
  const auto rows = d.findChildren<QWidget*>(QStringLiteral("oaRecipeRow"));
  ASSERT_EQ(rows.size(), 5);
  for (QWidget* row : rows) {
    QLabel* icon = nullptr;
    // The icon is the one direct child label without an object name; the named ones, such as the
    // title, are passed over.
    for (QLabel* l : row->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
      if (l->objectName().isEmpty()) icon = l;
    ASSERT_TRUE(icon);
    // A style sheet can change the font, and it is applied when the widget is polished, so this
    // comes before the font is read.
    icon->ensurePolished();
    const QString text = icon->text();
    QTextLayout layout(text, icon->font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const auto runs = layout.glyphRuns();
    ASSERT_FALSE(runs.isEmpty()) << text.toStdString();
    // Converted to UCS-4 because an emoji can take two UTF-16 units, and half of such a pair is
    // not a character a font could be asked about.
    const char32_t cp = text.toUcs4().front();
    bool found = false;
    for (const QGlyphRun& run : runs) {
      // Glyph index 0 is the font's missing-glyph box, so no run may contain it.
      for (quint32 g : run.glyphIndexes()) EXPECT_NE(g, 0u) << text.toStdString() << " in " << run.rawFont().familyName().toStdString();
      // One run whose font knows the first code point is enough; the other runs may come from
      // different fonts.
      found = found || run.rawFont().supportsCharacter(cp);
    }
    EXPECT_TRUE(found) << text.toStdString();
  }
}

// Two limits apply at different times: adding stops at 32 definitions, while the chain is cut to 8
// only in the saved result. The editor therefore shows all 32 in the chain until then.
TEST(OutputActionsPage, TheThirtyThirdAddDoesNothingAndSaveKeepsEightPerChain) {
  Window w;
  SettingsDialog& d = *w.d;
  for (int i = 0; i < 33; ++i) d._oa_add_action(defn("append_file", "A" + std::to_string(i)));
  EXPECT_EQ(defs_of(d).size(), 32u);
  EXPECT_EQ(cards(d).size(), 32u);
  EXPECT_EQ(d._w.output_actions["default"]["chain"].size(), 32u);
  EXPECT_EQ(saved(d)["default"]["chain"].size(), 8u);
  // A template the rules refuse adds nothing either.
  Window w2;
  // An unknown type and a value that is not an object are both refused before anything is stored,
  // so the definitions stay empty.
  w2.d->_oa_add_action(Json{{"type", "teleport"}});
  w2.d->_oa_add_action(Json("not a map"));
  EXPECT_TRUE(defs_of(*w2.d).empty());
}

TEST(OutputActionsPage, RoutingSwitchesKeepDefinitionOrderAndTheDeliverChoiceFollowsTheChain) {
  // Three actions with no chain using them, so the test can watch warnings, summaries and the
  // delivery choice change as routes are switched on and off.
  Json defs{{"A", defn("append_file", "Alpha")}, {"B", defn("append_file", "Beta")}, {"C", defn("append_file", "Gamma")}};
  Json modes = Json::array({{{"id", "m1"}, {"title", "Email <b>"}}, {{"id", "m2"}, {"title", ""}, {"enabled", false}}});
  Window w(block_of(defs), modes);
  SettingsDialog& d = *w.d;
  // Targets: Default, Voice, then the window's modes; titles plain (the markup shows as typed).
  const auto targets = d._oa_routing_targets();
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].sub, "every mode without its own routing");
  EXPECT_EQ(targets[2].title, "Email <b>");
  EXPECT_EQ(targets[3].title, "Untitled mode");
  EXPECT_EQ(targets[3].sub, "disabled");
  auto* name = route_card(d, "m1")->findChild<QLabel*>(QStringLiteral("vmTitleLabel"));
  // With plain text the typed markup is shown as characters; as rich text the title would turn
  // bold and lose its tags.
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_EQ(text_of(field(route_card(d, "m1"), "routeSummary")), "Inherits Default");
  EXPECT_EQ(text_of(field(route_card(d, ""), "routeSummary")), "No actions \u2014 just paste/copy");
  // Not in any chain yet: every card warns.
  EXPECT_EQ(text_of(field(card(d, "A"), "summary")), NOT_RUNNING);

  // C is switched on before A, yet the chain must come out as A, C. The order follows the
  // definitions and not the clicks.
  route_switch(route_card(d, "m1"), "C")->click();
  route_switch(route_card(d, "m1"), "A")->click();
  EXPECT_EQ(d._w.output_actions["by_mode"]["m1"]["chain"], Json::array({"A", "C"}));
  EXPECT_EQ(text_of(field(route_card(d, "m1"), "routeSummary")), "Alpha, Gamma");
  EXPECT_EQ(text_of(field(card(d, "A"), "summary")), "no file set");  // the cards were rebuilt
  EXPECT_EQ(text_of(field(card(d, "B"), "summary")), NOT_RUNNING);

  // The choice can be changed only while the chain has an action in it.
  auto* when = field<QComboBox>(route_card(d, "m1"), "whenDone");
  ASSERT_TRUE(when->isEnabled());
  when->setCurrentIndex(1);
  EXPECT_EQ(d._w.output_actions["by_mode"]["m1"]["deliver"], "off");
  EXPECT_EQ(text_of(field(route_card(d, "m1"), "routeSummary")), "Alpha, Gamma  \u00B7  actions only");
  route_switch(route_card(d, "m1"), "A")->click();
  route_switch(route_card(d, "m1"), "C")->click();
  // Emptying the chain also resets delivery. If "off" stayed behind, the mode would hold an
  // actions-only setting with no action to go with it.
  EXPECT_EQ(d._w.output_actions["by_mode"]["m1"]["deliver"], "normal");
  EXPECT_EQ(when->currentText(), "Paste & copy as usual");
  EXPECT_FALSE(when->isEnabled());
  // An empty route is dropped on Save.
  EXPECT_FALSE(saved(d)["by_mode"].contains("m1"));

  // One routing card open at a time.
  click(header(route_card(d, "m1")));
  EXPECT_TRUE(body_open(route_card(d, "m1")));
  // Opening the second card closes the first, and the cards are looked up afresh for each check.
  click(header(route_card(d, "")));
  EXPECT_FALSE(body_open(route_card(d, "m1")));
  EXPECT_TRUE(body_open(route_card(d, "")));
}

TEST(OutputActionsPage, TheRoutingCardsFollowTheVoiceModesAsTheyAreEdited) {
  // The mode is added through the Voice modes page's own method, so this checks the link between
  // two pages of one dialog.
  Window w(block_of({{"A", defn("append_file", "Alpha")}}, Json::array({"A"})));
  SettingsDialog& d = *w.d;
  const size_t before = column(d._output_actions->routing).size();
  d._add_voice_mode();
  // Lets queued work finish before the column is counted again.
  settle();
  const Json modes = d._voice_modes_json();
  ASSERT_FALSE(modes.empty());
  // A new mode is appended, so the last entry carries the id that was just generated.
  const std::string added = modes.back()["id"].get<std::string>();
  EXPECT_EQ(column(d._output_actions->routing).size(), before + 1);
  ASSERT_NE(route_card(d, added), nullptr);
  EXPECT_EQ(text_of(field(route_card(d, added), "routeSummary")), "Inherits Default");
}

TEST(OutputActionsPage, RoutingSummaries) {
  // The summary is a static function of mode id, route and definitions, so it can be tested
  // without a window.
  const Json defs{{"A", defn("webhook", "")}, {"B", defn("command", "Run")}};
  struct Case {
    std::string mode;
    Json route;
    // An empty chain reads differently for Default, which has nothing to inherit. An id without a
    // definition is ignored, so a chain of just "gone" counts as empty. An action without a label
    // is called "Action", and names keep the chain's order: B, A gives "Run, Action".
    QString want;
  } cases[] = {
      {"", {{"chain", Json::array()}}, "No actions \u2014 just paste/copy"},
      {"m", {{"chain", Json::array()}}, "Inherits Default"},
      {"m", {{"chain", Json::array({"gone"})}}, "Inherits Default"},
      {"", {{"chain", Json::array({"B", "A"})}, {"deliver", "normal"}}, "Run, Action"},
      {"m", {{"chain", Json::array({"A"})}, {"deliver", "off"}}, "Action  \u00B7  actions only"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SettingsDialog::_oa_routing_summary(c.mode, c.route, defs), c.want) << c.route.dump();
}

// The voice modes page's output-actions lines (the labels that end in the "edit" link).
QStringList mode_lines(SettingsDialog& d) {
  // Searches the whole dialog for labels that end in the edit link, so the result does not depend
  // on where the Voice modes page places them.
  QStringList out;
  for (QLabel* l : d.findChildren<QLabel*>())
    if (l->text().endsWith(QStringLiteral("<a href=\"Output actions\">edit</a>"))) out << l->text();
  return out;
}

TEST(OutputActionsPage, DeletingTheLastActionBringsTheRecipesBackAndEmptiesTheVoiceModeLines) {
  // One action is used by both Default and a mode, so removing it has to clean two chains, bring
  // back the recipes and clear the line on the other page.
  Json defs{{"A", defn("append_file", "Alpha")}};
  Window w(block_of(defs, Json::array({"A"}), {{"m1", {{"chain", Json::array({"A"})}, {"deliver", "off"}}}}),
           Json::array({{{"id", "m1"}, {"title", "Mail"}, {"task", "polish"}}}));
  SettingsDialog& d = *w.d;
  d.go_to_page("Voice modes");
  settle();
  EXPECT_TRUE(mode_lines(d).contains("Output actions: Alpha  \u00B7  actions only, no paste \u2014 <a "
                                     "href=\"Output actions\">edit</a>"))
      << mode_lines(d).join("\n").toStdString();
  int told = 0;
  // Adds a counter next to the page's own refreshers, so the real lines still update while the
  // calls are counted.
  d._voice_modes_page->oa_line_refreshers.push_back([&] { ++told; });
  QPushButton* remove = nullptr;
  for (auto* b : card(d, "A")->findChildren<QPushButton*>())
    if (b->text() == "Remove") remove = b;
  remove->click();
  settle();
  // The removal changed two chains, but the refresh is gathered up and runs once after the event
  // loop turns.
  EXPECT_EQ(told, 1);  // coalesced
  EXPECT_TRUE(mode_lines(d).isEmpty());
  EXPECT_EQ(d.findChildren<QWidget*>(QStringLiteral("oaRecipeRow")).size(), 5);
  EXPECT_EQ(text_of(column(d._output_actions->routing)[0]), "Add an action above, then choose which modes run it.");
  // The id is taken out of the chains in the working copy itself, not just skipped when they are
  // displayed.
  EXPECT_EQ(d._w.output_actions["default"]["chain"], Json::array());
  EXPECT_EQ(d._w.output_actions["by_mode"]["m1"]["chain"], Json::array());
  EXPECT_FALSE(oax::any_active(saved(d)));
  // A rename reaches the lines once per burst.
  d._oa_add_action(defn("append_file", "X"));
  settle();
  // Adding the action notified the refreshers as well, so the count restarts before the two
  // renames.
  told = 0;
  QWidget* c = card(d, d._output_actions->expanded_id.value());
  field<QLineEdit>(c, "name")->setText("Journal");
  // Two changes in the same turn must give one notification, and it has to carry the second name.
  field<QLineEdit>(c, "name")->setText("Journal <2>");
  settle();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(c->findChild<QLabel*>("vmTitleLabel")->text(), "Journal <2>");
  // This label is rich text because of its link, so the name has to be escaped; the card's title
  // is plain and shows the same name as typed.
  EXPECT_TRUE(mode_lines(d).contains("Output actions (inherited from Default): Journal &lt;2&gt; \u2014 <a "
                                     "href=\"Output actions\">edit</a>"))
      << mode_lines(d).join("\n").toStdString();
}

TEST(OutputActionsPage, TheVoiceModeLineNamesTheRouteItRunsWithLabelsEscaped) {
  Json defs{{"A", defn("append_file", "<i>Log</i> & co")}, {"B", defn("webhook", "")}};
  // Three situations in one block: a chain with an id that has no definition, a mode with its own
  // route, and a mode whose chain is empty although its delivery is off.
  Window w(block_of(defs, Json::array({"A", "gone"}),
                    {{"m1", {{"chain", Json::array({"B"})}, {"deliver", "off"}}},
                     {"m2", {{"chain", Json::array()}, {"deliver", "off"}}}}));
  SettingsDialog& d = *w.d;
  const QString edit = QStringLiteral(" \u2014 <a href=\"Output actions\">edit</a>");
  EXPECT_EQ(d._oa_mode_line("m1"), "Output actions: Action  \u00B7  actions only, no paste" + edit);
  // With an empty chain, m2 inherits Default's delivery along with its actions, so its own "off"
  // must not appear. The missing id is left out of the line.
  EXPECT_EQ(d._oa_mode_line("m2"), "Output actions (inherited from Default): &lt;i&gt;Log&lt;/i&gt; &amp; co" + edit);
  EXPECT_EQ(d._oa_mode_line("other"), d._oa_mode_line("m2"));
  // Default now holds only the id without a definition, which counts as no action, so the line is
  // empty and not an empty list of names.
  d._oa_delete_action("A");
  EXPECT_EQ(d._oa_mode_line("m2"), "");
}

TEST(OutputActionsPage, AnActionRoutedOnlyToAModeDeletedInThisWindowStillCountsAndIsSaved) {
  // The route belongs to a mode that is not in the window's list. It gets no card, but it must
  // neither be dropped nor make its action look unused.
  Json defs{{"A", defn("append_file", "Alpha", {{"path", "~/a.md"}})}};
  Window w(block_of(defs, Json::array(), {{"gone", {{"chain", Json::array({"A"})}, {"deliver", "normal"}}}}));
  SettingsDialog& d = *w.d;
  EXPECT_EQ(route_card(d, "gone"), nullptr);
  // The summary shows the path instead of the "not running" warning, so the hidden route counted
  // as a use.
  EXPECT_EQ(text_of(field(card(d, "A"), "summary")), "~/a.md");
  EXPECT_EQ(saved(d)["by_mode"]["gone"]["chain"], Json::array({"A"}));
}

TEST(OutputActionsPage, BadInputBlocksBuildWithoutCrashing) {
  // The inputs go from a block that is not an object, through parts of the wrong type, to single
  // broken definitions beside a valid one.
  const Json inputs[] = {
      Json("junk"),
      Json{{"definitions", Json::array({1, 2})}, {"default", 5}, {"by_mode", "x"}},
      Json{{"definitions",
            {{"bad", 7},
             {"odd", {{"type", "teleport"}}},
             {"W", {{"type", "webhook"}, {"label", "W"}, {"headers", Json::array({"a"})}}}}},
           {"default", {{"chain", "A"}, {"deliver", "sideways"}}}},
  };
  for (const Json& in : inputs) {
    Window w(in, Json("not a list"));
    SettingsDialog& d = *w.d;
    const Json out = saved(d);
    EXPECT_TRUE(out["definitions"].is_object());
    // Wrong or unknown delivery words, "sideways" among them, all end as "normal".
    EXPECT_EQ(out["default"]["deliver"], "normal");
    // Just the last input defines W, so these checks run for that one and are passed over for the
    // others.
    if (QWidget* c = card(d, "W")) {
      // Headers given as a list cannot be read as name and value pairs, so the box starts empty.
      EXPECT_EQ(field<QPlainTextEdit>(c, "headers")->toPlainText(), "");
      EXPECT_EQ(out["definitions"].size(), 1u);
      // An unknown type has a card without a type tag or fields and is dropped on Save.
      ASSERT_NE(card(d, "odd"), nullptr);
      EXPECT_TRUE(field<QLabel>(card(d, "odd"), "tag")->isHidden());
      EXPECT_FALSE(out["definitions"].contains("odd"));
    }
    d._oa_add_action(defn("append_file", "New"));
    // An add after bad input must still work, and a count of one shows that the unusable chain
    // left nothing behind.
    EXPECT_EQ(saved(d)["default"]["chain"].size(), 1u);
  }
}

// ---- The field editor -----------------------------------------------------------------------

// A program on a private PATH, as a user's own script.
struct ScriptDir {
  // The folder member is declared before the variable, so its path exists when PATH is built from
  // it. The private bin comes first in PATH and hides a system program of the same name.
  ScriptDir() : path_var("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin") {
    fs::create_directories(dir.path() / "bin");
  }
  // Writes a shell script and makes it executable by its owner; without that right a PATH search
  // would not accept it. The caller supplies the body without the first line.
  fs::path add(const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / "bin" / name;
    test::write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  test::TempDir dir;
  test::ScopedEnvVar path_var;
};

TEST(OutputActionEditor, APlaceholderProgramIsRefusedAndArmingFollowsExactlyWhatWasConfirmed) {
  // Follows one command through its states: no program, unusable program, armed, changed, and
  // refused. After each step the switch, the hint and the stored fields have to agree.
  ScriptDir bin;
  const fs::path script = bin.add("vv-notify", "cat >/dev/null\n");
  Window w(block_of({{"C", defn("command", "Cmd")}}, Json::array({"C"})));
  SettingsDialog& d = *w.d;
  QWidget* c = card(d, "C");
  auto* program = field<QLineEdit>(c, "program");
  auto* args = field<QPlainTextEdit>(c, "args");
  auto* enable = field<ui_controls::ToggleSwitch>(c, "enable");
  auto* hint = field<QLabel>(c, "enableHint");
  auto* status = field<QLabel>(c, "programStatus");
  EXPECT_EQ(hint->text(), "\u26A0 Enter a program above first \u2014 then turn this on to review and arm it.");
  std::vector<std::pair<QString, QString>> asked;
  // Stands in for the modal question, answers yes and records what it was shown, so a missing or
  // unwanted question can be detected.
  d._oa_ask_confirm = [&](const QString& p, const QString& a) {
    asked.emplace_back(p, a);
    return true;
  };

  program->setText("{{text}}");
  EXPECT_EQ(status->text(), "The program can't contain {{placeholders}}.");
  // The switch falls back by itself and no question is asked, because there is no program that
  // could be confirmed.
  enable->click();
  EXPECT_FALSE(enable->isChecked());
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(defs_of(d)["C"]["enabled"], false);
  EXPECT_EQ(hint->text(),
            "\u26A0 Fix the program above first (it isn't runnable as entered) \u2014 then turn this on to review and "
            "arm it.");

  program->setText("  vv-notify ");
  EXPECT_EQ(status->text(), "\u2713 Found \u2014 " + QString::fromStdString(script.string()));
  // The blank line is dropped, so three lines of text become the two arguments "--title" and
  // "{{text}}".
  args->setPlainText("--title\n\n{{text}}");
  enable->click();
  ASSERT_EQ(asked.size(), 1u);
  // The question shows the full path that was found, while the stored program stays the short
  // name, trimmed of its spaces.
  EXPECT_EQ(asked[0].first, QString::fromStdString(script.string()));
  EXPECT_EQ(asked[0].second, "--title {{text}}");
  EXPECT_TRUE(enable->isChecked());
  const Json& stored = defs_of(d)["C"];
  EXPECT_EQ(stored["program"], "vv-notify");
  EXPECT_EQ(stored["argv"], Json::array({"--title", "{{text}}"}));
  EXPECT_EQ(stored["enabled"], true);
  // The confirmation is kept as a signature of the command, which is how a later change of program
  // or arguments can be told apart from what was agreed.
  EXPECT_EQ(stored["confirmed_sig"], oax::command_sig(stored));
  EXPECT_EQ(hint->text(),
            "Enabled and confirmed for the current program + arguments. Editing them requires confirming again.");

  // One more character: off, unconfirmed, and the off hint.
  args->moveCursor(QTextCursor::End);
  args->insertPlainText("x");
  EXPECT_FALSE(enable->isChecked());
  EXPECT_EQ(defs_of(d)["C"]["enabled"], false);
  // The edit clears the signature as well as the switch, so switching on again cannot reuse the
  // earlier confirmation.
  EXPECT_EQ(defs_of(d)["C"]["confirmed_sig"], "");
  EXPECT_TRUE(hint->text().startsWith("Off \u2014 the safety gate for running programs"));

  // Refused: stays off.
  d._oa_ask_confirm = [](const QString&, const QString&) { return false; };
  // With the answer now no, a command that could run still stays off; arming takes both a usable
  // program and a yes.
  enable->click();
  EXPECT_FALSE(enable->isChecked());
  EXPECT_EQ(defs_of(d)["C"]["enabled"], false);
}

TEST(OutputActionEditor, TheConfirmationShowsTheCommandAsPlainTextWithCancelTheDefault) {
  // Uses the real message box, so the wording, the text format and the default button are the ones
  // a user meets.
  ScriptDir bin;
  const fs::path script = bin.add("vv-say", "exit 0\n");
  Window w(block_of({{"C", defn("command", "Cmd", {{"program", "vv-say"}, {"argv", {"<b>{{text}}</b>"}}})}}));
  SettingsDialog& d = *w.d;
  QString text, info;
  bool plain = false, cancel_default = false;
  // Queued before the click, because the click does not return until the box closes. The callback
  // runs inside the box's own event loop.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    text = box->text();
    info = box->informativeText();
    // Qt gives this inner label a fixed object name, and it is the way to reach its text format,
    // which the box does not offer for the informative text.
    auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    plain = informative && informative->textFormat() == Qt::PlainText;
    cancel_default = box->defaultButton() == box->button(QMessageBox::Cancel);
    EXPECT_EQ(box->windowTitle(), "Enable this command?");
    // Closes the box; without this the click that opened it would not return.
    box->button(QMessageBox::Cancel)->click();
  });
  field<ui_controls::ToggleSwitch>(card(d, "C"), "enable")->click();
  EXPECT_EQ(text, "VeltrinVoice will run this program with your dictated text:");
  EXPECT_EQ(info, QString::fromStdString(script.string()) + " <b>{{text}}</b>\n\nOnly enable commands you trust.");
  EXPECT_TRUE(plain);
  EXPECT_TRUE(cancel_default);
  EXPECT_FALSE(field<ui_controls::ToggleSwitch>(card(d, "C"), "enable")->isChecked());
}

// Windows rules on this machine: a batch file and a .ps1 without PowerShell.
class WindowsHost : public oax::detail::ProgramHost {
 public:
  // Makes the program check follow Windows rules on whatever system runs the tests.
  OsKind os() const override { return OsKind::Windows; }
  // Finds just the two batch files. PowerShell is not among the answers, so the .ps1 file exists
  // but has nothing to run it.
  std::optional<std::string> which(const std::string& name) const override {
    if (name == "notify.bat" || name == "run.cmd") return "C:\\Tools\\" + name;
    return std::nullopt;
  }
  std::optional<std::string> existing_file(const std::string& path) const override {
    if (path == "C:\\Tools\\say.ps1") return path;
    return std::nullopt;
  }
};

TEST(OutputActionEditor, ProgramChecksOnWindowsRefuseBatchFilesAndAPs1WithoutPowerShell) {
  WindowsHost host;
  Window w(block_of({{"C", defn("command", "Cmd")}}));
  SettingsDialog& d = *w.d;
  // The host is set after the window was built, so the cards are rebuilt to take it up. It is
  // declared before the window and so outlives it.
  d._oa_program_host = &host;
  d._rebuild_oa_cards();
  QWidget* c = card(d, "C");
  EXPECT_EQ(field<QLineEdit>(c, "program")->placeholderText(), "python");
  bool asked = false;
  // The assignment is also the return value: it records that the question was asked and would
  // answer yes. The flag staying false shows that all four programs were refused earlier.
  d._oa_ask_confirm = [&](const QString&, const QString&) { return asked = true; };
  const std::pair<const char*, const char*> cases[] = {
      {"notify.bat", "\u26A0 Batch files (.bat/.cmd) can't be made safe"},
      {"run.cmd", "\u26A0 Batch files (.bat/.cmd) can't be made safe"},
      {"C:\\Tools\\say.ps1", "\u26A0 PowerShell isn't installed (or not on PATH), so this .ps1 can't run"},
      {"nothing-here", "\u26A0 Not found on your PATH"},
  };
  for (const auto& [program, want] : cases) {
    field<QLineEdit>(c, "program")->setText(program);
    EXPECT_TRUE(field<QLabel>(c, "programStatus")->text().startsWith(QString::fromUtf8(want))) << program;
    field<ui_controls::ToggleSwitch>(c, "enable")->click();
    EXPECT_FALSE(field<ui_controls::ToggleSwitch>(c, "enable")->isChecked()) << program;
  }
  EXPECT_FALSE(asked);
  const auto [placeholder, examples] = SettingsDialog::_oa_command_examples(OsKind::MacOS);
  EXPECT_EQ(placeholder, "say");
  EXPECT_TRUE(examples.contains("/usr/bin/open"));
}

TEST(OutputActionEditor, MethodBodyAndHeaders) {
  // Edits one webhook card and checks the hints and the stored action after each change, then
  // tests the header conversions on their own.
  Window w(block_of({{"W", defn("webhook", "Hook", {{"url", "https://example.com/h"}, {"body", "{{text}}"}})}},
                    Json::array({"W"})));
  SettingsDialog& d = *w.d;
  QWidget* c = card(d, "W");
  auto* method = field<QComboBox>(c, "method");
  auto* body = field<QPlainTextEdit>(c, "body");
  auto* hint = field<QLabel>(c, "bodyHint");
  QWidget* body_row = row_of(c, "Body");
  // The body hint comes from the content: plain words are sent as text, and a body that is JSON is
  // announced as JSON.
  EXPECT_TRUE(hint->text().startsWith("Sent as <b>plain text</b>"));
  body->setPlainText("{\"text\": \"{{text}}\"}");
  EXPECT_TRUE(hint->text().startsWith("Sent as <b>JSON</b>"));
  body->setPlainText("   ");
  EXPECT_TRUE(hint->text().startsWith("Sent as <b>JSON</b>")) << "a blank body is the default JSON body";
  body->setPlainText("hello {{text}}");

  method->setCurrentText("GET");
  // GET only disables the body row. The text stays in the box and in the stored action, so
  // returning to POST brings it back.
  EXPECT_FALSE(body_row->isEnabled());
  EXPECT_EQ(hint->text(), "GET sends no body \u2014 the URL is the whole request.");
  EXPECT_EQ(text_of(field(c, "summary")), "GET example.com");
  method->setCurrentText("POST");
  EXPECT_TRUE(body_row->isEnabled());
  EXPECT_EQ(body->toPlainText(), "hello {{text}}");
  EXPECT_EQ(defs_of(d)["W"]["body"], "hello {{text}}");

  // The header picker never lands inside a line.
  auto* headers = field<QPlainTextEdit>(c, "headers");
  headers->setPlainText("Priority: high");
  // Setting the text leaves the cursor at the start, yet the picked header has to come out on a
  // line of its own after the existing one.
  SettingsDialog::_oa_insert_line(headers, "Title: Dictation");
  EXPECT_EQ(headers->toPlainText(), "Priority: high\nTitle: Dictation");
  EXPECT_EQ(defs_of(d)["W"]["headers"], Json({{"Priority", "high"}, {"Title", "Dictation"}}));
  // Through its menu, as a click picks it.
  QPushButton* add = nullptr;
  // The button has no name of its own to search for, so it is found by its text inside the headers
  // row.
  for (auto* b : row_of(c, "Headers")->findChildren<QPushButton*>())
    if (b->text() == "Add \u25BE") add = b;
  ASSERT_NE(add, nullptr);
  add->click();
  auto* menu = add->findChild<QMenu*>(QStringLiteral("oaPickMenu"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->actions()[2]->text(), "Tags: memo   notification tags/emoji (ntfy)");
  // The entry shows an explanation after the header, and only "Tags: memo" may reach the box.
  menu->actions()[2]->trigger();
  menu->close();
  EXPECT_EQ(headers->toPlainText(), "Priority: high\nTitle: Dictation\nTags: memo");

  struct Case {
    const char* text;
    Json want;
  } cases[] = {
      {"no colon here\n: empty name\nX-A: 1\nX-A: 2\n  Y :  z:w  ", {{"X-A", "2"}, {"Y", "z:w"}}},
      {"", Json::object()},
  };
  // Lines without a colon or without a name are dropped, and the last of two equal names wins. The
  // split is at the first colon and both sides are trimmed, so "  Y :  z:w  " gives Y with the
  // value "z:w".
  for (const Case& k : cases) EXPECT_EQ(SettingsDialog::_oa_text_to_headers(k.text), k.want) << k.text;
  EXPECT_EQ(SettingsDialog::_oa_headers_to_text(Json({{"A", "1"}, {"B", "2"}})), "A: 1\nB: 2");
  // Headers that are not an object give empty text, which matches the card built from a bad block.
  EXPECT_EQ(SettingsDialog::_oa_headers_to_text(Json::array({"A: 1"})), "");

  // The variable picker of the body offers the image as base64; the line field does not.
  SettingsDialog::_oa_insert_token(body, "{{app}}");
  EXPECT_TRUE(body->toPlainText().contains("{{app}}"));
}

TEST(OutputActionEditor, TheUrlTagAndHelpFollowWhatIsTyped) {
  // The service is set to Discord while the addresses typed later belong to other hosts, so the
  // tag and the help text can be told apart: one follows the URL, the other the service.
  Window w(block_of({{"W", defn("webhook", "Hook", {{"service", "discord"}})}}, Json::array({"W"})));
  QWidget* c = card(*w.d, "W");
  auto* url = field<QLineEdit>(c, "url");
  const QString internet = "\u26A0 This sends your text over the internet \u2014 it leaves your device.";
  const QString local = "Sends to your own network/device. Over http:// it\u2019s unencrypted on that network.";
  const QString prompt = "Enter an https:// URL (http:// is allowed only to your own network).";
  // The tag depends on where the text goes and not on encryption alone: a public host counts as
  // internet over http and https alike, while a private or loopback address counts as local. Other
  // schemes, a space in the host or a control character are not taken as a URL and bring the
  // prompt.
  const std::pair<const char*, QString> cases[] = {
      {"http://hooks.example.com/x", internet}, {"https://hooks.example.com/x", internet},
      {"http://192.168.1.20:8123/api", local},  {"http://127.0.0.1:9/", local},
      {"junk", prompt},                         {"ftp://example.com/", prompt},
      {"https://exa mple.com/", prompt},        {"https://example.com/\x01", prompt},
  };
  for (const auto& [text, want] : cases) {
    url->setText(QString::fromUtf8(text));
    EXPECT_EQ(text_of(field(c, "urlTag")), want) << text;
  }
  EXPECT_TRUE(text_of(field(c, "urlHelp")).startsWith("Create one in Discord"));
  // With no service stored, the host name decides which help is shown. A service name is matched
  // without regard to case, as "NTFY" shows.
  EXPECT_TRUE(SettingsDialog::_oa_webhook_url_help("", "hooks.slack.com").startsWith("Create one in Slack"));
  EXPECT_TRUE(SettingsDialog::_oa_webhook_url_help("NTFY", "").contains("your-topic"));
  EXPECT_TRUE(SettingsDialog::_oa_webhook_url_help("home_assistant", "").startsWith("In Home Assistant"));
  EXPECT_EQ(SettingsDialog::_oa_webhook_url_help("", "example.com"), "");
}

TEST(OutputActionEditor, AFileActionsPathLinePickerAndPreview) {
  // Covers the three parts of a file action: the line template with its variable picker, the file
  // choice, and the preview that puts them to use.
  Window w(block_of({{"F", defn("append_file", "Journal")}}, Json::array({"F"})));
  SettingsDialog& d = *w.d;
  QWidget* c = card(d, "F");
  auto* line = field<QLineEdit>(c, "line");
  // Setting the text leaves the cursor at the end, so the picked variable lands after the dash and
  // the space.
  line->setText("- ");
  SettingsDialog::_oa_insert_token(line, "{{text}}");
  EXPECT_EQ(defs_of(d)["F"]["line"], "- {{text}}");
  // Replaces the file dialog. With no path stored yet, the choice has to start in the home folder.
  d._oa_choose_file = [](QWidget*, const QString& caption, const QString& start) {
    EXPECT_EQ(caption, "Choose or name a file to append to");
    EXPECT_EQ(start, QDir::homePath());
    return QStringLiteral("/tmp/journal.md");
  };
  for (auto* b : c->findChildren<QPushButton*>(QStringLiteral("browseBtn"))) b->click();
  EXPECT_EQ(defs_of(d)["F"]["path"], "/tmp/journal.md");
  EXPECT_EQ(text_of(field(c, "summary")), "/tmp/journal.md");
  auto* preview = field<QPlainTextEdit>(c, "preview");
  EXPECT_TRUE(preview->isHidden());
  // The preview stays folded until this row is clicked, and then shows the line with the sample
  // sentence in place of the variable.
  click(c->findChild<QWidget*>(QStringLiteral("oaPreviewTrigger")));
  EXPECT_FALSE(preview->isHidden());
  EXPECT_TRUE(preview->toPlainText().contains("- This is a test dictation from VeltrinVoice.")) << preview->toPlainText().toStdString();
}

TEST(OutputActionEditor, AnArgumentsBoxOfTenThousandLinesIsCutOnSave) {
  // The limit on arguments is applied on Save and not while typing: the working copy keeps all
  // 10000 lines, and the saved command has the permitted number.
  Window w(block_of({{"C", defn("command", "Cmd")}}));
  SettingsDialog& d = *w.d;
  QStringList lines;
  for (int i = 0; i < 10000; ++i) lines << QStringLiteral("arg%1").arg(i);
  auto* args = field<QPlainTextEdit>(card(d, "C"), "args");
  args->setPlainText(lines.join('\n'));
  settle();
  EXPECT_EQ(defs_of(d)["C"]["argv"].size(), 10000u);
  EXPECT_LT(args->height(), 400) << "the box stops growing at its maximum and scrolls";
  EXPECT_EQ(saved(d)["definitions"]["C"]["argv"].size(), oax::MAX_ARGV);
}

// A box whose viewport never shows a line, however tall the box grows: no height fits.
class NeverFits : public QPlainTextEdit {
 protected:
  // Reserves the widget's whole height as a bottom margin, so growing the box gives the text no
  // more room. An auto-size that grew until its lines fit would not finish by itself.
  void resizeEvent(QResizeEvent* event) override {
    setViewportMargins(0, 0, 0, height());
    QPlainTextEdit::resizeEvent(event);
  }
};

TEST(OutputActionEditor, AutoSizingFitsItsLinesAndStopsVerifyingABoxThatNeverFits) {
  test::gui_app();
  QPlainTextEdit plain;
  // Two lines is the smallest height and four the largest, so three lines must grow the box, and
  // seven and nine lines must give the same height.
  SettingsDialog::_autosize_edit(&plain, 2, 4);
  plain.show();
  settle();
  const int two = plain.height();
  plain.setPlainText("1\n2\n3");
  settle();
  const int three = plain.height();
  plain.setPlainText("1\n2\n3\n4\n5\n6\n7");
  settle();
  EXPECT_GT(three, two);
  EXPECT_GT(plain.height(), three);
  const int four = plain.height();
  plain.setPlainText("1\n2\n3\n4\n5\n6\n7\n8\n9");
  settle();
  EXPECT_EQ(plain.height(), four) << "at its maximum the box scrolls";

  NeverFits box;
  SettingsDialog::_autosize_edit(&box, 2, 8);
  box.setPlainText("one\ntwo\nthree");
  box.show();
  // Many passes give a repeated resize the chance to run out. The second loop then shows that the
  // height has stopped changing, not that it was caught between two steps.
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  const int settled = box.height();
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_EQ(box.height(), settled) << "the verification passes are capped";
  EXPECT_LT(settled, 2000);
}

// ---- Test -----------------------------------------------------------------------------------

std::vector<QMessageBox*> test_boxes(SettingsDialog& d) {
  // Report boxes stay children of the window, so a second Test in the same window raises the count
  // to two.
  std::vector<QMessageBox*> out;
  for (auto* b : d.findChildren<QMessageBox*>(QStringLiteral("oaTestBox"))) out.push_back(b);
  return out;
}

TEST(OutputActionTest, AWebhookTestReachesARealSinkOverHttpAndHttps) {
  // Sends one real request without and one with TLS, and compares what the server received with
  // what the report tells the user.
  test::TempDir tmp;
  test::TestCa ca(tmp.path() / "ca");
  // Makes the test's own authority the trusted one while this runs, so the https round can verify
  // the server's certificate.
  test::ScopedEnvVar trust{"SSL_CERT_FILE", ca.ca_file.string()};
  for (bool tls : {false, true}) {
    test::LoopbackServer sink([](const test::SeenRequest&) { return test::Reply::text(200, "ok"); },
                              tls ? std::optional<test::TlsFiles>(ca.server) : std::nullopt);
    Window w(block_of({{"W", defn("webhook", "Hook", {{"url", sink.url("/in", tls ? "localhost" : "127.0.0.1")},
                                                       {"auth", "s3cret-token"}})}}));
    SettingsDialog& d = *w.d;
    d._oa_test_action("W");
    // The run finishes later than the call, so the event loop is turned until its report box
    // appears or 15 s have passed.
    ASSERT_TRUE(spin_until([&] { return test_boxes(d).size() == 1; }, 15)) << "tls=" << tls;
    QMessageBox* box = test_boxes(d)[0];
    EXPECT_EQ(box->text(), "Hook: succeeded  (with sample text)");
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    const QString info = box->informativeText();
    EXPECT_TRUE(info.contains("\n\nSent:\nPOST ")) << info.toStdString();
    // The token must reach the server in its header but stay out of the report, which shows the
    // request that was sent.
    EXPECT_FALSE(info.contains("s3cret-token"));
    ASSERT_EQ(sink.request_count(), 1u);
    const auto req = sink.requests()[0];
    EXPECT_EQ(req.tls, tls);
    EXPECT_NE(req.body.find("This is a test dictation from VeltrinVoice."), std::string::npos);
    EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer s3cret-token");
  }
}

TEST(OutputActionTest, FailuresStallsTwoAtOnceAndAWindowClosedMeanwhile) {
  // One server gives three behaviours by path: an error answer, a connection that gets no answer,
  // and a success after half a second.
  test::LoopbackServer sink([](const test::SeenRequest& r) {
    if (r.path == "/fail") return test::Reply::text(500, "boom");
    if (r.path == "/stall") {
      test::Reply stall;
      stall.hang = true;
      return stall;
    }
    test::Reply slow = test::Reply::text(200, "ok");
    slow.delay_s = 0.5;
    return slow;
  });
  {
    // Three actions are tested at once in one window, and each has to report for itself. The
    // stalled one has a 3 s limit, well inside the 20 s wait.
    Window w(block_of({{"F", defn("webhook", "Fails", {{"url", sink.url("/fail")}})},
                       {"S", defn("webhook", "Stalls", {{"url", sink.url("/stall")}, {"timeout_s", 3}})},
                       {"O", defn("webhook", "", {{"url", sink.url("/ok")}})}}));
    SettingsDialog& d = *w.d;
    d._oa_test_action("F");
    d._oa_test_action("S");
    d._oa_test_action("O");
    // An unknown id starts nothing, which the later count of exactly three boxes confirms.
    d._oa_test_action("missing");  // nothing
    ASSERT_TRUE(spin_until([&] { return test_boxes(d).size() == 3; }, 20));
    QStringList texts;
    for (QMessageBox* b : test_boxes(d)) texts << b->text() + " | " + b->informativeText();
    // The runs end in no fixed order, so the texts are sorted: "Action", "Fails", "Stalls".
    texts.sort();
    EXPECT_TRUE(texts[0].startsWith("Action: succeeded  (with sample text)")) << texts.join("\n").toStdString();
    EXPECT_TRUE(texts[1].startsWith("Fails: failed  (with sample text) | ")) << texts[1].toStdString();
    EXPECT_TRUE(texts[1].contains("500"));
    EXPECT_TRUE(texts[2].startsWith("Stalls: failed")) << texts[2].toStdString();
    EXPECT_TRUE(texts[2].contains("timed out")) << texts[2].toStdString();
  }
  // The window goes before the run ends: the report is dropped.
  auto reports = [&] {
    Window w(block_of({{"O", defn("webhook", "Late", {{"url", sink.url("/ok")}})}}));
    w.d->_oa_test_action("O");
    // The return value is taken before the window is destroyed at the end of this lambda, so the
    // test still holds the report handle once the dialog has gone.
    return w.d->reports();
  }();
  EXPECT_FALSE(reports->window_alive());
  // The first part sent three requests, so the fourth is the one from the closed window; it still
  // goes out although nobody waits for it.
  ASSERT_TRUE(spin_until([&] { return sink.request_count() >= 4; }, 10));
  // The condition is never true, so this just runs the event loop for 0.8 s, longer than the
  // server's delay of 0.5 s.
  spin_until([] { return false; }, 0.8);  // the late answer arrives and its report is dropped
}

TEST(OutputActionTest, ACommandTestRunsTheScriptOnlyAfterConfirmationAndLeavesTheStoredActionAsItWas) {
  // Tests one command three times: refused, agreed to for this run, and armed beforehand. The
  // script copies its input to a file, so that file shows whether it really ran.
  ScriptDir bin;
  const fs::path out = bin.dir.path() / "got.txt";
  bin.add("vv-sink", "cat > '" + out.string() + "'\n");
  Window w(block_of({{"C", defn("command", "Sink", {{"program", "vv-sink"}})}}, Json::array({"C"})));
  SettingsDialog& d = *w.d;
  int asked = 0;
  bool answer = false;
  // The answer is captured by reference, so the test can change it from no to yes without
  // replacing the hook.
  d._oa_ask_confirm = [&](const QString&, const QString&) {
    ++asked;
    return answer;
  };
  d._oa_test_action("C");  // Cancel: nothing runs
  settle();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(test_boxes(d).empty());
  EXPECT_FALSE(fs::exists(out));

  answer = true;
  d._oa_test_action("C");
  ASSERT_TRUE(spin_until([&] { return test_boxes(d).size() == 1; }, 15));
  EXPECT_EQ(test_boxes(d)[0]->text(), "Sink: succeeded  (with sample text)");
  EXPECT_EQ(test::read_text(out), "This is a test dictation from VeltrinVoice.");
  // Agreeing to a Test is good for that run only; it must not enable the action or leave a
  // signature in it.
  EXPECT_EQ(defs_of(d)["C"], defn("command", "Sink", {{"program", "vv-sink"}})) << "the stored action is untouched";

  // Armed and confirmed in the stored action: Test asks nothing.
  Json& stored = d._w.output_actions["definitions"]["C"];
  // Written straight into the working copy to put the action in the state that arming it through
  // the card would give.
  stored["enabled"] = true;
  stored["confirmed_sig"] = oax::command_sig(stored);
  // Removed so that finding the file again proves a new run and not the earlier one.
  fs::remove(out);
  d._oa_test_action("C");
  ASSERT_TRUE(spin_until([&] { return test_boxes(d).size() == 2; }, 15));
  // Still two, from the refused and the agreed run, so the armed command ran without a question.
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(fs::exists(out));
}

// ---- Save -----------------------------------------------------------------------------------

QWidget* page_card(app::SettingsDialog& d, const std::string& aid) { return card(d, aid); }

TEST(OutputActionsSave, TheTokenGoesToTheVaultAndAnArmedCommandKeepsItsConfirmation) {
  // Goes through a full Save and a reopened window, so it covers the files and the vault and not
  // just the dialog's result.
  ScriptDir bin;
  bin.add("vv-ok", "exit 0\n");
  test::SettingsHarness h;
  SettingsDialog& d = h.open("Output actions");
  d._oa_add_action(defn("webhook", "Hook", {{"url", "https://example.com/h"}}));
  const std::string hook = d._output_actions->expanded_id.value();
  // The surrounding spaces are typed on purpose; the vault must receive the trimmed token.
  field<QLineEdit>(page_card(d, hook), "auth")->setText("  tok-123  ");
  EXPECT_EQ(field<QLineEdit>(page_card(d, hook), "auth")->echoMode(), QLineEdit::Password);
  d._oa_add_action(defn("command", "Cmd"));
  const std::string cmd = d._output_actions->expanded_id.value();
  // Fetched after the second add, since adding an action can replace the cards made before it.
  QWidget* c = page_card(d, cmd);
  field<QLineEdit>(c, "program")->setText("vv-ok");
  // Has to be in place before the switch is clicked, or the real modal question would open and
  // wait.
  d._oa_ask_confirm = [](const QString&, const QString&) { return true; };
  field<ui_controls::ToggleSwitch>(c, "enable")->click();
  h.save();

  const Json doc = h.config_on_disk();
  const Json& hook_saved = doc["output_actions"]["definitions"][hook];
  // The key may be absent or empty; either way the token is not in the definition.
  EXPECT_TRUE(!hook_saved.contains("auth") || hook_saved["auth"] == "") << hook_saved.dump();
  // Searches the raw file, so the token would be found under any key and not just the expected
  // one.
  EXPECT_EQ(test::read_text(h.profile_dir() / "config.json").find("tok-123"), std::string::npos);
  EXPECT_EQ(h.vault_secret(oax::auth_secret_name(hook)).value_or(""), "tok-123");
  const Json& cmd_saved = doc["output_actions"]["definitions"][cmd];
  EXPECT_EQ(cmd_saved["enabled"], true);
  // The signature is worked out again from the saved fields, so this fails if Save altered the
  // command without the confirmation still matching.
  EXPECT_EQ(cmd_saved["confirmed_sig"], oax::command_sig(cmd_saved));

  // Removing the webhook and saving removes its secret.
  SettingsDialog& again = h.open("Output actions");
  // The file holds no token, so the reopened field can only have been filled from the vault.
  EXPECT_EQ(field<QLineEdit>(page_card(again, hook), "auth")->text(), "tok-123");
  again._oa_delete_action(hook);
  h.save();
  // Deleting the action alone changes the window; its secret goes when the deletion is saved.
  EXPECT_FALSE(h.vault_secret(oax::auth_secret_name(hook)).has_value());
}

TEST(OutputActionsSave, AnArmedCommandWhoseArgumentsAreCutOnSaveShowsTheChangedCommandHint) {
  ScriptDir bin;
  bin.add("vv-ok", "exit 0\n");
  // Two ways for Save to shorten a command: too many arguments, here 17 short ones, or a single
  // argument that is too long, here 2001 characters.
  for (bool long_line : {false, true}) {
    test::SettingsHarness h;
    SettingsDialog& d = h.open("Output actions");
    d._oa_add_action(defn("command", "Cmd", {{"program", "vv-ok"}}));
    const std::string cmd = d._output_actions->expanded_id.value();
    QStringList lines;
    if (long_line)
      lines << QString(2001, QLatin1Char('a'));
    else
      for (int i = 0; i < 17; ++i) lines << QStringLiteral("a%1").arg(i);
    field<QPlainTextEdit>(page_card(d, cmd), "args")->setPlainText(lines.join('\n'));
    d._oa_ask_confirm = [](const QString&, const QString&) { return true; };
    // The confirmation is given for the full arguments, before anything has been cut.
    field<ui_controls::ToggleSwitch>(page_card(d, cmd), "enable")->click();
    ASSERT_EQ(d._w.output_actions["definitions"][cmd]["enabled"], true);
    // Save shortens the arguments, so the command on disk is no longer the one that was confirmed.
    h.save();
    SettingsDialog& again = h.open("Output actions");
    QWidget* c = page_card(again, cmd);
    ASSERT_NE(c, nullptr);
    // The switch still shows on after reopening, and the hint below it tells the user that the
    // command has to be confirmed again.
    EXPECT_TRUE(field<ui_controls::ToggleSwitch>(c, "enable")->isChecked());
    EXPECT_EQ(text_of(field(c, "enableHint")),
              "\u26A0 The program or arguments changed \u2014 toggle this off and on to confirm the new command.")
        << "long line: " << long_line;
    h.cancel();
  }
}

}  // namespace
}  // namespace vv::app
