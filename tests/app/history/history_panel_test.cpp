// The history flyout on a real (offscreen) button: what it shows for a small history, the filter
// chips, search and scope rules, the count on the pill and the tab, the batches of cards as the
// list scrolls, a refresh while it is open, and what the cards show (badges, Polish and Prompt,
// chips and their detail line, the delete icon). Junk entries build a panel and never throw.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <chrono>

#include "app/history/history_fixture.h"
#include "veltrinvoice/app/history/history_widgets.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

using namespace std::chrono;
using testing_support::AGENT_REQUEST;
using testing_support::make_entry;
using testing_support::shown_tip;
using testing_support::Spec;
using util::Json;

class HistoryPanel : public testing_support::HistoryTest {};

// Covers both ends of the list's height: a floor when there is nothing to show, and a fit to the
// content when there is one card.
TEST_F(HistoryPanel, AnEmptyHistoryOpensWithItsNoteAndNothingElse) {
  auto& b = make_enhancing();
  open(b);
  EXPECT_EQ(note(b), "No history yet\xE2\x80\xA6");
  EXPECT_TRUE(chips(b).empty());
  EXPECT_EQ(stack(b)->height(), 0) << "no filter row at all";
  EXPECT_EQ(pill(b), "0");
  EXPECT_GE(b._history_scroll->height(), 65);
  EXPECT_TRUE(b._hover_tab->active());
  EXPECT_EQ(b._history_panel->width(), 405);
  b._history_menu->close();

  // One card: the list is pinned to it, not to the cap.
  set_history(b, {{}});
  // Opening again builds a new panel, which is how the changed history gets shown. The widgets of
  // the first panel must not be used after this.
  open(b);
  const int card_h = cards(b)[0]->height();
  EXPECT_GT(card_h, 40);
  // The limits are set relative to the card, so they hold whatever height the font gives it.
  EXPECT_GE(b._history_scroll->height(), card_h + 16);
  EXPECT_LT(b._history_scroll->height(), card_h + 60) << b._history_scroll->height();
}

// The row appears once there are two chips to choose from, and "All" is then put in front. With
// voice entries only, it takes the MCP chip to bring it out.
TEST_F(HistoryPanel, ChipsFollowTheCategoriesAndTheBridge) {
  auto& b = make_enhancing();
  set_history(b, {{}, {}});
  open(b);
  EXPECT_TRUE(chips(b).empty()) << "one category needs no filter row";
  b._history_menu->close();

  // The flyout was closed first, because the chips are worked out when the panel is built.
  bridge(true);
  open(b);
  EXPECT_EQ(chip_texts(b), (std::vector<QString>{"All", "Voice", "MCP"}));
  // No entry is a request, so the list is empty and shows a note of its own instead of the general
  // one.
  chip(b, "MCP")->click();
  EXPECT_EQ(note(b), "No requests from AI apps yet");
  b._history_menu->close();

  bridge(false);
  set_history(b, {{.kind = "polished", .text = "p", .label = "POLISH", .image = "/tmp/veltrin-x.png"},
                  {.kind = "veltrin", .text = ""},
                  {.kind = "prompt", .text = "z", .label = "R&D"},
                  {}});
  open(b);
  EXPECT_EQ(chip_texts(b), (std::vector<QString>{"All", "Voice", "R&&D", "Crop"}))
      << "a Polish result with an image counts under Crop; '&' is doubled on the button";
  chip(b, "Crop")->click();
  // The ids run from 4 down to 1 in the order of the specs, so 4 is the Polish result with an
  // image and 3 the plain capture.
  EXPECT_EQ(card_ids(b), (std::vector<QString>{"4", "3"}));
  chip(b, "Voice")->click();
  EXPECT_EQ(card_ids(b), (std::vector<QString>{"1"}));
}

