// Clearing the history from the flyout's footer and deleting single entries, on a real
// (offscreen) button with the store in a private per-user folder: what Clear stands for under
// each filter and search, its two steps, the disk with persistence on and off, shared durable
// images, and a card's fade that the flyout may close in the middle of.
#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/history/history_fixture.h"
#include "support/log_files.h"
#include "veltrinvoice/app/history/history_store.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using testing_support::AGENT_REQUEST;
using testing_support::Spec;
using util::Json;

class HistoryClear : public testing_support::HistoryTest {
 protected:
  // Looked up anew on each call because the panel can be rebuilt, which would leave a kept pointer
  // dangling. Null when there is no panel.
  static QPushButton* footer_button(FloatingButton& b, const char* name) {
    return b._history_panel ? b._history_panel->findChild<QPushButton*>(QString::fromUtf8(name)) : nullptr;
  }
  // The footer's two buttons stand for its two steps, so a null from here or from confirm() tells
  // which step it is in. isHidden() asks about the button itself, not about whether its parents
  // are on screen.
  static QPushButton* resting(FloatingButton& b) {
    QPushButton* p = footer_button(b, "historyClear");
    return p && !p->isHidden() ? p : nullptr;
  }
  static QPushButton* confirm(FloatingButton& b) {
    QPushButton* p = footer_button(b, "historyClearConfirm");
    return p && !p->isHidden() ? p : nullptr;
  }
  // A failed ASSERT only leaves this helper, not the test that called it.
  static void arm_and_confirm(FloatingButton& b) {
    ASSERT_TRUE(resting(b));
    resting(b)->click();
    ASSERT_TRUE(confirm(b));
    confirm(b)->click();
    settle();
  }
  // Ids in list order. The fixture numbers entries from the end, so in a list of five the first is
  // "5" and the last "1".
  static std::vector<std::string> ids(const FloatingButton& b) {
    std::vector<std::string> out;
    for (const auto& e : b._history) out.push_back(e.id);
    return out;
  }
  void search(FloatingButton& b, const QString& text) {
    b._history_panel->findChild<QPushButton*>(QStringLiteral("historySearchBtn"))->click();
    b._history_panel->findChild<QLineEdit*>(QStringLiteral("historySearch"))->setText(text);
  }
  // A durable image in the history's own folder.
  std::string durable(const std::string& name) {
    const fs::path dir = history_store::images_dir();
    fs::create_directories(dir);
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::green);
    EXPECT_TRUE(img.save(QString::fromStdString((dir / name).string()), "PNG"));
    return (dir / name).string();
  }
  // Writes the list straight to the store, past the button's own saving, so that a file can exist
  // even while persistence is off.
  void write_store(const FloatingButton& b) {
    std::vector<Json> rows;
    for (const auto& e : b._history) rows.push_back(history_entry_to_dict(e));
    ASSERT_TRUE(history_store::save(rows));
  }
  static std::vector<std::string> stored_ids() {
    std::vector<std::string> out;
    for (const auto& row : history_store::load()) out.push_back(row.value("id", ""));
    return out;
  }
};

