// The in-place update for real on this system: a fake packaged one-folder install in a
// temporary parent whose name has blanks, quotes, a dollar and a line end; the portable build
// from an update host on loopback HTTPS; the real swap.sh under /bin/sh, waiting on a dummy
// process that stands in for the app.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "support/test_env.h"
#include "support/update_fixtures.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::selfupdate {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ArchiveFormat;
using util::Json;

// Makes file modes bind this thread even for root, by dropping the capabilities that skip them.
class RespectFileModes {
 public:
  // An ordinary user is bound by file modes already, so nothing is changed for one. For root,
  // `active_` stays false if either system call fails, and the caller has to skip its check.
  RespectFileModes() {
    if (::geteuid() != 0) {
      active_ = true;
      return;
    }
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface spreads the capabilities over two 32-bit words; the three cleared
    // here all have numbers below 32 and so sit in the first. Just the effective set is reduced.
    // The permitted set keeps them, which is what lets the destructor raise them again.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    active_ = dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  // Restores the saved sets only if they were really reduced; for an ordinary user `saved_` was
  // never filled in.
  ~RespectFileModes() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
  }
  bool active() const { return active_; }

 private:
  // A pid of 0 means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool active_ = false;
};

// Permission bits of the path itself, links not followed; 0 when it does not exist, so a
// comparison with 0700 then simply fails.
unsigned selfupdate_mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorted because directory iteration has no fixed order. Hidden names are listed too, which
// matters since the staging folders begin with a dot.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The program of a build: it notes its version beside the install when started.
std::string stub_program(const std::string& version) {
  return "#!/bin/sh\nprintf '%s\\n' '" + version + "' >> \"${0%/*}/../relaunched.txt\"\n";
}

// The program is the entry at index 1; the refusal cases rely on that position when they take away
// its execute bit.
std::vector<ArchiveEntry> build_entries(const std::string& top, const std::string& version) {
  return {{top + "/", ArchiveEntry::Dir, "", 0755},
          {top + "/veltrinvoice", ArchiveEntry::File, stub_program(version), 0755},
          {top + "/libonnxruntime.so", ArchiveEntry::File, "runtime " + version, 0644},
          {top + "/VERSION", ArchiveEntry::File, version, 0644}};
}