TEST_F(HistoryPanel, ManyModesScrollSidewaysInsteadOfWideningTheFlyout) {
  auto& b = make_enhancing();
  // Found anew on each call, because the second open builds another panel and a kept pointer would
  // belong to the closed one.
  auto scroller = [&] { return b._history_panel->findChild<QScrollArea*>(QStringLiteral("historyChipScroller")); };
  auto track = [&] { return b._history_panel->findChild<QWidget*>(QStringLiteral("historyFilterTrack")); };
  set_history(b, {{}, {.kind = "veltrin", .text = ""}, {.kind = "prompt", .text = "x", .label = "NOTES"}});
  open(b);
  ASSERT_TRUE(scroller());
  // 377 is the width that the chips have to share inside the 405 of the panel.
  EXPECT_LE(track()->width(), 377) << "four chips fit the row";
  EXPECT_EQ(scroller()->height(), track()->sizeHint().height()) << "no room kept for a bar";
  b._history_menu->close();

  // Nine modes and one voice entry make eleven chips with "All", well past the room in the row.
  std::vector<Spec> specs;
  for (const char* m : {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF", "HOTEL", "INDIA"})
    specs.push_back({.kind = "prompt", .text = "x", .label = m});
  specs.push_back({});
  set_history(b, specs);
  open(b);
  // The size hint tells how much room the chips want.
  EXPECT_GT(track()->sizeHint().width(), 377);
  // The 8 extra pixels exist only when the chips overflow. Without them the scroll bar would cover
  // the chips.
  EXPECT_EQ(scroller()->height(), track()->sizeHint().height() + 8) << "the bar fits below the chips";
  EXPECT_EQ(b._history_panel->width(), 405);
  EXPECT_LE(b._history_menu->width(), 420) << "the flyout never widens for its chips";
}

// The ids are 3 for the request, 2 for the shared capture and 1 for the voice entry. The bridge
// decides whether 3 exists for the user at all, and that must agree between count, cards and
// chips.
TEST_F(HistoryPanel, AgentRequestsAreInScopeOnlyWhileTheBridgeIsOn) {
  auto& b = make_enhancing();
  set_history(b, {{.kind = "veltrin", .text = "", .image = "/tmp/a.png", .meta = AGENT_REQUEST},
                  {.kind = "veltrin", .text = "", .image = "/tmp/b.png",
                   .meta = {{"agent", "Cursor"}, {"agent_mode", "waiting"}}},
                  {.text = "mine"}});
  EXPECT_EQ(b._history_count(), 2);
  open(b);
  EXPECT_EQ(card_ids(b), (std::vector<QString>{"2", "1"})) << "the request is hidden, the shared capture shown";
  EXPECT_EQ(chip_texts(b), (std::vector<QString>{"All", "Voice", "Crop"}));
  EXPECT_EQ(pill(b), "2");
  chip(b, "Crop")->click();
  // The request is a capture with an image too, yet Crop must not bring it back.
  EXPECT_EQ(card_ids(b), (std::vector<QString>{"2"}));
  b._history_menu->close();

  bridge(true);
  // The tab keeps its last number until it is told to count again, so a settings change has to be
  // followed by this call.
  b._sync_history_count();
  EXPECT_EQ(b._hover_tab->count(), 3) << "the bridge's settings apply moves requests into scope";
  open(b);
  EXPECT_EQ(pill(b), "3");
  // The pill says 3 while two cards are shown: it counts what is in scope, not what the current
  // filter lets through.
  EXPECT_EQ(card_ids(b), (std::vector<QString>{"2", "1"})) << "never under All";
  chip(b, "MCP")->click();
  EXPECT_EQ(card_ids(b), (std::vector<QString>{"3"}));
  // Under MCP one card is left, and the pill still agrees with the tab.
  EXPECT_EQ(pill(b), QString::number(b._hover_tab->count()));
}

TEST_F(HistoryPanel, TurningTheBridgeOffRecountsAnOpenFlyout) {
  auto& b = make_enhancing();
  set_history(b, {{.kind = "veltrin", .text = "", .image = "/tmp/a.png", .meta = AGENT_REQUEST}, {.text = "mine"}});
  bridge(true);
  open(b);
  EXPECT_EQ(pill(b), "2");
  // The setting must change before it is applied, because applying is what recounts from it.
  bridge(false);
  b._apply_bridge_settings();  // as the settings save runs it
  EXPECT_EQ(pill(b), "1") << "the open flyout's count";
  EXPECT_EQ(b._hover_tab->count(), 1);
}

// The count leaves out requests while the bridge is off, so 50 entries with one request give 49.
// The steps below change the list in different ways to show that a kept number is never served for
// a list that has changed.
TEST_F(HistoryPanel, TheCountIsKeptRatherThanRecountedOnEveryTick) {
  auto& b = make_enhancing();
  std::vector<Spec> specs(50, Spec{});
  specs[10].meta = AGENT_REQUEST;
  set_history(b, specs);
  EXPECT_EQ(b._history_count(), 49);
  // Every way the list changes is seen: an insertion, a trim, a removal in the middle.
  HistoryEntry req = make_entry({.kind = "veltrin", .text = "", .meta = AGENT_REQUEST}, 100);
  // The list grows to 51 with two requests in it, so the right answer stays at 49. A count derived
  // from the change in size alone would say 50.
  b._history.insert(b._history.begin(), req);
  EXPECT_EQ(b._history_count(), 49);
  // The insertion moved the first request from index 10 to 11. Without it there are 50 entries and
  // one request.
  b._history.erase(b._history.begin() + 11);
  EXPECT_EQ(b._history_count(), 49) << "the old request went";
  // Index 20 is an ordinary entry, so this time the count really drops, to 49 minus 1.
  b._history.erase(b._history.begin() + 20);
  EXPECT_EQ(b._history_count(), 48);
  // A meta rewritten in place is announced by its writer.
  b._history[5].meta = AGENT_REQUEST;
  // The rewrite leaves the list at the same size with the same entries, so the change can't be
  // seen from outside. Without raising the generation the old 48 would stay.
  ++b._history_generation;
  EXPECT_EQ(b._history_count(), 47);
}

TEST_F(HistoryPanel, SearchFindsBadgesAndTurningItOffRestoresTheList) {
  auto& b = make_enhancing();
  set_history(b, {{.kind = "veltrin", .text = "", .image = "/tmp/veltrin-20250101-aa.png"},
                  {.text = "crop the photo later"},
                  {.kind = "polished", .text = "Tidy", .label = "POLISH"},
                  {.text = "nothing"}});
  QMenu* menu = open(b);
  // Taken before the search starts, to be compared once the list has run empty.
  const int list_h = b._history_scroll->height();
  auto* toggle = b._history_panel->findChild<QPushButton*>(QStringLiteral("historySearchBtn"));
  auto* field = b._history_panel->findChild<QLineEdit*>(QStringLiteral("historySearch"));
  ASSERT_TRUE(toggle && field);
  EXPECT_EQ(toggle->toolTip(), "Search history");
  toggle->click();
  // Chips and search field are pages of one stack, so opening the search replaces the chip row.
  EXPECT_EQ(stack(b)->currentIndex(), 1);
  EXPECT_GT(stack(b)->height(), 0);
  // Entry 4 has no text and is found by its badge, entry 3 by the word in its text. Capitals in
  // the query make no difference.
  field->setText("CROP");
  EXPECT_EQ(card_ids(b), (std::vector<QString>{"4", "3"})) << "the badge and the text";
  field->setText("  aa.png ");
  // The stored query is trimmed, otherwise the spaces would keep it from matching the file name.
  EXPECT_EQ(b._history_query, "aa.png");
  EXPECT_EQ(card_ids(b), (std::vector<QString>{"4"}));
  field->setText("zzz");
  EXPECT_EQ(note(b), "No matches");
  EXPECT_EQ(b._history_scroll->height(), list_h) << "typing never resizes the flyout";
  toggle->click();
  // Closing the search must clear the field and the query together. A query left behind would go
  // on hiding cards with no field on screen to explain it.
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(b._history_query, "");
  EXPECT_EQ(card_ids(b).size(), 4u);
  EXPECT_TRUE(menu->isVisible());
}

// Thirty entries arrive as 12, 12 and 6. The day changes after the tenth, so YESTERDAY begins in
// the first batch and runs on through the other two.
TEST_F(HistoryPanel, CardsArriveInBatchesAsTheListNearsItsEnd) {
  auto& b = make_enhancing();
  std::vector<Spec> specs;
  for (int i = 0; i < 30; ++i) specs.push_back({.text = "entry number " + std::to_string(i), .days_ago = i < 10 ? 0 : 1});
  set_history(b, specs);
  open(b);
  EXPECT_EQ(cards(b).size(), 12u);
  EXPECT_EQ(b._history_rendered, 12u);
  EXPECT_EQ(b._history_scroll->height(), 342) << "pinned at its tallest";
  QScrollBar* bar = b._history_scroll->verticalScrollBar();
  // Reaching the end is what asks for more cards. They arrive a little later, hence the wait.
  bar->setValue(bar->maximum());
  ASSERT_TRUE(QTest::qWaitFor([&] { return cards(b).size() == 24u; }, 2000));
  settle();
  // The new cards push the end further away, so the bar is no longer near it. Loading must stop
  // there until the next scroll.
  EXPECT_EQ(cards(b).size(), 24u) << "one batch per approach to the end";
  bar->setValue(bar->maximum());
  ASSERT_TRUE(QTest::qWaitFor([&] { return cards(b).size() == 30u; }, 2000));
  EXPECT_EQ(captions(b), (std::vector<QString>{"TODAY", "YESTERDAY"})) << "a day across a batch boundary has one caption";
  EXPECT_EQ(b._history_scroll->height(), 342);
}

// Rows are found a batch ahead, not all at once: a filter that skips most entries still fills
// every batch, and a list that moved in between (an entry added in front, one removed) neither
// repeats nor drops a card.
TEST_F(HistoryPanel, LaterBatchesFollowTheFilterAndAListThatMoved) {
  auto& b = make_enhancing();
  std::vector<Spec> specs;
  for (int i = 0; i < 90; ++i)
    specs.push_back(i % 3 == 0 ? Spec{.kind = "veltrin", .text = ""} : Spec{.text = "entry " + std::to_string(i)});
  set_history(b, specs);  // ids 90 (newest) down to 1; every third a capture
  open(b);
  // Thirty of the ninety entries are captures, which leaves sixty voice entries spread over the
  // whole list.
  b._set_history_filter("voice", b._history_scroll);
  settle();
  ASSERT_GE(cards(b).size(), 12u);
  // This shifts each existing entry by one place. A batch that went on from a remembered index
  // would show a card twice. The new entry itself is not expected among the cards.
  b._history.insert(b._history.begin(), make_entry({.text = "newer"}, 91));
  b._history.erase(b._history.end() - 2);  // id 2, a voice entry no batch has shown yet
  QScrollBar* bar = b._history_scroll->verticalScrollBar();
  // The sixty voice entries less the removed one make 59. The limit of ten rounds ends the loop
  // even if loading stalls, and the comparison below then fails.
  for (int i = 0; i < 10 && cards(b).size() < 59u; ++i) {
    bar->setValue(bar->maximum());
    // The condition is never true, so this just runs the event loop for 50 milliseconds.
    QTest::qWaitFor([&] { return false; }, 50);
  }
  std::vector<QString> want;
  for (int id = 90; id >= 1; --id)
    if ((90 - id) % 3 != 0 && id != 2) want.push_back(QString::number(id));
  EXPECT_EQ(card_ids(b), want);
}

// Captures without text make low cards, and twelve of them may not fill the viewport with its
// margin. With too little to scroll the user could not reach the end to ask for more, so the panel
// has to load by itself.
TEST_F(HistoryPanel, AShortFirstBatchIsToppedUpAtOnce) {
  auto& b = make_enhancing();
  set_history(b, std::vector<Spec>(30, Spec{.kind = "veltrin", .text = ""}));
  open(b);
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._history_rendered > 12u; }, 2000));
  settle();
  // Topping up has to stop by itself; building all thirty would defeat the batches.
  EXPECT_LT(b._history_rendered, 30u) << "topped up only until the viewport has its margin";
}

