#pragma once
// The real app as a new user runs it, for end-to-end tests: a source run with its own per-user
// folder, the generated speech model installed in a private model-hub cache by the real hub
// client, the virtual microphone hearing espeak-ng speech, and the tiny target application
// holding the focus on a real X desktop. Input goes in through xdotool (XTEST), as a person's
// keys and clicks reach the X server.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/gui_app.h"
#include "support/hub_stand_in.h"
#include "support/paste_target.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "support/virtual_mic.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::test {

class DictationAppTest : public ::testing::Test {
 protected:
  static constexpr const char* MODEL_ID = "omnilingual-asr-300m-ctc";
  inline static const QPoint BUTTON_POS{760, 520};

  void SetUp() override {
    if (auto why = x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!mic_.ok()) GTEST_SKIP() << mic_.why();
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = x11_desktop_display();
  }

  // The generated model, published on a loopback hub and fetched into a private cache by the
  // real hub client, exactly where the app's engine looks for it.
  void install_model() {
    const stt::catalog::ModelSpec* spec = stt::catalog::get(MODEL_ID);
    ASSERT_TRUE(spec);
    HubStandIn hub;
    hub.add_repo_from_dir(spec->repo, word_ctc_model());
    hub::HubOptions o;
    o.endpoint = hub.endpoint();
    o.cache_dir = tmp_ / "hub";
    hub::snapshot_download(spec->repo, {}, o);
    ASSERT_TRUE(hub::is_cached(spec->repo, hub::DEFAULT_REVISION, o));
  }

  std::filesystem::path profile_dir() const { return tmp_ / "config" / "VeltrinVoice" / "dev"; }

  // The model and the pill's place, plus `extra`'s keys. The borrowed clipboard goes back a
  // second after a paste rather than the usual fraction of one: the target application reads it
  // when its turn on a busy machine comes, and a test desktop shares the machine with others.
  void write_config(const util::Json& extra = util::Json::object()) {
    util::Json doc = {{"speech_model", MODEL_ID},
                      {"button_pos", {{"x", BUTTON_POS.x()}, {"y", BUTTON_POS.y()}}},
                      {"restore_clipboard_delay_ms", 1000}};
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    write_text(profile_dir() / "config.json", util::dump_json(doc, util::JsonTextOptions::indented(2)));
  }

  util::Environ app_env() {
    util::Environ env = util::current_environ();  // DISPLAY and the microphone's HOME and PulseAudio
    env["XDG_CONFIG_HOME"] = (tmp_ / "config").string();
    env["HF_HUB_CACHE"] = (tmp_ / "hub").string();
    env["HF_HUB_OFFLINE"] = "1";
    env["QT_QPA_PLATFORM"] = "xcb";
    env["VELTRINVOICE_ONBOARDING"] = "hide";
    env.erase("VELTRINVOICE_ROLE");
    env.erase("WHISPER_LANG");
    return env;
  }

  // The centre of the pill's microphone area on the desktop.
  QPoint mic_point() const {
    const QRectF mic = app::pill_layout(false).mic;
    return BUTTON_POS + mic.center().toPoint();
  }
  bool xdotool(std::vector<std::string> args) {
    util::RunOptions o;
    o.timeout_s = 10;
    o.env = util::current_environ();
    o.env->insert_or_assign("DISPLAY", display_);
    args.insert(args.begin(), "xdotool");
    return util::run(args, o).ok();
  }
  bool click(const QPoint& p) {
    return xdotool({"mousemove", std::to_string(p.x()), std::to_string(p.y()), "click", "1"});
  }
  // The pill's window is mapped (a source run draws it from a child process, so look it up by
  // its class rather than by the launcher's process id).
  bool app_window_shown() {
    util::RunOptions o;
    o.timeout_s = 5;
    return !util::run({"xdotool", "search", "--onlyvisible", "--class", "VeltrinVoice"}, o).out.empty();
  }
  // A mapped window whose title matches the pattern (a toast carries its message as its title).
  bool window_titled(const std::string& pattern) {
    util::RunOptions o;
    o.timeout_s = 5;
    return !util::run({"xdotool", "search", "--onlyvisible", "--name", pattern}, o).out.empty();
  }
  // The popups up on the desktop (menus, drop-down lists, tooltips).
  std::vector<std::uint64_t> popups() {
    XProbe x(display_);
    return x.mapped_popups();
  }
  bool popup_up(std::uint64_t id) {
    const auto now = popups();
    return std::find(now.begin(), now.end(), id) != now.end();
  }
  // Runs `act`, then waits for a popup that was not up before it: its id, 0 when none came.
  std::uint64_t popup_after(const std::function<bool()>& act, double timeout_s = 5) {
    const auto before = popups();
    if (!act()) return 0;
    std::uint64_t found = 0;
    spin_until(
        [&] {
          for (auto id : popups())
            if (std::find(before.begin(), before.end(), id) == before.end()) found = id;
          return found != 0;
        },
        timeout_s);
    return found;
  }
  // A right click on `at`, then `keys` (xdotool key names) once the menu is up to take them;
  // true once the menu has closed, that is once the app has acted on the choice. Keys that
  // still went elsewhere leave the menu open: it is dismissed and opened again.
  bool choose_from_menu(const QPoint& at, const std::vector<std::string>& keys) {
    std::vector<std::string> press{"key"};
    press.insert(press.end(), keys.begin(), keys.end());
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::uint64_t menu = popup_after(
          [&] { return xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "3"}); }, 10);
      if (!menu) continue;
      if (!xdotool(press)) return false;
      if (spin_until([&] { return !popup_up(menu); }, 5)) return true;
      xdotool({"key", "Escape"});
      spin_until([&] { return !popup_up(menu); }, 5);
    }
    return false;
  }
  // Where `window` is once the window manager has framed it and it has held still for a moment:
  // the app may move it once more when the manager places it late. No value when it never settles.
  std::optional<XProbe::Geometry> settled_geometry(XProbe& x, std::uint64_t window, double timeout_s = 10) {
    std::optional<XProbe::Geometry> last;
    auto still_since = std::chrono::steady_clock::now();
    const bool settled = spin_until(
        [&] {
          if (x.cardinals(window, "_NET_FRAME_EXTENTS").size() != 4) return false;
          const auto now = x.geometry(window);
          if (!now) return false;
          if (now != last) {
            last = now;
            still_since = std::chrono::steady_clock::now();
            return false;
          }
          return std::chrono::steady_clock::now() - still_since >= std::chrono::milliseconds(300);
        },
        timeout_s);
    return settled ? last : std::nullopt;
  }
  bool target_focused(const PasteTarget& target) {
    auto app = winsys::current()->foreground_app();
    return app && app->pid == target.pid();
  }
  QImage pill_shot() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = app::pill_window_logical(false).toSize();
    return screen->grabWindow(0, BUTTON_POS.x(), BUTTON_POS.y(), size.width(), size.height()).toImage();
  }
  QImage area_shot(const QRect& r) {
    return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
  }

  VirtualMic mic_;  // first: the audio environment exists before anything opens a device
  TempDir tmp_;
  std::string display_;
};

}  // namespace vv::test
