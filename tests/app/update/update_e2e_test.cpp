// A real update as a user meets it: the packaged program laid out as a portable install in a
// temporary folder, its feed aimed at a maker's update host on loopback HTTPS with a signing key
// made here (a test program: the packaged program with the feed seam linked in), on the test desktop (Xvfb + openbox). The launch
// check finds the newer build; the user clicks "Update now" in the toast and in the offer; the
// progress dialog downloads, verifies and unpacks it; the app ends, and the real swap helper
// moves the new build in and starts it. A failing server instead leaves the reason in the
// dialog and the app running. Screenshots of the toast, the offer and the progress dialog go to
// build/screens/update_*_{light,dark}.png.
#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <chrono>
#include <map>
#include <sstream>

#include "support/gui_app.h"
#include "support/log_files.h"
#include "support/test_env.h"
#include "support/update_fixtures.h"
#include "support/x_session.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

struct Win {
  std::string id;
  QRect rect;
};

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
  }

  // A packaged program (`exe`), its libraries and artwork in <tmp>/Apps/VeltrinVoice.
  void lay_out_install(const std::string& exe) {
    fs::create_directories(install_);
    const fs::path bin = fs::path(exe).parent_path();
    fs::copy_file(exe, install_ / "veltrinvoice");
    for (const char* lib : {"libonnxruntime.so", "libonnxruntime-genai.so", "libsherpa-onnx-c-api.so",
                            "libsherpa-onnx-cxx-api.so"})
      fs::copy_file(bin / lib, install_ / lib);
    fs::copy(bin / "assets", install_ / "assets", fs::copy_options::recursive);
    test::write_text(install_ / "VERSION", "1.4.0");
  }

  // The newer build: a program that notes its process id beside the install and waits.
  void publish(const test::Reply& asset_reply_template) {
    const fs::path archive = tmp_ / "VeltrinVoice-1.5.0-linux.tar.gz";
    test::write_archive(archive, test::ArchiveFormat::TarGz,
                        {{"VeltrinVoice/", test::ArchiveEntry::Dir, "", 0755},
                         {"VeltrinVoice/veltrinvoice", test::ArchiveEntry::File,
                          "#!/bin/sh\necho $$ > \"${0%/*}/../relaunched.pid\"\nexec sleep 60\n", 0755},
                         {"VeltrinVoice/libonnxruntime.so", test::ArchiveEntry::File, "runtime 1.5.0", 0644},
                         {"VeltrinVoice/VERSION", test::ArchiveEntry::File, "1.5.0", 0644}});
    const std::string bytes = test::read_bytes(archive);
    test::Reply asset = asset_reply_template;
    if (asset.status == 200) asset.body = bytes;
    host_.put("/dl/VeltrinVoice-1.5.0-linux.tar.gz", asset);
    const Json manifest = {
        {"version", "1.5.0"},
        {"notes", "Faster start-up.\n<b>Tags</b> in notes stay text."},
        {"pub_date", "2099-01-01T00:00:00Z"},
        {"assets",
         {{updater::platform_key(),
           {{"portable",
             {{"url", host_.url("/dl/VeltrinVoice-1.5.0-linux.tar.gz")}, {"sha256", test::sha256_hex(bytes)}}}}}}}};
    host_.put_signed("/feed/latest.json", util::dump_json(manifest), key_);
  }

  fs::path profile() const { return home_.path() / ".config" / "VeltrinVoice"; }

  // Last checked two hours ago: the launch check (5 s after the window) runs.
  void write_config(const std::string& theme) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Json doc = {{"update_last_check", now - 7200},
                      {"theme", theme},
                      {"button_pos", {{"x", 760}, {"y", 560}}}};
    test::write_text(profile() / "config.json", util::dump_json(doc, util::JsonTextOptions::indented(2)));
  }

  util::Environ env() {
    util::Environ e = test::isolated_env(home_.path());
    e["QT_QPA_PLATFORM"] = "xcb";
    e["DISPLAY"] = display_;
    e["JACK_NO_START_SERVER"] = "1";
    e["HF_HUB_OFFLINE"] = "1";
    e["TMPDIR"] = (tmp_ / "temp").string();  // where the swap helper's folder goes
    e["VELTRINVOICE_ONBOARDING"] = "off";
    e["VELTRINVOICE_TEST_UPDATE_URL"] = host_.url("/feed/latest.json");
    e["VELTRINVOICE_TEST_UPDATE_KEY"] = key_.public_b64();
    e["VELTRINVOICE_TEST_UPDATE_ASSET_HOST"] = "127.0.0.1";
    e["VELTRINVOICE_TEST_UPDATE_CA_FILE"] = host_.ca_file().string();
    e.erase("WHISPER_LANG");
    return e;
  }

  std::unique_ptr<test::Child> start() {
    fs::create_directories(tmp_ / "temp");
    return std::make_unique<test::Child>(std::vector<std::string>{(install_ / "veltrinvoice").string()}, env(),
                                         tmp_ / "out");
  }

  std::string session_log() const {
    auto logs = test::session_logs(profile() / "logs");
    return logs.empty() ? std::string() : test::read_text(logs.back());
  }
  bool logged(const std::string& text) const { return session_log().find(text) != std::string::npos; }

  util::RunResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    util::RunOptions o;
    util::Environ e = util::current_environ();
    e["DISPLAY"] = display_;
    o.env = e;
    o.timeout_s = 10;
    return util::run(args, o);
  }
  // The first visible window whose name matches `pattern`, with its place on the desktop.
  std::optional<Win> window(const std::string& pattern, double timeout_s) {
    std::optional<Win> found;
    spin_until(
        [&] {
          auto r = xdotool({"search", "--onlyvisible", "--name", pattern});
          if (!r.ok() || r.out.empty()) return false;
          std::istringstream ids(r.out);
          std::string id;
          std::getline(ids, id);
          auto g = xdotool({"getwindowgeometry", "--shell", id});
          if (!g.ok()) return false;
          std::map<std::string, int> v;
          std::istringstream lines(g.out);
          for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos && line.substr(0, eq) != "SCREEN")
              v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
          if (v["WIDTH"] <= 1) return false;
          found = Win{id, QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"])};
          return true;
        },
        timeout_s);
    return found;
  }
  static QImage grab(const QRect& r) {
    return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
  }
  void shot(const QRect& r, const std::string& name) { EXPECT_FALSE(test::save_screen(grab(r), name).empty()); }

  // The toast's "Update now": the one patch of the theme's accent colour on it.
  std::optional<QPoint> toast_action(const Win& toast, const std::string& theme) {
    theme::manager().set_mode(theme);
    const QColor accent = theme::manager().color("accent");
    theme::manager().set_mode("system");
    const QImage img = grab(toast.rect);
    // The button is the filled patch: rows with a long run of the colour (the title is
    // accent-coloured text, whose rows are sparse).
    QRect box;
    for (int y = 0; y < img.height(); ++y) {
      int n = 0, first = -1, last = -1;
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (std::abs(c.red() - accent.red()) < 12 && std::abs(c.green() - accent.green()) < 12 &&
            std::abs(c.blue() - accent.blue()) < 12) {
          ++n;
          if (first < 0) first = x;
          last = x;
        }
      }
      if (n >= 40) box |= QRect(first, y, last - first + 1, 1);
    }
    if (box.width() < 30 || box.height() < 10) return std::nullopt;
    return toast.rect.topLeft() + box.center();
  }
  bool click(const QPoint& p) {
    return xdotool({"mousemove", std::to_string(p.x()), std::to_string(p.y()), "sleep", "0.1", "click", "1"}).ok();
  }

  // From the launch to the progress dialog: the toast, its "Update now", the offer and its
  // default button "Update now". Screenshots of the toast and the offer.
  std::optional<Win> reach_progress(const std::string& theme) {
    auto toast = window("version 1\\.5\\.0", 20);
    EXPECT_TRUE(toast) << "no update toast\n" << session_log();
    if (!toast) return std::nullopt;
    // Its button shows in the accent colour once the toast has faded in.
    std::optional<QPoint> action;
    EXPECT_TRUE(spin_until([&] { return (action = toast_action(*toast, theme)).has_value(); }, 5))
        << "no Update now button on the toast";
    shot(toast->rect, "update_toast_" + theme);
    if (!action || !click(*action)) return std::nullopt;

    auto offer = window("^Update available$", 10);
    EXPECT_TRUE(offer) << "no offer\n" << session_log();
    if (!offer) return std::nullopt;
    spin_until([] { return false; }, 0.3);
    shot(offer->rect.adjusted(-4, -30, 4, 4), "update_offer_" + theme);
    EXPECT_TRUE(xdotool({"windowactivate", "--sync", offer->id}).ok());
    EXPECT_TRUE(xdotool({"key", "Return"}).ok());
    auto progress = window("^Updating VeltrinVoice$", 10);
    EXPECT_TRUE(progress) << "no progress dialog\n" << session_log();
    return progress;
  }

  test::TempDir tmp_;
  test::TempDir home_;
  fs::path install_ = tmp_ / "Apps" / "VeltrinVoice";
  test::SigningKey key_;
  test::UpdateHost host_{tmp_ / "ca"};
  std::string display_;
};

