/*
 * Tests the configuration code first on values alone and then against real files. The ConfigFile
 * fixture gives a test its own home, so load_config and save_config work on a config.json that the
 * test has written, damaged, locked or replaced beforehand. The path most tests follow is load,
 * look at what was moved aside and reported, then save and load again. Permission tests hold a
 * RespectFileModes object for the steps that must fail, since root would otherwise pass through
 * the mode bits.
 */
#include "veltrinvoice/core/config.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>

#include "support/special_files.h"
#include "support/test_env.h"

using namespace vv;
using util::Json;

namespace {
// The text must be valid JSON, because the parse result is dereferenced without a check. Documents
// that are meant to be broken go through write() instead.
Json j(const char* text) { return *util::parse_json(text); }
}  // namespace

TEST(ConfigHotkeys, DefaultShortcutsPerBuild) {
  const auto linux_pkg = default_shortcuts_for(OsKind::Other, true);
  EXPECT_EQ(linux_pkg.record, (HotkeyBinding{"Ctrl+`", "<ctrl>+`"}));
  EXPECT_EQ(linux_pkg.capture_voice, (HotkeyBinding{"Alt+`", "<alt>+`"}));
  EXPECT_EQ(linux_pkg.capture_novoice, (HotkeyBinding{"Alt+1", "<alt>+1"}));
  EXPECT_EQ(default_shortcuts_for(OsKind::Windows, true).capture_voice, linux_pkg.capture_voice);
  // Only the two capture shortcuts differ on macOS, where Ctrl+Shift takes the place of Alt; the
  // record shortcut is the same.
  const auto mac = default_shortcuts_for(OsKind::MacOS, true);
  EXPECT_EQ(mac.record, linux_pkg.record);
  EXPECT_EQ(mac.capture_voice, (HotkeyBinding{"Ctrl+Shift+`", "<ctrl>+<shift>+`"}));
  EXPECT_EQ(mac.capture_novoice, (HotkeyBinding{"Ctrl+Shift+1", "<ctrl>+<shift>+1"}));
  for (OsKind os : {OsKind::Other, OsKind::MacOS, OsKind::Windows}) {
    const auto src = default_shortcuts_for(os, false);
    EXPECT_EQ(src.record, NO_HOTKEY);
    EXPECT_EQ(src.capture_voice, NO_HOTKEY);
    EXPECT_EQ(src.capture_novoice, NO_HOTKEY);
  }
  // The tests run as a source run.
  EXPECT_FALSE(IS_PACKAGED);
  EXPECT_EQ(DEFAULT_HOTKEY, NO_HOTKEY);
  EXPECT_EQ(APP_DISPLAY_NAME, "veltrin_voice (dev)");
}

TEST(ConfigHotkeys, ResolveHotkey) {
  const HotkeyBinding fallback{"Ctrl+`", "<ctrl>+`"};
  struct Case { const char* stored; HotkeyBinding expected; };
  // Two groups of input: objects with a combo key, which are taken as they are even when that
  // clears the hotkey, and everything else, which yields the fallback. In the fourth entry false
  // and 0 become empty text, not "false" and "0".
  const Case cases[] = {
      {R"({"display": "", "combo": ""})", NO_HOTKEY},  // cleared stays cleared
      {R"({"combo": null})", NO_HOTKEY},
      {R"({"display": "Ctrl+Shift+1", "combo": "<ctrl>+<shift>+1"})", {"Ctrl+Shift+1", "<ctrl>+<shift>+1"}},
      {R"({"display": false, "combo": 0})", NO_HOTKEY},
      {R"({"display": 5, "combo": "<f5>"})", {"5", "<f5>"}},
      {R"({"display": "Ctrl+Shift+1"})", fallback},  // no combo key: the default
      {R"("<ctrl>+1")", fallback},
      {R"(["<ctrl>+1"])", fallback},
      {"null", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_hotkey(j(c.stored), fallback), c.expected) << c.stored;
  EXPECT_EQ(util::dump_json(fallback.to_json()), "{\"display\": \"Ctrl+`\", \"combo\": \"<ctrl>+`\"}");
}

// ---- The file --------------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// While alive, the process obeys file permission bits even when it runs as root: the
// capabilities that override them are dropped from the effective set (and restored after).
class RespectFileModes {
 public:
  // A process that is not root counts as bound by the modes already, so nothing is changed and
  // nothing needs restoring. For root, active() stays false if either system call fails, and a
  // test has to check it before relying on a refusal.
  RespectFileModes() {
    if (::geteuid() != 0) {
      active_ = true;
      return;
    }
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // The three capabilities are numbers 1, 2 and 3, so they all sit in the first 32-bit word and
    // the mask clears bits 0xE. Only the effective set shrinks; the permitted set keeps them,
    // which is what lets the destructor raise them again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
    active_ = dropped_;
  }
  ~RespectFileModes() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
  }
  bool active() const { return active_; }

 private:
  // Version 3 of this interface splits 64 capability bits over two data structs, hence the arrays
  // of two. Process id 0 means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool active_ = false;
};

