/*
 * Checks the part of the button that keeps its history, through a small subclass that answers the
 * persistence and retention questions from plain fields. Entries are inserted newest first; with
 * persistence on, an insert arms a save timer, and the flush that follows writes the list to the
 * store. The tests then compare the list in memory with what the store loads back. The fixture
 * points the store at a temporary folder and resets the shared id counter, which has to happen
 * before a test loads or inserts anything.
 */
#include "veltrinvoice/app/history/button_history.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "support/gui_app.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace hs = vv::history_store;
using vv::HistoryEntry;

namespace {

struct History : vv::app::ButtonHistory {
  explicit History(QObject* owner) : ButtonHistory(owner) {}
  bool _history_persist() const override { return persist; }
  long long _history_retention() const override { return retention; }
  bool persist = true;
  long long retention = 200;
};

// With an image the entry is a "veltrin", without one a "voice". The id, time and day stay unset
// here, because the insert supplies them.
HistoryEntry voice(std::string text, std::optional<std::string> image = std::nullopt) {
  HistoryEntry e;
  e.text = std::move(text);
  e.kind = image ? "veltrin" : "voice";
  e.image_path = std::move(image);
  return e;
}

class ButtonHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vv::test::gui_app());
    ::setenv("XDG_CONFIG_HOME", tmp_.path().c_str(), 1);
    vv::_reset_history_id_counter();
  }
  std::vector<vv::Json> on_disk() { return hs::load(); }
  vv::test::TempDir tmp_;
  QObject owner_;
};

}  // namespace

TEST_F(ButtonHistoryTest, LoadHonoursRetentionAndSeedsIds) {
  std::vector<vv::Json> rows;
  for (int i = 80; i >= 1; --i) rows.push_back({{"id", std::to_string(i * 2)}, {"text", "t"}});
  // The highest id sits among the 50 rows kept but not at the front, so the next id, 10000, can
  // only come from the maximum and not from the newest row's 160.
  rows.insert(rows.begin() + 10, vv::Json{{"id", "9999"}});  // 11th newest
  ASSERT_TRUE(hs::save(rows));

  History h(&owner_);
  h.retention = 50;
  h._history = h._load_persisted_history();
  ASSERT_EQ(h._history.size(), 50u);
  EXPECT_EQ(h._history.front().id, "160");
  EXPECT_EQ(h._insert_history_entry(voice("new")), "10000");

  History keep_all(&owner_);
  // Zero means no limit: all 81 rows load and there is no cap.
  keep_all.retention = 0;
  EXPECT_EQ(keep_all._load_persisted_history().size(), 81u);
  EXPECT_FALSE(keep_all._history_cap());

  History off(&owner_);
  off.persist = false;
  EXPECT_TRUE(off._load_persisted_history().empty());
}

TEST_F(ButtonHistoryTest, InMemoryCapWritesNothing) {
  History h(&owner_);
  h.persist = false;
  for (int i = 0; i < 25; ++i) h._insert_history_entry(voice("n" + std::to_string(i)));
  // With persistence off the cap is 20 whatever the retention of 200 says, so of n0 to n24 the
  // oldest five, n0 to n4, are dropped.
  ASSERT_EQ(h._history.size(), 20u);
  EXPECT_EQ(h._history.front().text, "n24");
  EXPECT_EQ(h._history.back().text, "n5");
  EXPECT_FALSE(h._history_save_timer);
  h._flush_history();
  h._flush_pending_history();
  EXPECT_FALSE(fs::exists(hs::store_path()));
  // The entry carries its creation time and today's date.
  EXPECT_EQ(h._history.front().ts.size(), 5u);
  EXPECT_EQ(h._history.front().day, vv::today_local());
}

TEST_F(ButtonHistoryTest, BurstIsWrittenOnceAfterTheLastChange) {
  History h(&owner_);
  h._history_save_delay_ms = 150;
  h._insert_history_entry(voice("one"));
  QTest::qWait(90);  // a second change inside the debounce window
  QElapsedTimer since_second;
  h._insert_history_entry(voice("two"));
  since_second.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return h._history_flush_count > 0; }, 5000));
  // Had the first insert's timer kept running, the save would come about 60 ms after the second
  // (150 - 90). Waiting the full delay again shows that each change restarts it; 10 ms are left as
  // slack.
  EXPECT_GE(since_second.elapsed(), 140);
  EXPECT_EQ(h._history_flush_count, 1);
  EXPECT_FALSE(h._history_save_timer->isActive());
  EXPECT_EQ(on_disk().size(), 2u);
}

TEST_F(ButtonHistoryTest, QuitFlushWritesThePendingEntry) {
  History h(&owner_);
  h._flush_pending_history();  // nothing pending: nothing written
  EXPECT_FALSE(fs::exists(hs::store_path()));
  h._insert_history_entry(voice("last words"));
  h._flush_pending_history();
  EXPECT_EQ(h._history_flush_count, 1);
  // The flush also stops the timer, otherwise the same list would be written again later.
  EXPECT_FALSE(h._history_save_timer->isActive());
  auto rows = on_disk();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["text"], "last words");
}

TEST_F(ButtonHistoryTest, FlushMakesImagesDurableAndTrimmedOnesGo) {
  const fs::path cap1 = tmp_.path() / "tmpcaps" / "veltrin-1.png";
  const fs::path cap2 = tmp_.path() / "tmpcaps" / "veltrin-2.png";
  vv::test::write_text(cap1, "one");
  vv::test::write_text(cap2, "two");
  History h(&owner_);
  h.retention = 3;
  std::string capture_id = h._insert_history_entry(voice("", cap1.string()));
  // A rewrite of the same capture, made before the first flush: both share one durable copy.
  h._insert_history_entry(voice("rewrite", cap1.string()));
  h._flush_history();
  const std::string durable = *h._history[0].image_path;
  EXPECT_EQ(fs::path(durable).parent_path(), hs::images_dir());
  EXPECT_EQ(*h._history[1].image_path, durable);
  EXPECT_TRUE(fs::exists(cap1));

  // Removing the capture entry must not take the rewrite's image with it.
  auto* cap_entry = h._history_entry_by_id(capture_id);
  ASSERT_TRUE(cap_entry);
  // The list is newest first, so index 1 is the capture and index 0 the rewrite that still uses
  // the file.
  h._history.erase(h._history.begin() + 1);
  h._delete_history_image(durable);
  EXPECT_TRUE(fs::exists(durable));

  h._insert_history_entry(voice("", cap2.string()));
  h._insert_history_entry(voice("a"));
  h._insert_history_entry(voice("b"));  // the rewrite falls off the end
  // The list would now be b, a, the second capture and the rewrite; a retention of 3 drops the
  // rewrite, the last user of the durable image, so the file goes too.
  h._flush_history();
  EXPECT_FALSE(fs::exists(durable));
  EXPECT_EQ(on_disk().size(), 3u);
  EXPECT_FALSE(h._history_entry_by_id(capture_id));
  EXPECT_FALSE(h._history_entry_by_id(""));
}