TEST_F(HistoryClear, ClearOnAllTakesEverythingTheHiddenRequestsAndTheDisk) {
  auto& b = make_enhancing();
  const std::string img = durable("veltrin-a.png");
  set_history(b, {{.kind = "veltrin", .text = "", .image = img, .meta = AGENT_REQUEST}, {.text = "one"}, {.text = "two"}});
  write_store(b);  // left from a time when persistence was on
  open(b);
  // Only the two dictations count; the agent request is in the list but not shown. The log line
  // below still says 3 entries, because clearing everything includes it.
  EXPECT_EQ(pill(b), "2");
  EXPECT_EQ(resting(b)->text(), "Clear history");
  EXPECT_TRUE(resting(b)->isEnabled());
  resting(b)->click();
  ASSERT_TRUE(confirm(b));
  EXPECT_EQ(confirm(b)->text(), "Clear history?");
  EXPECT_TRUE(b._history_confirming_clear);
  EXPECT_FALSE(b._history.empty()) << "nothing goes before the red button";
  // Taken just before the click, so that a line logged earlier in the same process can't satisfy
  // the search below.
  const size_t from = test::process_log_lines().size();
  confirm(b)->click();
  settle();
  EXPECT_TRUE(b._history.empty()) << "the hidden agent request went too";
  EXPECT_FALSE(fs::exists(history_store::store_path()));
  EXPECT_FALSE(fs::exists(img));
  EXPECT_TRUE(b._history_menu && b._history_menu->isVisible()) << "the flyout stays";
  EXPECT_EQ(note(b), "No history yet\xE2\x80\xA6");
  EXPECT_EQ(pill(b), "0");
  EXPECT_EQ(b._hover_tab->count(), 0);
  EXPECT_TRUE(resting(b)) << "back at rest";
  EXPECT_FALSE(resting(b)->isEnabled());
  EXPECT_GE(test::find_line(test::process_log_lines(), ".*History cleared \\(3 entries\\)", from), 0);
}

TEST_F(HistoryClear, ClearUnderAFilterOrASearchTakesOnlyWhatItShows) {
  auto& b = make_enhancing();
  set_history(b, {{.text = "answer", .meta = {{"agent", "Cursor"}, {"agent_mode", "asked"}}},
                  {.text = "mine"},
                  {.kind = "polished", .text = "tidy", .label = "POLISH"},
                  {.kind = "veltrin", .text = "crop note"},
                  {.text = "crop the photo"}});
  open(b);
  chip(b, "Voice")->click();
  EXPECT_EQ(resting(b)->text(), "Clear Voice");
  arm_and_confirm(b);
  // Voice covered "mine" (4) and "crop the photo" (1). Emptying it also drops the filter back to
  // "all".
  EXPECT_EQ(ids(b), (std::vector<std::string>{"5", "3", "2"})) << "the agent's answer stays";
  EXPECT_EQ(b._history_filter, "all");

  chip(b, "Polish")->click();
  EXPECT_EQ(resting(b)->text(), "Clear Polish");
  resting(b)->click();
  EXPECT_EQ(confirm(b)->text(), "Clear Polish?");
  // Another chip disarms and relabels.
  chip(b, "Crop")->click();
  ASSERT_TRUE(resting(b));
  EXPECT_FALSE(b._history_confirming_clear);
  EXPECT_EQ(resting(b)->text(), "Clear Crop");
  chip(b, "All")->click();

  search(b, "CROP");
  EXPECT_EQ(resting(b)->text(), "Clear matches");
  resting(b)->click();
  // The red button was armed for the entries matching "CROP". If it stayed armed while the query
  // changed, the next click would delete entries the user never confirmed.
  b._history_panel->findChild<QLineEdit*>(QStringLiteral("historySearch"))->setText("tidy");
  ASSERT_TRUE(resting(b)) << "typing disarms too";
  EXPECT_FALSE(b._history_confirming_clear);
  arm_and_confirm(b);
  // Only "tidy" (3) matched; clearing the matches also resets the query, so the remaining entries
  // are not hidden behind it.
  EXPECT_EQ(ids(b), (std::vector<std::string>{"5", "2"}));
  EXPECT_EQ(b._history_filter, "all");
  EXPECT_EQ(b._history_query, "");
  EXPECT_EQ(chip_texts(b), (std::vector<QString>{}) ) << "only the answer's category is left of the user's own";
}

TEST_F(HistoryClear, NothingToClearMeansADisabledButton) {
  bridge(true);
  auto& b = make_enhancing();
  set_history(b, {{.text = "one"}, {.kind = "veltrin", .text = ""}});
  open(b);
  chip(b, "MCP")->click();
  EXPECT_EQ(resting(b)->text(), "Clear MCP");
  EXPECT_FALSE(resting(b)->isEnabled());
  // A disabled button swallows clicks, so both steps are called directly: each has to check for
  // itself that there is something to clear.
  b._arm_clear_confirm();
  EXPECT_FALSE(confirm(b)) << "a click does nothing";
  b._clear_history();
  EXPECT_EQ(b._history.size(), 2u);
  EXPECT_EQ(b._history_filter_label("mode:none"), "type");
  EXPECT_EQ(b._history_filter_label("junk"), "");
}

