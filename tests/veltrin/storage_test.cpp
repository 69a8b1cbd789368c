/*
 * Runs the capture store against a real file system and checks where pictures go, what they are
 * called, which permissions they get and which old ones are deleted. Every Storage test works
 * under its own root: SetUp points TMPDIR at a folder inside it before the test asks for the
 * default folder, and TearDown puts the variable back. Small helpers read modes, file dates,
 * folder contents and log lines. The process log is shared between tests, so they count matching
 * lines before and after an action and compare the two numbers.
 */
#include "veltrinvoice/veltrin/storage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/core/paths.h"

namespace vv::veltrin {
namespace {

namespace fs = std::filesystem;

// chown takes a bare number, so no account with this id has to exist. Giving a file to another
// owner needs root, which is why the cases using it are marked needs_root.
const uid_t OTHER_UID = 54321;

// lstat reads the entry itself, so a link reports its own mode and not that of its target. The
// mask keeps the permission, set-id and sticky bits. A failed call gives 0xffffffff, which no
// masked mode can equal, so a missing path fails a comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffffffu;
}

// Cuts the time to whole seconds. AT_SYMLINK_NOFOLLOW dates a link itself, which the cleanup test
// needs because its link points at nothing. A failed ASSERT leaves only this helper; the calling
// test goes on.
void set_mtime(const fs::path& p, double seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

QImage picture(int w = 64, int h = 48) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor("#4F8FF0"));
  return img;
}