// Sets up an installed 1.4.0, a published 1.5.0, a bridge record and a living process in the role
// of the app, then ties them together in `ctx`. Tests bend `ctx` or `info` first and then call
// `apply_update`; the swap itself happens later in the helper, so its results have to be waited
// for.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(parent);
    fs::create_directories(install);
    test::write_text(install / "veltrinvoice", stub_program("1.4.0"));
    fs::permissions(install / "veltrinvoice", fs::perms(0755));
    test::write_text(install / "libonnxruntime.so", "runtime 1.4.0");
    test::write_text(install / "VERSION", "1.4.0");
    // The published build has no such file. Finding it in the new build later proves that it was
    // carried over from the old one.
    test::write_text(install / "Uninstall.exe", "the uninstaller");
    publish(build_entries("VeltrinVoice", "1.5.0"));

    // The bridge is running: its record is what the update marks.
    fs::create_directories(_user_app_dir());
    test::write_text(state_file(), R"({"port": 27181, "status": "running", "pid": 1, "token": "secret"})");

    ctx.frozen = true;
    // Needs the program to be on disk already, since a missing path yields no layout.
    ctx.layout = _layout_for(install / "veltrinvoice", OsKind::Other);
    ctx.app_pid = app.pid();
    ctx.current_version = "1.4.0";
    ctx.platkey = "linux-x86_64";
    ctx.feed = host.feed(key);
    ctx.os = OsKind::Other;
    // Quotes, a dollar and a line end in this path too, because the helper's script and log live
    // below it: any unquoted use in the shell would break.
    ctx.temp_root = tmp / "temp \"x\" $TMP\nfolder";
    fs::create_directories(ctx.temp_root);
    // Short steps keep the tests quick. Waiting for the app can last about 20 seconds (400 ×
    // 0.05), and a failing move is tried three times, which is where "attempt 1/3" in the log
    // comes from.
    ctx.timings = {.wait_step_s = 0.05, .wait_tries = 400, .settle_s = 0.05, .move_tries = 3, .move_step_s = 0.05};
    ctx.helper_start_timeout_s = 10;
    // Taken from the real context, so that the update changes the actual bridge record under the
    // private home; the rest of `ctx` is set by hand.
    ctx.mark_updating = running_context().mark_updating;
  }

  // Publishes a portable archive of `entries` and points `info` at it.
  void publish(const std::vector<ArchiveEntry>& entries, ArchiveFormat format = ArchiveFormat::TarGz,
               const std::string& name = "app-linux-x86_64.tar.gz") {
    const fs::path archive = tmp / name;
    // Some tests publish twice under one name, so the earlier archive is removed first.
    fs::remove(archive);
    test::write_archive(archive, format, entries);
    const std::string bytes = test::read_bytes(archive);
    host.put("/dl/1.5.0/" + name, bytes);
    info.version = "1.5.0";
    // The digest is computed from the very bytes the host serves. The installer's address is
    // listed but nothing is put there, so an update that picked it could not succeed.
    info.manifest = {{"version", "1.5.0"},
                     {"assets",
                      {{"linux-x86_64",
                        {{"installer", {{"url", host.url("/dl/1.5.0/setup.run")}}},
                         {"portable", {{"url", host.url("/dl/1.5.0/" + name)}, {"sha256", test::sha256_hex(bytes)}}}}}}}};
  }

  fs::path state_file() const { return _user_app_dir() / "mcp-bridge.json"; }
  std::string state_status() const { return util::parse_json(test::read_text(state_file()))->value("status", ""); }
  fs::path staging() const { return parent / ".vlt-update-1.5.0"; }
  // Finds the helper's folder by its prefix and returns an empty path when there is none.
  // `helper_log` builds on this, so it makes sense only once a helper has been started.
  fs::path helper_dir() const {
    for (const auto& d : fs::directory_iterator(ctx.temp_root))
      if (d.path().filename().string().rfind("veltrinvoice-update-", 0) == 0) return d.path();
    return {};
  }
  std::string helper_log() const { return test::read_text(helper_dir() / "update.log"); }
  // The two leading spaces and the line end match the whole text after the time stamp, not a part
  // of a longer line.
  bool helper_done() const { return helper_log().find("  helper done\n") != std::string::npos; }
  std::string failure() {
    try {
      apply_update(info, {}, ctx);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Waiting also reaps the process. A killed child that nobody has waited for keeps its pid, and
  // could still look alive to the helper.
  void let_the_app_end() {
    app.signal(SIGKILL);
    ASSERT_TRUE(app.wait(5));
  }

  // Members are built in this order and it matters: the private home comes before the child that
  // copies the environment, and `tmp` before the paths, the host and the logs placed inside it.
  test::PrivateHome home{test::PrivateHome::ConfigHome::Inside};
  test::TempDir tmp;
  const fs::path parent = tmp / "Apps 'q' \"dq\" $HOME\nline";
  const fs::path install = parent / "VeltrinVoice";
  test::SigningKey key;
  test::UpdateHost host{tmp / "ca"};
  // Sleeps for longer than the test needs, but ends by itself if a broken test never stops it.
  test::Child app{{"/bin/sleep", "120"}, util::current_environ(), tmp / "logs"};
  updater::UpdateInfo info;
  SelfUpdateContext ctx;
};

TEST_F(SelfUpdate, TheHelperSwapsTheNewBuildInOnceTheAppHasEnded) {
  std::uint64_t last = 0;
  // Returns once the helper has reported its start. At this point the new build is staged and the
  // old one is still in place.
  const fs::path staged = apply_update(info, [&](std::uint64_t got, std::uint64_t) { last = got; }, ctx);
  EXPECT_EQ(staged, staging());
  EXPECT_GT(last, 0u);
  EXPECT_EQ(selfupdate_mode_of(staging()), 0700u);
  // The installer's file is already in the staged build before the swap, so the helper has nothing
  // left to merge.
  EXPECT_EQ(test::read_text(staging() / "new/VeltrinVoice/Uninstall.exe"), "the uninstaller");
  EXPECT_EQ(state_status(), "updating");
  // Marking the update changes the status and must leave the record's other fields alone.
  EXPECT_EQ(util::parse_json(test::read_text(state_file()))->value("token", ""), "secret");
  const fs::path helper = helper_dir();
  ASSERT_FALSE(helper.empty());
  EXPECT_EQ(selfupdate_mode_of(helper), 0700u);
  EXPECT_EQ(selfupdate_mode_of(helper / "swap.sh"), 0755u);
  EXPECT_TRUE(fs::exists(helper / "helper.started"));
  // The marker comes first, the helper's first log line just after.
  const std::string start_line = "  helper start pid=" + std::to_string(app.pid()) + " app=" + install.string() +
                                 " new=" + (staging() / "new/VeltrinVoice").string() + "\n";
  EXPECT_TRUE(test::wait_until([&] { return helper_log().find(start_line) != std::string::npos; }, 10)) << helper_log();

  // While the app runs the helper only waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 milliseconds is about six of the helper's waiting steps, enough for a helper that ignored
  // the app to have moved something.
  EXPECT_EQ(test::read_text(install / "VERSION"), "1.4.0");

  let_the_app_end();
  ASSERT_TRUE(test::wait_until([&] { return helper_done(); }, 20)) << helper_log();
  EXPECT_EQ(test::read_text(install / "VERSION"), "1.5.0");
  EXPECT_EQ(test::read_text(install / "Uninstall.exe"), "the uninstaller");
  // The relaunched program runs on its own, so its note may appear after the helper has logged its
  // last line.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(parent / "relaunched.txt"); }, 10));
  EXPECT_EQ(test::read_text(parent / "relaunched.txt"), "1.5.0\n");
  // Neither the staging folder nor a moved-aside copy of the old build may remain.
  EXPECT_EQ(names_in(parent), (std::vector<std::string>{"VeltrinVoice", "relaunched.txt"}));

  // The fixed lines, each stamped with the UTC time.
  const std::string log = helper_log();
  const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z  ");
  // Moves past each match, so the lines must appear in this order and not merely somewhere in the
  // log.
  size_t at = 0;
  for (const char* line : {"swap ok", "relaunched", "helper done"}) {
    const size_t found = log.find(std::string("  ") + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    // The stamp takes 20 characters: ten for the date, a T, eight for the time and a Z. `found` is
    // at the first of the two spaces after it, so starting 20 back and taking 22 covers both.
    EXPECT_TRUE(std::regex_match(log.substr(found - 20, 22), stamp)) << log.substr(found - 20, 22);
    at = found + 1;
  }
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  // The relaunched app finds its own staging gone and nothing to report.
  EXPECT_EQ(consume_failed_update_note("1.5.0", ctx), "");
}

TEST_F(SelfUpdate, AFailedSwapInRollsBackAndTheNextLaunchSaysSoOnce) {
  apply_update(info, {}, ctx);
  // Something takes the new build away before the swap.
  fs::remove_all(staging() / "new" / "VeltrinVoice");
  let_the_app_end();
  ASSERT_TRUE(test::wait_until([&] { return helper_done(); }, 20)) << helper_log();
  const std::string log = helper_log();
  // All the tries are used up before the rollback, and the old build is still relaunched: a failed
  // update must not leave the user without a running app.
  for (const char* line : {"swap-in failed (attempt 1/3)", "swap-in failed (attempt 3/3)", "swap-in failed, rolling back",
                           "relaunched", "helper done"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("swap ok"), std::string::npos);
  // The old build had been moved aside by then, so this shows that it was put back.
  EXPECT_EQ(test::read_text(install / "VERSION"), "1.4.0");
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(parent / "relaunched.txt"); }, 10));
  EXPECT_EQ(test::read_text(parent / "relaunched.txt"), "1.4.0\n");

  // Leftovers beside the failed attempt: an older one, the running one's, a link and a file.
  fs::create_directories(parent / ".vlt-update-1.3.0" / "dl");
  // Named after the version that is running, so it is no sign of a failed update: it is neither
  // reported nor removed below.
  fs::create_directories(parent / ".vlt-update-1.4.0");
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  test::write_text(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, parent / ".vlt-update-9.9.9");
  test::write_text(parent / ".vlt-update-8.0.0", "a file");
  // The note names 1.5.0, the leftover newer than the running version. The older 1.3.0 goes
  // unmentioned, and so do the link and the plain file, although their names carry higher
  // versions.
  EXPECT_EQ(consume_failed_update_note("1.4.0", ctx),
            "The last update (to 1.5.0) couldn't be applied — you're still on 1.4.0. Use Settings → Updates to try "
            "again. If an AI app is connected to the agent bridge, quit it first — its connector can hold "
            "VeltrinVoice's files open.");
  // The first call removed the folder that the note is drawn from, so the second has nothing to
  // say.
  EXPECT_EQ(consume_failed_update_note("1.4.0", ctx), "");
  // Both real folders of other versions are gone. The link and the file stay, and the link's
  // target below is untouched: cleaning up must not reach through a link.
  EXPECT_EQ(names_in(parent), (std::vector<std::string>{".vlt-update-1.4.0", ".vlt-update-8.0.0", ".vlt-update-9.9.9",
                                                        "VeltrinVoice", "relaunched.txt"}));
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "keep");
}

