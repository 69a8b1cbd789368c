// The voice-mode picker on a real (offscreen) button with scripted providers: its entries,
// greying and note, what a choice writes and loads, the menus' shared style sheet, and the
// placement rule that keeps a flyout on the button's own screen.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTextDocument>
#include <QMenu>
#include <QTest>
#include <QWidgetAction>

#include "app/button/enhance_fixture.h"
#include "support/log_files.h"
#include "veltrinvoice/app/button/flyout_placement.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using testing_support::EnhanceTest;
using testing_support::RecordingButton;
using util::Json;

// Builds one voice_modes entry as it stands in the config file. A non-empty ref pins the mode to
// that provider; the instruction is made from the id, so "polish" gives "Do polish.".
Json picker_mode(const std::string& id, const std::string& title, bool enabled = true, const std::string& ref = "") {
  return Json{{"id", id}, {"title", title}, {"color", "#123456"}, {"instruction", "Do " + id + "."},
              {"enabled", enabled}, {"provider_ref", ref}};
}

// With both a key and a model the provider counts as ready, which is what keeps the AI entries
// enabled in the tests that use it.
const Json ONLINE = {{"provider", "openai"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}};

// The helpers tell the menu's actions apart by kind: ordinary actions are the modes, a widget
// action carries the note, and separators are neither.
class ModePicker : public EnhanceTest {
 protected:
  // Returns the menu the button holds, or null after a recorded failure, so callers assert on the
  // result before using it. Hiding the menu is what closes it and clears the button's pointer.
  QMenu* open(RecordingButton& b) {
    b._open_mode_popup();
    QMenu* menu = b._mode_menu;
    EXPECT_TRUE(menu && menu->isVisible());
    return menu;
  }
  // Keeps the menu's order, so index 0 is the plain mode and the configured modes follow from
  // index 1.
  static std::vector<QAction*> entries(QMenu* menu) {
    std::vector<QAction*> out;
    for (QAction* a : menu->actions())
      if (!a->isSeparator() && !qobject_cast<QWidgetAction*>(a)) out.push_back(a);
    return out;
  }
  // Null when the menu has no widget action, which is how a test recognises that there is no note.
  static QLabel* note(QMenu* menu) {
    for (QAction* a : menu->actions())
      if (auto* w = qobject_cast<QWidgetAction*>(a)) return qobject_cast<QLabel*>(w->defaultWidget());
    return nullptr;
  }
  static bool has_separator(QMenu* menu) {
    for (QAction* a : menu->actions())
      if (a->isSeparator()) return true;
    return false;
  }
};

TEST_F(ModePicker, ListsThePlainAndEveryEnabledModeWithTheActiveOneInBold) {
  use_config(Json{{"enhance", ONLINE},
                  {"voice_mode", "polish"},
                  {"voice_modes", Json::array({picker_mode("polish", "Polish"), picker_mode("m_off", "Hidden", false),
                                               picker_mode("m_mail", "Mail & more")})}});
  auto& b = make_enhancing();
  QMenu* menu = open(b);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->objectName(), "modeMenu");
  EXPECT_EQ(menu->styleSheet(), _menu_style());
  EXPECT_EQ(menu->parentWidget(), &b);
  const auto items = entries(menu);
  // Three entries from three configured modes: the plain one is added and the disabled "Hidden" is
  // left out.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->text(), "Voice");
  EXPECT_EQ(items[1]->text(), "Polish");
  EXPECT_EQ(items[2]->text(), "Mail && more") << "an ampersand shows as written, not as a shortcut";
  for (QAction* a : items) {
    EXPECT_TRUE(a->isEnabled());
    EXPECT_FALSE(a->icon().isNull());
    // value(0) gives an invalid size when the icon has none, so an empty icon fails the comparison
    // instead of reading past the list.
    EXPECT_EQ(a->icon().availableSizes().value(0), QSize(14, 14));
  }
  EXPECT_FALSE(items[0]->font().bold());
  EXPECT_TRUE(items[1]->font().bold());
  EXPECT_EQ(menu->defaultAction(), items[1]);
  ASSERT_TRUE(has_separator(menu));
  QLabel* n = note(menu);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->objectName(), "modeNote");
  EXPECT_EQ(n->text(), "AI modes rewrite your dictation, so they take a little longer.");
  EXPECT_EQ(n->textFormat(), Qt::PlainText);
  EXPECT_TRUE(n->wordWrap());
  // The note is as wide as the longest title plus 54, but at least 210, so a title 180 pixels wide
  // gives 234 and one of 100 gives 210. The title is measured with its single ampersand, as it is
  // shown.
  EXPECT_EQ(n->width(), std::max(210, QFontMetrics(menu->font()).horizontalAdvance("Mail & more") + 54));
  EXPECT_TRUE(b._mode_tab->active());
  EXPECT_TRUE(b._is_engaged()) << "an open picker keeps the button in use";

  // Hiding clears the button's pointer at once, while the menu object itself lives until the event
  // loop deletes it. That is why a QPointer can still be set on it two lines down.
  menu->hide();
  EXPECT_EQ(b._mode_menu, nullptr);
  EXPECT_FALSE(b._mode_tab->active());
  QPointer<QMenu> gone(menu);
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 1000)) << "the closed picker is deleted";
}