// The error_code overloads keep this from throwing, so a missing folder gives the same empty list
// as an empty one. Directory order is unspecified, hence the sort.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts lines, not occurrences: a line holding the text twice adds 1.
int lines_with(const std::string& text) {
  int n = 0;
  for (const auto& l : test::process_log_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

const std::string UNTRUSTED = "is untrusted (symlink / foreign owner / chmod refused)";

// The system temp folder and the home folder both private to the test.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::process_log_lines();  // this process logs to a private session log from now on
    // An optional keeps "was not set" apart from "was set to an empty value"; TearDown unsets the
    // variable in the first case and restores it in the second.
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    temp_ = root_ / "tmp";
    fs::create_directories(temp_);
    // Mode 01777, as a shared system temp folder has. It is set explicitly because the umask may
    // have taken bits away when the folder was created.
    fs::permissions(temp_, fs::perms::all | fs::perms::sticky_bit);
    ::setenv("TMPDIR", temp_.c_str(), 1);
    // The warning comes once per process, so without this reset a test running after another that
    // triggered it would see none.
    detail::reset_untrusted_warning();
  }
  // Runs before the fixture's members are destroyed, so TMPDIR no longer points below root_ by the
  // time root_ goes.
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path default_dir() const { return temp_ / "VeltrinVoice" / "veltrin" / "dev"; }
  fs::path fallback() const { return _user_app_dir() / "veltrin"; }

  test::TempDir root_;
  test::PrivateHome home_;
  fs::path temp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(Storage, TheDefaultFolderIsPrivateAtEveryLevelBelowTheSystemTemp) {
  // An earlier run of ours left the top folder open: it is ours, so it is closed again.
  fs::create_directories(temp_ / "VeltrinVoice");
  ::chmod((temp_ / "VeltrinVoice").c_str(), 0777);
  // Tightening a folder we own is not a reason to warn: the count must be the same after all the
  // calls below.
  const int warned = lines_with(UNTRUSTED);
  EXPECT_EQ(veltrin_dir(), default_dir());
  for (const fs::path& p : {temp_ / "VeltrinVoice", temp_ / "VeltrinVoice" / "veltrin", default_dir()})
    EXPECT_EQ(mode_of(p), 0700u) << p;
  // No folder and an empty path both mean the default.
  EXPECT_EQ(veltrin_dir(std::nullopt), veltrin_dir(fs::path()));
  EXPECT_EQ(lines_with(UNTRUSTED), warned);
  // The fallback must not be created as a side effect when the default is usable.
  EXPECT_FALSE(fs::exists(fallback()));
}

TEST_F(Storage, AUserFolderIsUsedAsItIs) {
  const fs::path mine = root_ / "shots" / "deep";
  EXPECT_EQ(veltrin_dir(mine), mine);
  EXPECT_TRUE(fs::is_directory(mine));
  ::chmod(mine.c_str(), 0755);
  EXPECT_EQ(veltrin_dir(mine), mine);
  // The 0700 rule is for the default folder; a folder the user chose keeps its 0755 even on a
  // second call.
  EXPECT_EQ(mode_of(mine), 0755u);
  EXPECT_FALSE(fs::exists(temp_ / "VeltrinVoice"));
  // A folder that cannot be made is the caller's error to handle.
  test::write_text(root_ / "plain", "x");
  // A regular file cannot be a parent folder, and this holds for root too, so the failure does not
  // depend on who runs the test.
  EXPECT_THROW(veltrin_dir(root_ / "plain" / "sub"), fs::filesystem_error);
  EXPECT_THROW(veltrin_dir(root_ / "plain"), fs::filesystem_error);
  // save_capture lets the exception through here, while cleanup_old turns the same situation into
  // a warning and a 0.
  EXPECT_THROW(save_capture(picture(), root_ / "plain" / "sub"), fs::filesystem_error);
}

// Each case spoils one level of the default path and expects the same outcome: the fallback is
// used, at mode 0700, and whatever lies behind a link stays as it was.
TEST_F(Storage, AnUntrustedDefaultFolderSendsCapturesToThePrivateFallbackWithOneWarning) {
  const bool root = ::geteuid() == 0;
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path top = temp_ / "VeltrinVoice", mid = top / "veltrin", leaf = default_dir();
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void()> arrange;
    unsigned top_mode_after = 0;  // checked when set: a foreign folder is never changed
  } cases[] = {
      {"the last folder is a link", false,
       [&] { fs::create_directories(mid), fs::create_directory_symlink(elsewhere, leaf); }},
      {"a middle folder is a link", false,
       [&] { fs::create_directories(top), fs::create_directory_symlink(elsewhere, mid); }},
      {"the top folder is a link", false, [&] { fs::create_directory_symlink(elsewhere, top); }},
      {"the last folder is a file", false, [&] { fs::create_directories(mid), test::write_text(leaf, "x"); }},
      {"the last folder belongs to another user", true,
       [&] {
         fs::create_directories(leaf);
         ASSERT_EQ(::chown(leaf.c_str(), OTHER_UID, OTHER_UID), 0);
       }},
      // Another local user made the top folder first: everything below it could be swapped.
      {"the top folder belongs to another user and is open", true,
       [&] {
         fs::create_directories(leaf);
         ::chmod(top.c_str(), 0777);
         ASSERT_EQ(::chown(top.c_str(), OTHER_UID, OTHER_UID), 0);
       },
       0777},
      {"the top folder belongs to another user and is closed", true,
       [&] {
         fs::create_directories(top);
         ASSERT_EQ(::chown(top.c_str(), OTHER_UID, OTHER_UID), 0);
       }},
  };
  // Taken once, outside the loop, because all the cases together may add a single line.
  const int before = lines_with(UNTRUSTED);
  int ran = 0;
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    ++ran;
    // remove_all on a link removes the link and not what it points to, so the target is cleared
    // separately. The fallback is not cleared: from the second case on it already exists and has
    // to be accepted again.
    fs::remove_all(top);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    c.arrange();
    EXPECT_EQ(veltrin_dir(), fallback()) << c.what;
    EXPECT_EQ(mode_of(fallback()), 0700u) << c.what;
    // Saving without a folder has to make the same choice as veltrin_dir, so both are checked in
    // each case.
    const auto saved = save_capture(picture());
    ASSERT_TRUE(saved) << c.what;
    EXPECT_EQ(saved->parent_path(), fallback()) << c.what;
    // Nothing reached the folder behind the link, and nothing of it changed.
    EXPECT_TRUE(entries(elsewhere).empty()) << c.what;
    EXPECT_EQ(mode_of(elsewhere), 0755u) << c.what;
    if (c.top_mode_after) {
      EXPECT_EQ(mode_of(top), c.top_mode_after) << c.what;
    }
  }
  EXPECT_EQ(lines_with(UNTRUSTED), before + 1) << "one warning for the whole process";
  // The one warning comes from the first case, which runs for any user. ends_with leaves room for
  // the stamp and level in front but fixes the rest of the line to its last character.
  const std::string exact = "veltrin: default temp captures dir " + leaf.string() + " " + UNTRUSTED +
                            " \u2014 using " + fallback().string();
  int exact_lines = 0;
  for (const auto& l : test::process_log_lines())
    exact_lines += l.find("[WARNING") != std::string::npos && l.ends_with(exact) ? 1 : 0;
  EXPECT_EQ(exact_lines, 1);
  // Root runs all seven cases, other users the first four.
  if (!root) std::printf("ran %d of the cases; those with another owner need root\n", ran);
}