TEST_F(SelfUpdate, AHelperKilledWhileWaitingLeavesTheOldBuildAndANote) {
  fs::create_directories(staging() / "new");
  // The new build is a copy of the install, so both say 1.4.0 in VERSION. It is the log, checked
  // near the end, that shows no swap was begun.
  fs::copy(install, staging() / "new" / "VeltrinVoice", fs::copy_options::recursive);
  // A descriptor this process leaves open without close-on-exec must not reach the helper.
  const int leaky = ::open((tmp / "leaky.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  // Called directly instead of through `apply_update`, which is why the staging folder was made by
  // hand; this also hands back the helper's pid for the checks below.
  const HelperStart helper = _spawn_swap(ctx, install, staging() / "new" / "VeltrinVoice", install / "veltrinvoice", staging());
  ::close(leaky);
  const fs::path proc = "/proc/" + std::to_string(helper.pid);
  // Its own session, the null device for its standard streams, and nothing of ours.
  std::string stat = test::read_text(proc / "stat");
  // The second field is the program name in parentheses and may itself contain blanks or a
  // parenthesis. Cutting after the last `)` and the blank behind it makes the remaining fields
  // countable: `12 (sh) S 1 12 12` becomes `S 1 12 12`.
  stat = stat.substr(stat.rfind(')') + 2);  // state ppid pgrp session ...
  std::istringstream fields(stat);
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  // A session's id is the pid of the process that created it, so equality shows that the helper
  // leads its own session and does not hang on the app's terminal.
  EXPECT_EQ(session, std::to_string(helper.pid));
  // (The shell opens its script and its own pipes for command substitutions.)
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (ec) continue;  // closed while we looked
    const int n = std::stoi(fd.path().filename().string());
    if (n <= 2) EXPECT_EQ(target, "/dev/null");
    EXPECT_NE(target, tmp / "leaky.txt") << n;
  }
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), helper.dir);
  ::kill(-static_cast<pid_t>(helper.pid), SIGKILL);
  int status = 0;
  // The negative pid in the kill above reaches the whole process group, including a `sleep` the
  // script may be waiting in. The helper is a direct child of this test, so it has to be reaped
  // here.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(helper.pid), &status, 0), helper.pid);
  let_the_app_end();
  EXPECT_EQ(test::read_text(install / "VERSION"), "1.4.0");
  const std::string log = test::read_text(helper.dir / "update.log");
  EXPECT_EQ(log.find("move-aside"), std::string::npos);
  EXPECT_EQ(log.find("swap ok"), std::string::npos);
  // The staging folder left behind is enough to produce the note, even though the helper had no
  // chance to record a failure. Reporting it also clears it away.
  EXPECT_NE(consume_failed_update_note("1.4.0", ctx).find("(to 1.5.0)"), std::string::npos);
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(SelfUpdate, AHelperThatEndsAtOnceOrStaysSilentFailsTheUpdate) {
  const fs::path quitter = tmp / "quitter";
  test::write_text(quitter, "#!/bin/sh\nexit 7\n");
  const fs::path sleeper = tmp / "sleeper";
  // `exec` keeps the shell's pid, so the number written to the file is that of the sleeping
  // process itself. It runs but gives no sign of having started.
  test::write_text(sleeper, "#!/bin/sh\necho $$ > \"" + (tmp / "sleeper.pid").string() + "\"\nexec sleep 60\n");
  fs::permissions(quitter, fs::perms(0755));
  fs::permissions(sleeper, fs::perms(0755));

  // Put in place of the shell that would run the script, so the helper ends with code 7 before it
  // can leave its start marker.
  ctx.posix_shell = quitter.string();
  EXPECT_EQ(failure(), "the update helper exited immediately (code 7) without starting — the update was not applied");
  EXPECT_FALSE(fs::exists(staging()));

  ctx.posix_shell = sleeper.string();
  // Short, since this helper will not report and the whole time is waited out.
  ctx.helper_start_timeout_s = 0.5;
  EXPECT_EQ(failure(), "the update helper did not start in time — the update was not applied");
  EXPECT_FALSE(fs::exists(staging()));
  const pid_t silent = std::stoi(test::read_text(tmp / "sleeper.pid"));
  // Signal 0 sends nothing and just asks whether the pid exists. An error means the process was
  // both killed and reaped, as a zombie would still answer.
  EXPECT_NE(::kill(silent, 0), 0);  // killed, not left to wake later

  EXPECT_EQ(names_in(parent), std::vector<std::string>{"VeltrinVoice"});
  EXPECT_EQ(test::read_text(install / "VERSION"), "1.4.0");
  EXPECT_EQ(state_status(), "running");
}

