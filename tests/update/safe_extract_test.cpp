// Unpacking the new build: archives made at test time with the archive library, good and bad.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.h"
#include "support/update_fixtures.h"
#include "veltrinvoice/update/selfupdate.h"
#include "veltrinvoice/update/updater.h"

namespace vv::selfupdate {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ArchiveFormat;

// Turns the outcome into text: the error's message, or an empty string when the extraction
// succeeded. An exception of another type is not caught here and fails the test.
std::string failure(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits = {}) {
  try {
    _safe_extract(archive, dest, limits);
  } catch (const updater::UpdateError& e) {
    return e.what();
  }
  return "";
}

// Uses `lstat`, so a link is judged by itself and not by its target. The mask keeps the setuid,
// setgid and sticky bits; a missing path gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives each test its own temporary folder. `dest` is only a path at first, so a test can tell
// from its existence whether the extractor began to write.
class SafeExtract : public ::testing::Test {
 protected:
  fs::path make(const std::string& name, ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
    const fs::path p = tmp / name;
    test::write_archive(p, format, entries);
    return p;
  }
  test::TempDir tmp;
  // Initialised from `tmp`, so it has to stay declared after it.
  fs::path dest = tmp / "new";
};

TEST_F(SafeExtract, PlainFilesAndFoldersKeepTheirExecutableBitsButNoSetuid) {
  // The modes include setuid (04755) and setgid (02750), which must not survive. The 0555 folder
  // comes before the file inside it, so applying its mode at once would block an ordinary user
  // from writing that file. The last name mixes `./`, a double slash and a backslash, and must end
  // up as `docs/notes.txt`.
  const std::vector<ArchiveEntry> entries = {
      {"VeltrinVoice/", ArchiveEntry::Dir, "", 0755},
      {"VeltrinVoice/veltrinvoice", ArchiveEntry::File, "#!/bin/sh\n", 04755},
      {"VeltrinVoice/tool", ArchiveEntry::File, "x", 02750},
      {"VeltrinVoice/assets/icons/a.svg", ArchiveEntry::File, "<svg/>", 0644},
      {"VeltrinVoice/readonly/", ArchiveEntry::Dir, "", 0555},
      {"VeltrinVoice/readonly/later.txt", ArchiveEntry::File, "written into a read-only folder", 0444},
      {"./VeltrinVoice//docs\\notes.txt", ArchiveEntry::File, "backslash read as a separator", 0644},
  };
  // The format decides what is written, the name is what the extractor goes by. The upper-case
  // name checks that letter case in the suffix does not matter.
  for (auto [name, format] : {std::pair{"build.zip", ArchiveFormat::Zip}, std::pair{"build.tar.gz", ArchiveFormat::TarGz},
                              std::pair{"BUILD.TGZ", ArchiveFormat::TarGz}, std::pair{"build.tar", ArchiveFormat::Tar}}) {
    SCOPED_TRACE(name);
    fs::remove_all(dest);
    ASSERT_EQ(failure(make(name, format, entries), dest), "");
    const fs::path app = dest / "VeltrinVoice";
    EXPECT_EQ(test::read_text(app / "veltrinvoice"), "#!/bin/sh\n");
    // 07000 covers setuid, setgid and sticky: 04755 & 07000 is 04000, which has to be gone, while
    // the owner's execute bit (0100) has to remain.
    EXPECT_EQ(mode_of(app / "veltrinvoice") & 07000, 0u);
    EXPECT_NE(mode_of(app / "veltrinvoice") & 0100, 0u);
    EXPECT_EQ(mode_of(app / "tool") & 07000, 0u);
    EXPECT_EQ(test::read_text(app / "assets/icons/a.svg"), "<svg/>");
    EXPECT_EQ(test::read_text(app / "readonly/later.txt"), "written into a read-only folder");
    EXPECT_EQ(test::read_text(app / "docs/notes.txt"), "backslash read as a separator");
  }
}

TEST_F(SafeExtract, AnyUnsafeEntryFailsBeforeAnythingIsWritten) {
  // Placed both before and after the bad entry. An extractor that wrote while it read would
  // already have put this file down when it met the bad one.
  const ArchiveEntry harmless{"VeltrinVoice/first.txt", ArchiveEntry::File, "first"};
  struct Case {
    const char* name;
    ArchiveFormat format;
    ArchiveEntry bad;
    // The exact message also tells which check refused the entry. In these cases zip paths give
    // "unsafe path" with the bare name, whereas zip links and the refused tar entries give "unsafe
    // entry" with the name in quotes.
    std::string want;
  } cases[] = {
      {"dotdot.zip", ArchiveFormat::Zip, {"../evil", ArchiveEntry::File, "x"}, "unsafe path in archive: ../evil"},
      {"inner-dotdot.zip", ArchiveFormat::Zip, {"VeltrinVoice/../../evil", ArchiveEntry::File, "x"},
       "unsafe path in archive: VeltrinVoice/../../evil"},
      {"absolute.zip", ArchiveFormat::Zip, {"/tmp/evil", ArchiveEntry::File, "x"}, "unsafe path in archive: /tmp/evil"},
      {"drive.zip", ArchiveFormat::Zip, {"C:/evil.exe", ArchiveEntry::File, "x"}, "unsafe path in archive: C:/evil.exe"},
      {"drive-relative.zip", ArchiveFormat::Zip, {"C:evil.exe", ArchiveEntry::File, "x"}, "unsafe path in archive: C:evil.exe"},
      // The zip reader itself turns backslashes into slashes; tar entries meet the same rule here.
      {"backslashes.zip", ArchiveFormat::Zip, {"..\\..\\evil.exe", ArchiveEntry::File, "x"},
       "unsafe path in archive: ../../evil.exe"},
      {"unc.zip", ArchiveFormat::Zip, {"\\\\server\\share\\evil", ArchiveEntry::File, "x"},
       "unsafe path in archive: //server/share/evil"},
      {"backslashes.tar", ArchiveFormat::Tar, {"VeltrinVoice\\..\\..\\evil.exe", ArchiveEntry::File, "x"},
       "unsafe entry in archive: 'VeltrinVoice\\..\\..\\evil.exe'"},
      {"stream.zip", ArchiveFormat::Zip, {"VeltrinVoice/a.exe:hidden", ArchiveEntry::File, "x"},
       "unsafe path in archive: VeltrinVoice/a.exe:hidden"},
      {"symlink.zip", ArchiveFormat::Zip, {"VeltrinVoice/lib", ArchiveEntry::Symlink, "/usr/lib"},
       "unsafe entry in archive: 'VeltrinVoice/lib'"},
      {"symlink.tar.gz", ArchiveFormat::TarGz, {"VeltrinVoice/lib", ArchiveEntry::Symlink, "../../etc"},
       "unsafe entry in archive: 'VeltrinVoice/lib'"},
      {"hardlink.tar", ArchiveFormat::Tar, {"VeltrinVoice/passwd", ArchiveEntry::Hardlink, "/etc/passwd"},
       "unsafe entry in archive: 'VeltrinVoice/passwd'"},
      {"device.tar", ArchiveFormat::Tar, {"VeltrinVoice/null", ArchiveEntry::CharDevice}, "unsafe entry in archive: 'VeltrinVoice/null'"},
      {"fifo.tar", ArchiveFormat::Tar, {"VeltrinVoice/pipe", ArchiveEntry::Fifo}, "unsafe entry in archive: 'VeltrinVoice/pipe'"},
      {"dotdot.tgz", ArchiveFormat::TarGz, {"VeltrinVoice/../../evil", ArchiveEntry::File, "x"},
       "unsafe entry in archive: 'VeltrinVoice/../../evil'"},
      {"absolute.tar", ArchiveFormat::Tar, {"/tmp/evil", ArchiveEntry::File, "x"}, "unsafe entry in archive: '/tmp/evil'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    EXPECT_EQ(failure(make(c.name, c.format, {harmless, c.bad, harmless}), dest), c.want);
    // Even the destination folder must be missing, which shows that the entries were checked
    // before the first write.
    EXPECT_FALSE(fs::exists(dest));
  }
  // The absolute entry `/tmp/evil` would land here when the temporary folder lies directly in
  // `/tmp`.
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "evil"));
}