TEST_F(UpdateE2E, TheToastOffersItTheAppEndsAndTheHelperSwapsInTheNewBuild) {
  const std::string exe = test::packaged_exe_with_feed_seam();
  if (exe.empty()) GTEST_SKIP() << "a packaged configuration builds no program with the update feed seam";
  lay_out_install(exe);
  test::Reply slow = test::Reply::text(200, "", "application/octet-stream");
  slow.delay_s = 1.5;  // long enough to see the download under way
  publish(slow);
  write_config("light");
  auto app = start();

  auto progress = reach_progress("light");
  ASSERT_TRUE(progress);
  const QRect dialog = progress->rect.adjusted(-4, -30, 4, 4);
  shot(dialog, "update_progress_light");

  // Success: the app leaves about 950 ms after it, with exit code 0.
  std::chrono::steady_clock::time_point staged;
  ASSERT_TRUE(spin_until(
      [&] {
        if (!logged("Update 1.5.0: verified + staged; restarting to swap")) return false;
        staged = std::chrono::steady_clock::now();
        return true;
      },
      20))
      << session_log();
  shot(dialog, "update_progress_ready_light");
  const auto code = app->wait(10);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - staged).count();
  ASSERT_EQ(code, std::optional<int>(0)) << app->stderr_text();
  EXPECT_GT(after, 0.6);
  EXPECT_LT(after, 3.0);

  // The helper swaps the folder once the app has ended and starts the new build.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(tmp_ / "Apps" / "relaunched.pid"); }, 30));
  pid_t relaunched = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        relaunched = std::atoi(test::read_text(tmp_ / "Apps" / "relaunched.pid").c_str());
        return relaunched > 0;
      },
      5));
  ::kill(relaunched, SIGTERM);
  EXPECT_EQ(test::read_text(install_ / "VERSION"), "1.5.0");
  EXPECT_FALSE(fs::exists(install_ / "assets"));  // the whole folder was swapped
  EXPECT_TRUE(logged("Update 1.5.0: verified + staged; restarting to swap"));
}

