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

#include <string>
#include <vector>

#include "support/gui_app.h"
#include "support/hub_stand_in.h"
#include "support/paste_target.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "support/virtual_mic.h"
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

  // The model and the pill's place, plus `extra`'s keys.
  void write_config(const util::Json& extra = util::Json::object()) {
    util::Json doc = {{"speech_model", MODEL_ID}, {"button_pos", {{"x", BUTTON_POS.x()}, {"y", BUTTON_POS.y()}}}};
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
