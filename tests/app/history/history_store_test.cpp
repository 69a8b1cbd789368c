/*
 * Exercises the history store against real files: what loading does with damaged or odd files, the
 * exact bytes and modes a save leaves, and which image copies are kept or deleted. Entries become
 * JSON rows through history_entry_to_dict, go to disk with save, and come back through load and
 * history_entry_from_dict. Saving also prunes images, so several tests write the rows first and
 * then look at the images folder. The fixture redirects XDG_CONFIG_HOME before a test asks for a
 * path, since the store and image paths follow from it. The id counter test at the end needs no
 * disk, but shares in-process state that it resets first.
 */
#include "veltrinvoice/app/history/history_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/special_files.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using vv::HistoryEntry;
using vv::Json;
namespace hs = vv::history_store;

namespace {

// Points the per-user folder at a private temporary one for the test.
class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", tmp_.path().c_str(), 1);
    // The store file has to sit two folders below the temporary one. Being fatal in SetUp, a
    // mismatch keeps the test body from running, so the deletions and overwrites below cannot hit
    // the real user's history.
    ASSERT_EQ(hs::store_path().parent_path().parent_path().parent_path(), tmp_.path());
  }
  // Asks for the path on each call, so it follows a change of XDG_CONFIG_HOME.
  fs::path user_dir() const { return hs::store_path().parent_path(); }
  // Follows links, and keeps just the nine permission bits. When stat fails, the zeroed struct
  // gives 0, which matches none of the modes expected here.
  unsigned mode_of(const fs::path& p) const {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Makes a source image outside the per-user folder. The name may hold a subfolder, as in
  // "sub/shot.png", which gives two sources the same file name.
  fs::path capture(const std::string& name, const std::string& bytes) {
    fs::path p = tmp_.path() / "captures" / name;
    vv::test::write_text(p, bytes);
    return p;
  }
  vv::test::TempDir tmp_;
};

// Time and day are fixed so that the saved bytes can be compared literally; a test changes the
// other fields it needs after the call.
HistoryEntry entry(std::string id, std::string text, std::optional<std::string> image = std::nullopt) {
  HistoryEntry e;
  e.id = std::move(id);
  e.ts = "09:41";
  e.text = std::move(text);
  e.kind = "voice";
  e.image_path = std::move(image);
  e.day = std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{7}};
  return e;
}

}  // namespace

// Separates a file that is merely empty, which stays in place, from one whose content is not a
// JSON list, which load moves aside. Bad rows inside a valid list are dropped one by one and do
// not condemn the file.
TEST_F(HistoryStoreTest, LoadMatrix) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    size_t rows;
    bool moved_aside;
  };
  // In the last case, seven elements leave two rows: "2" and the number 12. The bare 5 and "s" are
  // not objects, 0 and "" do not count as ids, and {"text": "x"} has none.
  const Case cases[] = {
      {"no file", std::nullopt, 0, false},
      {"empty file", "", 0, false},
      {"invalid json", "[{\"id\": \"1\",", 0, true},
      {"object instead of list", "{\"id\": \"1\"}", 0, true},
      {"bare number", "7", 0, true},
      {"rows kept and dropped", R"([{"id": "2"}, 5, {"id": 0}, {"id": ""}, {"text": "x"}, {"id": 12}, "s"])", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole folder, because a file moved aside by the previous case would otherwise
    // remain beside the store.
    fs::remove_all(user_dir());
    if (c.content) vv::test::write_text(hs::store_path(), *c.content);
    auto rows = hs::load();
    EXPECT_EQ(rows.size(), c.rows);
    auto after = hs::last_moved_aside();
    // Without the check on content, the "no file" case would look like a file that had been moved
    // away.
    EXPECT_EQ(c.content && !fs::exists(hs::store_path()), c.moved_aside);
    if (c.moved_aside) {
      ASSERT_TRUE(after);
      // The unreadable bytes are kept beside, and the next save cannot overwrite them.
      EXPECT_FALSE(fs::exists(hs::store_path()));
      EXPECT_EQ(vv::test::read_text(*after), *c.content);
      ASSERT_TRUE(hs::save({vv::history_entry_to_dict(entry("1", "new"))}));
      EXPECT_EQ(vv::test::read_text(*after), *c.content);
    } else if (c.content) {
      EXPECT_TRUE(fs::exists(hs::store_path()));
    }
  }
}