TEST_F(UpdateE2E, AFailingServerLeavesTheReasonInTheDialogAndTheAppRunning) {
  const std::string exe = test::packaged_exe_with_feed_seam();
  if (exe.empty()) GTEST_SKIP() << "a packaged configuration builds no program with the update feed seam";
  lay_out_install(exe);
  publish(test::Reply::text(500, "boom"));
  write_config("dark");
  auto app = start();

  auto progress = reach_progress("dark");
  ASSERT_TRUE(progress);
  ASSERT_TRUE(spin_until([&] { return logged("Update 1.5.0 failed: "); }, 20)) << session_log();
  spin_until([] { return false; }, 0.3);
  shot(progress->rect.adjusted(-4, -30, 4, 4), "update_progress_failed_dark");

  // Close ends the offer; the install and the app are as they were.
  EXPECT_TRUE(xdotool({"windowactivate", "--sync", progress->id}).ok());
  EXPECT_TRUE(xdotool({"key", "Escape"}).ok());
  EXPECT_TRUE(spin_until([&] { return !window("^Updating VeltrinVoice$", 0.1); }, 5));
  EXPECT_TRUE(app->running());
  EXPECT_EQ(test::read_text(install_ / "VERSION"), "1.4.0");
  EXPECT_FALSE(fs::exists(tmp_ / "Apps" / ".vlt-update-1.5.0"));
  for (const auto& e : fs::directory_iterator(tmp_ / "temp"))
    EXPECT_NE(e.path().filename().string().rfind("veltrinvoice-update-", 0), 0u) << e.path();  // no helper started

  std::optional<int> code;
  for (int i = 0; i < 40 && !code; ++i) {
    test::write_text(profile() / "quit.request", "");
    code = app->wait(0.25);
  }
  EXPECT_EQ(code, std::optional<int>(0)) << app->stderr_text();
}

// What an install ships cannot be aimed elsewhere: with the test variables naming a loopback host
// that publishes a newer build signed by another key (the one the variables name), the packaged
// program still checks only its built-in feed. It never asks the loopback host and offers nothing.
TEST_F(UpdateE2E, TheShippedProgramIgnoresTheTestFeedVariables) {
  lay_out_install(test::packaged_exe());
  publish(test::Reply::text(200, "", "application/octet-stream"));
  write_config("light");
  auto app = start();

  ASSERT_TRUE(spin_until([&] { return logged("Auto update check failed: "); }, 40)) << session_log();
  EXPECT_TRUE(host_.requested().empty());
  EXPECT_FALSE(window("version 1\\.5\\.0", 1.0));
  EXPECT_FALSE(logged("test environment"));
  EXPECT_TRUE(app->running());

  std::optional<int> code;
  for (int i = 0; i < 40 && !code; ++i) {
    test::write_text(profile() / "quit.request", "");
    code = app->wait(0.25);
  }
  EXPECT_EQ(code, std::optional<int>(0)) << app->stderr_text();
}

}  // namespace
}  // namespace vv