TEST_F(Storage, SavedCapturesAreNamedByTimeAndRandomIdAndOwnerOnly) {
  const fs::path dir = root_ / "shots";
  const auto a = save_capture(picture(), dir);
  const auto b = save_capture(picture(), dir);
  ASSERT_TRUE(a && b);
  // Saves within one second share the time stamp, so the eight hex digits alone keep the names
  // apart.
  EXPECT_NE(*a, *b) << "two saves in one second";
  const std::regex name(R"(veltrin-[0-9]{8}-[0-9]{6}-[0-9a-f]{8}\.png)");
  for (const auto& p : {*a, *b}) {
    EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p;
    EXPECT_EQ(p.parent_path(), dir);
    EXPECT_EQ(mode_of(p), 0600u);
    QImage back(QString::fromStdString(p.string()));
    EXPECT_EQ(back.size(), QSize(64, 48));
    // The size in the log line is compared with the file on disk, so the line must report the
    // bytes really written.
    EXPECT_GE(test::find_line(test::process_log_lines(),
                              test::LOG_STAMP + R"( \[INFO *\] .*capture saved → )" + p.string() + R"( \(png, )" +
                                  std::to_string(fs::file_size(p)) + R"( bytes\))"),
              0);
  }
  // Given parts replace the stamp and the id; the tier's encoder picks the extension.
  const auto named = save_capture(picture(), dir, "abcdef12", "20240102-030405");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, dir / "veltrin-20240102-030405-abcdef12.png");
  // The wider side is brought down to 1600, and the height follows: 600 * 1600 / 3000 = 320. The
  // pixel pattern changes from point to point, so it does not compress the way a flat fill does.
  QImage big(3000, 600, QImage::Format_RGB32);
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 3000; ++x) big.setPixel(x, y, qRgb((x * 7919 + y * 104729) % 251, (x * y) % 253, (x ^ y) & 0xff));
  const auto low = save_capture(big, dir, std::nullopt, std::nullopt, "low");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->extension(), ".jpg");
  EXPECT_EQ(QImage(QString::fromStdString(low->string())).size(), QSize(1600, 320));
  // The whole-page form keeps the height.
  const auto page = save_capture(picture(40, 3000), dir, std::nullopt, std::nullopt, "low", true);
  ASSERT_TRUE(page);
  EXPECT_EQ(QImage(QString::fromStdString(page->string())).size(), QSize(40, 3000));
}

TEST_F(Storage, NamePartsFromOutsideNeverLeaveTheFolder) {
  const fs::path dir = root_ / "shots";
  const std::regex generated(R"(veltrin-[0-9]{8}-[0-9]{6}-[0-9a-f]{8}\.png)");
  // The 65 letters are one past the longest part accepted below. The part with a zero byte needs
  // its explicit length, since a plain C string would end there and become the valid "a".
  const std::string bad[] = {"../x", "a/b", "..", "", "x y", "/etc/passwd", std::string(65, 'a'), "a\\b",
                             "a.b", std::string("a\0b", 3), "\xc3\xa9"};
  for (const auto& part : bad) {
    const int warned = lines_with("rejected (not a plain name part)");
    // Each bad part is tried once as the id and once as the stamp, so two warnings are due. The
    // save still succeeds, with a generated part in place of the rejected one.
    const auto by_id = save_capture(picture(), dir, part, std::nullopt);
    const auto by_ts = save_capture(picture(), dir, std::nullopt, part);
    ASSERT_TRUE(by_id && by_ts) << part;
    for (const auto& p : {*by_id, *by_ts}) {
      EXPECT_EQ(p.parent_path(), dir) << part;
      EXPECT_TRUE(std::regex_match(p.filename().string(), generated)) << p;
    }
    EXPECT_EQ(lines_with("rejected (not a plain name part)"), warned + 2) << part;
  }
  // One step up from the shots folder is where "../x" would lead.
  EXPECT_FALSE(fs::exists(root_ / "x"));
  // Digits, letters of either case, hyphen and underscore pass, up to and including 64 characters.
  EXPECT_TRUE(detail::name_part_ok("20240102-030405"));
  EXPECT_TRUE(detail::name_part_ok(std::string(64, 'F')));
  EXPECT_TRUE(detail::name_part_ok("entry_12"));
}