TEST_F(HistoryStoreTest, UnreadableFileIsMovedAsideToo) {
  fs::create_directories(hs::store_path());  // a folder where the file should be: cannot be read
  EXPECT_TRUE(hs::load().empty());
  auto aside = hs::last_moved_aside();
  ASSERT_TRUE(aside);
  EXPECT_TRUE(fs::is_directory(*aside));
  // Succeeds because load has freed the path: the folder was moved, not just skipped. An empty
  // history is written as the two bytes "[]".
  EXPECT_TRUE(hs::save({}));
  EXPECT_EQ(vv::test::read_text(hs::store_path()), "[]");
}

TEST_F(HistoryStoreTest, ImagesOfAKeptAsideFileAreNeverPruned) {
  const fs::path images = hs::images_dir();
  const std::string dir = images.string();
  auto put = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) vv::test::write_text(images / name, name);
  };
  // Each call leaves one more moved-aside file in the folder, so from the second call on the names
  // in both kept files matter.
  auto kept_aside = [&](const std::string& text) {
    vv::test::write_text(hs::store_path(), text);
    EXPECT_TRUE(hs::load().empty());
    EXPECT_FALSE(fs::exists(hs::store_path()));
  };
  auto save_new = [&] { ASSERT_TRUE(hs::save({vv::history_entry_to_dict(entry("9", "new"))})); };

  // Whole but not a list: the names in it (one written as the writer escapes it) stay, and an
  // image it does not name is an ordinary orphan.
  put({"b\xc3\xa9.png", "c.png", "orphan.png"});
  kept_aside("{\"rows\": [{\"id\": \"4\", \"image_path\": \"" + dir + "/c.png\"}, {\"id\": \"5\", \"image_path\": \"" +
             dir + "/b\\u00e9.png\"}]}");
  for (int run = 0; run < 2; ++run) {  // the first saves of the fresh history, in this run and the next
    save_new();
    EXPECT_TRUE(fs::exists(images / "b\xc3\xa9.png"));
    EXPECT_TRUE(fs::exists(images / "c.png"));
    EXPECT_FALSE(fs::exists(images / "orphan.png"));
  }
  hs::delete_image((images / "c.png").string());  // an entry of the new history pointing at the same copy goes away
  EXPECT_TRUE(fs::exists(images / "c.png"));

  // Cut off in the middle of a name: what the damaged part named cannot be told, so while it is
  // kept no image goes, by a save, a single deletion or a clear.
  put({"a.png", "cut-off.png", "orphan.png"});
  // The text ends inside a string, at "/cut-of", so the full name "cut-off.png" cannot be
  // recovered from it. That is why even orphan.png, which neither kept file names, has to survive
  // below.
  kept_aside("[{\"id\": \"1\", \"image_path\": \"" + dir + "/a.png\"}, {\"id\": \"2\", \"image_path\": \"" + dir +
             "/cut-of");
  save_new();
  hs::delete_image((images / "cut-off.png").string());
  hs::clear();
  for (const char* name : {"a.png", "b\xc3\xa9.png", "c.png", "cut-off.png", "orphan.png"})
    EXPECT_TRUE(fs::exists(images / name)) << name;

  // Once the kept files are gone, their images are ordinary orphans.
  for (const auto& e : fs::directory_iterator(user_dir()))
    if (e.path().filename().string().rfind("history.json.unreadable-", 0) == 0) fs::remove(e.path());
  // The saved row has no image, so all five files go. The folder itself must remain, since
  // is_empty throws on a missing path.
  save_new();
  EXPECT_TRUE(fs::is_empty(images));
}