TEST_F(ModePicker, TheActiveEntryIsDrawnBoldUnderTheMenuStyle) {
  use_config(Json{{"enhance", ONLINE}, {"voice_modes", Json::array({picker_mode("polish", "Polish")})}});
  auto& b = make_enhancing();
  // Dark pixels of the "Voice" row with the plain mode active, then with Polish active.
  auto ink_of_voice_row = [&] {
    // The menu is opened afresh for each count, so it is built for the mode that is active at that
    // moment.
    QMenu* menu = open(b);
    const QImage shot = menu->grab(menu->actionGeometry(entries(menu)[0])).toImage();
    menu->hide();
    int ink = 0;
    // Each pixel with a grey value below 110 adds one. The text of the row is the same in both
    // pictures, so a difference comes from how the entry is drawn.
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) ink += qGray(shot.pixel(x, y)) < 110;
    return ink;
  };
  b._set_voice_mode("voice");
  const int active = ink_of_voice_row();
  b._set_voice_mode("polish");
  const int inactive = ink_of_voice_row();
  // Bold has to cover over a quarter more dark pixels than regular: with 100 regular ones, 126 are
  // needed. A slight difference in smoothing would not pass.
  EXPECT_GT(active, inactive * 5 / 4) << "bold " << active << " vs regular " << inactive;
}

TEST_F(ModePicker, WithoutAProviderTheAIModesAreGreyedAndTheNoteSaysWhereToTurnOneOn) {
  // The readiness of the active mode decides for every entry: with the plain mode active and
  // the global provider off, a mode pinned to its own online provider is greyed too.
  use_config(Json{{"enhance", {{"provider", "off"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}}},
                  {"voice_modes", Json::array({picker_mode("polish", "Polish"), picker_mode("m_pin", "Pinned", true, "openai")})}});
  auto& b = make_enhancing();
  // The pinned mode is ready when asked about by itself, so its grey entry below can't be put down
  // to its own provider.
  ASSERT_TRUE(b._mode_provider_ready(settings()->VOICE_MODES_CFG[1]));
  QMenu* menu = open(b);
  ASSERT_TRUE(menu);
  const auto items = entries(menu);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0]->isEnabled());
  EXPECT_FALSE(items[1]->isEnabled());
  EXPECT_FALSE(items[2]->isEnabled());
  EXPECT_EQ(note(menu)->text().toStdString(),
            "AI modes need an enhancement provider \xE2\x80\x94 turn one on in Settings \xE2\x86\x92 AI enhancement.");
  items[1]->trigger();  // a greyed entry does nothing
  EXPECT_EQ(settings()->VOICE_MODE, "voice");
  menu->hide();
}

TEST_F(ModePicker, WithOnlyThePlainModeThereIsNoSeparatorAndNoNote) {
  // The one configured mode is disabled, which leaves the plain mode alone in the menu.
  use_config(Json{{"voice_modes", Json::array({picker_mode("polish", "Polish", false)})}});
  auto& b = make_enhancing();
  QMenu* menu = open(b);
  ASSERT_TRUE(menu);
  EXPECT_EQ(entries(menu).size(), 1u);
  EXPECT_FALSE(has_separator(menu));
  EXPECT_EQ(note(menu), nullptr);
  menu->hide();
}