TEST_F(HistoryClear, TheDiskFollowsThePersistenceSetting) {
  struct Case {
    const char* name;
    bool persist;
    bool all;
  };
  for (const Case c : {Case{"on, everything", true, true}, Case{"on, filtered", true, false},
                       Case{"off, filtered", false, false}}) {
    SCOPED_TRACE(c.name);
    use_config(Json{{"history_enabled", c.persist}});
    auto& b = make_enhancing();
    // Shortens the save delay so the filtered case with persistence on finishes quickly.
    b._history_save_delay_ms = 50;
    // "keep" gets id 2 and the capture id 1, so clearing Crop has to leave exactly "2" in the
    // store.
    set_history(b, {{.text = "keep"}, {.kind = "veltrin", .text = "", .image = durable("veltrin-x.png")}});
    write_store(b);
    open(b);
    if (!c.all) chip(b, "Crop")->click();
    resting(b)->click();
    confirm(b)->click();
    if (c.all) {
      EXPECT_FALSE(fs::exists(history_store::store_path())) << "emptied: the file goes at once";
    } else if (c.persist) {
      // Checked straight after the click, before the wait below lets the 50 ms timer run out.
      EXPECT_TRUE(b._history_save_timer && b._history_save_timer->isActive()) << "saved soon";
      ASSERT_TRUE(QTest::qWaitFor([] { return stored_ids() == std::vector<std::string>{"2"}; }, 3000));
    } else {
      // Read without waiting: with persistence off no later save would come to take the cleared
      // entry out of the old file.
      EXPECT_EQ(stored_ids(), std::vector<std::string>{"2"}) << "the left-over file is rewritten at once";
    }
    ASSERT_TRUE(QTest::qWaitFor([] { return !fs::exists(history_store::images_dir() / "veltrin-x.png"); }, 3000))
        << "its image went with it";
    b._history_menu->close();
    // Removes what this case stored so the next one starts with an empty store.
    history_store::clear();
  }
  // A left-over file that cannot be rewritten: a warning, and the entries still leave the list.
  use_config(Json{{"history_enabled", false}});
  auto& b = make_enhancing();
  set_history(b, {{.text = "keep"}, {.kind = "veltrin", .text = ""}});
  // A directory in the place of the store file makes the rewrite fail, while the path still exists
  // and so still looks like a left-over file.
  fs::create_directories(history_store::store_path());
  open(b);
  chip(b, "Crop")->click();
  const size_t from = test::process_log_lines().size();
  arm_and_confirm(b);
  EXPECT_EQ(ids(b), std::vector<std::string>{"2"});
  EXPECT_GE(test::find_line(test::process_log_lines(), ".*WARNING.*history clear \\(stale-file rewrite\\) failed: .*", from), 0);
  fs::remove_all(history_store::store_path());
}

TEST_F(HistoryClear, DeletingOneEntryKeepsTheDiskInStep) {
  use_config(Json{{"history_enabled", true}});
  auto& b = make_enhancing();
  b._history_save_delay_ms = 20;
  const std::string shared = durable("veltrin-shared.png");
  const std::string own = durable("veltrin-own.png");
  set_history(b, {{.kind = "polished", .text = "x", .label = "POLISH", .image = shared},
                  {.kind = "veltrin", .text = "", .image = shared},
                  {.kind = "veltrin", .text = "", .image = own}});
  write_store(b);
  open(b);
  // No card is passed, so there is nothing to fade. Entry 3 shares its image with entry 2, which
  // is why the file has to outlive it.
  b._remove_history_entry(nullptr, "3");
  EXPECT_TRUE(fs::exists(shared)) << "another entry still shows it";
  b._remove_history_entry(nullptr, "1");
  // Entry 1 was the only user of this image, so the file is gone by the time the call returns.
  EXPECT_FALSE(fs::exists(own));
  ASSERT_TRUE(QTest::qWaitFor([] { return stored_ids() == std::vector<std::string>{"2"}; }, 2000));
  EXPECT_EQ(pill(b), "1");
  b._remove_history_entry(nullptr, "1");  // already gone: nothing
  EXPECT_EQ(b._history.size(), 1u);
  b._history_menu->close();

  // With persistence off a single deletion touches nothing on disk.
  use_config(Json{{"history_enabled", false}});
  // The time stamp also catches a rewrite with the same rows, which comparing the ids would miss.
  const auto before = fs::last_write_time(history_store::store_path());
  b._remove_history_entry(nullptr, "2");
  EXPECT_TRUE(b._history.empty());
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"2"});
  EXPECT_EQ(fs::last_write_time(history_store::store_path()), before);
  // No entry in memory uses the image now, but the row left on disk still belongs to entry 2,
  // which does.
  EXPECT_TRUE(fs::exists(shared));
}