// Points the per-user folder at a private temporary folder for the test's process.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // Spelled out by hand rather than taken from the code under test, so that
  // PathIsInThePerUserFolder can compare the two. The other tests depend on that match: they
  // prepare files here and expect load_config to find them.
  fs::path dir() const { return tmp_.path() / "xdg" / "VeltrinVoice" / "dev"; }
  fs::path file() const { return dir() / "config.json"; }
  void write(const std::string& text) {
    fs::create_directories(dir());
    test::write_text(file(), text);
  }
  // The files a load moved aside, oldest first.
  std::vector<fs::path> kept_aside() const {
    // The error code makes a missing folder give an empty list instead of an exception. Directory
    // order is unspecified, so the sort by name is what puts the files in order.
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(), ec))
      if (e.path().filename().string().rfind("config.json.unreadable-", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode_of(const fs::path& p) {
    // lstat looks at the entry itself, not at the target of a link. A failure returns 0, which
    // cannot be mistaken for the 0600 or 0700 that the tests expect.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  test::PrivateHome tmp_{test::PrivateHome::ConfigHome::Inside};
};

}  // namespace

TEST_F(ConfigFile, PathIsInThePerUserFolder) { EXPECT_EQ(_get_config_path(), file()); }

TEST_F(ConfigFile, SavedBytesAreExact) {
  // Each value exercises one formatting rule: keys out of alphabetical order, a character beyond
  // 16 bits that needs a surrogate pair, 1e16 that comes out as 1e+16, a negative zero that keeps
  // its sign, empty containers that stay on one line, and the DEL character that is escaped.
  const Json doc = j(R"({"zeta": 1, "language": "fr", "vocabulary": {"enabled": true, "terms": "Caf\u00e9\nna\u00efve \ud83d\ude80"},
      "alpha": [1.5, 1e16, -0.0, null, false], "empty": {}, "none": [], "quote": "a\"b\\c\u007f"})");
  const Json before = doc;
  ASSERT_TRUE(save_config(doc));
  EXPECT_EQ(doc, before);
  const std::string expected =
      "{\n"
      "  \"zeta\": 1,\n"
      "  \"language\": \"fr\",\n"
      "  \"vocabulary\": {\n"
      "    \"enabled\": true,\n"
      "    \"terms\": \"Caf\\u00e9\\nna\\u00efve \\ud83d\\ude80\"\n"
      "  },\n"
      "  \"alpha\": [\n"
      "    1.5,\n"
      "    1e+16,\n"
      "    -0.0,\n"
      "    null,\n"
      "    false\n"
      "  ],\n"
      "  \"empty\": {},\n"
      "  \"none\": [],\n"
      "  \"quote\": \"a\\\"b\\\\c\\u007f\"\n"
      "}";
  EXPECT_EQ(test::read_text(file()), expected);
  EXPECT_FALSE(fs::exists(dir() / "config.json.tmp"));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);  // created private
  // Reads back unchanged, unknown keys and their order included.
  const Json loaded = load_config();
  EXPECT_EQ(loaded, doc);
  // Comparing the dumped text makes key order count, whatever the equality above does with it.
  EXPECT_EQ(util::dump_json(loaded), util::dump_json(doc));
}

