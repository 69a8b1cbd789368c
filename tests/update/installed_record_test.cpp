// The Windows uninstall entry's version, repaired on the in-memory registry.
#include <gtest/gtest.h>

#include "support/log_files.h"
#include "veltrinvoice/update/selfupdate.h"
#include "veltrinvoice/winsys/win_registry.h"

namespace vv::selfupdate {
namespace {

// The install folder the cases are measured against, written with backslashes and no trailing
// separator. Values that differ from it in letter case or slash direction still have to match.
const std::string DIR = "C:\\Users\\Ann\\AppData\\Local\\Programs\\VeltrinVoice";

TEST(InstalledRecord, AValuePointsIntoTheFolderByWindowsPathRules) {
  // Each value is a string as an uninstall entry may hold it: a path, quoted or bare, perhaps
  // followed by an icon index or arguments. What counts is the direct parent of that path.
  // `Other\..\VeltrinVoice\.\app.exe` folds to the install folder and matches, while
  // `VeltrinVoice\sub\app.exe` has `sub` as its parent and does not.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Users\\Ann\\AppData\\Local\\Programs\\VeltrinVoice\\VeltrinVoice.exe,0", true},
      {"  \"C:\\Users\\Ann\\AppData\\Local\\Programs\\VeltrinVoice\\VeltrinVoice.exe\" , -12 ", true},
      {"\"C:\\Users\\Ann\\AppData\\Local\\Programs\\VeltrinVoice\\Uninstall.exe\" /S", true},
      {"c:/users/ann/appdata/local/programs/VELTRINVOICE/unins000.exe", true},
      {"C:\\Users\\Ann\\AppData\\Local\\Programs\\Other\\..\\VeltrinVoice\\.\\app.exe", true},
      {"C:\\Users\\Ann\\AppData\\Local\\Programs\\VeltrinVoice\\sub\\app.exe", false},
      {"C:\\Users\\Ann\\AppData\\Local\\Programs\\VeltrinVoice", false},  // the folder itself is in its parent
      {"D:\\Users\\Ann\\AppData\\Local\\Programs\\VeltrinVoice\\app.exe", false},
      {"VeltrinVoice.exe,0", false},
      {"", false},
      {"  \"\"  ", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(_record_points_at(value, DIR), want) << value;
  // The folder argument is normalised too: its trailing backslash and lower case make no
  // difference, and a network share works as a root just as a drive does.
  EXPECT_TRUE(_record_points_at("C:\\Apps\\VV\\app.exe", "c:\\apps\\vv\\"));
  EXPECT_TRUE(_record_points_at("\\\\srv\\share\\VV\\app.exe", "\\\\SRV\\share\\vv"));
}

TEST(InstalledRecord, TheEntryOfThisInstallGetsTheRunningVersion) {
  const std::string nsis(WIN_UNINSTALL_KEY), inno = win_uninstall_key_inno();
  EXPECT_EQ(inno, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(INNO_APP_ID) + "_is1");
  const std::string exe = DIR + "\\VeltrinVoice.exe";
  struct Case {
    const char* what;
    std::map<std::string, std::map<std::string, std::string>> keys;
    bool fail_set;
    bool want;
    const char* written_to;  // the key whose DisplayVersion becomes 1.5.0; null when none
  } cases[] = {
      {"the NSIS entry by its icon", {{nsis, {{"DisplayIcon", exe + ",0"}, {"DisplayVersion", "1.4.0"}}}}, false, true, "nsis"},
      {"the NSIS entry elsewhere, the Inno entry here",
       {{nsis, {{"UninstallString", "\"D:\\Old\\Uninstall.exe\""}, {"DisplayVersion", "1.0"}}},
        {inno, {{"UninstallString", "\"" + DIR + "\\unins000.exe\""}}}},
       false, true, "inno"},
      {"already right", {{nsis, {{"DisplayIcon", exe}, {"DisplayVersion", "1.5.0"}}}}, false, false, nullptr},
      {"no entry of ours", {{nsis, {{"DisplayIcon", "D:\\Else\\app.exe"}}}}, false, false, nullptr},
      {"no keys at all", {}, false, false, nullptr},
      {"a refused write", {{nsis, {{"DisplayIcon", exe}}}}, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    winsys::MemoryRegistry reg;
    for (const auto& [key, values] : c.keys)
      for (const auto& [name, data] : values) reg.set_string(key, name, data);
    // Seeding the registry above is recorded as calls too, so the count taken here separates those
    // from the calls the repair makes.
    const size_t before = reg.calls().size();
    // Installed after the seeding; earlier, it would refuse the test's own `set_string` calls as
    // well.
    reg.fail = [&](const std::string& op, const std::string&, const std::string&) { return c.fail_set && op == "set"; };
    const size_t logged = test::process_log_lines().size();
    EXPECT_EQ(_repair_installed_record_in(reg, DIR, "1.5.0"), c.want);
    const auto calls = reg.calls();
    const bool wrote = std::count(calls.begin() + static_cast<long>(before), calls.end(), "set DisplayVersion") > 0;
    // A refused write still shows up among the calls, so an attempt is expected there although the
    // repair returns false. An entry that is already right, or not ours, must see no attempt at
    // all.
    EXPECT_EQ(wrote, c.want || c.fail_set);
    if (c.written_to) {
      const std::string key = std::string(c.written_to) == "nsis" ? nsis : inno;
      EXPECT_EQ(reg.values(key)["DisplayVersion"], "1.5.0");
    }
    const auto lines = test::process_log_lines();
    const std::string tail = lines.empty() ? "" : lines.back();
    // The text stops at the opening quote because the old version after it differs by case: 1.4.0
    // for the NSIS entry, no stored value for the Inno one.
    if (c.want) EXPECT_NE(tail.find("installed-apps record repaired: DisplayVersion '"), std::string::npos) << tail;
    if (c.fail_set) {
      // The log must have grown during this case; otherwise the last line could be left from an
      // earlier one.
      ASSERT_GT(lines.size(), logged);
      EXPECT_NE(tail.find("[WARNING"), std::string::npos);
      EXPECT_NE(tail.find("installed-apps record repair skipped: "), std::string::npos) << tail;
    }
  }
}

}  // namespace
}  // namespace vv::selfupdate