TEST_F(HistoryClear, TheLastCardFadesThenTheEmptyNoteShows) {
  auto& b = make_enhancing();
  set_history(b, {{.text = "bye"}});
  open(b);
  QWidget* card = cards(b)[0];
  // Turns null when the card is destroyed, which makes the deletion checkable without touching a
  // dead widget.
  QPointer<QWidget> card_ref = card;
  card->findChild<QPushButton*>(QStringLiteral("historyDeleteBtn"))->click();
  EXPECT_TRUE(b._history.empty()) << "gone before the animation";
  EXPECT_EQ(pill(b), "0");
  EXPECT_EQ(b._hover_tab->count(), 0);
  ASSERT_EQ(b._row_remove_animations.size(), 1u);
  EXPECT_TRUE(qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect()));
  // The card is still there while it fades, so its button can be clicked again; the entry's id is
  // no longer found by then.
  card->findChild<QPushButton*>(QStringLiteral("historyDeleteBtn"))->click();  // a second click finds no entry
  ASSERT_TRUE(QTest::qWaitFor([&] { return note(b) == "No history yet\xE2\x80\xA6"; }, 3000));
  // Carries out pending deleteLater() calls now, so that the check on the card doesn't depend on
  // when the event loop gets to them.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(card_ref);
  EXPECT_TRUE(b._row_remove_animations.empty());
  EXPECT_TRUE(b._history_menu) << "the flyout stays";
}

TEST_F(HistoryClear, ClosingTheFlyoutMidAnimationIsHarmless) {
  bridge(true);
  auto& b = make_enhancing();
  set_history(b, {{.text = "a", .meta = AGENT_REQUEST}, {.text = "b"}});
  open(b);
  chip(b, "MCP")->click();
  cards(b)[0]->findChild<QPushButton*>(QStringLiteral("historyDeleteBtn"))->click();
  b._history_menu->close();
  // Destroys whatever the closed flyout left for deferred deletion while the fade is still under
  // way; the list of animations has to empty itself all the same.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._row_remove_animations.empty(); }, 3000));
  EXPECT_EQ(ids(b), std::vector<std::string>{"1"}) << "the entry stays deleted";

  // The last entry under a chip that stays offered: the rebuilt panel keeps MCP.
  set_history(b, {{.text = "a", .meta = AGENT_REQUEST}, {.text = "b"}});
  open(b);
  chip(b, "MCP")->click();
  cards(b)[0]->findChild<QPushButton*>(QStringLiteral("historyDeleteBtn"))->click();
  // The request left the list on the click, so the first entry here is "b". When the fade ends,
  // the panel is rebuilt from an empty history.
  b._history.erase(b._history.begin());  // the other entry left meanwhile: the history is empty
  ASSERT_TRUE(QTest::qWaitFor([&] { return note(b) == "No requests from AI apps yet"; }, 3000));
  // Unlike Voice, which falls back to "all" once emptied, MCP stays selected because the bridge is
  // on and keeps its chip offered; the note is therefore the one for MCP, not the general one.
  EXPECT_EQ(b._history_filter, "mcp");
}

}  // namespace
}  // namespace vv::app