TEST_F(ConfigFile, MissingFileIsAnEmptyDocumentAndCreatesNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_config(), Json::object());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Checks the topmost folder, so a load that made even the parents of the profile folder would be
  // caught.
  EXPECT_FALSE(fs::exists(tmp_.path() / "xdg"));
  EXPECT_FALSE(consume_config_reset());
}

namespace {
// A map of `n` keys as text.
std::string map_of(std::size_t n) {
  // The comma goes before every key but the first: n = 2 gives {"p0": {}, "p1": {}}, and n = 0
  // gives {}.
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += (i ? ", \"p" : "\"p") + std::to_string(i) + "\": {}";
  return text + "}";
}
}  // namespace

TEST_F(ConfigFile, UnusableDocumentsAreKeptAsideBeforeAnythingIsSaved) {
  // Covers three kinds of refusal: a map one key over the limit, text that does not parse into
  // usable values (cut short, a number beyond double range, invalid UTF-8, single quotes, 600
  // nested lists), and valid JSON whose top level is not an object.
  const std::string cases[] = {"{\"stt_online\": " + map_of(CONFIG_MAX_OBJECT_KEYS + 1) + "}",  // would stall the start
                               "{\"hotkey_mode\": \"hold\", \"speech_model\": ",  // truncated
                               "{\"speech_model\": \"x\", \"button_scale\": 1e400}",
                               "{\"vocabulary\": {\"terms\": \"Caf\xe9\"}}",  // Latin-1, not UTF-8
                               "{'single': 1}",
                               "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}",
                               "[\"speech_model\", \"language\"]",
                               "\"just text\"",
                               "42",
                               "null"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    // Without a clean folder the files kept from earlier cases would add up and break the count of
    // one below.
    fs::remove_all(dir());
    write(text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(), Json::object());
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. The bytes \xe2\x80\x94 in the next check are a
    // dash in UTF-8.
    EXPECT_EQ(err.rfind("Could not read config (", 0), 0u) << err;
    EXPECT_NE(err.find(") \xe2\x80\x94 using defaults"), std::string::npos) << err;
    // The user's file is out of the way, whole and owner-only, before the first save.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(err.find(aside[0].filename().string()), std::string::npos) << err;
    EXPECT_EQ(test::read_text(aside[0]), text);
    EXPECT_EQ(mode_of(aside[0]), 0600u);
    // The app tells the user once where the old settings are.
    const auto reset = consume_config_reset();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->file, file());
    EXPECT_EQ(reset->kept_as, aside[0]);
    // The first call took the notice away, so the second finds none.
    EXPECT_FALSE(consume_config_reset());
    // The button position at quit: a fresh file, the old settings untouched.
    ASSERT_TRUE(save_config(Json{{"button_pos", {{"x", 10}, {"y", 20}}}}));
    EXPECT_EQ(load_config(), (Json{{"button_pos", {{"x", 10}, {"y", 20}}}}));
    EXPECT_EQ(test::read_text(aside[0]), text);
  }
}