TEST_F(Storage, AFailedSaveNeverReturnsAPath) {
  const fs::path dir = root_ / "shots";
  fs::create_directories(dir);
  // Nothing to save: nothing written, nothing logged.
  const auto lines = test::process_log_lines().size();
  // A null image is refused silently, unlike a failed encode, which logs a warning.
  EXPECT_FALSE(save_capture(QImage(), dir));
  EXPECT_TRUE(entries(dir).empty());
  EXPECT_EQ(test::process_log_lines().size(), lines);
  // An image no encoder of the tier can hold (PNG stops at a width of 1,000,000 pixels):
  // nothing written, and the warning names the tier as it was asked for.
  QImage wide(1'000'001, 1, QImage::Format_RGB32);
  wide.fill(Qt::gray);
  const int encode_warnings = lines_with("failed to encode capture (quality=HIGH)");
  EXPECT_FALSE(save_capture(wide, dir, std::nullopt, std::nullopt, "HIGH"));
  EXPECT_EQ(lines_with("failed to encode capture (quality=HIGH)"), encode_warnings + 1);
  EXPECT_TRUE(entries(dir).empty());

  // The link case points at this file, so its text shows whether a save wrote through the link.
  const fs::path victim = root_ / "victim.txt";
  test::write_text(victim, "keep me");
  // This is the name that the id and stamp passed to save_capture below produce, so every save in
  // the loop meets the prepared obstacle.
  const fs::path target = dir / "veltrin-20240102-030405-0000000a.png";
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"a link where the file goes", [&] { fs::create_symlink(victim, target); }},
      {"a folder where the file goes", [&] { fs::create_directory(target); }},
      {"a pipe where the file goes", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
  };
  // Opening a pipe for writing in the ordinary way blocks until a reader comes, so a save that did
  // this would hang in the third case instead of failing.
  for (const auto& c : cases) {
    fs::remove_all(target);
    c.arrange();
    const int warned = lines_with("failed to write capture " + target.string() + ": ");
    EXPECT_FALSE(save_capture(picture(), dir, "0000000a", "20240102-030405")) << c.what;
    EXPECT_EQ(lines_with("failed to write capture " + target.string() + ": "), warned + 1) << c.what;
    EXPECT_EQ(test::read_text(victim), "keep me") << c.what;
  }
  // The last case left a pipe at this path; it has to go before a regular file can be put there.
  fs::remove_all(target);
  // A leftover file with looser permissions is replaced owner-only.
  test::write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  EXPECT_EQ(save_capture(picture(), dir, "0000000a", "20240102-030405"), target);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(QImage(QString::fromStdString(target.string())).size(), QSize(64, 48));
  if (::geteuid() != 0) {  // permissions bind only those who are not root
    // Mode 0500 allows listing but not creating files. The folder exists, so the save returns
    // nothing here and does not throw; write access is given back afterwards.
    const fs::path locked = root_ / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    EXPECT_FALSE(save_capture(picture(), locked));
    ::chmod(locked.c_str(), 0700);
  }
}