TEST_F(SelfUpdate, RefusalsLeaveTheInstallAndItsParentAsTheyWere) {
  const std::string no_app = "extracted update did not contain the application";
  struct Case {
    const char* what;
    // Run after the context and the publication have been reset, so each case changes one thing in
    // an otherwise valid update.
    std::function<void()> arrange;
    std::string want;
    // Tells whether the refusal comes before or after the download; a bad version or address must
    // be turned down without a single request.
    bool downloads;
  } cases[] = {
      {"a source run", [&] { ctx.frozen = false; }, "self-update is only available in packaged builds", false},
      {"no layout", [&] { ctx.layout.reset(); }, "could not locate the application bundle", false},
      {"a version that climbs out", [&] { info.version = "../../x"; },
       "update version is not a plain version text: '../../x'", false},
      {"a version with a double dot", [&] { info.version = "1..2"; }, "update version is not a plain version text: '1..2'", false},
      {"just a v", [&] { info.version = "v"; }, "update v is not newer than the running version 1.4.0", false},
      {"a downgrade", [&] { info.version = "1.3.0"; }, "update 1.3.0 is not newer than the running version 1.4.0", false},
      {"the running version", [&] { info.version = "v1.4.0"; }, "update v1.4.0 is not newer than the running version 1.4.0", false},
      {"only an installer",
       [&] { info.manifest["assets"]["linux-x86_64"].erase("portable"); },
       "no portable archive published for this platform — in-place self-update isn't available for this build", false},
      {"an http archive",
       [&] { info.manifest["assets"]["linux-x86_64"]["portable"]["url"] = "http://127.0.0.1/app.tar.gz"; },
       "portable asset URL is not an allowed HTTPS host", false},
      {"another digest", [&] { info.manifest["assets"]["linux-x86_64"]["portable"]["sha256"] = std::string(64, 'b'); },
       "downloaded update failed sha256 verification", true},
      {"no program in the build", [&] { publish({{"VeltrinVoice/README", ArchiveEntry::File, "hi"}}); }, no_app, true},
      {"a program that cannot run",
       [&] {
         auto entries = build_entries("VeltrinVoice", "1.5.0");
         // The program is there but lacks the execute bit, which counts the same as having none.
         entries[1].mode = 0644;
         publish(entries);
       },
       no_app, true},
      {"two top folders, neither the install's",
       [&] {
         // A single top folder under another name would be accepted; with two there is no telling
         // which one is the build.
         auto a = build_entries("A", "1.5.0"), b = build_entries("B", "1.5.0");
         a.insert(a.end(), b.begin(), b.end());
         publish(a, ArchiveFormat::Zip, "app.zip");
       },
       no_app, true},
      {"an entry that climbs out",
       [&] {
         auto entries = build_entries("VeltrinVoice", "1.5.0");
         entries.push_back({"../evil", ArchiveEntry::File, "x"});
         publish(entries);
       },
       "unsafe entry in archive: '../evil'", true},
      {"a link in the build",
       [&] {
         auto entries = build_entries("VeltrinVoice", "1.5.0");
         entries.push_back({"VeltrinVoice/lib", ArchiveEntry::Symlink, "/usr/lib"});
         publish(entries, ArchiveFormat::Zip, "app.zip");
       },
       "unsafe entry in archive: 'VeltrinVoice/lib'", true},
  };
  // The cases alter `ctx`, so each round starts again from this copy. Publishing anew does the
  // same for `info` and the manifest.
  const SelfUpdateContext base_ctx = ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx = base_ctx;
    publish(build_entries("VeltrinVoice", "1.5.0"));
    host.server().clear_requests();
    c.arrange();
    EXPECT_EQ(failure(), c.want);
    // Also covers the cases that had downloaded or unpacked something: the staging folder has to
    // be removed on failure.
    EXPECT_EQ(names_in(parent), std::vector<std::string>{"VeltrinVoice"});
    EXPECT_EQ(host.server().request_count(), c.downloads ? 1u : 0u);
  }
  EXPECT_EQ(test::read_text(install / "VERSION"), "1.4.0");
  // No case got as far as leaving a helper folder behind.
  EXPECT_TRUE(fs::is_empty(ctx.temp_root));
  EXPECT_EQ(state_status(), "running");
}