// What a save writes, the next start reads: a document too long for the file when indented is
// written on one line, and one too long even so is refused with the earlier file kept.
TEST_F(ConfigFile, SavesNeverWriteWhatTheNextStartRefuses) {
  const Json small = {{"theme", "dark"}};
  ASSERT_TRUE(save_config(small));
  const std::string earlier = test::read_text(file());

  // 800,000 list items ten maps deep: 1.6 MB on one line, 20 MB indented.
  Json big = {{"theme", "light"}};
  // Maps on the way down are the root, "deep" and eight "d" levels, ten in all; the ninth "d"
  // becomes the list. Its items are then indented by 22 spaces, and with digit, comma and line
  // break take 25 bytes each, or 20 MB for 800,000. The pointer stays valid because each step adds
  // only to the map it points at.
  Json* level = &big["deep"];
  for (int i = 0; i < 9; ++i) level = &(*level)["d"];
  *level = Json::array();
  // get_ref throws unless the value is already an array, so the assignment above has to come
  // first.
  level->get_ref<Json::array_t&>().assign(800'000, Json(0));
  ASSERT_TRUE(save_config(big));
  EXPECT_LE(fs::file_size(file()), CONFIG_MAX_BYTES);
  const Json loaded = load_config();
  EXPECT_EQ(loaded, big);
  EXPECT_TRUE(kept_aside().empty());

  ASSERT_TRUE(save_config(small));
  EXPECT_EQ(test::read_text(file()), earlier);  // back to the usual form once it fits

  // The first document is 1 MB (2^20 bytes) over the limit, which is why the message reads 17.0
  // against 16.0; the few bytes around the text vanish in rounding. The second is small in bytes
  // but would be refused on load for its key count.
  struct Case {
    const char* what;
    Json doc;
    const char* says;
  } refused[] = {
      {"too large on one line", Json{{"vocabulary", {{"terms", std::string(CONFIG_MAX_BYTES + (1 << 20), 'a')}}}},
       "the settings would take 17.0 MB, more than the 16.0 MB a settings file may hold"},
      {"a map with too many keys", Json{{"stt_online", *util::parse_json(map_of(CONFIG_MAX_OBJECT_KEYS + 1))}},
       "an object holds more than"},
  };
  for (const auto& c : refused) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_config(c.doc)) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to save config: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find("the previous file is kept"), std::string::npos) << err;
    EXPECT_EQ(test::read_text(file()), earlier) << c.what;
  }
}