// Crop has one card and All has six. The height is set on opening and kept, so the flyout doesn't
// jump under the pointer when the filter changes.
TEST_F(HistoryPanel, ThePinnedHeightSurvivesChipSwitches) {
  auto& b = make_enhancing();
  set_history(b, {{}, {.kind = "veltrin", .text = ""}, {}, {}, {}, {}});
  open(b);
  const int h = b._history_scroll->height();
  const int menu_h = b._history_menu->height();
  for (const char* c : {"Crop", "Voice", "All", "Crop"}) {
    chip(b, c)->click();
    settle();
    EXPECT_EQ(b._history_scroll->height(), h) << c;
    EXPECT_EQ(b._history_menu->height(), menu_h) << c;
  }
}

TEST_F(HistoryPanel, ARefreshWhileOpenShowsAnActionsResult) {
  auto& b = make_enhancing();
  set_history(b, {{.meta = {{"actions", Json::array({{{"label", "Slack"}, {"ok", nullptr}, {"detail", ""}}})}}}});
  open(b);
  ASSERT_EQ(cards(b).size(), 1u);
  EXPECT_EQ(chip_pills(cards(b)[0]), (std::vector<QString>{"Raw text", "Slack \xE2\x80\xA6"}));
  // The arguments are the outcome, the action's label, its detail and the entry's id as text. The
  // id and the label together lead to the waiting row, whose null then becomes false.
  b._on_action_done(false, "Slack", "", "1");
  settle();
  ASSERT_EQ(cards(b).size(), 1u);
  EXPECT_EQ(chip_pills(cards(b)[0]), (std::vector<QString>{"Raw text", "Slack \xE2\x9C\x97"}));

  // The result of a second action arrives while a paste waits in a nested event loop: the list
  // is rebuilt (and the old one deleted) in there, and what runs after the loop is unharmed.
  b._history[0].meta["actions"].push_back({{"label", "Log"}, {"ok", nullptr}, {"detail", ""}});
  // The row was added directly to the entry, so the open panel knows nothing of it until it is
  // refreshed.
  b._refresh_history_if_open();
  settle();
  // Becomes null when the widget is destroyed, which lets the test wait for the deletion without
  // touching freed memory.
  QPointer<QWidget> old_list = list(b);
  QEventLoop paste;
  QTimer::singleShot(0, &b, [&] {
    // Queued, so the result is delivered by the nested loop once it runs, and not before it
    // starts.
    QMetaObject::invokeMethod(&b, [&] { b._on_action_done(true, "Log", "appended", "1"); }, Qt::QueuedConnection);
    // The time limit is what ends the nested loop; nothing else in the test quits it.
    QTimer::singleShot(50, &paste, &QEventLoop::quit);
    paste.exec(QEventLoop::ExcludeUserInputEvents);
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return old_list.isNull(); }, 2000));
  ASSERT_EQ(cards(b).size(), 1u);
  EXPECT_EQ(chip_pills(cards(b)[0]),
            (std::vector<QString>{"Raw text", "Slack \xE2\x9C\x97", "Log \xE2\x9C\x93"}));
}