TEST_F(SelfUpdate, ABuildUnderAnotherTopFolderIsFoundAsTheOnlyOne) {
  publish(build_entries("VeltrinVoice-1.5.0-linux", "1.5.0"), ArchiveFormat::Zip, "app.zip");
  // A link where the staging folder goes is removed, never followed.
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  test::write_text(outside / "keep.txt", "keep");
  // Put exactly where the update will stage its files. Following it would write into `outside`, or
  // delete what is there.
  fs::create_directory_symlink(outside, staging());
  apply_update(info, {}, ctx);
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(fs::is_symlink(staging()));
  // The helper's log names the folder that was picked, so this shows the choice itself and not
  // just its result.
  const std::string found = " new=" + (staging() / "new/VeltrinVoice-1.5.0-linux").string() + "\n";
  EXPECT_TRUE(test::wait_until([&] { return helper_log().find(found) != std::string::npos; }, 10)) << helper_log();
  let_the_app_end();
  ASSERT_TRUE(test::wait_until([&] { return helper_done(); }, 20)) << helper_log();
  // The install keeps its own folder name even though the archive's top folder was called
  // something else.
  EXPECT_EQ(test::read_text(install / "VERSION"), "1.5.0");
}

TEST_F(SelfUpdate, AReadOnlyParentOrASplitInstallIsUpdatedByHand) {
  // The answer must leave no trace: a file made to test whether the parent is writable would show
  // up in the next check.
  EXPECT_EQ(can_self_update(ctx), std::make_pair(true, std::string()));
  EXPECT_EQ(names_in(parent), std::vector<std::string>{"VeltrinVoice"});

  // The layout `cmake --install` makes: <prefix>/bin with the libraries in <prefix>/lib.
  const fs::path prefix = tmp / "usr-local";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "lib" / "veltrinvoice");
  test::write_text(prefix / "bin" / "veltrinvoice", "#!/bin/sh\n");
  test::write_text(prefix / "lib" / "veltrinvoice" / "libonnxruntime.so", "runtime");
  SelfUpdateContext split = ctx;
  // The program's folder holds no libraries here, so swapping `bin` alone would pair a new program
  // with old ones.
  split.layout = _layout_for(prefix / "bin" / "veltrinvoice", OsKind::Other);
  const std::string split_reason =
      "this install keeps its libraries outside the application folder (" + (prefix / "bin").string() + "); update manually";
  EXPECT_EQ(can_self_update(split), std::make_pair(false, split_reason));
  info.version = "1.5.0";
  try {
    // `apply_update` must refuse with the same reason by itself, as a caller may not have asked
    // `can_self_update` first.
    apply_update(info, {}, split);
    ADD_FAILURE() << "a split install was updated";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), split_reason);
  }
  EXPECT_EQ(names_in(prefix), (std::vector<std::string>{"bin", "lib"}));

  ::chmod(parent.c_str(), 0555);
  {
    // Lives in its own block so that the capabilities are back before the mode is restored and the
    // temporary folder is removed.
    RespectFileModes as_a_user;
    if (!as_a_user.active()) {
      ::chmod(parent.c_str(), 0755);
      // Skipping leaves the test at once, so the parent is made writable just before; otherwise
      // the folder could not be cleaned up.
      GTEST_SKIP() << "cannot make this process respect file modes";
    }
    EXPECT_EQ(can_self_update(ctx),
              std::make_pair(false, "the install location is read-only (" + parent.string() + "); update manually"));
  }
  ::chmod(parent.c_str(), 0755);
  EXPECT_EQ(names_in(parent), std::vector<std::string>{"VeltrinVoice"});
}