TEST_F(ModePicker, AChoiceIsWrittenEvenWhenUnchangedAndLoggedOnlyWhenItChanges) {
  use_config(Json{{"enhance", ONLINE}, {"voice_modes", Json::array({picker_mode("polish", "<i>Polish</i> & co")})}});
  auto& b = make_enhancing();
  // The log belongs to the whole process and may hold lines from earlier tests, so counting starts
  // at its present end.
  const size_t log_from = test::process_log_lines().size();
  QMenu* menu = open(b);
  ASSERT_TRUE(menu);
  entries(menu)[1]->trigger();
  menu->hide();
  EXPECT_EQ(settings()->VOICE_MODE, "polish");
  EXPECT_EQ(config_on_disk()["voice_mode"], "polish");
  // The tab takes over the colour of the chosen mode, here the one picker_mode() gives.
  EXPECT_EQ(b._mode_tab->color(), "#123456");
  // The title is markup-like: the tooltip shows it as written.
  QTextDocument tip;
  // The tooltip is read as rich text and turned back into plain text. Had the title not been
  // escaped, its tags would be gone from the result.
  tip.setHtml(b.toolTip());
  EXPECT_EQ(tip.toPlainText(), "Input mode: <i>Polish</i> & co");

  // With the file removed, finding the mode on disk again proves that the second, unchanged choice
  // wrote it.
  fs::remove(profile_dir() / "config.json");
  menu = open(b);
  entries(menu)[1]->trigger();
  menu->hide();
  EXPECT_EQ(config_on_disk()["voice_mode"], "polish") << "the same choice is written again";

  b._set_voice_mode("m_gone");  // an unknown id becomes the plain mode
  EXPECT_EQ(settings()->VOICE_MODE, "voice");
  EXPECT_EQ(config_on_disk()["voice_mode"], "voice");
  EXPECT_EQ(b.toolTip(), "Input mode: Voice");

  int changes = 0;
  const auto lines = test::process_log_lines();
  for (size_t i = log_from; i < lines.size(); ++i)
    if (lines[i].find("Input mode \xE2\x86\x92 ") != std::string::npos) ++changes;
  // Three choices were made after log_from, but the repeated "polish" changed nothing and so adds
  // no line.
  EXPECT_EQ(changes, 2) << "polish once, then the plain mode";
}

TEST_F(ModePicker, ChoosingAnAIModeWarmsItsDownloadedModelAndThePlainModeArmsTheUnload) {
  use_config(Json{{"enhance", {{"provider", "local"}, {"local_model", "org/m"}}},
                  {"voice_modes", Json::array({picker_mode("polish", "Polish"), picker_mode("m_b", "Other")})}});
  auto& b = make_enhancing();
  QMenu* menu = open(b);  // the readiness test builds the resident model
  // Opening the menu is enough to create the model object, but it is not prepared until a mode is
  // chosen.
  ASSERT_EQ(built.size(), 1u);
  entries(menu)[1]->trigger();
  menu->hide();
  // Preparing runs on a thread of its own, whose name is checked next, so the count is polled
  // rather than read straight away.
  ASSERT_TRUE(QTest::qWaitFor([&] { return built[0]->prepares == 1; }, 5000));
  EXPECT_EQ(built[0]->prepare_threads, std::vector<std::string>{"EnhancePrewarm"});
  // The plain mode needs no model, so the unload timer starts. Going back to an AI mode has to
  // stop it, or the model would be dropped while in use.
  b._set_voice_mode("voice");
  ASSERT_TRUE(b._enhancer_unload_timer);
  EXPECT_TRUE(b._enhancer_unload_timer->isActive());
  b._set_voice_mode("m_b");
  EXPECT_FALSE(b._enhancer_unload_timer->isActive());
  EXPECT_EQ(built.size(), 1u) << "both modes share the resident model";
  EXPECT_EQ(built[0]->prepares, 1) << "already loaded: nothing more to warm";

  // Not downloaded: choosing the mode loads nothing.
  built[0]->loaded = false;
  built[0]->cached = false;
  b._set_voice_mode("polish");
  // A wait rather than an immediate check, so a warm-up started in the background would have had
  // time to show in the count.
  QTest::qWait(50);
  EXPECT_EQ(built[0]->prepares, 1);
}

TEST_F(ModePicker, ThePickerOpensBesideTheModeTabOnTheButtonsScreen) {
  use_config(Json{{"enhance", ONLINE}});
  auto& b = make_enhancing();
  const QRect area = primary_area();
  // The tab is placed by hand, apart from the button, so the expected position can follow from the
  // tab alone.
  b.move(area.left() + 300, area.top() + 200);
  b._mode_tab->move(area.left() + 470, area.top() + 220);
  QMenu* menu = open(b);
  ASSERT_TRUE(menu);
  // The flyout is aligned to the drawn button and not to the tab's window, whose frame has margins
  // around it that grow with the scale.
  const QRect button = tab_button_rect(b._mode_tab->frameGeometry().topLeft(), ModeTab::MX, ModeTab::MT, ModeTab::BTN_W,
                                       ModeTab::BTN_H, b._scale);
  // The menu starts 6 pixels to the right of the drawn button, with their tops level.
  EXPECT_EQ(menu->pos(), QPoint(button.x() + button.width() + 6, button.y()));
  menu->hide();

  // At the right edge of the screen it opens to the left of the tab.
  b._mode_tab->move(area.right() - 20, area.top() + 220);
  menu = open(b);
  const QRect at_edge = tab_button_rect(b._mode_tab->frameGeometry().topLeft(), ModeTab::MX, ModeTab::MT,
                                        ModeTab::BTN_W, ModeTab::BTN_H, b._scale);
  // There is no room on the right, so the menu's right edge ends 6 pixels before the button
  // instead.
  EXPECT_EQ(menu->pos().x() + menu->width(), at_edge.x() - 6);
  menu->hide();
}