TEST_F(HistoryPanel, StepsThatRunAfterTheFlyoutClosedDoNothing) {
  auto& b = make_enhancing();
  // Thirty entries leave more than one batch to load, so a late load would have real work to do if
  // it failed to notice that the panel is gone.
  set_history(b, std::vector<Spec>(30, Spec{}));
  QMenu* menu = open(b);
  QPointer<QMenu> gone = menu;
  menu->close();
  EXPECT_FALSE(b._history_menu);
  EXPECT_FALSE(b._hover_tab->active());
  // Closing only schedules the deletion. It is carried out here so that the calls below run
  // against widgets that no longer exist, which is when a stale pointer would do harm.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(gone) << "the flyout and its panel are deleted";
  // Such steps can still be queued from timers when the flyout closes, so each one has to check
  // that its widgets are alive.
  b._fit_history_menu(4);
  b._refit_history_menu();
  b._maybe_load_more_history();
  b._refresh_history_if_open();
  b._reload_history_panel();
  b._sync_history_count();
  settle();
  EXPECT_FALSE(b._history_count_label);
  // The tab belongs to the button, so it is still counted with no flyout open.
  EXPECT_EQ(b._hover_tab->count(), 30);
}

// A drag runs its own event loop, and destroying its source widget inside that loop would leave it
// with a dangling pointer. The closed menu is therefore parked and not deleted.
TEST_F(HistoryPanel, TheFlyoutKeepsItsDeletionWhileADragRuns) {
  auto& b = make_enhancing();
  QMenu* menu = open(b);
  QPointer<QMenu> parked = menu;
  // Set by hand, as no real drag can be run here. It has to be set before the close, because
  // closing decides what happens to the menu.
  b._history_drag_active = true;
  menu->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(parked) << "the drag's source lives in it";
  EXPECT_EQ(b._history_menu_pending_delete.data(), parked.data());
  b._history_drag_active = false;
}