TEST_F(ConfigFile, AnEmptyFileHoldsNothingToKeep) {
  // An empty or blank file is still reported as unreadable, but nothing is moved aside and no
  // reset notice is left. The second round overwrites the file saved by the first.
  for (const char* text : {"", " \n"}) {
    write(text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(), Json::object());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not read config ("), std::string::npos);
    EXPECT_TRUE(kept_aside().empty());
    EXPECT_FALSE(consume_config_reset());
    ASSERT_TRUE(save_config(Json{{"theme", "dark"}}));
    EXPECT_EQ(load_config(), (Json{{"theme", "dark"}}));
  }
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsNeverOverwritten) {
  write("{\"speech_model\": \"big-model\", \"language\": \"de\"}");
  ::chmod(file().c_str(), 0);
  {
    // The scope ends before the kept file is inspected, so root has its capabilities back by then.
    // The save inside it succeeds because the load has already moved the locked file out of the
    // way.
    RespectFileModes as_a_user;
    if (!as_a_user.active()) GTEST_SKIP() << "cannot make this process respect file permissions";
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(), Json::object());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not read config ("), std::string::npos);
    ASSERT_TRUE(save_config(Json{{"button_pos", {{"x", 1}, {"y", 2}}}}));
  }
  const auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  // When the tests do not run as root, this read works only if the load also gave the kept file
  // back its owner read bit.
  EXPECT_EQ(test::read_text(aside[0]), "{\"speech_model\": \"big-model\", \"language\": \"de\"}");

  // When it cannot even be moved (a read-only folder), every save refuses while it is there.
  fs::remove(aside[0]);
  fs::remove(file());
  write("{\"language\": \"de\"}");
  ::chmod(file().c_str(), 0);
  ::chmod(dir().c_str(), 0500);
  {
    RespectFileModes as_a_user;
    EXPECT_EQ(load_config(), Json::object());
  }
  // The notice from the first load was never taken, so the empty kept_as also shows that a later
  // load replaces it.
  const auto reset = consume_config_reset();
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->kept_as);
  ::chmod(dir().c_str(), 0700);
  // The folder is writable again at this point, so the refusal cannot come from its mode.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_config(Json{{"button_pos", {{"x", 1}, {"y", 2}}}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to save config: ", 0), 0u);
  ::chmod(file().c_str(), 0600);
  EXPECT_EQ(test::read_text(file()), "{\"language\": \"de\"}");
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(ConfigFile, AFifoOrADeviceIsNotWaitedForOrReadWithoutEnd) {
  test::make_fifo(file());
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the start of the program.
  EXPECT_TRUE(test::finishes_despite_fifo(file(), [] { EXPECT_EQ(load_config(), Json::object()); }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  ASSERT_EQ(kept_aside().size(), 1u);
  fs::remove(kept_aside()[0]);

  // Reading this device never reaches an end, so a load that read until end of file would not
  // return.
  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(load_config(), Json::object());
  ASSERT_EQ(kept_aside().size(), 1u);
  EXPECT_TRUE(fs::is_symlink(kept_aside()[0]));  // the link moved, not what it points at
  fs::remove(kept_aside()[0]);

  // Far larger than any settings document: turned down by its size, unread, and kept.
  test::write_text(file(), "");
  // Sets the length one byte over the limit without writing that much data.
  fs::resize_file(file(), CONFIG_MAX_BYTES + 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_config(), Json::object());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not read config (file is larger than expected)"),
            std::string::npos);
  ASSERT_EQ(kept_aside().size(), 1u);
  EXPECT_EQ(fs::file_size(kept_aside()[0]), CONFIG_MAX_BYTES + 1);
}

TEST_F(ConfigFile, ConfigPathThatIsADirectory) {
  // The whole directory is moved aside with its contents, which frees the name for a regular file
  // on the next save.
  fs::create_directories(file());
  test::write_text(file() / "keep.txt", "precious");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_config(), Json::object());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not read config ("), std::string::npos);
  ASSERT_TRUE(save_config(Json{{"theme", "dark"}}));
  const auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_text(aside[0] / "keep.txt"), "precious");
  EXPECT_EQ(load_config(), (Json{{"theme", "dark"}}));
}

TEST_F(ConfigFile, SavingTightensAWideProfileFolder) {
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0777);
  ASSERT_TRUE(save_config(Json{{"theme", "dark"}}));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ConfigFile, FolderThatCannotBeCreated) {
  fs::create_directories(tmp_.path() / "xdg");
  // A plain file stands where a parent of the profile folder is needed, so creating the folder
  // must fail, and the file has to survive the attempt.
  test::write_text(tmp_.path() / "xdg" / "VeltrinVoice", "a file where the folder belongs");
  const Json doc = {{"theme", "light"}};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_config(doc));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to save config: ", 0), 0u);
  EXPECT_EQ(doc, (Json{{"theme", "light"}}));
  EXPECT_EQ(test::read_text(tmp_.path() / "xdg" / "VeltrinVoice"), "a file where the folder belongs");
}

TEST_F(ConfigFile, ReadOnlyFolderKeepsTheEarlierFile) {
  ASSERT_TRUE(save_config(Json{{"theme", "dark"}}));
  const std::string earlier = test::read_text(file());
  // The mode of config.json itself would still allow writing in place. The save fails because it
  // needs to make a new entry in the folder, and that is what leaves the earlier file whole.
  fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    RespectFileModes as_a_user;  // root would write anyway
    if (!as_a_user.active()) {
      // The folder gets its write bit back before the skip leaves the test, so that its contents
      // can be deleted again.
      fs::permissions(dir(), fs::perms::owner_all);
      GTEST_SKIP() << "cannot make this process respect folder permissions";
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_config(Json{{"theme", "light"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to save config: ", 0), 0u);
  }
  fs::permissions(dir(), fs::perms::owner_all);
  EXPECT_EQ(test::read_text(file()), earlier);
  EXPECT_EQ(load_config(), (Json{{"theme", "dark"}}));
}