// A `history_images` that is not the profile's own plain folder, or a link inside it, leads
// nowhere: nothing it points at is deleted, written or re-moded by a save, a single deletion, a
// clear or a copy.
TEST_F(HistoryStoreTest, AnImagesFolderThatIsALinkOrAFileIsLeftAlone) {
  const fs::path images = hs::images_dir();
  const fs::path pictures = tmp_.path() / "Pictures";
  const fs::path src = capture("new-shot.png", "NEW");
  enum class Odd { link_to_folder, dangling_link, file, link_inside };
  for (Odd odd : {Odd::link_to_folder, Odd::dangling_link, Odd::file, Odd::link_inside}) {
    SCOPED_TRACE(static_cast<int>(odd));
    // remove_all deletes a link itself and does not follow it, so clearing the previous case
    // leaves the pictures folder to the next line.
    fs::remove_all(user_dir());
    fs::remove_all(pictures);
    vv::test::write_text(pictures / "holiday.jpg", "photo");
    vv::test::write_text(pictures / "shot.png", "also a photo");
    ::chmod(pictures.c_str(), 0755);
    // Creates the parent alone: the images path must still be free for the link or file that the
    // case puts there.
    fs::create_directories(user_dir());
    switch (odd) {
      case Odd::link_to_folder: fs::create_directory_symlink(pictures, images); break;
      case Odd::dangling_link: fs::create_directory_symlink(tmp_.path() / "gone", images); break;
      case Odd::file: vv::test::write_text(images, "not a folder"); break;
      case Odd::link_inside:
        fs::create_directories(images);
        fs::create_symlink(pictures / "holiday.jpg", images / "holiday.jpg");
        fs::create_directory_symlink(pictures, images / "more");
        break;
    }
    // Spelled as a path inside the images folder, but with link_to_folder it resolves to the real
    // Pictures/shot.png. A check of the path text alone would let the deletion through.
    const std::string through = (images / "shot.png").string();
    // The row names a file that does not exist, so nothing in the folder is referenced and pruning
    // has every reason to delete. The save itself must still succeed with such a folder.
    ASSERT_TRUE(hs::save({vv::history_entry_to_dict(entry("1", "", (images / "x.png").string()))}));
    hs::delete_image(through);
    hs::delete_image((images / "holiday.jpg").string());
    hs::delete_image((images / "more" / "shot.png").string());
    // As text this reduces to more/shot.png, but on disk "more/.." is the parent of Pictures, not
    // the images folder. The two readings disagree, and neither may lead to a deletion.
    hs::delete_image((images / "more" / ".." / "more" / "shot.png").string());
    hs::clear();
    // Getting the source path back means that no copy was made. The link_inside case is left out
    // because its images folder is a real one, where copying is allowed.
    if (odd != Odd::link_inside) EXPECT_EQ(hs::persist_image(src.string()), src.string());
    EXPECT_EQ(vv::test::read_text(pictures / "holiday.jpg"), "photo");
    EXPECT_EQ(vv::test::read_text(pictures / "shot.png"), "also a photo");
    // Two entries means that nothing was deleted and also that no copy was written through the
    // link.
    EXPECT_EQ(std::distance(fs::directory_iterator(pictures), fs::directory_iterator()), 2);
    EXPECT_EQ(mode_of(pictures), 0755u);
    if (odd == Odd::file) EXPECT_EQ(vv::test::read_text(images), "not a folder");
    if (odd == Odd::link_inside) {
      // is_symlink looks at the link and not its target, so this shows that the links themselves
      // were not pruned either.
      EXPECT_TRUE(fs::is_symlink(images / "holiday.jpg"));
      EXPECT_TRUE(fs::is_symlink(images / "more"));
    }
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, which would hang the load. It
// must return an empty history and take the FIFO out of the store's place.
TEST_F(HistoryStoreTest, AFifoIsNotWaitedFor) {
  vv::test::make_fifo(hs::store_path());
  EXPECT_TRUE(vv::test::finishes_despite_fifo(hs::store_path(), [] { EXPECT_TRUE(hs::load().empty()); }));
  // symlink_status examines the directory entry without opening it, so the check cannot block.
  EXPECT_FALSE(fs::exists(fs::symlink_status(hs::store_path())));
}

// The folder and file exist already with wide modes, so setting modes at creation alone would not
// pass: 0777 must become 0700 and 0666 must become 0600.
TEST_F(HistoryStoreTest, SavingTightensWideModes) {
  fs::create_directories(user_dir());
  vv::test::write_text(hs::store_path(), "[]");
  ::chmod(user_dir().c_str(), 0777);
  ::chmod(hs::store_path().c_str(), 0666);
  ASSERT_TRUE(hs::save({vv::history_entry_to_dict(entry("1", "x"))}));
  EXPECT_EQ(mode_of(user_dir()), 0700u);
  EXPECT_EQ(mode_of(hs::store_path()), 0600u);
}

TEST_F(HistoryStoreTest, RowCoercion) {
  const auto today = vv::today_local();
  // The parse result is dereferenced unchecked, so each text passed in must be valid JSON; rows
  // are rejected by history_entry_from_dict, not by the parser.
  auto read = [](const char* text) { return vv::history_entry_from_dict(*vv::util::parse_json(text)); };

  // A numeric id turns into the text "12", and each missing field gets its default, with today as
  // the day.
  auto a = read(R"({"id": 12, "text": "hi"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "12");
  EXPECT_EQ(a->text, "hi");
  EXPECT_EQ(a->ts, "");
  EXPECT_EQ(a->kind, "voice");
  EXPECT_FALSE(a->image_path);
  EXPECT_EQ(a->day, today);
  EXPECT_EQ(a->meta, Json::object());

  for (const char* dropped : {R"({"id": 0})", R"({"id": ""})", R"({"id": "   "})", R"({"id": null})",
                              R"({"text": "x"})", R"({"id": false})", "[1]"}) {
    SCOPED_TRACE(dropped);
    EXPECT_FALSE(read(dropped));
  }

  // Values of the wrong type do not cost the row: the id is trimmed, an empty image path and a
  // false colour count as absent, a list as meta becomes an empty map, and the unknown key is
  // ignored.
  auto b = read(R"({"id": " 7 ", "ts": "10:00", "kind": "prompt", "image_path": "", "kind_label": "POLISH",
                    "kind_color": false, "day": "2025-02-28", "meta": [1], "extra": true})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "7");
  EXPECT_EQ(b->kind, "prompt");
  EXPECT_FALSE(b->image_path);
  EXPECT_EQ(b->kind_label, "POLISH");
  EXPECT_FALSE(b->kind_color);
  EXPECT_EQ(vv::iso_date(b->day), "2025-02-28");
  EXPECT_EQ(b->meta, Json::object());

  // The day must be a real date in the padded form YYYY-MM-DD. "2025-02-30" has the right shape
  // but names no day, and "2025-2-3" lacks the zeros; all five fall back to today.
  for (const char* day : {"tuesday", "2025-02-30", "2025-2-3", "20250203", ""}) {
    SCOPED_TRACE(day);
    Json row = {{"id", "1"}, {"day", day}};
    EXPECT_EQ(vv::history_entry_from_dict(row)->day, today);
  }
  // Unknown kinds are kept as stored; a stored meta map is kept whole.
  auto c = read(R"({"id": "3", "kind": "dream", "meta": {"actions": [{"label": "Log", "ok": null}]}})");
  EXPECT_EQ(c->kind, "dream");
  EXPECT_TRUE(c->meta["actions"][0]["ok"].is_null());
  EXPECT_EQ(vv::history_kind_badge("dream").label, "VOICE");
  EXPECT_EQ(vv::history_kind_badge("veltrin").label, "CROP");
}

TEST_F(HistoryStoreTest, GoldenFileBytesAndPrivateModes) {
  HistoryEntry e1 = entry("2", "Caf\xc3\xa9 \xf0\x9f\x98\x80 \"quoted\"\n");
  e1.kind = "polished";
  e1.kind_label = "POLISH";
  e1.kind_color = "#22C55E";
  e1.meta = Json::object();
  e1.meta["cleanup"] = true;
  e1.meta["vocab"] = false;
  e1.meta["profile"] = "";
  e1.meta["actions"] = Json::array({Json{{"label", "Log"}, {"ok", nullptr}, {"detail", ""}}});
  e1.meta["empty"] = Json::array();
  HistoryEntry e2 = entry("1", "", "/tmp/x.png");
  e2.kind = "veltrin";
  e2.meta = Json::array();  // not a map: written as {}

  ASSERT_TRUE(hs::save({vv::history_entry_to_dict(e1), vv::history_entry_to_dict(e2)}));
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"2\",\n"
      "    \"ts\": \"09:41\",\n"
      "    \"text\": \"Caf\\u00e9 \\ud83d\\ude00 \\\"quoted\\\"\\n\",\n"
      "    \"kind\": \"polished\",\n"
      "    \"image_path\": null,\n"
      "    \"kind_label\": \"POLISH\",\n"
      "    \"kind_color\": \"#22C55E\",\n"
      "    \"day\": \"2026-03-07\",\n"
      "    \"meta\": {\n"
      "      \"cleanup\": true,\n"
      "      \"vocab\": false,\n"
      "      \"profile\": \"\",\n"
      "      \"actions\": [\n"
      "        {\n"
      "          \"label\": \"Log\",\n"
      "          \"ok\": null,\n"
      "          \"detail\": \"\"\n"
      "        }\n"
      "      ],\n"
      "      \"empty\": []\n"
      "    }\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"1\",\n"
      "    \"ts\": \"09:41\",\n"
      "    \"text\": \"\",\n"
      "    \"kind\": \"veltrin\",\n"
      "    \"image_path\": \"/tmp/x.png\",\n"
      "    \"kind_label\": null,\n"
      "    \"kind_color\": null,\n"
      "    \"day\": \"2026-03-07\",\n"
      "    \"meta\": {}\n"
      "  }\n"
      "]";
  EXPECT_EQ(vv::test::read_text(hs::store_path()), expected);
  EXPECT_EQ(mode_of(hs::store_path()), 0600u);
  EXPECT_EQ(mode_of(user_dir()), 0700u);
  // No temporary file may be left beside the store after a successful save.
  EXPECT_FALSE(fs::exists(fs::path(hs::store_path()) += ".tmp"));

  auto rows = hs::load();
  ASSERT_EQ(rows.size(), 2u);
  auto back = vv::history_entry_from_dict(rows[0]);
  EXPECT_EQ(back->text, e1.text);
  // Compares the rows rebuilt from both entries, so a field lost or altered on the way through the
  // file shows up here.
  EXPECT_EQ(vv::history_entry_to_dict(*back), vv::history_entry_to_dict(e1));
}

TEST_F(HistoryStoreTest, FailedSaveKeepsPreviousFileAndImages) {
  fs::path img = hs::persist_image(capture("a.png", "AAAA").string());
  ASSERT_TRUE(hs::save({vv::history_entry_to_dict(entry("1", "first", img.string()))}));
  const std::string before = vv::test::read_text(hs::store_path());

  // Meta too deep to write: a warning, and nothing changes on disk.
  HistoryEntry deep = entry("2", "second");
  Json nest = Json::array();
  // Each pass wraps the list in another one, giving 601 nested lists in the end.
  for (int i = 0; i < 600; ++i) nest = Json::array({nest});
  deep.meta["n"] = nest;
  EXPECT_FALSE(hs::save({vv::history_entry_to_dict(deep)}));
  EXPECT_EQ(vv::test::read_text(hs::store_path()), before);
  // The rejected row names no image, so pruning by it would have deleted this file. Images may go
  // only once the new list is on disk, because the old file still refers to them.
  EXPECT_TRUE(fs::exists(img));

  // A per-user folder that cannot be created (a file is in its way).
  setenv("XDG_CONFIG_HOME", (tmp_.path() / "blocked").c_str(), 1);
  // Puts a plain file where the store needs a folder. Saving then reports false, while
  // persist_image falls back to the source path so the entry still has a usable image.
  vv::test::write_text(tmp_.path() / "blocked" / "VeltrinVoice", "not a folder");
  EXPECT_FALSE(hs::save({vv::history_entry_to_dict(entry("3", "third"))}));
  EXPECT_EQ(hs::persist_image(capture("b.png", "B").string()), (tmp_.path() / "captures" / "b.png").string());
}

TEST_F(HistoryStoreTest, PersistImage) {
  const fs::path dir = hs::images_dir();
  const fs::path src = capture("shot.png", "12345");
  // An age of 30 hours makes the later time comparison meaningful: a copy stamped with the current
  // time would not match.
  fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(30));

  const std::string first = hs::persist_image(src.string());
  EXPECT_EQ(fs::path(first), dir / "shot.png");
  EXPECT_EQ(vv::test::read_text(first), "12345");
  EXPECT_EQ(mode_of(first), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(fs::last_write_time(first), fs::last_write_time(src));
  // Inside already, or the same bytes again: no second copy.
  EXPECT_EQ(hs::persist_image(first), first);
  EXPECT_EQ(hs::persist_image(src.string()), first);

  // Same name: a different size, or the same size with other bytes, gets its own file.
  const fs::path other_size = capture("sub/shot.png", "123");
  const fs::path other_bytes = capture("sub2/shot.png", "54321");
  for (const auto& p : {other_size, other_bytes}) {
    SCOPED_TRACE(p.string());
    fs::path copy = hs::persist_image(p.string());
    EXPECT_EQ(copy.parent_path(), dir);
    const std::string name = copy.filename().string();
    // The name is "shot-", eight hex digits and ".png". The digits start at index 5, so the first
    // character that is not one must be the dot at 5 + 8 = 13.
    ASSERT_EQ(name.size(), std::string("shot-12345678.png").size());
    EXPECT_EQ(name.substr(0, 5), "shot-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), 13u);
    EXPECT_EQ(vv::test::read_text(copy), vv::test::read_text(p));
  }
  // Three files for five calls: shot.png once, plus one for each of the two sources that differ
  // from it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

  // With nothing to copy (an empty path, a missing file, a folder) the argument comes back
  // unchanged.
  for (const std::string& unchanged : {std::string(), (tmp_.path() / "missing.png").string(), tmp_.path().string()})
    EXPECT_EQ(hs::persist_image(unchanged), unchanged);
}

TEST_F(HistoryStoreTest, SavePrunesOnlyOrphans) {
  const std::string a = hs::persist_image(capture("a.png", "A").string());
  const std::string b = hs::persist_image(capture("b.png", "B").string());
  const fs::path outside = capture("c.png", "C");
  // Two entries share `a` (a capture and its rewrite); `b` is no longer referenced.
  ASSERT_TRUE(hs::save({vv::history_entry_to_dict(entry("3", "rewrite", a)), vv::history_entry_to_dict(entry("2", "", a)),
                        vv::history_entry_to_dict(entry("1", "", outside.string()))}));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(outside));

  // Deleting one entry's image while the other still points at it keeps the file.
  std::set<std::string> still = hs::_referenced_images({vv::history_entry_to_dict(entry("2", "", a))});
  hs::delete_image(a, still);
  EXPECT_TRUE(fs::exists(a));
  hs::delete_image(outside.string());
  EXPECT_TRUE(fs::exists(outside));
  // Without a set of references the file goes, even though the saved history still names it. A
  // caller removing one entry therefore has to pass the images still in use.
  hs::delete_image(a);
  EXPECT_FALSE(fs::exists(a));

  const std::string d = hs::persist_image(capture("d.png", "D").string());
  ASSERT_TRUE(hs::save({vv::history_entry_to_dict(entry("4", "", d))}));
  hs::clear();
  EXPECT_FALSE(fs::exists(hs::store_path()));
  EXPECT_FALSE(fs::exists(d));
  EXPECT_TRUE(fs::exists(outside));
}

// The counter is shared by the whole process, hence the reset. Of the loaded ids, " 12 " counts as
// 12 and is the largest; "x" and "7.5" are not whole numbers and -40 is smaller, so the next id is
// 13.
TEST(HistoryIds, CounterSeedsFromLargestWholeNumber) {
  vv::_reset_history_id_counter();
  EXPECT_EQ(vv::_next_history_id(), "1");
  std::vector<HistoryEntry> loaded{entry("3", ""), entry("x", ""), entry(" 12 ", ""), entry("-40", ""), entry("7.5", "")};
  vv::_seed_history_id_counter(loaded);
  EXPECT_EQ(vv::_next_history_id(), "13");
  // Seeding with 2 leaves the counter at 13, so the next id is 14 and an id already handed out is
  // not repeated.
  vv::_seed_history_id_counter({entry("2", "")});  // never goes down
  EXPECT_EQ(vv::_next_history_id(), "14");
}