// ---- Cards -------------------------------------------------------------------------------------

TEST_F(HistoryPanel, BadgesReadKindModeAndColour) {
  // The theme decides both the accent colour and the background alpha, so it is fixed before the
  // panel is built.
  theme::manager().set_mode("light");
  auto& b = make_enhancing();
  set_history(b, {{.text = "plain"},
                  {.kind = "veltrin", .text = ""},
                  {.kind = "prompt", .text = "n", .label = "MY NOTES", .color = "#AA3366"},
                  {.kind = "prompt", .text = "j", .label = "JUNK", .color = "not a colour"},
                  {.kind = "strange", .text = "?"}});
  open(b);
  const auto cs = cards(b);
  ASSERT_EQ(cs.size(), 5u);
  // Returns the badge's text, the name of its mark and its text colour. The colour is cut out of
  // the style sheet: the searched phrase is 26 characters long, and the 7 after it are "#rrggbb".
  // A badge without a mark gives an empty name.
  auto badge = [&](int i) {
    QWidget* b = cs[static_cast<std::size_t>(i)]->findChild<QWidget*>(QStringLiteral("historyBadge"));
    auto* text = b->findChild<QLabel*>(QStringLiteral("historyBadgeText"));
    auto* mark = b->findChild<QLabel*>(QStringLiteral("historyBadgeMark"));
    const QString css = b->styleSheet();
    const int at = css.indexOf("historyBadgeText { color: ");
    return std::make_tuple(text->text(), mark ? mark->property("icon_name").toString() : QString(),
                           at < 0 ? QString() : css.mid(at + 26, 7));
  };
  const QString deep = theme::color("accent_deep").name();
  EXPECT_EQ(badge(0), std::make_tuple(QString("VOICE"), QString("mic"), deep));
  EXPECT_EQ(badge(1), std::make_tuple(QString("CROP"), QString("crop-frame"), deep));
  // Colours are compared in lower case, the form in which the style sheet has them.
  EXPECT_EQ(badge(2), std::make_tuple(QString("MY NOTES"), QString(), QString("#aa3366")));
  EXPECT_EQ(badge(3), std::make_tuple(QString("JUNK"), QString(), QString("#f59e0b")))
      << "a junk colour falls back to the kind's";
  EXPECT_EQ(badge(4), std::make_tuple(QString("VOICE"), QString(), deep))
      << "an unknown kind is badged like a dictation, without a mark";
  // #AA3366 is 170, 51 and 102 in decimal, so the background is the colour of the text made nearly
  // transparent.
  EXPECT_TRUE(cs[2]->findChild<QWidget*>(QStringLiteral("historyBadge"))->styleSheet().contains("rgba(170,51,102,0.080)"))
      << "the mode's colour at the light theme's background alpha";
  // The badge shows the label as stored, the pill the same label in title case.
  EXPECT_EQ(chip_pills(cs[2]), (std::vector<QString>{"My Notes"}));
  EXPECT_TRUE(cs[1]->findChildren<QLabel*>(QStringLiteral("historyChipPill")).empty()) << "no chip row";
}