TEST(SelfUpdateSourceRun, NeitherUpdatesNorReports) {
  // The test program is not a packaged build, and no context is passed, so these calls use the
  // real one and have to come back without touching anything.
  EXPECT_FALSE(is_frozen());
  EXPECT_EQ(can_self_update(), std::make_pair(false, std::string("self-update is only available in packaged builds")));
  EXPECT_EQ(consume_failed_update_note("1.4.0"), "");
  EXPECT_FALSE(repair_installed_record("1.4.0"));
}

TEST(SelfUpdateLayout, TheSwapTargetIsTheProgramFolderOrTheBundle) {
  test::TempDir tmp;
  const fs::path linux_exe = tmp / "opt" / "VeltrinVoice" / "veltrinvoice";
  const fs::path mac_exe = tmp / "Applications" / "VeltrinVoice.app" / "Contents" / "MacOS" / "VeltrinVoice";
  for (const fs::path& p : {linux_exe, mac_exe}) {
    fs::create_directories(p.parent_path());
    test::write_text(p, "x");
  }
  // Starting the program through a link must lead to the real folder, not to the one that holds
  // the link.
  fs::create_symlink(linux_exe, tmp / "veltrinvoice-link");

  auto l = _layout_for(tmp / "veltrinvoice-link", OsKind::Other);
  ASSERT_TRUE(l);
  // Compared in canonical form because the temporary folder may itself be reached through a link
  // on some systems.
  EXPECT_EQ(l->target, fs::canonical(tmp / "opt" / "VeltrinVoice"));
  EXPECT_EQ(l->parent, fs::canonical(tmp / "opt"));
  EXPECT_EQ(l->exe, fs::canonical(linux_exe));
  auto m = _layout_for(mac_exe, OsKind::MacOS);
  ASSERT_TRUE(m);
  // For a bundle the target is the `.app` folder, found above `Contents/MacOS`, so the bundle is
  // swapped as a whole.
  EXPECT_EQ(m->target, fs::canonical(tmp / "Applications" / "VeltrinVoice.app"));
  EXPECT_EQ(m->parent, fs::canonical(tmp / "Applications"));
  EXPECT_FALSE(_layout_for(linux_exe, OsKind::MacOS));  // no bundle around it
  EXPECT_FALSE(_layout_for(tmp / "missing", OsKind::Other));
}