// ---- Placement ------------------------------------------------------------------------------

TEST(FlyoutPlacement, KeepsTheFlyoutBesideItsTabAndOnTheScreen) {
  // One placement: the tab's drawn button, the menu's size, the area to stay in, the preferred
  // side and the expected top left corner.
  struct Row {
    const char* name;
    QRect button;
    QSize menu;
    QRect area;
    std::string prefer;
    QPoint at;
  };
  const QRect screen(0, 0, 1920, 1040);
  // Covers x from 1920 to 3199 and y from -200 to 783, so a rule that takes 0 as the screen's edge
  // fails on it.
  const QRect second(1920, -200, 1280, 984);  // right of the first, higher up
  // Right means button x + width + 6: 500 + 11 + 6 = 517. Left means x - menu width - 6: 500 - 200
  // - 6 = 294. A side that doesn't fit gives way to the other: 1817 + 200 passes 1920, so 1800 -
  // 206 = 1594. Ending exactly at 1920 still fits. At the bottom the menu moves up, to 1040 - 150
  // = 890 or, on the second screen, 784 - 150 = 634.
  const std::vector<Row> rows = {
      {"right", {500, 300, 11, 11}, {200, 150}, screen, "right", {517, 300}},
      {"left", {500, 300, 11, 11}, {200, 150}, screen, "left", {294, 300}},
      {"right flips left at the right edge", {1800, 300, 11, 11}, {200, 150}, screen, "right", {1594, 300}},
      {"exactly fits on the right", {1703, 300, 11, 11}, {200, 150}, screen, "right", {1720, 300}},
      {"left flips right at the left edge", {100, 300, 11, 11}, {200, 150}, screen, "left", {117, 300}},
      {"moved up at the bottom", {500, 1000, 11, 11}, {200, 150}, screen, "right", {517, 890}},
      {"wider than the area: its left edge", {500, 300, 11, 11}, {2500, 150}, screen, "right", {0, 300}},
      {"taller than the area: its top", {500, 300, 11, 11}, {200, 1200}, screen, "right", {517, 0}},
      {"unknown preference counts as right", {500, 300, 11, 11}, {200, 150}, screen, "middle", {517, 300}},
      {"top right of a second screen", {3170, -190, 11, 11}, {200, 150}, second, "right", {2964, -190}},
      {"bottom of a second screen", {2000, 760, 11, 11}, {200, 150}, second, "left", {2017, 634}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(_flyout_position(r.button, r.menu, r.area, r.prefer), r.at);
  }
  // The tab's drawn button, scaled and rounded half to even.
  EXPECT_EQ(tab_button_rect({100, 200}, 8, 6, 11, 11, 1.0), QRect(108, 206, 11, 11));
  // 11 * 1.5 = 16.5 becomes 16, not 17; in the next row 46 * 0.75 = 34.5 becomes 34.
  EXPECT_EQ(tab_button_rect({100, 200}, 8, 6, 11, 11, 1.5), QRect(112, 209, 16, 16));
  EXPECT_EQ(tab_button_rect({-50, -20}, 8, 6, 28, 46, 0.75), QRect(-44, -16, 21, 34));
}

// ---- The shared menu style ------------------------------------------------------------------

TEST(MenuStyle, DefaultActionsAreBold) {
  ASSERT_NE(test::gui_app(), nullptr);
  // What the picker relies on for its active entry (the rendering is checked above).
  EXPECT_TRUE(_menu_style().contains("QMenu::item:default { font-weight: bold; }"));
}

TEST(MenuText, OutsideTextStaysPlain) {
  // Each ampersand is doubled by itself, so a pair becomes four and the menu shows two again.
  EXPECT_EQ(menu_entry_text("R&D && co"), "R&&D &&&& co");
  EXPECT_EQ(plain_tooltip("Input mode: Polish"), "Input mode: Polish");
  QTextDocument doc;
  // Reading the result as HTML must give the input back unchanged, tags and quotes included.
  doc.setHtml(plain_tooltip("<b>bold</b> & <a href='x'>link</a>"));
  EXPECT_EQ(doc.toPlainText(), "<b>bold</b> & <a href='x'>link</a>");
}

}  // namespace
}  // namespace vv::app