// Both buttons need text and a provider. A lack of text is reported first, because setting up a
// provider would not help such an entry.
TEST_F(HistoryPanel, PolishAndPromptFollowTheTextAndTheProvider) {
  auto& b = make_enhancing();
  b._state = "ready";
  set_history(b, {{.text = "fix this plz"},
                  {.kind = "veltrin", .text = "  ", .image = "/tmp/x.png"},
                  {.kind = "veltrin", .text = ""}});
  // Looks the card up on each call, because the second open replaces the cards.
  auto buttons = [&](int i) {
    QWidget* c = cards(b)[static_cast<std::size_t>(i)];
    return std::make_pair(c->findChild<QPushButton*>(QStringLiteral("historyPolishBtn")),
                          c->findChild<QPushButton*>(QStringLiteral("historyPromptBtn")));
  };
  open(b);
  // The entries are one with text, one with only blanks and an image, and one with nothing. Blanks
  // count as no text, and the image decides between the two messages for the last two.
  for (int i = 0; i < 3; ++i) {
    auto [polish, prompt] = buttons(i);
    EXPECT_FALSE(polish->isEnabled());
    EXPECT_FALSE(prompt->isEnabled());
    const QString want = i == 0 ? "Enable an AI provider in Settings \u2192 AI enhancement"
                                : i == 1 ? "Image-only entry \u2014 no text to enhance"
                                         : "No text to enhance";
    EXPECT_EQ(polish->toolTip(), want) << i;
  }
  b._history_menu->close();

  // The flyout was closed before this and is opened after it, so the buttons are built with the
  // new provider.
  use_config(Json{{"enhance", {{"provider", "openai"}, {"openai", {{"api_key", "k"}, {"model", "m"}}}}}});
  open(b);
  auto [polish, prompt] = buttons(0);
  EXPECT_TRUE(polish->isEnabled());
  EXPECT_EQ(polish->toolTip(), "Fix grammar, punctuation & capitalization");
  EXPECT_EQ(prompt->toolTip(), "Turn this into a structured AI prompt");
  EXPECT_FALSE(buttons(1).first->isEnabled());
  polish->click();
  EXPECT_FALSE(b._history_menu) << "a run that starts closes the flyout";
  ASSERT_TRUE(settles(b));
  ASSERT_FALSE(built.empty());
  // Exactly one prompt was sent, and the next line checks that it carries the text of the card
  // that was clicked.
  ASSERT_EQ(built.back()->prompts.size(), 1u);
  EXPECT_NE(built.back()->prompts[0].second.find("fix this plz"), std::string::npos);
}

TEST_F(HistoryPanel, ChipDetailsToggleAndSwapAndLongNamesAreElided) {
  auto& b = make_enhancing();
  // Eighty of a wide letter are sure to be too wide for a pill in whatever font is present.
  const std::string long_name(80, 'W');
  set_history(b, {{.meta = {{"cleanup", true},
                            {"actions", Json::array({{{"label", "Notify"}, {"ok", false}, {"detail", ""}},
                                                     {{"label", long_name}, {"ok", true}, {"detail", "done"}},
                                                     {{"label", "Line\nBreak <b>x</b>"}, {"ok", true}}})}}}});
  open(b);
  QWidget* card = cards(b)[0];
  EXPECT_EQ(chip_pills(card)[1], "icon:cleanup");
  auto holders = card->findChildren<ui_controls::detail::ClickableRow*>(QStringLiteral("historyChipHolder"));
  // Raw text and cleanup come first, then the three actions. Index 1 is cleanup, 2 is Notify, 3
  // the long name and 4 the one with a line break.
  ASSERT_EQ(holders.size(), 5u);
  auto* line = card->findChild<QLabel*>(QStringLiteral("historyMetaDetail"));
  // `isHidden` reads the line's own state and does not depend on whether its parents are on
  // screen.
  EXPECT_TRUE(line->isHidden());
  QTest::mouseClick(holders[2], Qt::LeftButton);
  EXPECT_FALSE(line->isHidden());
  EXPECT_EQ(line->text(), "\xE2\x9C\x97 Notify: failed");
  EXPECT_EQ(holders[2]->toolTip(), "Notify: failed");
  EXPECT_TRUE(holders[2]->findChild<QLabel*>()->property("bad").toBool()) << "a failure is red";
  // The pill only carries the property `bad`, and the colour comes from the panel's style sheet.
  // So the test checks the property, the rule and that the panel has the rule.
  EXPECT_TRUE(_history_chip_css(true).contains(_history_red()));
  EXPECT_TRUE(b._history_panel->styleSheet().contains(_history_chip_css(true)));
  QTest::mouseClick(holders[2], Qt::LeftButton);
  EXPECT_TRUE(line->isHidden()) << "a second click hides it";
  QTest::mouseClick(holders[2], Qt::LeftButton);
  // The line is open for another chip at this point. The click must change its text, not close it,
  // so the card has to remember which chip opened it.
  QTest::mouseClick(holders[1], Qt::LeftButton);
  EXPECT_EQ(line->text(), "Disfluency cleanup was applied") << "another chip swaps it; no detail shows the tooltip";
  QTest::mouseClick(holders[2], Qt::RightButton);
  EXPECT_EQ(line->text(), "Disfluency cleanup was applied") << "only the left button counts";

  // A long name is cut to the pill's width; its tooltip keeps it whole.
  const QString elided = holders[3]->findChild<QLabel*>()->text();
  EXPECT_TRUE(elided.endsWith(QChar(0x2026)));
  QFont f = QApplication::font();
  // Sets up the pill's font again, because the width can only be judged with the same size and
  // weight.
  f.setPixelSize(9);
  f.setWeight(QFont::DemiBold);
  EXPECT_LE(QFontMetrics(f).horizontalAdvance(elided), 135);
  EXPECT_EQ(holders[3]->toolTip(), QString::fromStdString(long_name + ": done"));
  // Outside text stays plain: one line in the pill, tags shown as written in the tooltip.
  EXPECT_FALSE(holders[4]->findChild<QLabel*>()->text().contains('\n'));
  // The text has a line break and tags. The tooltip must show the tags as typed and must keep the
  // break.
  EXPECT_EQ(shown_tip(holders[4]->toolTip()), "Line\nBreak <b>x</b>: succeeded");
  EXPECT_EQ(shown_tip(plain_tooltip("<b>x</b> & y")), "<b>x</b> & y");
}