TEST_F(SafeExtract, DamagedEmptyUnknownAndOversizedArchivesFail) {
  // Two entries of 300,000 bytes each, 600,000 in total; the limits tried at the end of this test
  // are set around these two numbers.
  const fs::path good = make("good.zip", ArchiveFormat::Zip,
                             {{"VeltrinVoice/a.bin", ArchiveEntry::File, std::string(300000, 'a')},
                              {"VeltrinVoice/b.bin", ArchiveEntry::File, std::string(300000, 'b')}});
  const std::string bytes = test::read_bytes(good);

  // Cut short: whatever the archive library says, it fails.
  test::write_text(tmp / "cut.zip", bytes.substr(0, bytes.size() / 2));
  EXPECT_NE(failure(tmp / "cut.zip", dest), "");
  // The same cut for a compressed tar, where the damage may show only after some data has been
  // unpacked, so the destination is cleared afterwards.
  const fs::path tgz = make("cut-src.tar.gz", ArchiveFormat::TarGz, {{"VeltrinVoice/a.bin", ArchiveEntry::File, std::string(300000, 'a')}});
  const std::string tbytes = test::read_bytes(tgz);
  test::write_text(tmp / "cut.tar.gz", tbytes.substr(0, tbytes.size() / 2));
  EXPECT_NE(failure(tmp / "cut.tar.gz", dest), "");
  fs::remove_all(dest);

  // A file of no bytes is not a valid archive, so just some error is expected. The two archives
  // after it are well formed but hold no entries, and those have a message of their own.
  test::write_text(tmp / "zero.zip", "");
  EXPECT_NE(failure(tmp / "zero.zip", dest), "");
  EXPECT_EQ(failure(make("empty.tar", ArchiveFormat::Tar, {}), dest), "update archive is empty");
  EXPECT_EQ(failure(make("empty.zip", ArchiveFormat::Zip, {}), dest), "update archive is empty");
  // No such file exists, yet the error is about the type: the name is judged before the file is
  // opened.
  EXPECT_EQ(failure(good.parent_path() / "build.7z", dest), "unsupported archive type: build.7z");
  test::write_text(tmp / "zip-inside.tar", bytes);  // the name promises tar: nothing else is read
  EXPECT_NE(failure(tmp / "zip-inside.tar", dest), "");
  // Clears what the attempts above may have left, so the absence check after the size cap speaks
  // for that run alone.
  fs::remove_all(dest);

  // A zip bomb in miniature: 600,000 bytes of one letter pack into a few hundred.
  EXPECT_LT(bytes.size(), 10000u);
  // One byte under the real total of 600,000 is enough to refuse, and nothing may have been
  // written by then.
  EXPECT_EQ(failure(good, dest, {.max_entries = 10, .max_total_bytes = 599999}),
            "update archive unpacks to more than the size cap");
  EXPECT_FALSE(fs::exists(dest));
  // 1 << 20 is 1,048,576 bytes, well above the total, so the entry count is the one limit that can
  // fail here.
  EXPECT_EQ(failure(good, dest, {.max_entries = 1, .max_total_bytes = 1 << 20}), "update archive has too many entries");
  // Both limits are met exactly, two entries and 600,000 bytes, and the archive is accepted: the
  // limits are inclusive.
  EXPECT_EQ(failure(good, dest, {.max_entries = 2, .max_total_bytes = 600000}), "");
}

TEST_F(SafeExtract, ALinkAlreadyInTheDestinationIsNotFollowed) {
  // The archive itself is harmless; the danger is a link that already sits where its top folder
  // goes. Written through that link, `planted` would appear in `outside`, beyond the destination.
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  fs::create_directories(dest);
  fs::create_directory_symlink(outside, dest / "VeltrinVoice");
  EXPECT_NE(failure(make("build.tar", ArchiveFormat::Tar, {{"VeltrinVoice/planted", ArchiveEntry::File, "x"}}), dest), "");
  EXPECT_FALSE(fs::exists(outside / "planted"));
}

}  // namespace
}  // namespace vv::selfupdate