// A file goes only if its name starts with "veltrin-", it is a regular file, it is older than the
// limit and it is not in the keep set. The table has files that miss one of these conditions.
TEST_F(Storage, CleanupDeletesOnlyOldCapturesOutsideTheKeepSet) {
  const fs::path dir = root_ / "shots";
  fs::create_directories(dir / "sub");
  // A fixed clock makes the ages exact. With a limit of 7 days the cutoff is 1,700,000,000 -
  // 604,800 = 1,699,395,200; veltrin-cutoff.png has just that date and stays, so the comparison is
  // strict.
  const double now = 1'700'000'000;
  const double day = 86400;
  struct File {
    std::string name;
    double age_days;
    bool deleted;
  } files[] = {
      {"veltrin-old.png", 8, true},       {"veltrin-older.jpg", 30, true},  {"veltrin-new.png", 6, false},
      {"veltrin-cutoff.png", 7, false},   {"veltrin-kept.png", 30, false},  {"veltrin-kept2.jpg", 30, false},
      {"other-old.png", 30, false},       {"veltrin.png", 30, false},       {"notes.txt", 30, false},
  };
  for (const auto& f : files) {
    test::write_text(dir / f.name, "x");
    set_mtime(dir / f.name, now - f.age_days * day);
  }
  // Not regular files: left alone whatever their age.
  fs::create_directory(dir / "veltrin-folder");
  set_mtime(dir / "veltrin-folder", now - 30 * day);
  fs::create_symlink(root_ / "nowhere", dir / "veltrin-link.png");
  set_mtime(dir / "veltrin-link.png", now - 30 * day);
  // Kept paths are compared after textual normalisation.
  const std::vector<fs::path> keep{dir / "sub" / ".." / "veltrin-kept.png", dir / "." / "veltrin-kept2.jpg", fs::path()};

  // The two deleted files are veltrin-old.png and veltrin-older.jpg. The empty path in the keep
  // set must neither fail nor protect anything.
  EXPECT_EQ(cleanup_old(dir, 7, now, keep), 2);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.deleted) << f.name;
  EXPECT_TRUE(fs::is_directory(dir / "veltrin-folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "veltrin-link.png"));
  // Once more: nothing left to delete. Ages that make no sense delete nothing.
  EXPECT_EQ(cleanup_old(dir, 7, now, keep), 0);
  EXPECT_EQ(cleanup_old(dir, -1, now), 0);
  // NaN compares false with everything, so it needs handling of its own both as an age and as a
  // clock.
  EXPECT_EQ(cleanup_old(dir, std::nan(""), now), 0);
  EXPECT_EQ(cleanup_old(dir, 7, std::nan("")), 0);
  EXPECT_TRUE(fs::exists(dir / "veltrin-kept.png"));
  // Without a keep set the old kept ones go too; a recent capture stays (current time).
  const auto fresh = save_capture(picture(), dir);
  ASSERT_TRUE(fresh);
  // With the real clock every date in the table is long past, so veltrin-new.png,
  // veltrin-cutoff.png and the two kept files go. The other three names do not match, and the
  // fresh file is too young.
  EXPECT_EQ(cleanup_old(dir), 4);
  EXPECT_TRUE(fs::exists(*fresh));
}

TEST_F(Storage, CleanupOfTheDefaultFolderAndOfOneThatCannotBeMade) {
  const auto saved = save_capture(picture());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parent_path(), default_dir());
  // The clock passed below is 8 days after this date, one day past the limit of 7.
  set_mtime(*saved, 1'000'000'000);
  EXPECT_EQ(cleanup_old(std::nullopt, 7, 1'000'000'000 + 8 * 86400.0), 1);
  EXPECT_FALSE(fs::exists(*saved));

  test::write_text(root_ / "plain", "x");
  const int warned = lines_with("capture cleanup failed: ");
  // Cleanup reports a folder it cannot make as 0 deletions and one warning; the caller gets no
  // exception.
  EXPECT_EQ(cleanup_old(root_ / "plain" / "sub"), 0);
  EXPECT_EQ(lines_with("capture cleanup failed: "), warned + 1);
}

// The platform is an argument, so the Windows rules can be checked on any system: there separators
// become backslashes and letters lower case. Elsewhere the case is kept. A relative path is
// completed from the current folder, so it can match an absolute one.
TEST(StorageKeys, KeepPathsAreNormalisedThePlatformsWay) {
  EXPECT_EQ(detail::keep_key("/tmp/VeltrinVoice/./veltrin/../veltrin/Veltrin-A.PNG", OsKind::Other),
            "/tmp/VeltrinVoice/veltrin/Veltrin-A.PNG");
  EXPECT_EQ(detail::keep_key("/Tmp/VeltrinVoice/veltrin/Veltrin-A.PNG", OsKind::Windows),
            "\\tmp\\veltrinvoice\\veltrin\\veltrin-a.png");
  EXPECT_EQ(detail::keep_key("rel/x.png", OsKind::Other), (fs::current_path() / "rel/x.png").string());
}

}  // namespace
}  // namespace vv::veltrin