TEST_F(HistoryPanel, TheDeleteIconTurnsRedUnderThePointer) {
  theme::manager().set_mode("dark");
  auto& b = make_enhancing();
  set_history(b, {{}});
  open(b);
  // The cast matters: a plain button would have no colour change on hover.
  auto* del = qobject_cast<detail::HoverIconButton*>(cards(b)[0]->findChild<QPushButton*>(QStringLiteral("historyDeleteBtn")));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->toolTip(), "Delete entry");
  // Reads the colour from the drawn icon. Pixels at the edges are blended, so the most opaque one
  // is taken and its alpha is then set to full before the names are compared.
  auto tint = [&] {
    const QImage img = del->icon().pixmap(QSize(13, 13), 2.0).toImage();
    // The most opaque pixel carries the icon's colour.
    QColor best;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (const QColor c = img.pixelColor(x, y); !best.isValid() || c.alpha() > best.alpha()) best = c;
    best.setAlpha(255);
    return best.name();
  };
  EXPECT_EQ(tint(), theme::color("text_faint").name());
  // The events are sent straight to the button, so the test doesn't depend on where the real
  // pointer is.
  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
  QApplication::sendEvent(del, &enter);
  EXPECT_EQ(tint(), QColor("#FB6A6A").name());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(del, &leave);
  EXPECT_EQ(tint(), theme::color("text_faint").name());
  // The theme is shared by the whole process, so it is put back for the tests that follow.
  theme::manager().set_mode("light");
}

// Each entry is broken in another place: invalid UTF-8, an empty kind, a huge label with a bad
// colour, `meta` that is not a map, wrong types under known keys, and action rows that are not
// maps.
TEST_F(HistoryPanel, JunkEntriesBuildAPanel) {
  auto& b = make_enhancing();
  set_history(b, {{.kind = "", .text = std::string("bad \xFF\xFE utf8")},
                  {.kind = "prompt", .text = "x", .label = std::string(5000, 'L') + "\nsecond line", .color = "#12"},
                  {.meta = Json::array({1, 2})},
                  {.meta = {{"actions", "nope"}, {"capture", 3}, {"agent", Json::object()}}},
                  {.meta = {{"actions", Json::array({1, "x", nullptr, Json::array()})}}},
                  {.text = "<b>not bold</b> & co"}});
  EXPECT_NO_THROW(open(b));
  // A broken entry still gets a card, so the user can see it and delete it.
  EXPECT_EQ(cards(b).size(), 6u);
  auto* text = cards(b)[5]->findChild<QLabel*>(QStringLiteral("historyText"));
  ASSERT_TRUE(text);
  // With plain text the label shows the tags and the ampersand as typed and does not render
  // dictated text as markup.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_EQ(text->text(), "<b>not bold</b> & co");
  EXPECT_LE(cards(b)[1]->sizeHint().width(), 405) << "a long label never widens the card";
}

// The text's tooltip says what a click on it does: paste it again, or only copy it when the
// user delivers to the clipboard.
TEST_F(HistoryPanel, TheTextSaysWhatItsClickDoes) {
  auto& b = make_enhancing();
  set_history(b, {{.text = "dictated earlier"}});
  // Opens and closes the flyout each time, because the tooltip is set when the card is built.
  const auto tip = [&] {
    open(b);
    auto* text = cards(b)[0]->findChild<QLabel*>(QStringLiteral("historyText"));
    const QString t = text ? text->toolTip() : QString();
    b._history_menu->close();
    return t;
  };
  // No mode has been chosen yet, so this is the default, and it matches an explicit "insert".
  EXPECT_EQ(tip(), "Click to paste text");
  use_config(Json{{"insert_mode", "insert"}});
  EXPECT_EQ(tip(), "Click to paste text");
  use_config(Json{{"insert_mode", "clipboard"}});
  EXPECT_EQ(tip(), "Click to copy");
}