TEST(SelfUpdateCarry, TheInstallersFilesFollowUnlessTheNewBuildHasThem) {
  test::TempDir tmp;
  const fs::path old_build = tmp / "old", new_build = tmp / "new";
  fs::create_directories(old_build);
  fs::create_directories(new_build);
  test::write_text(old_build / "Uninstall.exe", "nsis");
  test::write_text(old_build / "unins000.exe", "inno old");
  test::write_text(new_build / "unins000.exe", "inno new");
  // Ten days back, so that a copy stamped with the current time could not pass for one that kept
  // the original time.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(240);
  fs::last_write_time(old_build / "Uninstall.exe", when);
  // Lists just what was copied: `unins000.exe` is left out because the new build has its own,
  // which must not be overwritten.
  EXPECT_EQ(_carry_installer_files(old_build, new_build), std::vector<std::string>{"Uninstall.exe"});
  EXPECT_EQ(test::read_text(new_build / "Uninstall.exe"), "nsis");
  EXPECT_EQ(fs::last_write_time(new_build / "Uninstall.exe"), when);
  EXPECT_EQ(test::read_text(new_build / "unins000.exe"), "inno new");
  // Missing from both builds, so nothing may be created in its place.
  EXPECT_FALSE(fs::exists(new_build / "unins000.dat"));
}

}  // namespace
}  // namespace vv::selfupdate
