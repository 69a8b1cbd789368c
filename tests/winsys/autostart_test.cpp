// Start at login on all three systems: the XDG autostart file for real (checked by Debian's
// desktop-file-validate), the macOS launch agent as a file (parsed back by libplist's
// plistutil), and the Windows Run value with the startup-apps switch on the in-memory registry.
#include "veltrinvoice/winsys/autostart.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::autostart {
namespace {

namespace fs = std::filesystem;

const std::string EXE = "/opt/Veltrin Voice/bin/veltrinvoice";

// The log lines written since the object was made.
class NewLogLines {
 public:
  // Only the count is kept, so lines logged before this point stay out of every later `get`.
  NewLogLines() : from_(test::process_log_lines().size()) {}
  std::vector<std::string> get() const {
    auto all = test::process_log_lines();
    // The start is capped at the current size, so a log that has become shorter gives an empty
    // list and not an iterator past the end.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from_, all.size())), all.end()};
  }
  // A line of this level ends with `text`.
  bool has(const std::string& level, const std::string& text) const {
    // Only the opening bracket and the level are matched, so whatever follows the level name
    // doesn't matter. The size check comes before the subtraction, which would otherwise wrap
    // round for a line shorter than `text`.
    for (const auto& line : get())
      if (line.find("[" + level) != std::string::npos && line.size() >= text.size() &&
          line.compare(line.size() - text.size(), text.size(), text) == 0)
        return true;
    return false;
  }