// A mixed panel in both themes, for a reviewer's eyes: build/screens/history_panel_{light,dark}.png.
TEST_F(HistoryPanel, ScreenshotsOfAMixedPanel) {
  bridge(true);
  auto& b = make_enhancing();
  // A real image file is needed, since the test waits for its thumbnail to be loaded and drawn.
  const std::string png = (home_.path() / "veltrin-20250704-094100-1a2b3c4d.png").string();
  {
    QImage img(640, 400, QImage::Format_RGB32);
    img.fill(QColor("#3b6ea8"));
    ASSERT_TRUE(img.save(QString::fromStdString(png)));
  }
  set_history(b, {{.kind = "veltrin", .text = "This button is misaligned on the settings page.", .image = png,
                   .meta = {{"agent", "Claude Code"}, {"agent_mode", "waiting"}}},
                  {.kind = "polished", .text = "The release is ready; please review the notes by noon.", .label = "POLISH",
                   .meta = {{"cleanup", true},
                            {"actions", Json::array({{{"label", "Webhook"}, {"ok", false}, {"detail", "HTTP 500"}},
                                                     {{"label", "Append to journal"}, {"ok", true}, {"detail", "ok"}}})}},
                   .color = "#22C55E"},
                  {.text = "Remind me to send the quarterly numbers to Dana before Friday.",
                   .meta = {{"cleanup", true}, {"vocab", true}, {"profile", "Slack"}}},
                  {.kind = "prompt", .text = "Write a haiku about compilers.", .label = "PROMPT", .days_ago = 1,
                   .color = "#F59E0B"},
                  {.text = "Yes, use the second file.", .meta = {{"agent", "Cursor"}, {"agent_mode", "asked"},
                                                                 {"question", "Which file should I edit?"}},
                   .days_ago = 1}});
  for (const char* mode : {"light", "dark"}) {
    theme::manager().set_mode(mode);
    QMenu* menu = open(b);
    // There are five entries but only four cards: the last one is an answer to an agent and stays
    // out of All even with the bridge on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cards(b).size() == 4u; }, 2000));
    // The thumbnail is filled in some time after the card is built. The wait below watches a pixel
    // near the top middle until it is opaque, so the picture is not taken with an empty frame.
    auto* thumb = cards(b)[0]->findChild<QLabel*>(QStringLiteral("historyThumb"));
    ASSERT_TRUE(thumb);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return thumb->pixmap().toImage().pixelColor(thumb->pixmap().width() / 2, 5).alpha() == 255; }, 3000));
    settle();
    const QImage shot = menu->grab().toImage();
    EXPECT_FALSE(test::save_screen(shot, std::string("history_panel_") + mode).empty());
    menu->close();
    // Destroys the old flyout before the next theme is set, so the two panels never exist side by
    // side.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  theme::manager().set_mode("light");
}

// ---- Flow layout -------------------------------------------------------------------------------

TEST_F(HistoryPanel, FlowLayoutWrapsAndDropsDestroyedItems) {
  QWidget host;
  // The two numbers are the gap between items, 5, and the gap between lines, 4. Giving it the host
  // as parent makes it the host's layout, so it is not deleted by hand.
  auto* flow = new detail::FlowLayout(&host, 5, 4);
  std::vector<QWidget*> items;
  for (int w : {40, 40, 40, 150, 30}) {
    auto* item = new QWidget(&host);
    item->setFixedSize(w, 10);
    flow->addWidget(item);
    items.push_back(item);
  }
  EXPECT_TRUE(flow->hasHeightForWidth());
  EXPECT_EQ(flow->expandingDirections(), Qt::Orientations{});
  // The minimum is the widest item by the tallest. Narrower than that the item of 150 could not
  // fit even on a line of its own.
  EXPECT_EQ(flow->minimumSize(), QSize(150, 10));
  EXPECT_EQ(flow->sizeHint(), flow->minimumSize());
  flow->setGeometry(QRect(0, 0, 100, 200));
  EXPECT_EQ(items[0]->geometry(), QRect(0, 0, 40, 10));
  EXPECT_EQ(items[1]->geometry(), QRect(45, 0, 40, 10));
  EXPECT_EQ(items[2]->geometry(), QRect(0, 14, 40, 10)) << "85 + 40 passes the right edge";
  EXPECT_EQ(items[3]->geometry(), QRect(0, 28, 150, 10)) << "wider than the row: alone on its line";
  EXPECT_EQ(items[4]->geometry(), QRect(0, 42, 30, 10));
  // Four lines of 10 and three gaps of 4 make 52.
  EXPECT_EQ(flow->heightForWidth(100), 52);
  // All five need 300 pixels and four gaps of 5, so 320, and fit on one line.
  EXPECT_EQ(flow->heightForWidth(400), 10);
  // Exactly at the edge still fits (x + w may reach right + 1).
  EXPECT_EQ(flow->heightForWidth(130), 38);
  // The first three need 40 + 5 + 40 + 5 + 40 = 130. At 130 they share a line and three lines give
  // 38. One pixel less pushes the third item down and makes it four lines.
  EXPECT_EQ(flow->heightForWidth(129), 52);

  // The widgets are destroyed without being taken out of the layout first, so the layout has to
  // drop their items by itself or it would keep dangling pointers.
  delete items[1];
  delete items[3];
  EXPECT_EQ(flow->count(), 3);
  // An index past the end or below zero gives null. Qt walks a layout by counting up until it gets
  // null, so this also ends such loops.
  EXPECT_EQ(flow->itemAt(3), nullptr);
  EXPECT_EQ(flow->itemAt(-1), nullptr);
  EXPECT_EQ(flow->takeAt(7), nullptr);
  // Items of 40, 40 and 30 are left. The first two take 85, and the third would end at 120, past
  // 100. Two lines and one gap make 24.
  EXPECT_EQ(flow->heightForWidth(100), 24);
}

}  // namespace
}  // namespace vv::app