 private:
  size_t from_;
};

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A file that can't
// be examined gives 0, which fails the comparisons with 0644.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// umask 0 for the life of the object: what a careless session would hand the app.
class OpenUmask {
 public:
  // With umask 0 the system removes no bits from the mode asked for at creation, so a 0644 result
  // comes from the code under test and not from the session. The umask belongs to the whole
  // process, so it must be restored.
  OpenUmask() : old_(::umask(0)) {}
  ~OpenUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class Autostart : public ::testing::Test {
 protected:
  // The base of the fixture's targets: `mac` and `win` start from it and change what differs. Home
  // lies in the test's temporary folder, so the user's real autostart entries are left alone.
  Target xdg(bool packaged = false) const {
    Target t;
    t.os = OsKind::Other;
    t.packaged = packaged;
    t.home = tmp_.path() / "home";
    t.command = {EXE};
    return t;
  }
  Target mac(bool packaged = false) const {
    Target t = xdg(packaged);
    t.os = OsKind::MacOS;
    return t;
  }
  // The target keeps a pointer, so `reg` must outlive it. Two targets built on the same registry
  // see each other's values, which the moved-install test relies on.
  Target win(winsys::MemoryRegistry& reg, std::string exe = "C:\\Program Files\\VeltrinVoice\\VeltrinVoice.exe") const {
    Target t = xdg();
    t.os = OsKind::Windows;
    t.command = {std::move(exe)};
    t.registry = &reg;
    return t;
  }
  fs::path desktop_file() const { return tmp_.path() / "home" / ".config" / "autostart" / "veltrinvoice-dev.desktop"; }

  test::TempDir tmp_;
};

// ---- XDG ----------------------------------------------------------------------------------------

std::string expected_desktop(const std::string& name, const std::string& exec, bool enabled) {
  // Compared byte for byte with the written file, so the order of the keys and the final line feed
  // are part of the expectation.
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nComment=Start " + name +
         " when you log in\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=" +
         (enabled ? "true" : "false") + "\n";
}

// A successful exit is not enough: anything printed on standard output, such as a warning, also
// counts as invalid. `why` receives both output streams even when the file passes.
bool desktop_file_valid(const fs::path& file, std::string* why) {
  util::RunOptions o;
  o.timeout_s = 20;
  auto r = util::run({"desktop-file-validate", file.string()}, o);
  if (why) *why = r.out + r.err;
  return r.ok() && r.out.empty();
}

TEST_F(Autostart, TheXdgFileIsTheSevenLinesWrittenOwnerOnlyWritableAndValid) {
  if (!util::which("desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils is not installed";
  OpenUmask umask0;
  // Made before the first switch, so both the "enabled" and the "disabled" line fall inside its
  // range.
  NewLogLines log;
  EXPECT_FALSE(is_enabled(xdg()));
  EXPECT_EQ(set_enabled(xdg(), true), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(test::read_text(desktop_file()),
            expected_desktop("VeltrinVoice (dev)", "\"/opt/Veltrin Voice/bin/veltrinvoice\"", true));
  EXPECT_EQ(mode_of(desktop_file()), 0644u);
  // The ".tmp" sibling must not be left in the autostart folder after a successful write.
  EXPECT_FALSE(fs::exists(desktop_file().string() + ".tmp"));
  std::string why;
  EXPECT_TRUE(desktop_file_valid(desktop_file(), &why)) << why;
  EXPECT_TRUE(is_enabled(xdg()));
  EXPECT_TRUE(log.has("INFO", "autostart enabled (VeltrinVoiceDev: \"/opt/Veltrin Voice/bin/veltrinvoice\")"));

  EXPECT_EQ(set_enabled(xdg(), false), (std::pair<bool, std::string>{true, ""}));
  EXPECT_FALSE(fs::exists(desktop_file()));
  EXPECT_FALSE(is_enabled(xdg()));
  EXPECT_TRUE(log.has("INFO", "autostart disabled (VeltrinVoiceDev deregistered)"));
  // Nothing registered: switching off still succeeds.
  EXPECT_EQ(set_enabled(xdg(), false), (std::pair<bool, std::string>{true, ""}));

  // The packaged build has its own file and name, in $XDG_CONFIG_HOME when that is set.
  Target packaged = xdg(true);
  // From here the folder comes from `xdg_config_home` and no longer from `home`, so the file is
  // expected outside the home folder.
  packaged.xdg_config_home = (tmp_.path() / "xdg").string();
  ASSERT_TRUE(set_enabled(packaged, true).first);
  const fs::path file = tmp_.path() / "xdg" / "autostart" / "veltrinvoice.desktop";
  EXPECT_EQ(test::read_text(file), expected_desktop("VeltrinVoice", "\"/opt/Veltrin Voice/bin/veltrinvoice\"", true));
  EXPECT_TRUE(desktop_file_valid(file, &why)) << why;
}

TEST_F(Autostart, TheAutostartFolderFollowsXdgConfigHomeOnlyWhenItIsAnAbsolutePath) {
  Target t = xdg();
  const fs::path fallback = tmp_.path() / "home" / ".config" / "autostart";
  // A value that is not an absolute path must give the same folder as no value at all. In the
  // absolute case below, only "autostart" is appended.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("relative/cfg")}) {
    t.xdg_config_home = value;
    EXPECT_EQ(_autostart_dir(t), fallback) << value.value_or("<unset>");
  }
  t.xdg_config_home = "/somewhere/cfg";
  EXPECT_EQ(_autostart_dir(t), fs::path("/somewhere/cfg/autostart"));
}

TEST(AutostartRendering, DesktopExecQuotesEscapesAndDoublesPercentSigns) {
  // A backslash in a path turns into four, because it is escaped once for the quoted argument and
  // once more for the string value; a quote, dollar sign or backtick gets just one backslash in
  // front. A space or shell character puts the argument in quotes. A percent sign is doubled but
  // needs no quotes by itself: /opt/100%/vv gives /opt/100%%/vv. An empty argument stays visible
  // as a pair of quotes.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/usr/bin/veltrinvoice"}, "/usr/bin/veltrinvoice"},
      {{""}, "\"\""},
      {{"/opt/My Apps/vv"}, "\"/opt/My Apps/vv\""},
      {{"/opt/it's \"here\"/vv"}, "\"/opt/it's \\\"here\\\"/vv\""},
      {{"/opt/back\\slash/vv"}, "\"/opt/back\\\\\\\\slash/vv\""},
      {{"/opt/ends\\"}, "\"/opt/ends\\\\\\\\\""},
      {{"/opt/$HOME/vv"}, "\"/opt/\\$HOME/vv\""},
      {{"/opt/`id`/vv"}, "\"/opt/\\`id\\`/vv\""},
      {{"/opt/100%/vv"}, "/opt/100%%/vv"},
      {{"/opt/50% off/vv"}, "\"/opt/50%% off/vv\""},
      {{"/opt/a;b&c|d>e<f~g*h?i#j(k)l/vv"}, "\"/opt/a;b&c|d>e<f~g*h?i#j(k)l/vv\""},
      {{"/usr/bin/python3", "/home/u/src/veltrinvoice/run"}, "/usr/bin/python3 /home/u/src/veltrinvoice/run"},
      {{"/usr/bin/env", "", "x y"}, "/usr/bin/env \"\" \"x y\""},
  };
  // The validator is an extra here: without it the exact strings are still compared, so the test
  // isn't skipped.
  const bool can_validate = util::which("desktop-file-validate").has_value();
  test::TempDir tmp;
  for (const auto& [args, exec] : cases) {
    SCOPED_TRACE(exec);
    EXPECT_EQ(_desktop_exec(args), exec);
    // Whatever the path, the file stays a valid desktop entry.
    if (can_validate) {
      test::write_text(tmp / "t.desktop", _desktop_text(false, _desktop_exec(args), true));
      std::string why;
      EXPECT_TRUE(desktop_file_valid(tmp / "t.desktop", &why)) << why;
    }
  }
  // A control character would break the entry (a line feed ends the value): refused.
  const std::vector<std::string> refused = {"/opt/new\nline/vv", "/opt/tab\there", "/opt/cr\r/vv", std::string("/opt/nul\0/vv", 12),
                                            "/opt/\x7f", "/opt/\xff\xfe/vv"};
  // Besides control characters the list holds DEL (0x7f) and the bytes FF FE, which are not valid
  // UTF-8. The NUL case passes its length, 12, because a plain literal would end at the NUL and
  // leave the harmless "/opt/nul".
  for (const auto& bad : refused) {
    EXPECT_THROW(_desktop_exec({bad}), std::invalid_argument);
  }
  // A command without any argument has no program to start and is refused in the same way.
  EXPECT_THROW(_desktop_exec({}), std::invalid_argument);

  EXPECT_EQ(_win_command_string({"C:\\Program Files\\VeltrinVoice\\VeltrinVoice.exe"}),
            "\"C:\\Program Files\\VeltrinVoice\\VeltrinVoice.exe\"");
  // Windows arguments are quoted even when they hold no space, and their backslashes are left
  // single.
  EXPECT_EQ(_win_command_string({"C:\\Python\\pythonw.exe", "C:\\src\\run"}), "\"C:\\Python\\pythonw.exe\" \"C:\\src\\run\"");
}

TEST(AutostartRendering, DesktopParseReadsTheFirstDesktopEntryGroupOnly) {
  using Keys = std::map<std::string, std::string>;
  // Within the group the last of two equal keys wins (Exec=a, then Exec=b, gives b), and a line is
  // split at its first equals sign, so Exec=a=b has the value a=b. A second [Desktop Entry] group
  // is ignored. Spaces around keys and values, carriage returns and a leading byte order mark are
  // dropped, and lines without an equals sign are passed over.
  const std::pair<std::string, Keys> cases[] = {
      {"[Desktop Entry]\nExec=a\nName = Spaced  \n", {{"Exec", "a"}, {"Name", "Spaced"}}},
      {"# comment\n\n[Desktop Entry]\n  # indented comment\nExec=a\nnot a pair\nExec=b\n", {{"Exec", "b"}}},
      {"[Other]\nExec=x\n[Desktop Entry]\nExec=a=b\n[Desktop Action new]\nExec=y\n", {{"Exec", "a=b"}}},
      {"[Desktop Entry]\nExec=a\n[Other]\nExec=c\n[Desktop Entry]\nExec=d\n", {{"Exec", "a"}}},
      {"[Desktop Entry]\r\nExec=a\r\nHidden=true\r\n", {{"Exec", "a"}, {"Hidden", "true"}}},
      {"\xEF\xBB\xBF[Desktop Entry]\nExec=a\n", {{"Exec", "a"}}},
      {"Exec=a\n[Other]\nExec=b\n", {}},
      {"", {}},
      {"[Desktop Entry]\n=value\nName[de]=Diktat\n", {{"", "value"}, {"Name[de]", "Diktat"}}},
  };
  for (const auto& [text, keys] : cases) {
    SCOPED_TRACE(text);
    const DesktopEntry e = _desktop_parse_text(text);
    // `present` says only that there was something to parse, so it holds even for text without the
    // group.
    EXPECT_TRUE(e.present);
    EXPECT_EQ(e.keys, keys);
  }
  // The two keys work in opposite directions: Hidden switches off with "true", the GNOME key with
  // "false". Case and surrounding spaces don't matter, but "0" is not taken for false. With
  // neither key the entry is on.
  const std::pair<Keys, bool> disabled[] = {
      {{}, false},
      {{{"Hidden", " TRUE "}}, true},
      {{{"Hidden", "false"}}, false},
      {{{"X-GNOME-Autostart-enabled", "False"}}, true},
      {{{"X-GNOME-Autostart-enabled", "0"}}, false},
  };
  for (const auto& [keys, off] : disabled) {
    DesktopEntry e;
    e.keys = keys;
    EXPECT_EQ(e.disabled(), off);
  }
}

TEST_F(Autostart, AFileThatCannotBeReadCountsAsPresentButIsNeverRewritten) {
  // A folder in the file's place can't be read, whoever runs the test.
  fs::create_directories(desktop_file());
  const DesktopEntry e = _desktop_parse(desktop_file());
  EXPECT_TRUE(e.present);
  EXPECT_FALSE(e.readable);
  EXPECT_TRUE(e.keys.empty());
  // Nothing that could be read says the entry is off, so it reads as on.
  EXPECT_TRUE(is_enabled(xdg()));
  NewLogLines log;
  // The repair must leave it alone, since a rewrite would lose whatever state the entry holds. The
  // warning checked below is the only trace.
  EXPECT_FALSE(repair_if_stale(xdg()));
  EXPECT_TRUE(fs::is_directory(desktop_file()));
  EXPECT_TRUE(log.has("WARNING", "autostart repair skipped: couldn't read " + desktop_file().string()));
  // A missing path is told apart from an unreadable one: only the missing one is not present.
  EXPECT_FALSE(_desktop_parse(tmp_.path() / "none.desktop").present);
}

TEST_F(Autostart, AHiddenEntryReadsOffAndARepairKeepsItOff) {
  OpenUmask umask0;
  test::write_text(desktop_file(), "[Desktop Entry]\nType=Application\nName=Mine\nExec=/old/place/veltrinvoice\nHidden=true\n");
  EXPECT_FALSE(is_enabled(xdg()));
  NewLogLines log;
  EXPECT_TRUE(repair_if_stale(xdg()));
  // The repair writes the whole file anew, so Name=Mine and the Hidden line are gone. The off
  // state survives in another form, as X-GNOME-Autostart-enabled=false.
  EXPECT_EQ(test::read_text(desktop_file()),
            expected_desktop("VeltrinVoice (dev)", "\"/opt/Veltrin Voice/bin/veltrinvoice\"", false));
  EXPECT_EQ(mode_of(desktop_file()), 0644u);
  EXPECT_FALSE(is_enabled(xdg()));
  EXPECT_TRUE(log.has("INFO", "autostart entry repaired (veltrinvoice-dev.desktop)"));
  // Pointing here already: nothing to do.
  EXPECT_FALSE(repair_if_stale(xdg()));
  // An enabled entry stays enabled; a missing one stays missing.
  test::write_text(desktop_file(), "[Desktop Entry]\nExec=/old\n");
  // This entry has neither of the keys that switch it off, so the rewritten one must come out
  // enabled.
  EXPECT_TRUE(repair_if_stale(xdg()));
  EXPECT_TRUE(is_enabled(xdg()));
  fs::remove(desktop_file());
  // A repair only corrects an existing entry; it must not register the app for a user who has
  // none.
  EXPECT_FALSE(repair_if_stale(xdg()));
  EXPECT_FALSE(fs::exists(desktop_file()));
}

TEST_F(Autostart, AFolderThatCannotBeWrittenGivesTheSentenceAndAnErrorLine) {
  // A file where the autostart folder should be: no run of the test can write into it.
  test::write_text(tmp_.path() / "home" / ".config" / "autostart", "not a folder");
  NewLogLines log;
  const auto [ok, detail] = set_enabled(xdg(), true);
  EXPECT_FALSE(ok);
  // Writing fails at the folder, so this message names the folder. Reading the state, further
  // down, fails on the path of the file inside it and names that instead.
  const std::string e = "Not a directory: " + (tmp_.path() / "home" / ".config" / "autostart").string();
  EXPECT_EQ(detail, "Couldn't update the start-at-login entry (" + e + ").");
  EXPECT_TRUE(log.has("ERROR", "autostart update failed: " + e));
  // A failed read gives "off" here, unlike the folder in the file's place, which counts as present
  // and reads as on.
  EXPECT_FALSE(is_enabled(xdg()));
  EXPECT_TRUE(log.has("WARNING", "autostart state read failed: " + std::string("Not a directory: ") +
                                     desktop_file().string()));
}

TEST_F(Autostart, AnExecutablePathWithALineFeedIsRefusedNotWritten) {
  Target t = xdg();
  // Written as it stands, this path would spread over three lines of the entry, and its last Exec
  // line would win when the file is parsed.
  t.command = {"/opt/evil\nHidden=false\nExec=/bin/sh"};
  NewLogLines log;
  const auto [ok, detail] = set_enabled(t, true);
  EXPECT_FALSE(ok);
  EXPECT_EQ(detail, "Couldn't update the start-at-login entry (the program path holds a control character).");
  EXPECT_FALSE(fs::exists(desktop_file()));
  test::write_text(desktop_file(), "[Desktop Entry]\nExec=/old\n");
  // The stale entry would normally be rewritten, but the new command can't be expressed, so the
  // old text must stay exactly as it was.
  EXPECT_FALSE(repair_if_stale(t));
  EXPECT_EQ(test::read_text(desktop_file()), "[Desktop Entry]\nExec=/old\n");
  EXPECT_TRUE(log.has("WARNING", "autostart repair skipped: the program path holds a control character"));
}

// ---- macOS --------------------------------------------------------------------------------------

std::string plist_round_trip(const fs::path& file, const test::TempDir& tmp) {
  // Goes from XML to binary and back to XML, so the result has libplist's own layout; equality
  // with the original therefore covers tabs and line breaks as well as content. A failure is
  // returned as text, which then shows up in the caller's comparison.
  util::RunOptions o;
  o.timeout_s = 20;
  auto bin = util::run({"plistutil", "-i", file.string(), "-f", "bin", "-o", (tmp / "rt.bin").string()}, o);
  if (!bin.ok()) return "plistutil refused it: " + bin.err;
  auto xml = util::run({"plistutil", "-i", (tmp / "rt.bin").string(), "-f", "xml", "-o", "-"}, o);
  return xml.ok() ? xml.out : "plistutil refused it: " + xml.err;
}

TEST_F(Autostart, TheLaunchAgentIsAPropertyListThatPlistutilReadsBack) {
  if (!util::which("plistutil")) GTEST_SKIP() << "libplist-utils is not installed";
  OpenUmask umask0;
  Target t = mac();
  // The ampersand has to be written as &amp; in XML, and `_agent_program_arguments` has to turn it
  // back, or the comparison with `t.command` below fails.
  t.command = {"/Applications/Veltrin & Co/VeltrinVoice.app/Contents/MacOS/VeltrinVoice"};
  EXPECT_FALSE(is_enabled(t));
  ASSERT_TRUE(set_enabled(t, true).first);
  const fs::path agent = tmp_.path() / "home" / "Library" / "LaunchAgents" / "com.veltrin.voice.dev.plist";
  ASSERT_TRUE(fs::exists(agent));
  EXPECT_EQ(mode_of(agent), 0644u);
  EXPECT_TRUE(is_enabled(t));
  const std::string text = test::read_text(agent);
  // Parsed and written out again by libplist, it is the same document.
  EXPECT_EQ(plist_round_trip(agent, tmp_), text);
  EXPECT_NE(text.find("<string>/Applications/Veltrin &amp; Co/VeltrinVoice.app/Contents/MacOS/VeltrinVoice</string>"),
            std::string::npos);
  EXPECT_NE(text.find("<key>RunAtLoad</key>\n\t<true/>"), std::string::npos);
  EXPECT_NE(text.find("<key>LimitLoadToSessionType</key>\n\t<string>Aqua</string>"), std::string::npos);
  EXPECT_EQ(text.find("AssociatedBundleIdentifiers"), std::string::npos);  // a source run has no bundle
  EXPECT_EQ(_agent_program_arguments(text), t.command);
  // The agent already holds this command, so there is nothing to repair.
  EXPECT_FALSE(repair_if_stale(t));

  // The packaged build names its bundle.
  Target packaged = mac(true);
  // The packaged agent has its own file name and label, so it sits beside the development one.
  // Switching off `t` afterwards removes only the development file.
  ASSERT_TRUE(set_enabled(packaged, true).first);
  const fs::path packaged_agent = tmp_.path() / "home" / "Library" / "LaunchAgents" / "com.veltrin.voice.plist";
  const std::string ptext = test::read_text(packaged_agent);
  EXPECT_EQ(plist_round_trip(packaged_agent, tmp_), ptext);
  EXPECT_NE(ptext.find("<key>Label</key>\n\t<string>com.veltrin.voice</string>"), std::string::npos);
  EXPECT_NE(ptext.find("<key>AssociatedBundleIdentifiers</key>\n\t<string>com.veltrin.voice</string>"),
            std::string::npos);

  EXPECT_TRUE(set_enabled(t, false).first);
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_TRUE(set_enabled(t, false).first);
}

TEST_F(Autostart, ALaunchAgentThatIsStaleBinaryOrMalformedIsRewritten) {
  if (!util::which("plistutil")) GTEST_SKIP() << "libplist-utils is not installed";
  const Target t = mac();
  const fs::path agent = _agent_path(t);
  const std::string fresh = _agent_plist(false, t.command);
  const std::string stale = _agent_plist(false, {"/old/place/veltrinvoice"});
  // Replaces everything from the opening to the closing array tag with a single string; the 8 is
  // the length of the closing tag, so that it goes too. The edit is made on a copy, because
  // `fresh` is the expected result below.
  const std::string not_an_array = std::string(fresh).replace(
      fresh.find("<array>"), fresh.find("</array>") + 8 - fresh.find("<array>"), "<string>" + EXE + "</string>");
  util::RunOptions o;
  o.timeout_s = 20;
  test::write_text(tmp_ / "stale.plist", stale);
  // The binary copy is made from the stale list, so its path is wrong as well as its form.
  ASSERT_TRUE(util::run({"plistutil", "-i", (tmp_ / "stale.plist").string(), "-f", "bin", "-o",
                         (tmp_ / "stale.bin").string()}, o).ok());
  const std::pair<const char*, std::string> cases[] = {
      {"another install", stale},
      {"binary", test::read_text(tmp_ / "stale.bin")},
      {"ProgramArguments not an array", not_an_array},
      {"an array with a number in it", std::string(fresh).replace(fresh.find("</array>"), 0, "\t\t<integer>1</integer>\n\t")},
      {"no ProgramArguments", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>x</string></dict></plist>"},
      {"not a property list", "{\"Label\": \"x\"}"},
      {"cut short", fresh.substr(0, fresh.size() / 2)},
      {"empty", ""},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    test::write_text(agent, content);
    // Made anew for each case, so a repair line from an earlier case can't satisfy this one.
    NewLogLines log;
    // An agent that can't be understood is replaced, not skipped as the unreadable desktop file
    // is. Each case must end as exactly the same fresh text.
    EXPECT_TRUE(repair_if_stale(t));
    EXPECT_EQ(test::read_text(agent), fresh);
    EXPECT_TRUE(log.has("INFO", "autostart agent repaired (com.veltrin.voice.dev)"));
  }
  // With no agent file there is nothing to bring up to date, and the repair must not create one.
  fs::remove(agent);
  EXPECT_FALSE(repair_if_stale(t));
  EXPECT_FALSE(fs::exists(agent));
}

// ---- Windows ------------------------------------------------------------------------------------

const std::vector<std::uint8_t> DISABLED = {0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
const std::vector<std::uint8_t> ENABLED = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(Autostart, WindowsRunValueAndTheStartupAppsSwitch) {
  winsys::MemoryRegistry reg;
  const Target t = win(reg);
  const std::string command = "\"C:\\Program Files\\VeltrinVoice\\VeltrinVoice.exe\"";
  EXPECT_FALSE(is_enabled(t));
  EXPECT_EQ(set_enabled(t, false), (std::pair<bool, std::string>{true, ""}));  // nothing registered

  ASSERT_TRUE(set_enabled(t, true).first);
  // The whole key is compared, so a stray second value would fail the test too.
  EXPECT_EQ(reg.values(_WIN_RUN_KEY), (std::map<std::string, std::string>{{"VeltrinVoiceDev", command}}));
  EXPECT_TRUE(is_enabled(t));

  // Switched off in the OS's startup-apps list: off here too, until the user turns it on.
  reg.put_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev", DISABLED);
  EXPECT_FALSE(is_enabled(t));
  reg.put_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev", ENABLED);
  EXPECT_TRUE(is_enabled(t));
  // A switch value without any bytes does not count as switched off.
  reg.put_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev", {});
  EXPECT_TRUE(is_enabled(t));
  reg.put_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev", DISABLED);
  NewLogLines log;
  ASSERT_TRUE(set_enabled(t, true).first);
  // Turning the entry on removes the startup-apps value instead of writing an enabled one, and
  // without that value the entry reads as on.
  EXPECT_FALSE(reg.get_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev"));
  EXPECT_TRUE(is_enabled(t));
  EXPECT_TRUE(log.has("INFO", "autostart enabled (VeltrinVoiceDev: " + command + ")"));

  // Sets the switch again so that the next step shows both values going: the command and the
  // startup-apps switch.
  reg.put_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev", DISABLED);
  ASSERT_TRUE(set_enabled(t, false).first);
  EXPECT_FALSE(reg.get_string(_WIN_RUN_KEY, "VeltrinVoiceDev"));
  EXPECT_FALSE(reg.get_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev"));
  EXPECT_TRUE(log.has("INFO", "autostart disabled (VeltrinVoiceDev deregistered)"));
}

TEST_F(Autostart, WindowsRepairFollowsAMovedInstallAndKeepsADisabledEntryDisabled) {
  winsys::MemoryRegistry reg;
  // Both targets share one registry and one value name and differ only in the executable path,
  // which is how a moved install looks to the repair.
  const Target old_place = win(reg, "D:\\Old\\VeltrinVoice.exe");
  const Target t = win(reg);
  ASSERT_TRUE(set_enabled(old_place, true).first);
  reg.put_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev", DISABLED);
  NewLogLines log;
  EXPECT_TRUE(repair_if_stale(t));
  EXPECT_EQ(reg.get_string(_WIN_RUN_KEY, "VeltrinVoiceDev"), "\"C:\\Program Files\\VeltrinVoice\\VeltrinVoice.exe\"");
  // Unlike `set_enabled`, which clears the switch, a repair changes only the command. The user's
  // choice to keep the app off survives the move.
  EXPECT_EQ(reg.get_binary(_WIN_APPROVED_KEY, "VeltrinVoiceDev"), DISABLED);
  EXPECT_FALSE(is_enabled(t));
  EXPECT_TRUE(log.has("INFO", "autostart entry repaired (VeltrinVoiceDev): '\"D:\\Old\\VeltrinVoice.exe\"' -> "
                              "'\"C:\\Program Files\\VeltrinVoice\\VeltrinVoice.exe\"'"));
  EXPECT_FALSE(repair_if_stale(t));
  ASSERT_TRUE(set_enabled(t, false).first);
  EXPECT_FALSE(repair_if_stale(t));  // nothing registered, nothing written
  EXPECT_FALSE(reg.get_string(_WIN_RUN_KEY, "VeltrinVoiceDev"));
}

TEST_F(Autostart, WindowsRegistryFailuresBecomeTheSentence) {
  winsys::MemoryRegistry reg;
  // The hook is given the operation's name and returns true to make it fail, so here only writes
  // fail.
  reg.fail = [](const std::string& op, const std::string&, const std::string&) { return op == "set"; };
  NewLogLines log;
  const auto [ok, detail] = set_enabled(win(reg), true);
  EXPECT_FALSE(ok);
  const std::string e = std::string("registry write failed (HKEY_CURRENT_USER\\") + _WIN_RUN_KEY + ")";
  EXPECT_EQ(detail, "Couldn't update the start-at-login entry (" + e + ").");
  EXPECT_TRUE(log.has("ERROR", "autostart update failed: " + e));
  reg.fail = [](const std::string& op, const std::string&, const std::string&) { return op == "delete"; };
  // The write above failed, so nothing is registered, yet a failing delete is still reported and
  // not taken for "already off".
  EXPECT_FALSE(set_enabled(win(reg), false).first);
  Target no_registry = win(reg);
  no_registry.registry = nullptr;
  // A Windows target without a registry reads as off and has nothing to repair; the null pointer
  // must not be followed.
  EXPECT_FALSE(is_enabled(no_registry));
  EXPECT_FALSE(repair_if_stale(no_registry));
}

// ---- This program -------------------------------------------------------------------------------

TEST(AutostartHere, TheEntryOfThisProgramIsItsOwnExecutable) {
  EXPECT_TRUE(supported());
  EXPECT_EQ(entry_name(), "VeltrinVoiceDev");
  EXPECT_EQ(entry_name(true), "VeltrinVoice");
  const auto command = launch_command();
  ASSERT_EQ(command.size(), 1u);
  // /proc/self/exe is a link to the running binary, and `canonical` resolves it to the real path.
  // The check needs Linux, which also explains the expected `OsKind::Other`.
  EXPECT_EQ(fs::path(command[0]), fs::canonical("/proc/self/exe"));
  const Target t = current_target();
  EXPECT_EQ(t.os, OsKind::Other);
  EXPECT_FALSE(t.packaged);
  EXPECT_EQ(t.command, command);
}

}  // namespace
}  // namespace vv::autostart
